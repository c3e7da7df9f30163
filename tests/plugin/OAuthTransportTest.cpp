// The OAuth client's transfers: failures without a status, half answers,
// TLS verification, redirects, the serial rule for the key files, the wait's
// clock, and the request ids.
#include <set>

#include "OAuthTestHarness.h"
#include "plugin/RequestId.h"

namespace hk::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// These failures end an Acquire before any HTTP status arrives. What the next Acquire does depends
// on what is kept: with sZkHelperRequestId cleared it begins with a new authorize request, with a
// code in hand it goes straight to the grant.
TEST_F(OAuthTest, TransfersWithoutAStatus) {
    struct Case {
        std::string name;
        std::string server;  // "" for no server set at all
        std::string curlError;
    };
    // libcurl reports 3 for a malformed URL and 7 for a failed connect. Neither transfer gets an
    // answer, so the logged status stays 0.
    const std::vector<Case> cases = {
        {"unset server", "", "log Curl error 3"},
        {"nothing listens", "https://127.0.0.1:" + std::to_string(UnusedPort()), "log Curl error 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCommunicator::sZkHelperRequestId.clear();
        settings.serverBaseUrl = c.server;
        ApplySettings();
        EXPECT_EQ(Acquire(), 3);
        EXPECT_THAT(FramesUntilFence(), ElementsAre("log Auth file not found", c.curlError,
                                                    "log OAuth init failed with status code 0"));
    }

    // A server that never answers.
    CCommunicator::sZkHelperRequestId.clear();
    settings.serverBaseUrl = server.BaseUrl();
    // The shorter limit brings on error 28, libcurl's timeout, after a second. It goes back to
    // 3000 ms below, before answers matter again.
    settings.totalTimeoutMs = kHangTimeoutMs;
    ApplySettings();
    server.Script("/authorize/", CFakeOAuthServer::Failing(Kind::hang));
    EXPECT_EQ(Acquire(), 3);
    EXPECT_THAT(FramesUntilFence(), ElementsAre("log Auth file not found", "log Curl error 28",
                                                "log OAuth init failed with status code 0"));

    // A code request closed without an answer is asked again; a grant
    // without an answer is sent again with the same code.
    CCommunicator::sZkHelperRequestId.clear();
    settings.totalTimeoutMs = 3000;
    ApplySettings();
    server.Script("/authorize/", CFakeOAuthServer::Respond(200));
    // Scripted answers are used up in order: the first code request is closed, the second gets the
    // code, and the grant is then closed too. That makes two errors 52, libcurl's empty reply, in
    // one Acquire.
    server.Script("/request", CFakeOAuthServer::Failing(Kind::close));
    server.Script("/request", CFakeOAuthServer::Respond(200, Secret("code-ns")));
    server.Script("/token", CFakeOAuthServer::Failing(Kind::close));
    EXPECT_EQ(Acquire(), 7);
    auto frames = FramesUntilFence();
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "log Curl error 52"), 2);
    EXPECT_THAT(frames, Contains("log OAuth code request failed with status code 0"));
    EXPECT_EQ(frames.back(), "log OAuth token request failed with status code 0");
    EXPECT_EQ(server.RequestsTo("/request").size(), 2u);

    // Nothing is cleared before this call, so it resumes at the grant with the stored code. A
    // restart would show as a third authorize request.
    server.Script("/token", CFakeOAuthServer::Respond(200, "{}"));
    EXPECT_EQ(Acquire(), 0);
    auto grants = server.RequestsTo("/token");
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0].body, grants[1].body);
    EXPECT_EQ(server.RequestsTo("/authorize/").size(), 2u);  // the hung one and this flow's
}

TEST_F(OAuthTest, HalfAnAnswerIsNeverTheCode) {
    settings.totalTimeoutMs = kHangTimeoutMs;
    ApplySettings();
    server.Script("/authorize/", CFakeOAuthServer::Respond(200));
    // The 200 arrives before the transfer stalls, so the status alone would pass the partial body
    // off as the code. The transfer's own result has to count as well, which is why a failure with
    // status 200 is expected in the log.
    Answer half = CFakeOAuthServer::Respond(200, Secret("half-of-the-code-XYZ"));
    half.kind = Kind::halfThenHang;
    // TearDown searches for whole secrets, so a logged fragment would not match the full text.
    // These are the first 10 of its 20 characters, registered separately.
    Secret("half-of-th");
    server.Script("/request", half);
    server.Script("/request", CFakeOAuthServer::Respond(200, Secret("good-code")));
    server.Script("/token", CFakeOAuthServer::Respond(200, "{}"));
    EXPECT_EQ(Acquire(), 0);
    auto frames = FramesUntilFence();
    EXPECT_THAT(frames, Contains("log Curl error 28"));
    EXPECT_THAT(frames, Contains("log OAuth code request failed with status code 200"));
    auto grants = server.RequestsTo("/token");
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_THAT(grants[0].body, HasSubstr("&code=good-code&"));
}

TEST_F(OAuthTest, WallClockJumpsDoNotMoveTheWait) {
    settings.codeWaitSeconds = 2;
    ApplySettings();
    server.Script("/authorize/", CFakeOAuthServer::Respond(200));
    // The default 500 keeps the polling going, so the wait has to end by its own limit.
    server.SetDefault("/request", CFakeOAuthServer::Respond(500));
    const int64_t base = now;
    const auto started = std::chrono::steady_clock::now();
    // The clock is moved while Acquire reads it on another thread, so it has to be atomic. If an
    // assertion returns early, the future's destructor still waits for that thread before the
    // fixture goes away.
    auto result = AcquireAsync();
    ASSERT_TRUE(server.WaitForRequests("/request", 2));
    now = base + 86400;
    // A wait on the wall clock would end after the request under way.
    const size_t atJump = server.RequestsTo("/request").size();
    // One request may have been under way at the jump without being counted yet, so a single new
    // one would prove nothing. The second can only have begun afterwards.
    ASSERT_TRUE(server.WaitForRequests("/request", atJump + 2)) << "the wait ended at the jump forward";
    now = base - 86400;
    // With the clock set back, a wall clock deadline would lie about a day away; 20 seconds is
    // ample for a 2 second wait and still tells the two apart.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the wait went on past its limit after the jump back";
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(settings.codeWaitSeconds));
    EXPECT_EQ(result.get(), 5);
    EXPECT_EQ(FramesUntilFence().back(), "log OAuth code request timeout");
}

TEST_F(OAuthTest, ServerCertificateIsVerified) {
    for (const char* cert : {"other-server", "wrongname"}) {
        SCOPED_TRACE(cert);
        ASSERT_TRUE(UseServer(cert));
        CCommunicator::sZkHelperRequestId.clear();
        // A good answer is scripted so that a client which accepted the certificate would get past
        // the authorize step and not return 3.
        server.Script("/authorize/", CFakeOAuthServer::Respond(200));
        EXPECT_EQ(Acquire(), 3);
        EXPECT_THAT(FramesUntilFence(), ElementsAre("log Auth file not found", "log Curl error 60",
                                                    "log OAuth init failed with status code 0"));
        // Verification belongs to the TLS handshake, so no request may have reached the server by
        // the time it fails.
        EXPECT_THAT(server.Requests(), IsEmpty());
    }
}

TEST_F(OAuthTest, NothingGoesOutWithoutTls) {
    CPlainListener plain;
    // Plain HTTP is offered at two points: as the target of a redirected code request and as the
    // token URL itself. Error 1, libcurl's unsupported protocol, comes once for each.
    const std::string plainBase = "http://127.0.0.1:" + std::to_string(plain.Port());
    info.tokenUrl = plainBase + "/token";
    server.Script("/authorize/", CFakeOAuthServer::Respond(200));
    server.Script("/request", CFakeOAuthServer::Respond(302, "", {{"Location", plainBase + "/code"}}));
    server.Script("/request", CFakeOAuthServer::Respond(200, Secret("code-tls")));
    EXPECT_EQ(Acquire(), 7);
    auto frames = FramesUntilFence();
    // The redirect answer itself came over TLS, so its 302 is the status logged; the grant gets no
    // answer at all and logs 0.
    EXPECT_THAT(frames, Contains("log OAuth code request failed with status code 302"));
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "log Curl error 1"), 2);
    EXPECT_EQ(frames.back(), "log OAuth token request failed with status code 0");
    EXPECT_EQ(server.RequestsTo("/request").size(), 2u);
    EXPECT_EQ(plain.Connections(), 0);
}

TEST_F(OAuthTest, RedirectsAreFollowedOnlyForTheCodeAndOnlyAFew) {
    server.Script("/authorize/", CFakeOAuthServer::Respond(200));
    // The first code request runs into a loop and fails with error 47, libcurl's too many
    // redirects. The next one is redirected once and succeeds.
    server.Script("/request", CFakeOAuthServer::Respond(302, "", {{"Location", "/loop"}}));
    server.SetDefault("/loop", CFakeOAuthServer::Respond(302, "", {{"Location", "/loop"}}));
    server.Script("/request", CFakeOAuthServer::Respond(302, "", {{"Location", "/request2"}}));
    server.Script("/request2", CFakeOAuthServer::Respond(200, Secret("code-r2")));
    server.Script("/token", CFakeOAuthServer::Respond(302, "", {{"Location", "/token2"}}));
    EXPECT_EQ(Acquire(), 7);
    auto frames = FramesUntilFence();
    EXPECT_THAT(frames, Contains("log Curl error 47"));
    EXPECT_EQ(frames.back(), "log OAuth token request failed with status code 302");
    // The hop from /request to /loop already counts as a redirect. With a limit of 3, /loop would
    // be fetched three times and the fourth redirect refused, so the fetches equal the limit.
    EXPECT_EQ(server.RequestsTo("/loop").size(), settings.maxRedirects);
    auto followed = server.RequestsTo("/request2");
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_TRUE(followed[0].clientCertificate);
    auto grants = server.RequestsTo("/token");
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_THAT(grants[0].body, HasSubstr("&code=code-r2&"));
    EXPECT_THAT(server.RequestsTo("/token2"), IsEmpty());
    // A redirected grant is not retried with its code.
    EXPECT_TRUE(CCommunicator::sAuthCode.empty());
    // With both cleared, the next Acquire starts over at authorize, unlike after a grant that got
    // no answer, where the code is kept.
    EXPECT_TRUE(CCommunicator::sZkHelperRequestId.empty());
}

TEST_F(OAuthTest, UnsafeSerialNamesNoKeyFile) {
    // A valid key and password beside the factory folder, which "../evil" would reach.
    ASSERT_TRUE(
        WriteWholeFile(CertDir() + "/evil.key", ReadWholeFile(settings.certFolder + "/" + kSerial + ".key")));
    ASSERT_TRUE(WriteWholeFile(CertDir() + "/evil.pw", kKeyPassword));
    // One serial climbs out of the folder, one adds a level, one is the parent folder, one is 65
    // characters long and one is empty.
    for (const std::string& serial : {std::string("../evil"), std::string("a/b"), std::string(".."),
                                      std::string(65, 'a'), std::string()}) {
        SCOPED_TRACE(serial);
        SendInitWithSerial(serial);
        ASSERT_TRUE(UseServer("server"));
        CCommunicator::sZkHelperRequestId.clear();
        attempts = 0;
        server.Script("/authorize/", CFakeOAuthServer::Respond(200));
        EXPECT_EQ(Acquire(), 4);  // the code request meets the default 404
        auto requests = server.Requests();
        // The authorize and the code request must both be there, or the loop below would check
        // nothing.
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& r : requests) EXPECT_FALSE(r.clientCertificate) << r.target;
        // This takes the first Acquire's frames away, so the count of three below covers the
        // second one alone.
        FramesUntilFence();

        ASSERT_TRUE(UseServer("server", true));
        CCommunicator::sZkHelperRequestId.clear();
        EXPECT_EQ(Acquire(), 3);
        auto frames = FramesUntilFence();
        ASSERT_EQ(frames.size(), 3u);
        // The error number is left open, because where a refused client certificate surfaces
        // varies with the TLS version and library.
        EXPECT_THAT(frames[1], StartsWith("log Curl error "));
        EXPECT_EQ(frames[2], "log OAuth init failed with status code 0");
    }
    // The factory's own serial passes the server that requires a certificate.
    SendInitWithSerial(kSerial);
    // The server from the loop's last turn is still running and still requires a certificate. Its
    // refused connection left no recorded request, so the two counted below both belong to this
    // call.
    CCommunicator::sZkHelperRequestId.clear();
    attempts = 0;
    server.Script("/authorize/", CFakeOAuthServer::Respond(200));
    EXPECT_EQ(Acquire(), 4);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_TRUE(r.clientVerified) << r.target;
}

// ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$
bool IsVersion4Text(const std::string& id) {
    // The length comes first because the last line indexes positions 14 and 19 directly.
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 holds the version digit. Position 19 holds the variant, whose top two bits must
    // be 10, which leaves 8, 9, a and b.
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(OAuthRequestIdTest, RandomVersion4Texts) {
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        std::string id;
        ASSERT_TRUE(zk::plugin::NewRequestId(id));
        EXPECT_TRUE(IsVersion4Text(id)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);
    // The checker itself is tested too: the first text has version 5, the second has c (binary
    // 1100) as its variant digit.
    EXPECT_FALSE(IsVersion4Text("ffffffff-ffff-5fff-bfff-ffffffffffff"));
    EXPECT_FALSE(IsVersion4Text("ffffffff-ffff-4fff-cfff-ffffffffffff"));

    std::string id = "kept";
    // When the random source fails, the caller's string must stay as it was.
    EXPECT_FALSE(zk::plugin::NewRequestId(id, [](void*, size_t) { return false; }));
    EXPECT_EQ(id, "kept");
    // Fixed bytes show which bits are overwritten: 0xff becomes 0x4f for the version and 0xbf for
    // the variant, while 0x00 becomes 0x40 and 0x80. memset returns its destination, so both
    // sources report success.
    ASSERT_TRUE(
        zk::plugin::NewRequestId(id, [](void* b, size_t n) { return memset(b, 0xff, n) != nullptr; }));
    EXPECT_EQ(id, "ffffffff-ffff-4fff-bfff-ffffffffffff");
    ASSERT_TRUE(zk::plugin::NewRequestId(id, [](void* b, size_t n) { return memset(b, 0, n) != nullptr; }));
    EXPECT_EQ(id, "00000000-0000-4000-8000-000000000000");
}

TEST(OAuthBodyTest, EachPieceEndsAtANul) {
    std::string body;
    char first[] = {'a', 'b', '\0', 'c'};
    char second[] = {'e', 'f'};
    // Only "ab" is kept, yet all 4 bytes are reported as taken, since libcurl treats a smaller
    // count as a write error and aborts the transfer. The second piece has no NUL, so its length
    // must bound the append.
    EXPECT_EQ(CCommunicator::CallbackWriteToString(first, 1, sizeof first, &body), sizeof first);
    EXPECT_EQ(CCommunicator::CallbackWriteToString(second, 1, sizeof second, &body), sizeof second);
    EXPECT_EQ(body, "abef");
}

}  // namespace
}  // namespace hk::test
