// The software token's exchange with the plugin host, through the real host
// link and the fake host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "HostLinkHarness.h"
#include "homekit/MFiTokenHandler.h"
#include "support/ScriptedTokenHost.h"
#include "support/StubCommunicator.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"
#include "utils/base64.h"

namespace {

using namespace std::chrono_literals;
using hk::test::CScriptedTokenHost;
using hk::test::WaitUntil;
using zk::homekit::CMFiTokenHandler;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kResendMs = 100;
constexpr uint32_t kSpamDelayMs = 1500;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 37);
    // Leading 0xFF bytes put "/" into the base64 text, which travels unescaped.
    if (n >= 3) b[0] = b[1] = b[2] = 0xFF;
    return b;
}
std::string B64(const std::vector<uint8_t>& b) {
    return base64_encode(b.data(), static_cast<uint32_t>(b.size()));
}

class TokenExchange : public hk::test::HostLinkTest {
protected:
    void SetUp() override {
        hk::test::ClearLogFile();
        // The handler lives as long as the process: no token of an earlier
        // test is in use.
        tokens->UpdateInternalToken(nullptr, 0);
        tokens->SetTimings({kResendMs, kSpamDelayMs});
        // The plugin object's command handling, as far as the token goes.
        ON_CALL(plugin, HandleCommand(::testing::_, ::testing::_))
            .WillByDefault([this](std::string cmd, picojson::value& msg) {
                if (cmd != "setNewAppleToken" || !msg.is<picojson::object>()) return;
                const picojson::value& code = msg.get("code");
                const picojson::value& token = msg.get("token");
                if (!code.is<double>() || !token.is<std::string>()) return;
                tokens->HandleSetTokenResponse(static_cast<int>(code.get<double>()),
                                               token.get<std::string>());
                ++handledAnswers;
            });
        StartAndConnect();
        tokens->SetPluginCommunicator(link.get());
    }
    void TearDown() override {
        tokens->SetPluginCommunicator(nullptr);
        // The token's text never reaches the log.
        std::string log = hk::test::ReadLogFile();
        for (const auto& t : used) EXPECT_EQ(log.find(t), std::string::npos);
        HostLinkTest::TearDown();
    }
    std::string Use(const std::vector<uint8_t>& b) {
        used.push_back(B64(b));
        return used.back();
    }
    // Frames arrive at the host some time after they were queued: a
    // keepalive's answer shows that every frame queued before it has arrived.
    size_t CountAfterFence() {
        FramesUntilFence();
        return peer.Count();
    }
    // No token frame is sent during `span`.
    void ExpectQuietFor(std::chrono::milliseconds span) {
        size_t before = CountAfterFence();
        std::this_thread::sleep_for(span);
        EXPECT_EQ(CountAfterFence(), before);
    }

    CMFiTokenHandler* tokens = CMFiTokenHandler::Instance();
    CScriptedTokenHost peer{host};
    std::atomic<int> handledAnswers{0};
    std::vector<std::string> used;
};

TEST_F(TokenExchange, InitDataTokenRules) {
    const auto a = Bytes(40, 1), b = Bytes(40, 2);
    const std::string ta = Use(a), tb = Use(b);
    EXPECT_TRUE(tokens->TokenReceivedFromQuenbox(ta));
    EXPECT_TRUE(tokens->TokenReceivedFromQuenbox(ta));  // the same again
    EXPECT_TRUE(tokens->IsCurrentToken(ta));
    FramesUntilFence();
    EXPECT_EQ(peer.Count(), 0u);

    // A different one while a token is held: ignored, the held one goes to the host.
    EXPECT_TRUE(tokens->TokenReceivedFromQuenbox(tb));
    EXPECT_TRUE(tokens->IsCurrentToken(ta));
    ASSERT_TRUE(peer.WaitForCount(1));
    EXPECT_EQ(peer.All()[0].token, ta);
    EXPECT_NE(
        hk::test::ReadLogFile().find("Received a token from the Quenbox, but there is a different one in use "
                                     "within the plugin, ignore the QB token!"),
        std::string::npos);
}

TEST_F(TokenExchange, HomeKitTokenIsSentAndResentUntilConfirmed) {
    const auto x = Bytes(64, 3);
    const std::string tx = Use(x);
    // No answer for the first three frames, then a confirmation.
    peer.SetPolicy([](const std::string&, size_t i) -> std::optional<int> {
        if (i < 2) return std::nullopt;
        return 0;
    });
    auto start = Clock::now();
    tokens->TokenUpdatedFromHomeKit(x.data(), x.size());
    ASSERT_TRUE(peer.WaitForCount(1));
    auto all = peer.All();
    EXPECT_EQ(all[0].frame, "{\"cmd\":\"setNewAppleToken\",\"msg\":{\"token\":\"" + tx + "\"}}");
    EXPECT_LT(all[0].at - start, 2s);  // at once, not after a resend interval

    ASSERT_TRUE(peer.WaitForCount(3));
    all = peer.All();
    for (size_t i = 1; i < 3; ++i) EXPECT_EQ(all[i].token, tx);
    // Two resend intervals; arrival times only bound them loosely.
    EXPECT_GE(all[2].at - all[0].at, std::chrono::milliseconds(kResendMs));
    // Confirmed: the next check ends the resends. (Under load more resends may
    // have gone out before the first answer came back; each is answered.)
    ASSERT_TRUE(WaitUntil([&] { return handledAnswers.load() >= 1 && tokens->IsTokenConfirmed(); }));
    // The fence in ExpectQuietFor takes every frame sent before this point.
    ExpectQuietFor(std::chrono::milliseconds(kResendMs * 4));
}

TEST_F(TokenExchange, SpamReportHoldsEverySendBack) {
    const auto x = Bytes(40, 4), y = Bytes(40, 5);
    const std::string tx = Use(x), ty = Use(y);
    peer.SetPolicy([](const std::string&, size_t i) -> std::optional<int> {
        if (i == 0) return -1;
        return std::nullopt;
    });
    tokens->TokenUpdatedFromHomeKit(x.data(), x.size());
    ASSERT_TRUE(WaitUntil([&] { return handledAnswers.load() == 1; }));
    auto spamAt = Clock::now();
    // A resend may have left before the answer arrived; none after it.
    const size_t sentBefore = CountAfterFence();
    EXPECT_NE(hk::test::ReadLogFile().find("Quenbox reports spamming - need to resend after 10 minutes!"),
              std::string::npos);
    // A new token from HomeKit during the delay is stored but not sent.
    tokens->TokenUpdatedFromHomeKit(y.data(), y.size());
    EXPECT_TRUE(tokens->IsCurrentToken(ty));
    ExpectQuietFor(std::chrono::milliseconds(kSpamDelayMs / 2));
    ASSERT_TRUE(peer.WaitForCount(sentBefore + 1));
    auto next = peer.All()[sentBefore];
    EXPECT_EQ(next.token, ty);
    EXPECT_GE(next.at - spamAt, std::chrono::milliseconds(kSpamDelayMs / 2));
    // Unconfirmed: the resends go on.
    EXPECT_TRUE(peer.WaitForCount(sentBefore + 2));
}

TEST_F(TokenExchange, AnswerCodes) {
    const auto x = Bytes(40, 6), other = Bytes(40, 7);
    const std::string tx = Use(x), tother = Use(other);
    // An answer for another token is ignored: the resends go on.
    peer.SetPolicy([&](const std::string&, size_t) -> std::optional<int> { return std::nullopt; });
    tokens->TokenUpdatedFromHomeKit(x.data(), x.size());
    ASSERT_TRUE(peer.WaitForCount(1));
    tokens->HandleSetTokenResponse(0, tother);
    EXPECT_FALSE(tokens->IsTokenConfirmed());
    ASSERT_TRUE(peer.WaitForCount(3));

    // An unknown code for the held token: logged, and the resends stop.
    tokens->HandleSetTokenResponse(5, tx);
    EXPECT_TRUE(tokens->IsTokenConfirmed());
    EXPECT_NE(hk::test::ReadLogFile().find("Quenbox returned an unknown token error! 5=Unknown"),
              std::string::npos);
    // The fence in ExpectQuietFor takes every frame sent before this point.
    ExpectQuietFor(std::chrono::milliseconds(kResendMs * 4));

    struct Case {
        int code;
        const char* line;
    };
    const Case cases[] = {
        {-2, "Quenbox could not store token from HomeKit, as the Quenbox itself does not have a token yet!"},
        {-3, "Quenbox could not store token from HomeKit, it could not be decoded!"},
        {-4,
         "Quenbox struggles to handle the token, it will handle it on its own, no action required by "
         "plugin!"},
        {-7,
         "Quenbox struggles to handle the token, it will handle it on its own, no action required by "
         "plugin!"},
    };
    for (const auto& c : cases) {
        hk::test::ClearLogFile();
        tokens->HandleSetTokenResponse(c.code, tx);
        EXPECT_NE(hk::test::ReadLogFile().find(c.line), std::string::npos) << c.code;
    }
    hk::test::ClearLogFile();
    tokens->HandleSetTokenResponse(0, tx);
    tokens->HandleSetTokenResponse(-8, tx);
    EXPECT_EQ(hk::test::ReadLogFile(), "");
}

TEST_F(TokenExchange, OversizeTokenFromHomeKitSendsTheHeldOne) {
    const auto held = Bytes(2048, 8), over = Bytes(2049, 9);
    const std::string theld = Use(held);
    Use(over);
    ASSERT_TRUE(tokens->TokenReceivedFromQuenbox(theld));
    tokens->TokenUpdatedFromHomeKit(over.data(), over.size());
    ASSERT_TRUE(peer.WaitForCount(1));
    EXPECT_EQ(peer.All()[0].token, theld);
    EXPECT_NE(hk::test::ReadLogFile().find("   token exceeds max size 2048, has : 2049"), std::string::npos);
}

TEST(TokenErrors, Translation) {
    const std::pair<int, const char*> table[] = {
        {0, "None"},         {-1, "Spam"},       {-2, "NoData"},     {-3, "InvalidToken"},
        {-4, "WriteFailed"}, {-5, "ReadFailed"}, {-6, "VerifySize"}, {-7, "VerifyCompare"},
        {-8, "SameToken"},   {5, "5=Unknown"},   {-9, "-9=Unknown"},
    };
    for (const auto& [code, text] : table) EXPECT_EQ(CMFiTokenHandler::TranslateError(code), text);
}

// Sends, answers and the timer's resends on five threads at once. Every call
// must return: a lock taken in the wrong order against the timer's callback
// table stops the handler and the timer alike.
TEST(TokenDeadlock, CallsAndResendsRunTogether) {
    hk::test::CStubCommunicator link;
    auto* tokens = CMFiTokenHandler::Instance();
    // A spam delay of 0 makes every spam answer put the resend check due at
    // once, so the timer runs it (with its table locked) between the calls.
    tokens->SetTimings({1, 0});
    tokens->SetPluginCommunicator(&link);
    const auto token = Bytes(32, 10);
    ASSERT_TRUE(tokens->UpdateInternalToken(token.data(), token.size()));
    const std::string text = B64(token);

    constexpr int kThreads = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::atomic<int64_t> callStarted[kThreads];
    for (auto& c : callStarted) c.store(0);
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) {
        workers.emplace_back([&, i] {
            for (uint64_t n = 0; !stop.load(); ++n) {
                callStarted[i].store(now());
                switch ((i + n) % 3) {
                    case 0: tokens->TokenUpdatedFromHomeKit(token.data(), token.size()); break;
                    case 1: tokens->HandleSetTokenResponse(-1, text); break;
                    default: tokens->HandleSetTokenResponse(0, text); break;
                }
                callStarted[i].store(0);
                if (n % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ++finished;
        });
    }
    // The watchdog: a call that has not returned after 5 s ends the process,
    // since deadlocked threads can never be joined.
    auto stopAt = Clock::now() + 3s;
    while (finished.load() < kThreads) {
        std::this_thread::sleep_for(20ms);
        if (Clock::now() > stopAt) stop.store(true);
        for (int i = 0; i < kThreads; ++i) {
            int64_t s = callStarted[i].load();
            if (s != 0 && now() - s > 5000) {
                std::fprintf(stderr, "a token handler call has not returned for 5 s: deadlock\n");
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    }
    for (auto& w : workers) w.join();
    tokens->SetPluginCommunicator(nullptr);
    EXPECT_GT(link.messages.load(), 0u);
}

}  // namespace
