// Pair-setup after wrong setup codes, on the live server: the wait that
// consecutive failures start, its answer, what is stored of it across a
// restart, the limit, and what ends them (the right code, the owner's reset).
// The wall clock is the test's own, apart from the one test that waits for
// real.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "hap/api/HAP.h"
#include "hap/server/HAPPairingStore.h"
#include "hap/server/HAPServer.h"
#include "hap/tlv/HAPTLV.h"
#include "support/TestRoot.h"
#include "tests/hap/HAPTestClient.h"
#include "tests/hap/ServerTestBed.h"
#include "tests/hap/StoredSetupInfo.h"

namespace {

using hk::test::HAPTestClient;
using hk::test::kTestSetupCode;
using hk::test::LiveServerTest;
using hk::test::TestController;
using hk::test::TestResponse;
using hk::test::TLV8;

constexpr char kWrongCode[] = "111-22-333";
constexpr uint64_t kHourMs = 3600 * 1000;

std::atomic<uint64_t> clockMs{0};
uint64_t TestClock() { return clockMs.load(); }

// The RetryDelay's seconds (little-endian).
uint64_t Seconds(const std::string& bytes) {
    uint64_t v = 0;
    for (size_t i = bytes.size(); i-- > 0;) v = v << 8 | static_cast<uint8_t>(bytes[i]);
    return v;
}

class PairSetupBackoff : public LiveServerTest {
protected:
    void SetUp() override {
        clockMs = 1700000000000;  // November 2023
        hap::SetPairSetupClockForTests(TestClock);
        LiveServerTest::SetUp();
        HAPSetupInfo info{};
        ASSERT_TRUE(hk::test::ReadStoredSetupInfo(&store, &info));
        std::memcpy(salt, info.salt, sizeof salt);
    }
    void TearDown() override {
        LiveServerTest::TearDown();
        hap::SetPairSetupClockForTests(nullptr);
    }
    // One pair-setup on a connection of its own: 0 when it paired, else the
    // error, with the answer that carries it in *refusal.
    int Try(const std::string& code, TestResponse* refusal = nullptr) {
        return HAPTestClient(port).PairSetup(code, controller, refusal);
    }
    // Reads and writes the record on the loop, where the server uses it.
    hap::PairSetupAttempts Stored() {
        hap::PairSetupAttempts a;
        OnLoop([&] { a = hap::LoadPairSetupAttempts(&store, salt); });
        return a;
    }
    void Store(uint32_t failed, uint64_t notBeforeMs) {
        OnLoop([&] { ASSERT_TRUE(hap::StorePairSetupAttempts(&store, salt, {failed, notBeforeMs})); });
    }
    // The server released and created again on the same key-value folder, as
    // at a process start.
    void Restart() {
        OnLoop([this] {
            hap::Server* s = Impl();
            HAPAccessoryServerOptions options = s->options;
            HAPAccessoryServerCallbacks callbacks = s->callbacks;
            HAPAccessoryServerStop(&server);
            HAPAccessoryServerRelease(&server);
            server = {};
            ASSERT_EQ(HAPAccessoryServerCreate(&server, &options, &platform, &callbacks, nullptr),
                      kHAPError_None);
            HAPAccessoryServerStartBridge(&server, &bridge, none, false);
            port = HAPPlatformTCPStreamManagerGetListenerPort(&tcp);
        });
        ASSERT_NE(port, 0);
    }

    uint8_t salt[16] = {};
    TestController controller = TestController::Make("BBBBBBBB-0000-0000-0000-000000000002");
};

// Ten wrong codes as fast as the clock lets them through: the first five are
// refused at the proof; from then on M1 is answered with the back-off and a
// wait that doubles with each further failure. Those answers are not
// attempts. After the wait the right code pairs, and the count is gone.
TEST_F(PairSetupBackoff, WrongCodesWaitLongerEachTimeAndTheRightCodePairsAfterTheWait) {
    TestResponse r;
    for (int i = 1; i <= 5; i++) {
        ASSERT_EQ(Try(kWrongCode, &r), kHAPPairingTLVError_Authentication) << "attempt " << i;
        EXPECT_EQ(r.tlv[kHAPPairingTLVType_State], "\x04");
    }
    uint64_t expected = 2;
    for (uint32_t failed = 5; failed < 10; failed++, expected *= 2) {
        SCOPED_TRACE("after " + std::to_string(failed) + " failures");
        for (const char* code : {kWrongCode, kTestSetupCode}) {
            ASSERT_EQ(Try(code, &r), kHAPPairingTLVError_Backoff);
            EXPECT_EQ(r.tlv[kHAPPairingTLVType_State], "\x02");
            EXPECT_EQ(Seconds(r.tlv[kHAPPairingTLVType_RetryDelay]), expected);
            EXPECT_EQ(r.tlv[kHAPPairingTLVType_RetryDelay].size(), 1u);
        }
        EXPECT_EQ(Stored().failed, failed);
        clockMs += expected * 1000 - 1;
        ASSERT_EQ(Try(kWrongCode, &r), kHAPPairingTLVError_Backoff);
        EXPECT_EQ(Seconds(r.tlv[kHAPPairingTLVType_RetryDelay]), 1u);  // rounded up
        clockMs += 1;
        ASSERT_EQ(Try(kWrongCode, &r), kHAPPairingTLVError_Authentication);
    }
    ASSERT_EQ(Try(kTestSetupCode, &r), kHAPPairingTLVError_Backoff);
    EXPECT_EQ(Seconds(r.tlv[kHAPPairingTLVType_RetryDelay]), 64u);
    clockMs += 64 * 1000;
    EXPECT_EQ(Try(kTestSetupCode), 0);
    EXPECT_EQ(Stored().failed, 0u);
}

// The same against the real clock: five wrong codes in a row, the right one
// at once is held back, and pairs once the announced wait has passed.
TEST_F(PairSetupBackoff, TheRightCodePairsAfterARealWait) {
    hap::SetPairSetupClockForTests(nullptr);
    for (int i = 1; i <= 5; i++) ASSERT_EQ(Try(kWrongCode), kHAPPairingTLVError_Authentication);
    TestResponse r;
    ASSERT_EQ(Try(kTestSetupCode, &r), kHAPPairingTLVError_Backoff);
    uint64_t seconds = Seconds(r.tlv[kHAPPairingTLVType_RetryDelay]);
    EXPECT_GE(seconds, 1u);
    EXPECT_LE(seconds, 2u);
    // What the server asked for, as a controller does.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    EXPECT_EQ(Try(kTestSetupCode), 0);
}

// What M1 answers for a stored count and earliest next attempt. A stored time
// further ahead than the count's wait (the clock was set back) waits no more
// than that wait.
TEST_F(PairSetupBackoff, TheAnswerFollowsTheStoredRecord) {
    const uint64_t now = clockMs.load();
    struct Case {
        uint32_t failed;
        uint64_t notBeforeMs;
        uint8_t error;  // 0: M2 with the SRP parameters
        std::string retryDelay;
    } cases[] = {
        {4, now + 600000, 0, ""},  // fewer than five failures never wait
        {5, now + 2000, kHAPPairingTLVError_Backoff, "\x02"},
        {5, now + 1001, kHAPPairingTLVError_Backoff, "\x02"},
        {5, now, 0, ""},
        {6, now - 1, 0, ""},
        {5, now + 365 * 24 * kHourMs, kHAPPairingTLVError_Backoff, "\x02"},
        {13, now + 512000, kHAPPairingTLVError_Backoff, std::string("\x00\x02", 2)},
        {40, now + 10 * 365 * 24 * kHourMs, kHAPPairingTLVError_Backoff, "\x58\x02"},
        {99, now + 600000, kHAPPairingTLVError_Backoff, "\x58\x02"},
        {100, 0, kHAPPairingTLVError_MaxTries, ""},
    };
    // One connection for all: its own unfinished pair-setup never makes it busy.
    HAPTestClient client(port);
    const std::string m1 =
        TLV8({{kHAPPairingTLVType_State, "\x01"}, {kHAPPairingTLVType_Method, std::string(1, '\0')}});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failed) + " failures, next at now + " +
                     std::to_string(static_cast<int64_t>(c.notBeforeMs - now)) + " ms");
        Store(c.failed, c.notBeforeMs);
        TestResponse r;
        ASSERT_TRUE(client.Call("POST", "/pair-setup", m1, &r, "application/pairing+tlv8"));
        EXPECT_EQ(r.tlv[kHAPPairingTLVType_State], "\x02");
        EXPECT_EQ(r.TLVError(), c.error);
        EXPECT_EQ(r.tlv.count(kHAPPairingTLVType_RetryDelay) ? r.tlv[kHAPPairingTLVType_RetryDelay] : "",
                  c.retryDelay);
        EXPECT_EQ(r.tlv.count(kHAPPairingTLVType_Salt), c.error ? 0u : 1u);
        // Answering is not an attempt.
        EXPECT_EQ(Stored().failed, c.failed);
    }
}

// A stored time further ahead than the count's wait (stored while the clock
// ran ahead, or the clock was set back since): the wait announced is the wait
// that ends. Once it has passed, the right code is taken up, and each answer
// during it announces what is really left.
TEST_F(PairSetupBackoff, AWaitAnnouncedAfterAClockChangeEnds) {
    struct Case {
        uint32_t failed;
        uint64_t aheadMs;
        uint64_t announcedS;
    } cases[] = {
        {5, 24 * kHourMs, 2},
        {5, 2001, 2},
        {7, 365 * 24 * kHourMs, 8},
        {40, 10 * 365 * 24 * kHourMs, 600},
    };
    HAPTestClient client(port);
    const std::string m1 =
        TLV8({{kHAPPairingTLVType_State, "\x01"}, {kHAPPairingTLVType_Method, std::string(1, '\0')}});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failed) + " failures, stored " + std::to_string(c.aheadMs) +
                     " ms ahead");
        Store(c.failed, clockMs.load() + c.aheadMs);
        TestResponse r;
        ASSERT_TRUE(client.Call("POST", "/pair-setup", m1, &r, "application/pairing+tlv8"));
        ASSERT_EQ(r.TLVError(), kHAPPairingTLVError_Backoff);
        EXPECT_EQ(Seconds(r.tlv[kHAPPairingTLVType_RetryDelay]), c.announcedS);
        // Half the wait later, half is left.
        clockMs += c.announcedS * 500;
        ASSERT_TRUE(client.Call("POST", "/pair-setup", m1, &r, "application/pairing+tlv8"));
        ASSERT_EQ(r.TLVError(), kHAPPairingTLVError_Backoff);
        EXPECT_EQ(Seconds(r.tlv[kHAPPairingTLVType_RetryDelay]), c.announcedS / 2);
        clockMs += c.announcedS * 500;
        ASSERT_TRUE(client.Call("POST", "/pair-setup", m1, &r, "application/pairing+tlv8"));
        EXPECT_EQ(r.TLVError(), 0);
        EXPECT_EQ(r.tlv[kHAPPairingTLVType_Salt].size(), 16u);
        EXPECT_EQ(Stored().failed, c.failed);  // still counted
    }
    // And the whole way through, with a restart in the wait.
    Store(6, clockMs.load() + 24 * kHourMs);
    TestResponse r;
    ASSERT_TRUE(client.Call("POST", "/pair-setup", m1, &r, "application/pairing+tlv8"));
    ASSERT_EQ(r.TLVError(), kHAPPairingTLVError_Backoff);
    EXPECT_EQ(Seconds(r.tlv[kHAPPairingTLVType_RetryDelay]), 4u);
    Restart();
    clockMs += 4000;
    EXPECT_EQ(Try(kTestSetupCode), 0);
}

// A record written before there was a back-off (count and salt only) still
// counts, and waits for nothing until the next failure.
TEST_F(PairSetupBackoff, AnOlderRecordKeepsItsCount) {
    std::string record(20, '\0');
    record[0] = 7;
    record.replace(4, 16, reinterpret_cast<const char*>(salt), 16);
    OnLoop([&] {
        ASSERT_EQ(HAPPlatformKeyValueStoreSet(&store, kHAPKeyValueStoreDomain_Configuration, 0x02,
                                              record.data(), record.size()),
                  kHAPError_None);
    });
    EXPECT_EQ(Stored().failed, 7u);
    TestResponse r;
    ASSERT_EQ(Try(kWrongCode, &r), kHAPPairingTLVError_Authentication);
    ASSERT_EQ(Try(kWrongCode, &r), kHAPPairingTLVError_Backoff);
    EXPECT_EQ(Seconds(r.tlv[kHAPPairingTLVType_RetryDelay]), 16u);  // after the 8th failure
}

// The wait is stored: a new server on the same folder keeps it, to the second.
TEST_F(PairSetupBackoff, ARestartKeepsTheWait) {
    for (int i = 1; i <= 6; i++) {
        ASSERT_EQ(Try(kWrongCode), kHAPPairingTLVError_Authentication);
        if (i == 5) clockMs += 2000;
    }
    clockMs += 1000;
    Restart();
    TestResponse r;
    ASSERT_EQ(Try(kTestSetupCode, &r), kHAPPairingTLVError_Backoff);
    EXPECT_EQ(Seconds(r.tlv[kHAPPairingTLVType_RetryDelay]), 3u);
    clockMs += 3000;
    EXPECT_EQ(Try(kTestSetupCode), 0);
}

// A hundred wrong codes, each as soon as the server takes it, take more than
// ten hours; then pair-setup is refused for good, the right code included,
// until the owner resets it: then the right code pairs at once.
TEST_F(PairSetupBackoff, AHundredWrongCodesTakeHoursAndOnlyTheOwnerReopens) {
    uint64_t waitedMs = 0;
    for (int attempt = 1; attempt <= 100;) {
        TestResponse r;
        int answer = Try(kWrongCode, &r);
        if (answer == kHAPPairingTLVError_Backoff) {
            uint64_t ms = Seconds(r.tlv[kHAPPairingTLVType_RetryDelay]) * 1000;
            ASSERT_GT(ms, 0u);
            ASSERT_LE(ms, 600000u);
            clockMs += ms;
            waitedMs += ms;
            continue;
        }
        ASSERT_EQ(answer, kHAPPairingTLVError_Authentication) << "attempt " << attempt;
        attempt++;
    }
    EXPECT_GT(waitedMs, 10 * kHourMs);
    clockMs += 24 * kHourMs;
    EXPECT_EQ(Try(kTestSetupCode), kHAPPairingTLVError_MaxTries);
    HAPError reset = kHAPError_Unknown;
    OnLoop([&] { reset = HAPAccessoryServerResetPairSetupAttempts(&store); });
    EXPECT_EQ(reset, kHAPError_None);
    EXPECT_EQ(Try(kTestSetupCode), 0);
}

// A damaged record counts as the limit; the owner's reset removes it.
TEST_F(PairSetupBackoff, TheOwnersResetAlsoClearsADamagedRecord) {
    OnLoop([&] {
        ASSERT_EQ(HAPPlatformKeyValueStoreSet(&store, kHAPKeyValueStoreDomain_Configuration, 0x02, "abc", 3),
                  kHAPError_None);
    });
    EXPECT_EQ(Try(kTestSetupCode), kHAPPairingTLVError_MaxTries);
    OnLoop([&] { EXPECT_EQ(HAPAccessoryServerResetPairSetupAttempts(&store), kHAPError_None); });
    EXPECT_EQ(Try(kTestSetupCode), 0);
}

}  // namespace
