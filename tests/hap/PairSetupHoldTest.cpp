// A pair-setup in progress holds pair-setup for itself only while it makes
// steps: another controller is answered Busy while the holder goes from M1 to
// M3 to M5, and takes pair-setup over once the holder made no step for 30 s,
// however often the holder repeats its M1 or trickles bytes. The hold's clock
// is the test's own: no test waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "hap/api/HAP.h"
#include "hap/server/HAPServer.h"
#include "hap/tlv/HAPTLV.h"
#include "support/LogLines.h"
#include "support/TestRoot.h"
#include "tests/hap/HAPTestClient.h"
#include "tests/hap/ServerTestBed.h"

namespace {

using hk::test::HAPTestClient;
using hk::test::HTTPRequestText;
using hk::test::kTestSetupCode;
using hk::test::LiveServerTest;
using hk::test::TestController;
using hk::test::TestResponse;
using hk::test::TLV8;

constexpr uint64_t kStartMs = 5000000;
std::atomic<uint64_t> holdClockMs{kStartMs};
uint64_t HoldClock() { return holdClockMs.load(); }

// The lines that open a streak of Busy answers.
size_t BusyLines() {
    size_t n = 0;
    for (const std::string& text : hk::test::LogTexts("HAP")) {
        if (text.rfind("Pair-setup refused: busy with the pair-setup of 127.0.0.1;", 0) == 0) n++;
    }
    return n;
}

class PairSetupHold : public LiveServerTest {
protected:
    void SetUp() override {
        holdClockMs = kStartMs;
        hap::SetPairSetupHoldClockForTests(HoldClock);
        LiveServerTest::SetUp();
        hk::test::ClearLogFile();
    }
    void TearDown() override {
        LiveServerTest::TearDown();
        hap::SetPairSetupHoldClockForTests(nullptr);
    }
    void At(uint64_t ms) { holdClockMs = kStartMs + ms; }
    // Another controller's pair-setup with the right code on a connection of
    // its own: 0 when it paired, else the first error (Busy: 7).
    int Other() { return HAPTestClient(port).PairSetup(kTestSetupCode, other); }

    const std::string m1Request = HTTPRequestText(
        "POST", "/pair-setup",
        TLV8({{kHAPPairingTLVType_State, "\x01"}, {kHAPPairingTLVType_Method, std::string(1, '\0')}}));
    TestController other = TestController::Make("BBBBBBBB-0000-0000-0000-000000000002");
};

// The holder sends M1 and never M3: it repeats M1 every 20 s and sends the
// next one a byte at a time in between. Another controller is Busy until 30 s
// after the holder's first M1, then takes over and pairs; the holder is Busy
// from then on.
TEST_F(PairSetupHold, AHolderThatOnlyRepeatsM1GivesWayAfter30Seconds) {
    HAPTestClient holder(port);
    TestResponse r;
    At(0);
    ASSERT_TRUE(holder.CallText(m1Request, &r));
    ASSERT_EQ(r.TLVError(), 0);
    ASSERT_EQ(r.tlv[kHAPPairingTLVType_Salt].size(), 16u);
    size_t trickled = 0;
    // Up to the second `untilS`, one byte of the holder's next M1 a second.
    auto trickle = [&](uint64_t fromS, uint64_t untilS) {
        for (uint64_t s = fromS; s < untilS && trickled + 1 < m1Request.size(); s++) {
            At(s * 1000);
            ASSERT_TRUE(holder.SendRaw(m1Request.substr(trickled++, 1)));
        }
    };
    auto repeat = [&](uint64_t atMs) {
        At(atMs);
        ASSERT_TRUE(holder.SendRaw(m1Request.substr(trickled)));
        trickled = 0;
        ASSERT_TRUE(holder.Read(&r));
        ASSERT_EQ(r.TLVError(), 0) << "the holder starts again";
    };
    trickle(1, 10);
    At(10000);
    EXPECT_EQ(Other(), kHAPPairingTLVError_Busy);
    trickle(11, 20);
    repeat(20000);
    trickle(21, 25);
    At(25000);
    EXPECT_EQ(Other(), kHAPPairingTLVError_Busy);
    trickle(26, 30);
    At(29999);
    EXPECT_EQ(Other(), kHAPPairingTLVError_Busy);
    At(30000);
    EXPECT_EQ(Other(), 0) << "30 s after the holder's only step";
    // One line for the streak: the holder's repeated M1 checked no code.
    EXPECT_EQ(BusyLines(), 1u);
    const std::string log = hk::test::ReadLogFile();
    EXPECT_NE(log.find("Pair-setup refused: busy with the pair-setup of 127.0.0.1; another controller takes "
                       "it over after 30 s without a step of it"),
              std::string::npos)
        << log;
}

// A holder that makes its steps keeps pair-setup, also past 30 s from its
// first M1: each step starts the 30 s afresh. Once it stops making them, the
// other controller takes over.
TEST_F(PairSetupHold, AHolderThatMakesStepsKeepsItsHold) {
    struct Row {
        int beforeState;  // the holder's next message
        uint64_t atMs;
        int other;  // what the other controller is answered just before
    } rows[] = {
        {1, 0, -1},  // -1: not asked
        {3, 29999, kHAPPairingTLVError_Busy},
        {5, 59998, kHAPPairingTLVError_Busy},  // 29999 ms after its M3
    };
    const TestController holder = TestController::Make("AAAAAAAA-0000-0000-0000-000000000001");
    size_t next = 0;
    int result = HAPTestClient(port).PairSetup(kTestSetupCode, holder, nullptr, [&](int state) {
        ASSERT_LT(next, std::size(rows));
        const Row& row = rows[next++];
        ASSERT_EQ(row.beforeState, state);
        At(row.atMs);
        if (row.other >= 0) {
            EXPECT_EQ(Other(), row.other) << "before M" << state;
        }
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(next, std::size(rows));
    // Paired: the Busy streak ended with the holder's code checked at M3, so
    // it had a line before M3 and one before M5.
    EXPECT_EQ(BusyLines(), 2u);
}

// A holder that answered M3 and then went quiet: its hold ends 30 s after
// that step.
TEST_F(PairSetupHold, AHolderThatStopsAfterM3GivesWay30SecondsLater) {
    const TestController holder = TestController::Make("AAAAAAAA-0000-0000-0000-000000000001");
    int result = HAPTestClient(port).PairSetup(kTestSetupCode, holder, nullptr, [&](int state) {
        if (state == 3) At(10000);
        if (state != 5) return;
        At(39999);
        EXPECT_EQ(Other(), kHAPPairingTLVError_Busy);
        At(40000);
        EXPECT_EQ(Other(), 0) << "30 s after the holder's M3";
    });
    EXPECT_EQ(result, kHAPPairingTLVError_Unknown);  // its M5 came after the other had taken over
}

}  // namespace
