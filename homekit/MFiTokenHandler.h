#pragma once
// Keeps the software authentication token in memory and serves it to the
// key-value store's hook. The token is never written to a file nor logged.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace zk::plugin {
class ICommunicator;
}

namespace zk::homekit {

class CMFiTokenHandler {
public:
    static constexpr size_t kMaxTokenBytes = 2048;

    static CMFiTokenHandler* Instance();
    virtual ~CMFiTokenHandler();

    // Stores a token from HomeKit and tells the host about it.
    void TokenUpdatedFromHomeKit(const void* bytes, size_t size);
    bool UpdateInternalToken(const void* bytes, size_t size);
    bool GetToken(void* bytes, size_t* numBytes, size_t maxBytes);
    bool HasToken(size_t* numBytes);
    bool IsCurrentToken(const std::string& text);

    void SetPluginCommunicator(zk::plugin::ICommunicator* communicator);
    // Sends the held token to the host; nothing while no host link was given.
    void SafeSendTokenToQuenbox();

private:
    CMFiTokenHandler();
    CMFiTokenHandler(const CMFiTokenHandler&) = delete;
    CMFiTokenHandler& operator=(const CMFiTokenHandler&) = delete;

    std::mutex tokenMutex;
    uint8_t* token = nullptr;  // kMaxTokenBytes
    size_t tokenSize = 0;
    std::string tokenText;  // base64 of the valid bytes
    std::mutex communicatorMutex;
    zk::plugin::ICommunicator* communicator = nullptr;
};

}  // namespace zk::homekit
