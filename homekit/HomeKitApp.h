#pragma once
// The HomeKit application. So far: the setup data received from the host
// (setup ID, token UUID) and the key-value store's application hooks.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "hap/api/HAPPlatformKeyValueStore.h"

namespace zk::homekit {

class CHomeKitApp {
public:
    static CHomeKitApp* Instance();
    virtual ~CHomeKitApp();

    // Exactly 4 characters of [0-9A-Z]; kept as a terminated 5-byte text.
    bool StoreSetupId(const char* data, size_t length);
    // At least as many bytes as held so far (16 at first).
    bool StoreMFiTokenUuid(const uint8_t* data, size_t length);

    // The key-value store's hooks (see KVStoreHooks.h): true when handled.
    bool GetAppKVStore(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key, void* bytes,
                       size_t maxBytes, size_t* numBytes, bool* found);
    bool SetAppKVStore(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key, const void* bytes,
                       size_t numBytes);
    void ReceivedMFiTokenFromHomeKit(const void* bytes, size_t numBytes);

private:
    CHomeKitApp() = default;
    CHomeKitApp(const CHomeKitApp&) = delete;
    CHomeKitApp& operator=(const CHomeKitApp&) = delete;

    std::mutex mtx;  // guards the two buffers and their sizes
    uint8_t* setupId = nullptr;
    size_t setupIdSize = 5;
    uint8_t* mfiTokenUuid = nullptr;
    size_t mfiTokenUuidSize = 16;
};

}  // namespace zk::homekit
