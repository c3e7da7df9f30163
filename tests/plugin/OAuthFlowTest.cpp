// The acquisition's and the refresh's steps and result codes, the token file
// and what stays stored between calls.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "OAuthTestHarness.h"

namespace hk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives the file's exact text, with both numbers as quoted decimals. Nothing is escaped here, so
// the result equals a saved file only for values that need no escaping; a saved "a/b" would read
// "a\/b".
std::string TokenFileText(const std::string& access, const std::string& expires, const std::string& refresh,
                          const std::string& start) {
    return R"({"access_token":")" + access + R"(","expires_in":")" + expires + R"(","refresh_token":")" +
           refresh + R"(","token_start":")" + start + R"("})";
}

// The result codes checked in these tests are 0 for success, 1 for a stored token that is due for
// refresh, 2 for no attempt left, 3 for a failed registration, 4 for an unknown request id, 5 for
// no code in time, 6 for a refresh that isn't due yet, and 7 for a failed token request.
TEST_F(OAuthTest, NoAttemptLeftLooksAtNothing) {
    ASSERT_TRUE(WriteWholeFile(dir / "plain", "x"));
    info.tokenFile = dir / "plain/token.json";  // any read would log "Auth file not found"
    attempts = info.maxAttempts;
    EXPECT_EQ(Acquire(), 2);
    EXPECT_THAT(server.Requests(), IsEmpty());
    EXPECT_THAT(FramesUntilFence(), IsEmpty());
}

// The due rule on a stored token, for the acquisition and for the refresh.
TEST_F(OAuthTest, StoredTokenDueRule) {
    struct Case {
        int64_t age;
        int acquisition;
        int refresh;
    };
    // With a lifetime of 3600 seconds the token is due at an age of 3000, when 600 seconds are
    // left, and not yet at 2999, when 601 are left.
    for (const Case c : {Case{3000, 1, 0}, Case{2999, 0, 6}}) {
        SCOPED_TRACE(c.age);
        server.Reset();
        const std::string start = std::to_string(now - c.age);
        ASSERT_TRUE(WriteWholeFile(info.tokenFile,
                                   TokenFileText(Secret("acc-old"), "3600", Secret("ref/old+1"), start)));
        EXPECT_EQ(Acquire(), c.acquisition);
        EXPECT_THAT(FramesUntilFence(), ElementsAre(RetireFrame()));
        {
            // The acquisition loads the token into memory even when it reports it as due, because
            // the refresh that follows takes its refresh token from there. The block releases the
            // lock before Refresh works on the same token.
            std::lock_guard<std::mutex> lock(token.mtx);
            EXPECT_EQ(token.access_token, "acc-old");
            EXPECT_EQ(token.refresh_token, "ref/old+1");
            EXPECT_EQ(token.expires_in, 3600);
            EXPECT_EQ(std::to_string(token.token_start), start);
        }

        // Scripted in both cases: a refresh sent too early would then succeed and show up in the
        // request list and the result.
        server.Script("/token", CFakeOAuthServer::Respond(200, R"({"access_token":")" + Secret("acc-new") +
                                                                   R"(","expires_in":7200,)"
                                                                   R"("refresh_token":")" +
                                                                   Secret("ref-new") + R"("})"));
        EXPECT_EQ(Refresh(), c.refresh);
        EXPECT_THAT(FramesUntilFence(), IsEmpty());  // refresh neither shows nor retires
        auto requests = server.Requests();
        if (c.refresh == 6) {
            EXPECT_THAT(requests, IsEmpty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/token");
        // The refresh token "ref/old+1" is percent-encoded. A bare + in a form body would be read
        // as a space.
        EXPECT_EQ(requests[0].body, "client_id=cid-R3&grant_type=refresh_token&refresh_token=ref%2Fold%2B1");
        EXPECT_EQ(requests[0].headers["authorization"], "Basic c2VjcmV0");
        EXPECT_EQ(requests[0].headers["content-type"], "application/x-www-form-urlencoded");
        EXPECT_FALSE(requests[0].clientCertificate);
        // The response has expires_in as a number, while the file stores it as text, and
        // token_start is the time of the refresh rather than that of the old token.
        EXPECT_EQ(ReadWholeFile(info.tokenFile),
                  TokenFileText("acc-new", "7200", "ref-new", std::to_string(now)));
        std::lock_guard<std::mutex> lock(token.mtx);
        EXPECT_EQ(token.access_token, "acc-new");
        EXPECT_EQ(token.expires_in, 7200);
        EXPECT_EQ(token.token_start, static_cast<uint64_t>(now));
    }
}

TEST_F(OAuthTest, CodeFlowFromLoginToSavedToken) {
    server.Script("/authorize/", CFakeOAuthServer::Respond(200));
    // Replies are used in the order they are scripted, so the first poll fails with 500 and the
    // second delivers the code. A 500 is logged and the polling goes on.
    server.Script("/request", CFakeOAuthServer::Respond(500, Secret("error body")));
    server.Script("/request", CFakeOAuthServer::Respond(200, Secret("c0de+/&=x")));
    server.Script("/token", CFakeOAuthServer::Respond(200, R"({"access_token":")" + Secret("a/b") +
                                                               R"(","expires_in":7200,"refresh_token":")" +
                                                               Secret("r+&x") + R"("})"));
    // The login link is added to the message that is shown, not to the configured one. If it
    // stayed in info, each further attempt would show one more link.
    const auto before = info.loginMessage.actions.size();
    ASSERT_EQ(Acquire(), 0);
    // Two polls for the code still count as one attempt.
    EXPECT_EQ(attempts, 1);

    const std::string base = server.BaseUrl();
    const std::string id = LastRequestId();
    ASSERT_EQ(id.size(), 36u);
    auto authorize = server.RequestsTo("/authorize/");
    ASSERT_EQ(authorize.size(), 1u);
    EXPECT_EQ(authorize[0].method, "POST");
    EXPECT_EQ(authorize[0].body,
              "client_id=cid-A1&scope=s&state=" + id + "&redirect_uri=" + base + "/callback");
    auto codeRequests = server.RequestsTo("/request");
    ASSERT_EQ(codeRequests.size(), 2u);
    // Registration and code polling present the client certificate; the token request further down
    // goes without one and carries the authorization header.
    for (const auto& r : {authorize[0], codeRequests[0], codeRequests[1]}) {
        EXPECT_TRUE(r.clientCertificate && r.clientVerified) << r.target;
        EXPECT_EQ(r.clientCn, "Quenbox SN123");
    }
    EXPECT_EQ(codeRequests[1].method, "GET");
    EXPECT_EQ(codeRequests[1].target, "/request?" + id);
    auto grant = server.RequestsTo("/token");
    ASSERT_EQ(grant.size(), 1u);
    // The code c0de+/&=x becomes c0de%2B%2F%26%3Dx, since a raw & or = would split the field. The
    // redirect URI is sent as it is, in this request and in the registration.
    EXPECT_EQ(grant[0].body,
              "client_id=cid-G2&grant_type=authorization_code&code=c0de%2B%2F%26%3Dx&redirect_uri=" + base +
                  "/callback&state=" + id);
    EXPECT_FALSE(grant[0].clientCertificate);
    EXPECT_EQ(grant[0].headers["authorization"], "Basic c2VjcmV0");

    const std::string show =
        R"({"cmd":"showSystemMessage","msg":{"command":"add","data":{"actions":[{"default":"okay"},)"
        R"({"actionId":100003,"link":"https://help.example/x","title":"Help","userLevel":1},)"
        R"({"actionId":100007,"link":")" +
        base + "/login?" + id +
        R"(","title":"Log in","userLevel":2}],)"
        R"("affectedName":"Box","desc":"","descAppAdmin":"","descConfigAdmin":"","helpLink":"",)"
        R"("helpLinkAppAdmin":"","helpLinkConfigAdmin":"","helpLinkHint":false,"severity":0,"timeToLive":0,)"
        R"("title":"Please log in","userLevel":0,"visibility":0},"id":42}})";
    // The order shows the course of the flow: no file, login shown, one failed poll, and the
    // message retired once the token is there.
    EXPECT_THAT(FramesUntilFence(),
                ElementsAre("log Auth file not found", show,
                            "log OAuth code request failed with status code 500", RetireFrame()));
    EXPECT_EQ(info.loginMessage.actions.size(), before);

    // Written out by hand because picojson escapes the slash as \/, which TokenFileText doesn't
    // do.
    EXPECT_EQ(ReadWholeFile(info.tokenFile),
              R"({"access_token":"a\/b","expires_in":"7200","refresh_token":"r+&x","token_start":")" +
                  std::to_string(now) + R"("})");
    struct stat st {};
    ASSERT_EQ(::stat(info.tokenFile.c_str(), &st), 0);
    // The file holds credentials, so only its owner may read and write it. The mask also covers
    // the setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    {
        std::lock_guard<std::mutex> lock(token.mtx);
        EXPECT_EQ(token.access_token, "a/b");
        EXPECT_EQ(token.refresh_token, "r+&x");
        EXPECT_EQ(token.expires_in, 7200);
        EXPECT_EQ(token.token_start, static_cast<uint64_t>(now));
    }
    // Both values are static and outlive a call. They must be empty after a success, or the next
    // login would go on with an id and a code that are already used up.
    EXPECT_TRUE(CCommunicator::sZkHelperRequestId.empty());
    EXPECT_TRUE(CCommunicator::sAuthCode.empty());

    // The next call finds the file.
    const size_t requests = server.Requests().size();
    // Served from the file without any request. The login message is retired again, though this
    // call has shown none.
    EXPECT_EQ(Acquire(), 0);
    EXPECT_EQ(server.Requests().size(), requests);
    EXPECT_THAT(FramesUntilFence(), ElementsAre(RetireFrame()));
}

TEST_F(OAuthTest, UnknownRequestIdStartsOverWithANewId) {
    // A default reply, unlike a scripted one, serves any number of requests; both attempts below
    // register.
    server.SetDefault("/authorize/", CFakeOAuthServer::Respond(200));
    // /request answers 404 by default.
    EXPECT_EQ(Acquire(), 4);
    EXPECT_THAT(FramesUntilFence(), ::testing::Contains("log OAuth code request id invalid"));
    // A 404 for the id means that polling with it is pointless, so it is dropped and the next
    // attempt registers a new one.
    EXPECT_TRUE(CCommunicator::sZkHelperRequestId.empty());
    EXPECT_EQ(Acquire(), 4);
    ASSERT_EQ(server.RequestsTo("/authorize/").size(), 2u);
    EXPECT_NE(AuthorizeState(0), AuthorizeState(1));
    EXPECT_EQ(attempts, 2);
}

TEST_F(OAuthTest, NoCodeInTimeKeepsTheIdForTheNextAttempt) {
    info.maxAttempts = 2;
    settings.codeWaitSeconds = 1;
    ApplySettings();
    server.Script("/authorize/", CFakeOAuthServer::Respond(200));
    server.SetDefault("/request", CFakeOAuthServer::Respond(500));
    EXPECT_EQ(Acquire(), 5);
    auto frames = FramesUntilFence();
    EXPECT_EQ(frames.back(), "log OAuth code request timeout");
    EXPECT_EQ(CountShows(frames, "Please log in"), 1);
    // The failure message belongs to the last attempt; after the first of two, only the timeout is
    // logged.
    EXPECT_EQ(CountShows(frames, "Login failed"), 0);
    const std::string id = LastRequestId();
    // At least two polls within the single second of waiting show that the request is repeated.
    EXPECT_GE(server.RequestsTo("/request").size(), 2u);

    // The last attempt: no new registration, the login again, then the failure message.
    EXPECT_EQ(Acquire(), 5);
    EXPECT_EQ(attempts, 2);
    frames = FramesUntilFence();
    EXPECT_EQ(CountShows(frames, "Please log in"), 1);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[frames.size() - 2], "log OAuth code request timeout");
    EXPECT_TRUE(IsShow(frames.back(), "Login failed")) << frames.back();
    // Still the one registration from the first attempt: a timeout keeps the id, so a user who is
    // slow to log in can finish with the same link.
    EXPECT_EQ(server.RequestsTo("/authorize/").size(), 1u);
    EXPECT_EQ(LastRequestId(), id);
    // Both attempts are used up, so this call ends before it does anything.
    EXPECT_EQ(Acquire(), 2);
}

TEST_F(OAuthTest, WaitEndsSoonAfterTheCallerStops) {
    settings.codeWaitSeconds = 60;
    settings.codePollIntervalMs = 200;
    ApplySettings();
    server.Script("/authorize/", CFakeOAuthServer::Respond(200));
    server.SetDefault("/request", CFakeOAuthServer::Respond(500));
    auto result = AcquireAsync();
    // Stopping only after the first poll makes sure that the wait for the code is what gets
    // interrupted.
    ASSERT_TRUE(server.WaitForRequests("/request", 1));
    keepRunning = false;
    // Ten seconds is well below the 60 of codeWaitSeconds, so a result by then comes from the stop
    // and not from the timeout. The caller sees the same code and log text for both.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 5);
    EXPECT_EQ(FramesUntilFence().back(), "log OAuth code request timeout");
}

TEST_F(OAuthTest, RefusedAuthorizeKeepsTheId) {
    struct Case {
        int status;
        std::string line;  // "<id>" stands for the request id
    };
    for (const Case& c : {Case{403, "log OAuth init already done with request id <id>"},
                          Case{500, "log OAuth init failed with status code 500"}}) {
        SCOPED_TRACE(c.status);
        server.Reset();
        // The id and the token file of the previous case have to go, or this case would skip the
        // registration or find a saved token.
        CCommunicator::sZkHelperRequestId.clear();
        ::unlink(info.tokenFile.c_str());
        server.Script("/authorize/", CFakeOAuthServer::Respond(c.status));
        EXPECT_EQ(Acquire(), 3);
        std::string line = c.line;
        zk::plugin::StrReplace(line, "<id>", AuthorizeState(0));
        // No login message is among the frames, because it is shown only after the registration
        // has succeeded.
        EXPECT_THAT(FramesUntilFence(), ElementsAre("log Auth file not found", line));

        // No new reply is scripted for /authorize/: the second call goes straight to polling with
        // the kept id, and the count below stays at one.
        server.Script("/request", CFakeOAuthServer::Respond(200, Secret("code-" + std::to_string(c.status))));
        server.Script("/token", CFakeOAuthServer::Respond(200, "{}"));
        EXPECT_EQ(Acquire(), 0);
        EXPECT_EQ(server.RequestsTo("/authorize/").size(), 1u);
        EXPECT_EQ(LastRequestId(), AuthorizeState(0));
        FramesUntilFence();
    }
}

// A rejected grant starts over; a grant that may not have been taken is retried with the same code.
TEST_F(OAuthTest, FailedGrantRetriesOnlyWhatCanStillWork) {
    server.Script("/authorize/", CFakeOAuthServer::Respond(200));
    server.Script("/request", CFakeOAuthServer::Respond(200, Secret("code-1")));
    // The two replies serve two acquisitions: the first call gets the 400, the second the 503.
    server.Script("/token", CFakeOAuthServer::Respond(400, Secret("invalid_grant body")));
    server.Script("/token", CFakeOAuthServer::Respond(503));
    EXPECT_EQ(Acquire(), 7);
    auto frames = FramesUntilFence();
    EXPECT_EQ(frames.back(), "log OAuth token request failed with status code 400");
    const std::string firstId = AuthorizeState(0);

    // After the 400: a new id, a new login.
    server.Script("/authorize/", CFakeOAuthServer::Respond(200));
    server.Script("/request", CFakeOAuthServer::Respond(200, Secret("code-2")));
    EXPECT_EQ(Acquire(), 7);
    EXPECT_EQ(FramesUntilFence().back(), "log OAuth token request failed with status code 503");
    ASSERT_EQ(server.RequestsTo("/authorize/").size(), 2u);
    const std::string secondId = AuthorizeState(1);
    EXPECT_NE(secondId, firstId);
    EXPECT_EQ(attempts, 2);

    // After the 503: at once to the grant with the same code.
    server.Script("/token", CFakeOAuthServer::Respond(200, "{}"));
    // Taken before the call, to show that the retry doesn't poll for a code again.
    const size_t codeRequests = server.RequestsTo("/request").size();
    EXPECT_EQ(Acquire(), 0);
    frames = FramesUntilFence();
    // No login message either, as the user has already logged in and the code is at hand.
    EXPECT_THAT(frames, ElementsAre("log Auth file not found", RetireFrame()));
    EXPECT_EQ(server.RequestsTo("/authorize/").size(), 2u);
    EXPECT_EQ(server.RequestsTo("/request").size(), codeRequests);
    // Retrying the grant with a stored code isn't counted as an attempt; the count stays at the
    // two logins.
    EXPECT_EQ(attempts, 2);
    auto grants = server.RequestsTo("/token");
    ASSERT_EQ(grants.size(), 3u);
    // The whole body is the same, so code, state and redirect URI all carry over from the failed
    // request.
    EXPECT_EQ(grants[1].body, grants[2].body);
    EXPECT_THAT(grants[2].body, HasSubstr("&code=code-2&"));
    EXPECT_THAT(grants[2].body, HasSubstr("&state=" + secondId));
    // {} is a token: empty texts and the default lifetime.
    EXPECT_EQ(ReadWholeFile(info.tokenFile), TokenFileText("", "3600", "", std::to_string(now)));

    // A 200 that is no JSON object fails and starts over too.
    ::unlink(info.tokenFile.c_str());
    ScriptCodeFlow("code-3", "[1]");
    EXPECT_EQ(Acquire(), 7);
    EXPECT_EQ(FramesUntilFence().back(), "log OAuth token request response parsing failed");
    EXPECT_TRUE(CCommunicator::sZkHelperRequestId.empty());
    EXPECT_TRUE(CCommunicator::sAuthCode.empty());
}

TEST_F(OAuthTest, MalformedTokenFileFallsBackToTheCodeFlow) {
    // In turn: no token_start, one with a trailing letter, one that is a number instead of text, a
    // negative one, one of 2^64, which is one more than uint64_t holds, and then an empty file, an
    // array and broken JSON.
    const std::vector<std::string> files = {
        R"({"access_token":"a","expires_in":"3600","refresh_token":"r"})",
        R"({"access_token":"a","expires_in":"3600","refresh_token":"r","token_start":"12x"})",
        R"({"access_token":"a","expires_in":"3600","refresh_token":"r","token_start":5})",
        R"({"token_start":"-5"})",
        R"({"token_start":"18446744073709551616"})",
        "",
        "[]",
        "{not json",
    };
    for (const auto& text : files) {
        SCOPED_TRACE(text);
        server.Reset();
        // A failed registration keeps its id, so without this the second turn would poll for a
        // code instead of registering.
        CCommunicator::sZkHelperRequestId.clear();
        ASSERT_TRUE(WriteWholeFile(info.tokenFile, text));
        // The 500 ends the call early, and the request itself proves that the code flow was
        // entered.
        server.Script("/authorize/", CFakeOAuthServer::Respond(500));
        EXPECT_EQ(Acquire(), 3);
        EXPECT_THAT(FramesUntilFence(), ElementsAre("log Auth file could not be loaded",
                                                    "log OAuth init failed with status code 500"));
        EXPECT_EQ(server.RequestsTo("/authorize/").size(), 1u);
    }
}

TEST_F(OAuthTest, TokenFileDecimalsAreStrict) {
    struct Case {
        std::string expires;
        int32_t expected;
    };
    // A lifetime that can't be read leaves the old value, 1234, and the file still counts, whereas
    // a bad token_start rejects the whole file. 2147483648 is one above INT32_MAX and is refused,
    // not wrapped; a leading + is refused too.
    for (const Case& c :
         {Case{"-5", -5}, Case{"-2147483648", INT32_MIN}, Case{"2147483647", INT32_MAX},
          Case{"2147483648", 1234}, Case{"12x", 1234}, Case{"+5", 1234}, Case{"", 1234}, Case{"-", 1234}}) {
        SCOPED_TRACE(c.expires);
        zk::plugin::xTokenInfo_t t;
        t.expires_in = 1234;
        ASSERT_TRUE(
            WriteWholeFile(info.tokenFile, TokenFileText("a", c.expires, "r", "18446744073709551615")));
        EXPECT_EQ(Acquire(t), 0);
        EXPECT_EQ(t.expires_in, c.expected);
        // The start time is the largest uint64_t, so it also covers the upper end of that range,
        // and the token isn't due with any of these lifetimes.
        EXPECT_EQ(t.token_start, UINT64_MAX);
        FramesUntilFence();
    }

    // What this client saves, it reads back the same.
    ::unlink(info.tokenFile.c_str());
    ScriptCodeFlow("code-rt", R"({"expires_in":-5})");
    // A newly fetched token gives 0 even with a negative lifetime. Only when it is read back from
    // the file does the due rule apply, hence the 1 below.
    EXPECT_EQ(Acquire(), 0);
    zk::plugin::xTokenInfo_t reread;
    EXPECT_EQ(Acquire(reread), 1);
    EXPECT_EQ(reread.expires_in, -5);
    EXPECT_EQ(reread.token_start, static_cast<uint64_t>(now));
}

// Sets or clears the immutable flag; false where the file system or our rights refuse.
bool SetImmutable(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // The current flags were read first, so that only this one bit changes and the file's
        // other attributes stay.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

TEST_F(OAuthTest, FailedSaveKeepsTheOldFile) {
    // The folder is a regular file.
    ASSERT_TRUE(WriteWholeFile(dir / "plain", "x"));
    info.tokenFile = dir / "plain/token.json";
    ScriptCodeFlow("code-s", R"({"access_token":"s1"})");
    // The token was obtained and is usable in memory, so a failed save is logged but doesn't
    // change the result.
    EXPECT_EQ(Acquire(), 0);
    EXPECT_THAT(FramesUntilFence(), ::testing::Contains("log Auth file could not be saved"));

    info.tokenFile = dir / "token.json";
    // An age of 4000 is past the 3600 lifetime, so the acquisition returns 1, and the token it
    // loads is due when Refresh is called.
    const std::string old = TokenFileText("a", "3600", "r", std::to_string(now - 4000));
    ASSERT_TRUE(WriteWholeFile(info.tokenFile, old));
    EXPECT_EQ(Acquire(), 1);
    FramesUntilFence();

    // A write that stops half way (as on a full disk).
    server.Script("/token",
                  CFakeOAuthServer::Respond(200, R"({"access_token":")" + std::string(200, 'n') + "\"}"));
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit small = was;
    // Only the soft limit is lowered, as a process without privileges couldn't raise the hard one
    // again. The 200-character token makes the file longer than 64 bytes.
    small.rlim_cur = 64;
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with an error instead.
    auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit is restored, since the limit holds for every
    // file this process writes.
    const int rc = Refresh();
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::signal(SIGXFSZ, oldSignal);
    EXPECT_EQ(rc, 0);
    EXPECT_THAT(FramesUntilFence(), ElementsAre("log Auth file could not be saved"));
    EXPECT_EQ(ReadWholeFile(info.tokenFile), old);

    // A rename that is refused.
    {
        std::lock_guard<std::mutex> lock(token.mtx);
        // The refresh above succeeded in memory and set the start to now, so without this the next
        // one would return 6 and not try to save.
        token.token_start = 0;  // due again
    }
    if (!SetImmutable(info.tokenFile, true)) {
        // Without the right to set the flag, a folder we cannot write to refuses as well.
        if (::geteuid() == 0) GTEST_SKIP() << "no immutable flag on this file system";
        // Replacing a file by rename needs write permission on its folder, which 0500 takes away.
        // Root bypasses that check, hence the skip above.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    }
    server.Script("/token", CFakeOAuthServer::Respond(200, R"({"access_token":"new"})"));
    EXPECT_EQ(Refresh(), 0);
    // Flag and mode are restored before the checks, so that a failure can't leave behind a folder
    // that can't be removed.
    SetImmutable(info.tokenFile, false);
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_THAT(FramesUntilFence(), ElementsAre("log Auth file could not be saved"));
    EXPECT_EQ(ReadWholeFile(info.tokenFile), old);
    std::lock_guard<std::mutex> lock(token.mtx);
    // Memory has the new token while the file still holds the old one.
    EXPECT_EQ(token.access_token, "new");
}

}  // namespace
}  // namespace hk::test
