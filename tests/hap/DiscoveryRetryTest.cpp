// The DNS-SD registration's recovery through the discovery seam: a fake
// daemon client that refuses, accepts, or drops registrations, and the real
// run loop with short waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hap/api/HAPPlatformRunLoop.h"
#include "hap/platform/HAPDiscoveryRegistrar.h"
#include "hap/platform/HAPPlatformRunLoopSources.h"
#include "hap/platform/HAPRetryBackoff.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"
#include "tests/hap/FakeDNSSDClient.h"
#include "tests/hap/ServerTestBed.h"

namespace {

using hk::test::AttemptRecord;
using hk::test::FakeClient;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

size_t CountLines(const std::string& needle) {
    size_t n = 0;
    for (const std::string& line : hk::test::ReadLogLines()) {
        if (line.find(needle) != std::string::npos) n++;
    }
    return n;
}

constexpr uint64_t kFirstMs = 40;
constexpr uint64_t kMaxMs = 160;
const HAPServiceDiscoveryTXT kTxt = {{"c#", "1"}, {"sf", "1"}};

class DiscoveryRetry : public ::testing::Test {
protected:
    void SetUp() override {
        hk::test::ClearLogFile();
        FakeClient::Instance() = &client;
        HAPPlatformRunLoopCreate(nullptr);
        loop = std::thread([] { HAPPlatformRunLoopRun(); });
    }
    void TearDown() override {
        OnLoop([this] { registrar.reset(); });
        HAPPlatformRunLoopScheduleCallback([](void*, size_t) { HAPPlatformRunLoopStop(); }, nullptr, 0);
        loop.join();
        HAPPlatformRunLoopRelease();
        FakeClient::Instance() = nullptr;
    }
    void OnLoop(std::function<void()> work) { hk::test::RunOnLoop(std::move(work)); }
    void Register(const std::string& name, uint16_t port, const HAPServiceDiscoveryTXT& txt) {
        OnLoop([&] {
            if (!registrar) {
                registrar =
                    std::make_unique<hap::DiscoveryRegistrar>(&client, hap::RetryBackoff(kFirstMs, kMaxMs));
            }
            registrar->Register(name, port, txt);
        });
    }
    std::string RegisteredName() {
        std::string name;
        OnLoop([&] { name = registrar->RegisteredName(); });
        return name;
    }
    bool WaitRegistered(const std::string& name) {
        return hk::test::WaitUntil([&] { return RegisteredName() == name; }, milliseconds(10000));
    }
    // The daemon goes away: the live registration is told so.
    void DaemonGone() {
        OnLoop([this] {
            ASSERT_NE(client.live, nullptr);
            client.live->listener->OnRegistrationFailed(-65537);
        });
    }

    FakeClient client;
    std::unique_ptr<hap::DiscoveryRegistrar> registrar;  // loop thread
    std::thread loop;
};

// Refused five times (no daemon yet), then accepted: the waits double from
// the first to the cap, one line tells the streak and one the success, and
// the attempt after a change made meanwhile carries the current record.
TEST_F(DiscoveryRetry, RefusedUntilTheDaemonComesThenRegistered) {
    OnLoop([this] { client.plan = {-65563, -65563, -65563, -65563, -65563}; });
    Register("Quenbox Home", 5001, kTxt);
    ASSERT_TRUE(hk::test::WaitUntil([&] { return client.NumAttempts() >= 2; }));
    const HAPServiceDiscoveryTXT paired = {{"c#", "2"}, {"sf", "0"}};
    Register("Quenbox Home", 5001, paired);  // during the streak: waits for the retry
    ASSERT_TRUE(WaitRegistered("Quenbox Home"));
    std::vector<AttemptRecord> attempts = client.Attempts();
    ASSERT_EQ(attempts.size(), 6u);
    const uint64_t expected[] = {40, 80, 160, 160, 160};
    for (size_t i = 1; i < attempts.size(); i++) {
        auto waited = std::chrono::duration_cast<milliseconds>(attempts[i].at - attempts[i - 1].at).count();
        EXPECT_GE(waited, static_cast<long>(expected[i - 1]) - 1) << "attempt " << i;
    }
    EXPECT_EQ(attempts.back().txt, paired);
    EXPECT_EQ(attempts.back().port, 5001);
    EXPECT_EQ(CountLines("DNS-SD registration failed (-65563)"), 1u) << hk::test::ReadLogFile();
    EXPECT_EQ(CountLines("DNS-SD registered as Quenbox Home"), 1u) << hk::test::ReadLogFile();
}

// A registration that dies later (the daemon restarts) is dropped at once and
// made again after the first wait, as a new streak.
TEST_F(DiscoveryRetry, ADeadRegistrationIsDroppedAndMadeAgain) {
    Register("Quenbox Home", 5001, kTxt);
    ASSERT_TRUE(WaitRegistered("Quenbox Home"));
    for (int round = 1; round <= 2; round++) {
        OnLoop([this] { client.plan = {-65537}; });  // the daemon is not back at the first retry
        DaemonGone();
        EXPECT_EQ(client.withdrawn.load(), round);
        EXPECT_EQ(RegisteredName(), "");
        ASSERT_TRUE(WaitRegistered("Quenbox Home")) << round;
        EXPECT_EQ(client.NumAttempts(), 1u + 2u * round);
        EXPECT_EQ(CountLines("DNS-SD registration failed (-65537)"), static_cast<size_t>(round));
    }
    EXPECT_EQ(CountLines("DNS-SD registered as Quenbox Home"), 3u);
}

// A TXT update the daemon refuses means the registration is dead: it goes,
// and a new one carries the new record.
TEST_F(DiscoveryRetry, AFailedUpdateRegistersAnew) {
    Register("Quenbox Home", 5001, kTxt);
    ASSERT_TRUE(WaitRegistered("Quenbox Home"));
    OnLoop([this] { client.updateError = -65537; });
    const HAPServiceDiscoveryTXT paired = {{"c#", "1"}, {"sf", "0"}};
    Register("Quenbox Home", 5001, paired);
    EXPECT_EQ(client.withdrawn.load(), 1);
    ASSERT_TRUE(hk::test::WaitUntil([&] { return client.NumAttempts() == 2; }));
    ASSERT_TRUE(WaitRegistered("Quenbox Home"));
    EXPECT_EQ(client.Attempts().back().txt, paired);
    EXPECT_EQ(CountLines("DNS-SD update failed (-65537)"), 1u);
    // An update that works stays in place.
    OnLoop([this] { client.updateError = 0; });
    Register("Quenbox Home", 5001, kTxt);
    EXPECT_EQ(client.NumAttempts(), 2u);
    OnLoop([this] { EXPECT_EQ(client.updates.back(), kTxt); });
    // A new port registers anew.
    Register("Quenbox Home", 5002, kTxt);
    EXPECT_EQ(client.NumAttempts(), 3u);
    EXPECT_EQ(client.Attempts().back().port, 5002);
}

// A stop withdraws the registration and leaves no retry behind.
TEST_F(DiscoveryRetry, StopLeavesNoRetry) {
    OnLoop([this] { client.plan = {-65563, -65563, -65563}; });
    Register("Quenbox Home", 5001, kTxt);
    ASSERT_TRUE(hk::test::WaitUntil([&] { return client.NumAttempts() == 2; }));
    OnLoop([this] { registrar->Stop(); });
    // A timer due after the retry would have been: once it ran, no attempt came.
    std::atomic<bool> passed{false};
    OnLoop([&] {
        HAPPlatformRunLoopSourceRef timer;
        HAPPlatformRunLoopRegisterTimer(
            HAPPlatformClockGetCurrent() + 3 * kMaxMs,
            [](HAPPlatformRunLoopSourceRef, void* c) { static_cast<std::atomic<bool>*>(c)->store(true); },
            &passed, &timer);
    });
    ASSERT_TRUE(hk::test::WaitUntil([&] { return passed.load(); }));
    EXPECT_EQ(client.NumAttempts(), 2u);
    // Registered and stopped: withdrawn.
    Register("Quenbox Home", 5001, kTxt);
    ASSERT_TRUE(WaitRegistered("Quenbox Home"));
    OnLoop([this] { registrar->Stop(); });
    EXPECT_EQ(client.withdrawn.load(), 1);
}

// Two bridges of one name on one daemon: the second is registered at once
// as "<name> #2" (then "#3"), with one line each; the number stays for TXT
// updates and for a registration made again after the daemon went away.
TEST_F(DiscoveryRetry, ATakenNameIsRegisteredAtOnceWithTheNextNumber) {
    OnLoop([this] { client.takenNames = {"Quenbox Home", "Quenbox Home #2"}; });
    Register("Quenbox Home", 5001, kTxt);
    ASSERT_TRUE(WaitRegistered("Quenbox Home #3"));
    std::vector<AttemptRecord> attempts = client.Attempts();
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[1].name, "Quenbox Home #2");
    EXPECT_EQ(attempts[2].name, "Quenbox Home #3");
    EXPECT_EQ(CountLines("DNS-SD name \"Quenbox Home\" is taken, registering as \"Quenbox Home #2\""), 1u)
        << hk::test::ReadLogFile();
    EXPECT_EQ(CountLines("DNS-SD name \"Quenbox Home #2\" is taken, registering as \"Quenbox Home #3\""), 1u);
    EXPECT_EQ(CountLines("DNS-SD registration failed"), 0u);  // at once, not after a wait

    const HAPServiceDiscoveryTXT paired = {{"c#", "1"}, {"sf", "0"}};
    Register("Quenbox Home", 5001, paired);  // updated in place
    EXPECT_EQ(client.NumAttempts(), 3u);
    DaemonGone();
    ASSERT_TRUE(WaitRegistered("Quenbox Home #3"));
    EXPECT_EQ(client.Attempts().back().name, "Quenbox Home #3");
    // Another name starts without a number.
    Register("Wohnung", 5001, paired);
    ASSERT_TRUE(WaitRegistered("Wohnung"));
}

// A daemon that refuses every name does not keep the loop busy: past #100
// the next names are tried after the usual waits.
TEST_F(DiscoveryRetry, EndlessConflictsFallBackToTheWaits) {
    OnLoop([this] { client.plan = std::deque<int>(103, -65548); });
    Register("Quenbox Home", 5001, kTxt);
    ASSERT_TRUE(WaitRegistered("Quenbox Home #104"));
    std::vector<AttemptRecord> attempts = client.Attempts();
    ASSERT_EQ(attempts.size(), 104u);
    EXPECT_EQ(attempts[99].name, "Quenbox Home #100");
    auto waited = std::chrono::duration_cast<milliseconds>(attempts[100].at - attempts[99].at).count();
    EXPECT_GE(waited, static_cast<long>(kFirstMs) - 1);
    EXPECT_EQ(CountLines("DNS-SD registration failed (-65548), retrying until it succeeds"), 1u);
}

// The refusal can come at once too; a long name is cut on a whole character
// so that name and number fit a DNS label's 63 bytes.
TEST_F(DiscoveryRetry, TheNumberedNameFitsALabel) {
    const std::string umlauts =
        "Quenbox Home Wohnzimmer Erdgeschoss und Garten mit Terrasse \xC3\xA4";  // 62 bytes
    ASSERT_EQ(umlauts.size(), 62u);
    OnLoop([this] { client.plan = {-65548}; });
    Register(umlauts, 5001, kTxt);
    // The ä does not fit with the number; the space before it goes too.
    const std::string two = "Quenbox Home Wohnzimmer Erdgeschoss und Garten mit Terrasse #2";
    ASSERT_TRUE(WaitRegistered(two));
    EXPECT_EQ(client.Attempts().back().name, two);
    EXPECT_LE(two.size(), 63u);
    const struct {
        std::string name;
        unsigned number;
        std::string numbered;
    } cases[] = {
        {"Quenbox Home", 2, "Quenbox Home #2"},
        {std::string(63, 'a'), 2, std::string(60, 'a') + " #2"},
        {std::string(63, 'a'), 100, std::string(58, 'a') + " #100"},
        {std::string(58, 'a') + "\xE2\x82\xAC", 2, std::string(58, 'a') + " #2"},  // the euro sign goes whole
        {std::string(59, 'a') + " b", 2, std::string(59, 'a') + " #2"},  // no space before the number
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hap::DiscoveryRegistrar::NumberedName(c.name, c.number), c.numbered) << c.name;
    }
}

TEST(RetryBackoff, DoublesToTheCapAndStartsOverAfterASuccess) {
    hap::RetryBackoff backoff;
    bool starts = false;
    std::vector<uint64_t> waits;
    for (int i = 0; i < 7; i++) {
        waits.push_back(backoff.Failed(&starts));
        EXPECT_EQ(starts, i == 0);
    }
    EXPECT_EQ(waits, (std::vector<uint64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    backoff.Succeeded();
    EXPECT_EQ(backoff.Failed(&starts), 1000u);
    EXPECT_TRUE(starts);
}

}  // namespace
