#pragma once
// The platform key-value store: records addressed by a domain and a key. The
// layer declares it; the application provides it (one file per record).
#include <cstddef>
#include <cstdint>

#include "hap/api/HAPBase.h"

typedef uint8_t HAPPlatformKeyValueStoreDomain;
typedef uint8_t HAPPlatformKeyValueStoreKey;

// Hooks the application installs; each answers whether it handled the call.
typedef bool (*HAPPlatformKeyValueStoreSetHook)(HAPPlatformKeyValueStoreDomain domain,
                                                HAPPlatformKeyValueStoreKey key, const void* bytes,
                                                size_t numBytes);
typedef bool (*HAPPlatformKeyValueStoreGetHook)(HAPPlatformKeyValueStoreDomain domain,
                                                HAPPlatformKeyValueStoreKey key, void* bytes, size_t maxBytes,
                                                size_t* numBytes, bool* found);

struct HAPPlatformKeyValueStore {
    const char* rootDirectory;  // not owned
    HAPPlatformKeyValueStoreSetHook setHook;
    HAPPlatformKeyValueStoreGetHook getHook;
};

struct HAPPlatformKeyValueStoreOptions {
    const char* rootDirectory;
};

typedef HAPError (*HAPPlatformKeyValueStoreEnumerateCallback)(void* context,
                                                              HAPPlatformKeyValueStore* keyValueStore,
                                                              HAPPlatformKeyValueStoreDomain domain,
                                                              HAPPlatformKeyValueStoreKey key,
                                                              bool* shouldContinue);

HAPError HAPPlatformKeyValueStoreCreate(HAPPlatformKeyValueStore* keyValueStore,
                                        const HAPPlatformKeyValueStoreOptions* options);
HAPError HAPPlatformKeyValueStoreGet(HAPPlatformKeyValueStore* keyValueStore,
                                     HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key,
                                     void* bytes, size_t maxBytes, size_t* numBytes, bool* found);
HAPError HAPPlatformKeyValueStoreSet(HAPPlatformKeyValueStore* keyValueStore,
                                     HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key,
                                     const void* bytes, size_t numBytes);
HAPError HAPPlatformKeyValueStoreRemove(HAPPlatformKeyValueStore* keyValueStore,
                                        HAPPlatformKeyValueStoreDomain domain,
                                        HAPPlatformKeyValueStoreKey key);
HAPError HAPPlatformKeyValueStoreEnumerate(HAPPlatformKeyValueStore* keyValueStore,
                                           HAPPlatformKeyValueStoreDomain domain,
                                           HAPPlatformKeyValueStoreEnumerateCallback callback, void* context);
HAPError HAPPlatformKeyValueStorePurgeDomain(HAPPlatformKeyValueStore* keyValueStore,
                                             HAPPlatformKeyValueStoreDomain domain);

// Removes every pairing (domain 0xA0).
HAPError HAPKeystoreClearPairings(HAPPlatformKeyValueStore* keyValueStore);

// Records the layer uses.
constexpr HAPPlatformKeyValueStoreDomain kHAPKeyValueStoreDomain_Provisioning = 0x40;
constexpr HAPPlatformKeyValueStoreKey kHAPKeyValueStoreKey_Provisioning_SetupInfo = 0x10;     // 400 bytes
constexpr HAPPlatformKeyValueStoreKey kHAPKeyValueStoreKey_Provisioning_SetupID = 0x11;       // 5 bytes
constexpr HAPPlatformKeyValueStoreKey kHAPKeyValueStoreKey_Provisioning_SetupCode = 0x12;     // 11 bytes
constexpr HAPPlatformKeyValueStoreKey kHAPKeyValueStoreKey_Provisioning_MFiTokenUUID = 0x20;  // 16 bytes
constexpr HAPPlatformKeyValueStoreKey kHAPKeyValueStoreKey_Provisioning_MFiToken = 0x21;      // <= 2048 bytes
constexpr HAPPlatformKeyValueStoreDomain kHAPKeyValueStoreDomain_Configuration = 0x90;
constexpr HAPPlatformKeyValueStoreKey kHAPKeyValueStoreKey_Configuration_DeviceID = 0x00;
constexpr HAPPlatformKeyValueStoreKey kHAPKeyValueStoreKey_Configuration_LTSK = 0x01;
// The failed pair-setup attempts with their wait (hap/server/HAPPairingStore.h).
constexpr HAPPlatformKeyValueStoreKey kHAPKeyValueStoreKey_Configuration_PairSetupAttempts = 0x02;
constexpr HAPPlatformKeyValueStoreKey kHAPKeyValueStoreKey_Configuration_ConfigurationNumber = 0x20;
// The port of the last listener, 2 bytes little-endian.
constexpr HAPPlatformKeyValueStoreKey kHAPKeyValueStoreKey_Configuration_ListenerPort = 0x30;
constexpr HAPPlatformKeyValueStoreDomain kHAPKeyValueStoreDomain_Pairings = 0xA0;

constexpr size_t kHAPPlatformKeyValueStore_MaxMFiTokenBytes = 2048;

// Test seam: called after the temporary file of a Set has been synced and
// before it is renamed over the record (none by default).
void HAPPlatformKeyValueStoreSetFaultPointForTests(void (*faultPoint)(const char* temporaryPath));
