#pragma once
// Keeps the software authentication token in memory, serves it to the
// key-value store's hook and exchanges it with the plugin host
// ("setNewAppleToken"), resending until the host confirms it. The token is
// never written to a file nor logged; log lines carry sizes only.
//
// Locks: delayedMutex, tokenMutex, confirmMutex, in this order, each released
// before the timer entry is set. scheduleMutex serialises the decisions to
// send or delay with setting the timer entry; the timer's callback never takes
// it. communicatorMutex is a leaf: only the link's queueing send runs under it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace zk::plugin {
class ICommunicator;
}

namespace zk::homekit {

// The codes of the host's answer to "setNewAppleToken".
enum EMFiTokenError : int {
    eMFiTokenErrorNone = 0,
    eMFiTokenErrorSpam = -1,
    eMFiTokenErrorNoData = -2,
    eMFiTokenErrorInvalidToken = -3,
    eMFiTokenErrorWriteFailed = -4,
    eMFiTokenErrorReadFailed = -5,
    eMFiTokenErrorVerifySize = -6,
    eMFiTokenErrorVerifyCompare = -7,
    eMFiTokenErrorSameToken = -8,
};

class CMFiTokenHandler {
public:
    static constexpr size_t kMaxTokenBytes = 2048;

    // How often an unconfirmed token is resent, and how long a spam report
    // holds every send back (milliseconds).
    struct xTimings_t {
        uint32_t resendMs = 60000;
        uint32_t spamDelayMs = 610000;
    };

    // Created on first use and never destroyed: the timer and the run loop
    // may still reach it while the process ends.
    static CMFiTokenHandler* Instance();
    virtual ~CMFiTokenHandler();

    // Init data from the host: stores the token unless a different one is in
    // use, which is then sent back to the host instead.
    bool TokenReceivedFromQuenbox(const std::string& text);
    // A token from HomeKit: stored and sent to the host.
    void TokenUpdatedFromHomeKit(const void* bytes, size_t size);
    bool UpdateInternalToken(const void* bytes, size_t size);
    bool GetToken(void* bytes, size_t* numBytes, size_t maxBytes);
    bool HasToken(size_t* numBytes);
    bool IsCurrentToken(const std::string& text);

    void SetPluginCommunicator(zk::plugin::ICommunicator* communicator);
    // The host's answer to "setNewAppleToken".
    void HandleSetTokenResponse(int code, const std::string& token);

    // Sends the held token unless a spam delay is running.
    void SafeSendTokenToQuenbox();
    // `retry` is the timer's resend, which never touches the timer itself.
    void SendTokenToQuenbox(bool retry);
    // The timer's resend check: the next interval, 0 when confirmed.
    uint32_t SendTokenIfRequired();
    void ScheduleDelayedSend(uint32_t delayMs);
    // Reads and clears the delayed-send flag.
    bool IsDelayedSendPending();
    bool IsTokenConfirmed();

    static std::string TranslateError(int code);

    void SetTimings(const xTimings_t& timings);
    xTimings_t GetTimings() const;

private:
    CMFiTokenHandler();
    CMFiTokenHandler(const CMFiTokenHandler&) = delete;
    CMFiTokenHandler& operator=(const CMFiTokenHandler&) = delete;

    void SetResendCheck(uint32_t inMs);

    std::mutex tokenMutex;
    uint8_t* token = nullptr;  // kMaxTokenBytes
    size_t tokenSize = 0;
    std::string tokenText;  // base64 of the valid bytes

    bool delayedSendPending = false;
    std::mutex delayedMutex;
    std::mutex confirmMutex;
    std::string confirmedText;  // the token the host last answered for
    std::mutex scheduleMutex;

    std::mutex communicatorMutex;
    zk::plugin::ICommunicator* communicator = nullptr;

    std::atomic<uint32_t> resendMs{60000};
    std::atomic<uint32_t> spamDelayMs{610000};
};

}  // namespace zk::homekit
