// The running application against an independent HAP controller
// (hap-controller through tests/interop/hap_peer.js): pair-setup with the
// provisioned code, and the accessories it serves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "AppRunSupport.h"
#include "hap/server/HAPServer.h"
#include "support/NodePeer.h"
#include "support/WaitUntil.h"

using hk::test::AppRun;
using hk::test::HomeKitAppTestAccess;
using hk::test::NodePeer;
using hk::test::ReadLogFile;
using hk::test::RunOnHkLoop;
using zk::homekit::CHomeKitApp;

namespace {

picojson::value V(const std::string& s) { return picojson::value(s); }
picojson::value V(double d) { return picojson::value(d); }

bool Ok(const picojson::value& answer) {
    return answer.is<picojson::object>() && answer.get("ok").is<bool>() && answer.get("ok").get<bool>();
}

class HomeKitAppPairing : public AppRun {};

TEST_F(HomeKitAppPairing, AControllerPairsWithTheProvisionedCode) {
    ProvideSetupData();
    StartAndAwaitActive();
    const std::string code = app->GetSetupCode();
    ASSERT_EQ(code.size(), 10u);
    const double port = app->GetAccessoryServerPort();
    NodePeer peer(HK_NODE_BINARY, HK_HAP_PEER_SCRIPT, HK_INTEROP_DIR);
    ASSERT_EQ(peer.error(), "");

    // A code of the right form that is not ours: refused by the verifier.
    std::string wrong = code;
    wrong[0] = wrong[0] == '1' ? '2' : '1';
    picojson::value refused = peer.Call({{"op", V("pair")}, {"port", V(port)}, {"code", V(wrong)}});
    EXPECT_FALSE(Ok(refused)) << refused.serialize() << " " << peer.error();
    // Refused at the proof (M4, authentication error 2), not earlier.
    EXPECT_NE(refused.serialize().find("M4: Error: 2"), std::string::npos) << refused.serialize();
    ASSERT_EQ(peer.error(), "");

    picojson::value paired = peer.Call({{"op", V("pair")}, {"port", V(port)}, {"code", V(code)}});
    ASSERT_TRUE(Ok(paired)) << paired.serialize() << " " << peer.error();

    picojson::value answer = peer.Call({{"op", V("accessories")}, {"client", V("A")}});
    ASSERT_TRUE(Ok(answer)) << answer.serialize() << " " << peer.error();
    std::set<double> aids;
    for (const picojson::value& a : answer.get("accessories").get<picojson::array>()) {
        aids.insert(a.get("aid").get<double>());
    }
    EXPECT_EQ(aids, (std::set<double>{1, 2, 3, 4})) << "the bridge and its three switches";
}

std::atomic<uint64_t> clockMs{1700000000000};  // November 2023
uint64_t HeldClock() { return clockMs.load(); }

// The back-off reads this clock while it lives: its wait passes only when the
// test moves the clock, however slow the machine.
struct HeldPairSetupClock {
    HeldPairSetupClock() { hap::SetPairSetupClockForTests(HeldClock); }
    ~HeldPairSetupClock() { hap::SetPairSetupClockForTests(nullptr); }
};

// Five wrong codes in a row: hap-controller's next pair-setup is refused at M2
// with the back-off error (3), and the right code pairs once the wait (2 s)
// has passed. Refusals during the wait are not attempts, so it may try again.
TEST_F(HomeKitAppPairing, AControllerIsHeldBackAfterFiveWrongCodes) {
    HeldPairSetupClock clock;
    ProvideSetupData();
    StartAndAwaitActive();
    const std::string code = app->GetSetupCode();
    std::string wrong = code;
    wrong[0] = wrong[0] == '1' ? '2' : '1';
    const double port = app->GetAccessoryServerPort();
    NodePeer peer(HK_NODE_BINARY, HK_HAP_PEER_SCRIPT, HK_INTEROP_DIR);
    ASSERT_EQ(peer.error(), "");
    auto pair = [&](const std::string& c) {
        return peer.Call({{"op", V("pair")}, {"port", V(port)}, {"code", V(c)}});
    };
    for (int i = 1; i <= 5; i++) {
        picojson::value refused = pair(wrong);
        ASSERT_NE(refused.serialize().find("M4: Error: 2"), std::string::npos) << refused.serialize();
    }
    picojson::value held = pair(code);
    EXPECT_NE(held.serialize().find("M2: Error: 3"), std::string::npos) << held.serialize();
    ASSERT_EQ(peer.error(), "");
    clockMs += 2000;
    picojson::value last;
    EXPECT_TRUE(hk::test::WaitUntil(
        [&] {
            last = pair(code);
            return Ok(last);
        },
        std::chrono::seconds(30), std::chrono::milliseconds(250)))
        << last.serialize() << " " << peer.error();
}

// The run loop told to end (identifier 1) while a controller's session is
// open: once the thread has ended the session table is empty and no clean-up
// is left to fire.
TEST_F(HomeKitAppPairing, LoopEndWithAnOpenSessionLeavesNothingBehind) {
    CHomeKitApp::xSessionSettings_t s;
    s.cleanupIntervalMs = 50;
    app->SetSessionSettings(s);
    ProvideSetupData();
    StartAndAwaitActive();
    NodePeer peer(HK_NODE_BINARY, HK_HAP_PEER_SCRIPT, HK_INTEROP_DIR);
    ASSERT_EQ(peer.error(), "");
    picojson::value paired = peer.Call(
        {{"op", V("pair")}, {"port", V(app->GetAccessoryServerPort())}, {"code", V(app->GetSetupCode())}});
    ASSERT_TRUE(Ok(paired)) << paired.serialize() << " " << peer.error();
    // A persistent, verified connection stays open after the request.
    picojson::value answer = peer.Call({{"op", V("accessories")}, {"client", V("A")}});
    ASSERT_TRUE(Ok(answer)) << answer.serialize() << " " << peer.error();
    size_t open = 0;
    ASSERT_TRUE(RunOnHkLoop([&] { open = HomeKitAppTestAccess::SessionCount(); }));
    ASSERT_GE(open, 1u);
    // The clean-up entry is armed.
    ASSERT_TRUE(hk::test::WaitUntil(
        [] { return ReadLogFile().find("Looking for idle sessions to clean up!") != std::string::npos; }));

    app->PerformOnHkLoop(CHomeKitApp::kHkStopLoop);
    ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
    EXPECT_EQ(HomeKitAppTestAccess::SessionCount(), 0u);
    hk::test::ClearLogFile();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // six clean-up intervals
    const std::string log = ReadLogFile();
    EXPECT_EQ(log.find("Looking for idle sessions to clean up!"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to perform operation on HAPRunLoop!"), std::string::npos) << log;
}

}  // namespace
