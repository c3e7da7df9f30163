/*
 * Drives the controller side of a HAP connection over one blocking socket, so that a test can
 * pair, verify and exchange requests step by step. Received bytes collect in plain, or first in
 * received once the connection is encrypted and then decrypted into plain; ParseOne cuts responses
 * off the front of plain. PairVerifyStart leaves the session keys in the object and
 * PairVerifyFinish turns them into the channel keys, so the two must run in that order with M3
 * sent in between. PairSetup keeps its SRP state in local variables and leaves the connection in
 * the clear.
 */
#include "tests/hap/HAPTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "hap/api/HAPAccessorySetup.h"
#include "hap/crypto/HAPCrypto.h"
#include "hap/crypto/HAPSRP.h"
#include "hap/tlv/HAPTLVReader.h"
#include "hap/tlv/HAPTLVWriter.h"
#include "tests/hap/LoopbackPeer.h"

namespace hk::test {

namespace {
std::string Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Reads from a copy because the reader takes a writable buffer and body must stay as received. A
// malformed item ends the loop but keeps the items before it, and of two items with the same type
// the later one wins.
std::map<uint8_t, std::string> ParseTLV(const std::string& body) {
    std::map<uint8_t, std::string> items;
    std::string copy = body;
    HAPTLVReader r;
    HAPTLVReaderCreate(&r, copy.data(), copy.size());
    for (;;) {
        bool found = false;
        HAPTLV t{};
        if (HAPTLVReaderGetNext(&r, &found, &t) != kHAPError_None || !found) break;
        items[t.type] = std::string(static_cast<const char*>(t.value.bytes), t.value.numBytes);
    }
    return items;
}

// ChaCha20-Poly1305 of a pairing sub-TLV with a label nonce.
std::string Seal(const uint8_t key[32], const char* label, const std::string& text) {
    uint8_t nonce[12], tag[16];
    HAPChaCha20Poly1305NonceFromLabel(nonce, label);
    std::string out(text.size(), '\0');
    HAPChaCha20Poly1305Seal(key, nonce, nullptr, 0, text.data(), text.size(),
                            reinterpret_cast<uint8_t*>(out.data()), tag);
    return out + Bytes(tag, 16);
}
}  // namespace

// The key pair is new on each call, so two controllers made with the same id still have different
// keys.
TestController TestController::Make(const std::string& id) {
    TestController c;
    c.id = id;
    HAPEd25519GenerateKeyPair(c.secretKey, c.publicKey);
    return c;
}

// Only an error item of exactly one byte counts; one of another length reads as 0, like a missing
// one.
uint8_t TestResponse::TLVError() const {
    auto it = tlv.find(0x07);
    return it == tlv.end() || it->second.size() != 1 ? 0 : static_cast<uint8_t>(it->second[0]);
}

std::string TLV8(std::initializer_list<std::pair<uint8_t, std::string>> items) {
    std::string out;
    for (const auto& [type, value] : items) {
        // Room for two header bytes per fragment of up to 255 bytes: a 384-byte SRP key needs 384
        // + 2 * 2 = 388, and an empty value still gets its 2. At an exact multiple of 255 this is
        // one header too many, so only w.numBytes bytes are taken.
        std::vector<uint8_t> buf(value.size() + 2 * (value.size() / 255 + 1));
        HAPTLVWriter w;
        HAPTLVWriterCreate(&w, buf.data(), buf.size());
        HAPTLVWriterAppend(&w, type, value.data(), value.size());
        out.append(reinterpret_cast<const char*>(buf.data()), w.numBytes);
    }
    return out;
}

std::string HTTPRequestText(const std::string& method, const std::string& path, const std::string& body,
                            const std::string& contentType) {
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: bridge\r\n";
    // A POST with an empty body still states Content-Length: 0; a GET without a body gets neither
    // header.
    if (!body.empty() || method != "GET") {
        head +=
            "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return head + "\r\n" + body;
}

HAPTestClient::HAPTestClient(uint16_t port, const char* source)
    : socketFd(ConnectFromLoopback(port, source)) {}

HAPTestClient::HAPTestClient(const std::string& address, uint16_t port)
    : socketFd(ConnectTo(address.c_str(), port)) {}

HAPTestClient::~HAPTestClient() {
    if (socketFd >= 0) close(socketFd);
}

bool HAPTestClient::SendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (socketFd >= 0 && sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the server into a false result instead of a SIGPIPE that would end the test
        // process.
        ssize_t n = send(socketFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return socketFd >= 0;
}

// Waits once and receives once. True means that bytes arrived, not that a whole response is there,
// so Read calls it until ParseOne succeeds.
bool HAPTestClient::Fill(int timeoutMs) {
    pollfd p{socketFd, POLLIN, 0};
    if (socketFd < 0 || poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[16384];
    ssize_t n = recv(socketFd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (!encrypted) {
        plain.append(buf, static_cast<size_t>(n));
        return true;
    }
    received.append(buf, static_cast<size_t>(n));
    return hap::SecureFrameDecrypt(&channel, &received, &plain) == hap::SecureFrameResult::Ok;
}

// Leaves the buffer untouched until head and body are complete, then removes just that response,
// so one that follows directly is kept for the next Read.
bool HAPTestClient::ParseOne(std::string* buffer, TestResponse* response) {
    size_t end = buffer->find("\r\n\r\n");
    if (end == std::string::npos) return false;
    // Keeps the CRLF of the last header line but not the empty line; the body starts at end + 4.
    std::string head = buffer->substr(0, end + 2);
    size_t length = 0;
    size_t cl = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". Without that header the length stays 0 and the body
    // is empty.
    if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
    if (buffer->size() < end + 4 + length) return false;
    response->head = head;
    response->status = std::atoi(head.c_str() + head.find(' ') + 1);
    response->body = buffer->substr(end + 4, length);
    response->tlv = head.find("pairing+tlv8") != std::string::npos ? ParseTLV(response->body)
                                                                   : std::map<uint8_t, std::string>();
    buffer->erase(0, end + 4 + length);
    return true;
}

// Tries the buffered bytes before the socket. The time-out holds for each Fill, so a response that
// trickles in can take longer in total.
bool HAPTestClient::Read(TestResponse* response, int timeoutMs) {
    while (!ParseOne(&plain, response)) {
        if (!Fill(timeoutMs)) return false;
    }
    return true;
}

bool HAPTestClient::Call(const std::string& method, const std::string& path, const std::string& body,
                         TestResponse* response, const std::string& contentType) {
    return CallText(HTTPRequestText(method, path, body, contentType), response);
}

bool HAPTestClient::CallText(const std::string& text, TestResponse* response) {
    return SendRequest(text) && Read(response);
}

bool HAPTestClient::SendRequest(const std::string& text) {
    if (!encrypted) return SendRaw(text);
    std::string wire;
    return hap::SecureFrameEncrypt(&channel, text.data(), text.size(), &wire) && SendRaw(wire);
}

// Received data is thrown away and restarts the time-out. A reset connection counts as closed too,
// since recv then returns -1.
bool HAPTestClient::WaitClosed(int timeoutMs) {
    char buf[4096];
    for (;;) {
        pollfd p{socketFd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        ssize_t n = recv(socketFd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

std::string HAPTestClient::PairVerifyStart(const TestController& controller) {
    HAPX25519GenerateKeyPair(sessionSecret, sessionPublic);
    TestResponse m2;
    std::string m1 = TLV8({{0x06, std::string(1, '\x01')}, {0x03, Bytes(sessionPublic, 32)}});
    // A missing 0x03 item comes out of the map as an empty string, so the size check covers it as
    // well.
    if (!SendRaw(HTTPRequestText("POST", "/pair-verify", m1)) || !Read(&m2) || m2.TLVError() ||
        m2.tlv[0x03].size() != 32) {
        return "";
    }
    std::memcpy(accessoryPublic, m2.tlv[0x03].data(), 32);
    if (!HAPX25519SharedSecret(sessionSecret, accessoryPublic, sharedSecret)) return "";
    uint8_t key[32];
    HAPHKDFSHA512(sharedSecret, 32, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info", key, sizeof key);
    // The signature covers the controller's session key, its id and the accessory's session key,
    // in this order; binding both session keys ties it to this exchange.
    std::string info = Bytes(sessionPublic, 32) + controller.id + Bytes(accessoryPublic, 32);
    uint8_t signature[64];
    HAPEd25519Sign(controller.secretKey, info.data(), info.size(), signature);
    std::string sub = TLV8({{0x01, controller.id}, {0x0A, Bytes(signature, 64)}});
    std::string m3 = TLV8({{0x06, std::string(1, '\x03')}, {0x05, Seal(key, "PV-Msg03", sub)}});
    return HTTPRequestText("POST", "/pair-verify", m3);
}

bool HAPTestClient::PairVerifyFinish() {
    TestResponse m4;
    if (!Read(&m4) || m4.status != 200 || m4.TLVError() || m4.tlv[0x06] != std::string(1, '\x04'))
        return false;
    // The names are from the controller's view: it encrypts with the write key and decrypts with
    // the read key.
    HAPHKDFSHA512(sharedSecret, 32, "Control-Salt", "Control-Write-Encryption-Key", channel.encryptKey, 32);
    HAPHKDFSHA512(sharedSecret, 32, "Control-Salt", "Control-Read-Encryption-Key", channel.decryptKey, 32);
    encrypted = true;
    // Whatever came after M4 is encrypted already.
    received.swap(plain);
    plain.clear();
    // Decrypted now because Read looks only at plain before it waits on the socket; a response
    // already here would otherwise sit in received until more bytes came.
    return hap::SecureFrameDecrypt(&channel, &received, &plain) == hap::SecureFrameResult::Ok;
}

bool HAPTestClient::PairVerify(const TestController& controller) {
    std::string m3 = PairVerifyStart(controller);
    return !m3.empty() && SendRaw(m3) && PairVerifyFinish();
}

// Also answers -1 when sending fails or no response comes in time. After a refusal the later steps
// do not run, so beforeStep is not called for them.
int HAPTestClient::PairSetup(const std::string& code, const TestController& controller, TestResponse* refusal,
                             const std::function<void(int state)>& beforeStep) {
    auto step = [&](int state) {
        if (beforeStep) beforeStep(state);
    };
    auto refused = [refusal](const TestResponse& answer) {
        if (refusal) *refusal = answer;
        return answer.TLVError();
    };
    TestResponse m2;
    std::string m1 = TLV8({{0x06, std::string(1, '\x01')}, {0x00, std::string(1, '\x00')}});
    step(1);
    if (!SendRaw(HTTPRequestText("POST", "/pair-setup", m1)) || !Read(&m2)) return -1;
    if (m2.TLVError()) return refused(m2);
    // These references stay valid to the end: m2 outlives their use, and inserting into a std::map
    // does not move its other items.
    const std::string& salt = m2.tlv[0x02];
    const std::string& B = m2.tlv[0x03];
    if (salt.size() != 16 || B.size() != 384) return -1;
    uint8_t a[32], A[384], K[64], M1[64];
    HAPPlatformRandomNumberFill(a, sizeof a);
    const char user[] = "Pair-Setup";
    // The user name is passed with length 10 to leave out the terminating zero of the array. M1
    // here is the SRP proof, not the first pairing message.
    if (!HAPSRPClientPublicKey(a, A) ||
        !HAPSRPClientSessionKey(reinterpret_cast<const uint8_t*>(salt.data()), user, 10, code.data(),
                                code.size(), a, reinterpret_cast<const uint8_t*>(B.data()), K) ||
        !HAPSRPProofM1(user, 10, reinterpret_cast<const uint8_t*>(salt.data()), A,
                       reinterpret_cast<const uint8_t*>(B.data()), K, M1)) {
        return -1;
    }
    TestResponse m4;
    std::string m3 = TLV8({{0x06, std::string(1, '\x03')}, {0x03, Bytes(A, 384)}, {0x04, Bytes(M1, 64)}});
    step(3);
    if (!SendRaw(HTTPRequestText("POST", "/pair-setup", m3)) || !Read(&m4)) return -1;
    if (m4.TLVError()) return refused(m4);
    if (m4.tlv[0x04].size() != 64) return -1;
    // M5: the controller's long-term key, signed, under the session key.
    uint8_t key[32], x[32], signature[64];
    HAPHKDFSHA512(K, 64, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", key, sizeof key);
    // x comes from the same K as key but with its own salt and info. It goes into the signed text,
    // not into the message, which binds the signature to this SRP session.
    HAPHKDFSHA512(K, 64, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info", x, sizeof x);
    std::string info = Bytes(x, 32) + controller.id + Bytes(controller.publicKey, 32);
    HAPEd25519Sign(controller.secretKey, info.data(), info.size(), signature);
    std::string sub =
        TLV8({{0x01, controller.id}, {0x03, Bytes(controller.publicKey, 32)}, {0x0A, Bytes(signature, 64)}});
    TestResponse m6;
    std::string m5 = TLV8({{0x06, std::string(1, '\x05')}, {0x05, Seal(key, "PS-Msg05", sub)}});
    step(5);
    if (!SendRaw(HTTPRequestText("POST", "/pair-setup", m5)) || !Read(&m6)) return -1;
    if (m6.TLVError()) return refused(m6);
    // The encrypted answer must hold more than its 16-byte tag, so an empty payload counts as -1.
    return m6.tlv[0x05].size() > 16 ? 0 : -1;
}

}  // namespace hk::test
