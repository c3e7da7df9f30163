#pragma once
// A scripted HAP controller for byte-level tests of the live server: raw
// requests in the clear, pair-setup (SRP) and pair-verify with the layer's own
// crypto wrappers, then encrypted requests. Not a peer implementation to test
// the protocol against (that is hap-controller); it lets a test place bytes
// exactly where it wants them.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "hap/server/HAPSecureFrame.h"

namespace hk::test {

// A controller's long-term identity.
struct TestController {
    std::string id;
    uint8_t secretKey[32] = {};
    uint8_t publicKey[32] = {};
    static TestController Make(const std::string& id);
};

struct TestResponse {
    int status = 0;
    std::string head;
    std::string body;
    std::map<uint8_t, std::string> tlv;  // the body's TLV8 items (pairing answers)
    uint8_t TLVError() const;            // 0 when the answer carries none
};

// TLV8 bytes of the given items, in order (long values in fragments).
std::string TLV8(std::initializer_list<std::pair<uint8_t, std::string>> items);
// An HTTP/1.1 request with a body.
std::string HTTPRequestText(const std::string& method, const std::string& path, const std::string& body,
                            const std::string& contentType = "application/pairing+tlv8");

class HAPTestClient {
public:
    // Connects to 127.0.0.1:port, from the loopback address `source` when given.
    explicit HAPTestClient(uint16_t port, const char* source = nullptr);
    // To an address literal of either family ("127.0.0.1", "::1").
    HAPTestClient(const std::string& address, uint16_t port);
    ~HAPTestClient();
    HAPTestClient(const HAPTestClient&) = delete;
    HAPTestClient& operator=(const HAPTestClient&) = delete;

    int fd() const { return socketFd; }
    bool connected() const { return socketFd >= 0; }
    bool verified() const { return encrypted; }

    // Sends bytes as they are (never encrypted).
    bool SendRaw(const std::string& bytes);
    // One response; encrypted once verified. False on close or time-out.
    bool Read(TestResponse* response, int timeoutMs = 3000);
    // A request and its response.
    bool Call(const std::string& method, const std::string& path, const std::string& body,
              TestResponse* response, const std::string& contentType = "application/hap+json");
    // The whole request text as given, and its response.
    bool CallText(const std::string& request, TestResponse* response);
    // Sends the request text (encrypted once verified); its answer is Read later.
    bool SendRequest(const std::string& request);
    // True when the server closes the connection within the time (data it
    // sends before is skipped).
    bool WaitClosed(int timeoutMs = 3000);

    // Pair-verify M1 and M2; returns the bytes of the M3 request, which the
    // caller sends (with whatever it wants after them) and then finishes.
    std::string PairVerifyStart(const TestController& controller);
    // Reads M4; on success everything after it is encrypted.
    bool PairVerifyFinish();
    bool PairVerify(const TestController& controller);

    // Pair-setup M1 to M6 with the code; answers the first TLV error (0:
    // paired, -1: an answer that does not parse), and puts the answer that
    // carries it in *refusal when given. beforeStep, when given, is called
    // with 1, 3 and 5 before M1, M3 and M5 are sent.
    int PairSetup(const std::string& code, const TestController& controller, TestResponse* refusal = nullptr,
                  const std::function<void(int state)>& beforeStep = nullptr);

private:
    bool Fill(int timeoutMs);
    bool ParseOne(std::string* buffer, TestResponse* response);

    int socketFd = -1;
    bool encrypted = false;
    hap::SecureChannel channel;  // encrypt: controller to accessory
    std::string received;        // encrypted bytes not yet decrypted
    std::string plain;           // response bytes not yet parsed
    uint8_t sessionSecret[32] = {};
    uint8_t sessionPublic[32] = {};
    uint8_t accessoryPublic[32] = {};
    uint8_t sharedSecret[32] = {};
};

}  // namespace hk::test
