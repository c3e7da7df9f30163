#pragma once
// The cloud OAuth client against the fake HTTPS server: a host link with the
// fake host connected and an init carrying a serial, the OAuth settings
// pointed at generated certificates and short timings, and a check after
// every test that no secret reached a log frame or the log file.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "HostLinkHarness.h"
#include "support/FakeOAuthServer.h"

namespace hk::test {

inline constexpr const char* kSerial = "SN123";
inline constexpr const char* kKeyPassword = "pw-S3cret!";
inline constexpr int kMessageId = 42;

// Made once per test binary.
inline const std::string& CertDir() {
    static TempDir dir;
    static const bool made = MakeTestCertificates(dir.path(), kSerial, kKeyPassword);
    static const std::string path = made ? dir.path() : std::string();
    return path;
}

// A loopback port that nothing listens on.
inline uint16_t UnusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class OAuthTest : public HostLinkTest {
protected:
    using Answer = CFakeOAuthServer::Answer;
    using Kind = Answer::Kind;

    void SetUp() override {
        // Nothing here may go through a proxy of the machine.
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
        ASSERT_FALSE(CertDir().empty()) << "make-test-certs.sh failed";
        host.SetEventSink([this](char kind, const CFakeHost::Frame& f, const std::string&) {
            if (kind != '<') return;
            std::lock_guard<std::mutex> lock(framesMtx);
            allFrames.push_back(f.text);
        });
        ASSERT_TRUE(StartServer());
        StartAndConnect();
        SendInitWithSerial(kSerial);

        settings.certFolder = CertDir() + "/factory";
        settings.caFile = CertDir() + "/ca.pem";
        settings.serverBaseUrl = server.BaseUrl();
        settings.connectTimeoutMs = 3000;
        settings.totalTimeoutMs = 3000;
        settings.codePollIntervalMs = 20;
        // Long enough for a few TLS round trips on a loaded machine; the
        // tests of the time-out shorten it.
        settings.codeWaitSeconds = 10;
        settings.wallClockSeconds = [this] { return now.load(); };
        ApplySettings();
        CCommunicator::sZkHelperRequestId.clear();
        CCommunicator::sAuthCode.clear();

        info.tokenFile = dir / "token.json";
        info.authorizeParams = Secret("client_id=cid-A1&scope=s");
        info.tokenUrl = server.BaseUrl() + "/token";
        info.tokenHeaders = {"Authorization: Basic " + Secret("c2VjcmV0")};
        info.codeGrantParams = Secret("client_id=cid-G2");
        info.refreshGrantParams = Secret("client_id=cid-R3");
        info.maxAttempts = 3;
        info.messageId = kMessageId;
        info.loginMessage.title = "Please log in";
        info.loginMessage.defaultOkay = true;
        info.loginMessage.actions.push_back({3, "Help", "https://help.example/x", 1});
        info.loginActionId = 7;
        info.loginActionTitle = "Log in";
        info.failedMessage.title = "Login failed";
        Secret(kKeyPassword);
    }

    void TearDown() override {
        server.Stop();
        std::vector<std::string> frames;
        {
            std::lock_guard<std::mutex> lock(framesMtx);
            frames = allFrames;
        }
        const std::string logFile = ReadLogFile();
        for (const auto& secret : secrets) {
            for (const auto& f : frames) EXPECT_EQ(f.find(secret), std::string::npos) << "frame " << f;
            EXPECT_EQ(logFile.find(secret), std::string::npos) << "log file holds " << secret;
        }
        HostLinkTest::TearDown();
    }

    bool StartServer(const std::string& cert = "server", bool requireClientCertificate = false) {
        server.Stop();
        CFakeOAuthServer::Options o;
        o.certFile = CertDir() + "/" + cert + ".pem";
        o.keyFile = CertDir() + "/" + cert + ".key";
        o.clientCaFile = CertDir() + "/ca.pem";
        o.requireClientCertificate = requireClientCertificate;
        return server.Start(o);
    }

    // A new fake server; the settings follow its port.
    bool UseServer(const std::string& cert, bool requireClientCertificate = false) {
        if (!StartServer(cert, requireClientCertificate)) return false;
        settings.serverBaseUrl = server.BaseUrl();
        info.tokenUrl = server.BaseUrl() + "/token";
        ApplySettings();
        return true;
    }

    void SendInitWithSerial(const std::string& serial) {
        ASSERT_TRUE(host.SendInit(picojson::value(picojson::object{
            {"versions", picojson::value(picojson::array{
                             picojson::value(picojson::object{{"qb", picojson::value(1.0)}})})},
            {"serial", picojson::value(serial)},
            {"name", picojson::value("Box")}})));
        FramesUntilFence();
    }

    void ApplySettings() { link->SetOAuthSettings(settings); }

    // A text that must never reach a log.
    std::string Secret(std::string text) {
        secrets.push_back(text);
        return text;
    }

    int Acquire() { return link->HandleOAuthTokenAcquisition(info, token, keepRunning, attempts); }
    int Acquire(zk::plugin::xTokenInfo_t& t) {
        return link->HandleOAuthTokenAcquisition(info, t, keepRunning, attempts);
    }
    int Refresh() { return link->HandleOAuthTokenRefresh(info, token); }
    std::future<int> AcquireAsync() {
        return std::async(std::launch::async, [this] { return Acquire(); });
    }

    // Short enough to wait for in a test, long enough for a good answer on a loaded machine.
    static constexpr uint32_t kHangTimeoutMs = 1000;

    // Authorize accepted, then `code` for the first code request and `tokenJson` for the grant.
    void ScriptCodeFlow(const std::string& code, const std::string& tokenJson) {
        server.Script("/authorize/", CFakeOAuthServer::Respond(200));
        server.Script("/request", CFakeOAuthServer::Respond(200, Secret(code)));
        server.Script("/token", CFakeOAuthServer::Respond(200, tokenJson));
    }

    // The id of the last code request.
    std::string LastRequestId() {
        auto r = server.RequestsTo("/request");
        return r.empty() ? std::string() : r.back().target.substr(std::string("/request?").size());
    }

    // The state= of the i-th authorize request.
    std::string AuthorizeState(size_t i) {
        auto r = server.RequestsTo("/authorize/");
        if (i >= r.size()) return std::string();
        const std::string& b = r[i].body;
        size_t s = b.find("&state=");
        size_t e = b.find('&', s + 1);
        return s == std::string::npos ? std::string() : b.substr(s + 7, e - s - 7);
    }

    static bool IsShow(const std::string& frame, const std::string& title) {
        return frame.rfind(R"({"cmd":"showSystemMessage")", 0) == 0 &&
               frame.find(R"("title":")" + title + "\"") != std::string::npos;
    }
    static int CountShows(const std::vector<std::string>& frames, const std::string& title) {
        return static_cast<int>(std::count_if(frames.begin(), frames.end(),
                                              [&](const std::string& f) { return IsShow(f, title); }));
    }
    static std::string RetireFrame() {
        return R"({"cmd":"setSystemMessageHistoric","msg":{"id":)" + std::to_string(kMessageId) + "}}";
    }

    CFakeOAuthServer server;
    CCommunicator::xOAuthSettings_t settings;
    std::atomic<int64_t> now{1700000000};
    zk::plugin::xOAuthInfo_t info;
    zk::plugin::xTokenInfo_t token;
    std::atomic<bool> keepRunning{true};
    std::atomic<int> attempts{0};
    std::vector<std::string> secrets;
    std::mutex framesMtx;
    std::vector<std::string> allFrames;
};

}  // namespace hk::test
