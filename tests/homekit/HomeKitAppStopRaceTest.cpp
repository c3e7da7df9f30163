// A stop that meets a server start: right after the server came up, while the
// accessory list is rebuilt (stop, new list, start again), and right after
// that restart. The stop wins over every start that has not run yet, and it
// never waits out the whole server poll.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "AppRunSupport.h"
#include "hap/api/HAPPlatformRunLoop.h"
#include "homekit/IHomeKitAppListener.h"
#include "support/WaitUntil.h"

namespace hk::test {
namespace {

using zk::homekit::CHomeKitApp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Far below the server poll (400 x 50 ms): a lost stop waits that out.
constexpr auto kStopBound = 3s;

// Poll steps longer than a server start, so that a poll cannot see the idle
// server between a stop and a start that follows it at once.
class HomeKitAppStopRace : public AppRun {
protected:
    void SetUp() override {
        AppRun::SetUp();
        CHomeKitApp::xAppSettings_t s = app->GetSettings();
        s.serverPollSteps = 400;
        s.serverPollStepMs = 50;
        app->SetSettings(s);
    }
};

// Each time the server goes inactive, hands a server start to the loop, the
// way the accessory rebuild's ready follows its stop. The start runs through
// CountedStart, so a round knows whether the loop reached it.
class RestartOnInactive : public zk::homekit::IHomeKitAppListener {
public:
    void OnPairingStateChanged(bool) override {}
    void OnHomeKitActiveChanged(bool active) override {
        if (active) {
            activeSeen.store(true);
            return;
        }
        if (!activeSeen.load() || !HAPPlatformRunLoopIsLoopThread()) return;
        int identifier = CHomeKitApp::kHkStartAccessoryServer;
        if (HAPPlatformRunLoopScheduleCallback(CountedStart, &identifier, sizeof identifier) ==
            kHAPError_None) {
            restartsHandedOver++;
        }
    }
    static void CountedStart(void* context, size_t size) {
        restartsRun++;
        CHomeKitApp::HandleOnHomeKitLoop(context, size);
    }
    std::atomic<bool> activeSeen{false};
    std::atomic<int> restartsHandedOver{0};
    static inline std::atomic<int> restartsRun{0};
};

TEST_F(HomeKitAppStopRace, AStartHandedOverAfterTheStopDoesNotRun) {
    ProvideSetupData();
    // The stop's poll may see the idle server before the listener hears of
    // it; the loop then ends before it reaches the handed-over start, and the
    // round shows nothing. Rounds repeat until one reaches it.
    bool reached = false;
    for (int round = 0; round < 10 && !reached; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ClearLogFile();
        RestartOnInactive restarter;
        RestartOnInactive::restartsRun.store(0);
        app->SetHomeKitAppListener(&restarter);
        app->Start();
        ASSERT_TRUE(WaitUntil([&] { return restarter.activeSeen.load(); }, 60s)) << ReadLogFile();
        const auto stopped = Clock::now();
        app->Stop();
        const auto took = Clock::now() - stopped;
        ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
        app->SetHomeKitAppListener(&listener);
        EXPECT_LT(took, kStopBound) << ReadLogFile();
        EXPECT_EQ(PortLines(ReadLogFile()).size(), 1u) << "the server was started again after the stop";
        EXPECT_EQ(ReadLogFile().find("must be idle by now"), std::string::npos);
        reached = RestartOnInactive::restartsRun.load() > 0;
        if (reached) {
            EXPECT_NE(ReadLogFile().find("Stop requested, the accessory server is not started"),
                      std::string::npos);
        }
    }
    EXPECT_TRUE(reached) << "no handed-over start reached the loop: the test proves nothing";
}

// Fifty rounds of: start, online, and a stop that comes at once (while the
// rebuild stops and restarts the server) or right after the rebuild's restart.
TEST_F(HomeKitAppStopRace, AStopRightAfterOnlineOrTheRebuildsRestartEndsAtOnce) {
    ProvideSetupData();
    std::mt19937 random(7);
    for (int round = 0; round < 50; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool afterRestart = round % 2 == 1;
        ClearLogFile();
        listener.Clear();
        StartAndAwaitActive();
        std::atomic<bool> restarted{false};
        std::thread rebuild([&] {
            // The plugin's rebuild: no start on the list that goes, the
            // server stopped, the new list in place, the server started.
            app->SetAccessoryListChanging(true);
            app->StopAccessoryServer();
            app->SetAccessoryListChanging(false);
            restarted.store(app->StartAccessoryServer());
        });
        if (afterRestart) {
            ASSERT_TRUE(WaitUntil([&] { return restarted.load(); }, 60s)) << ReadLogFile();
        } else {
            // Anywhere in the rebuild's first milliseconds.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
        const auto stopped = Clock::now();
        app->Stop();
        const auto took = Clock::now() - stopped;
        rebuild.join();
        ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
        EXPECT_LT(took, kStopBound) << ReadLogFile();
        EXPECT_EQ(ReadLogFile().find("must be idle by now"), std::string::npos) << ReadLogFile();
        EXPECT_FALSE(app->IsLoopActive());
        for (uint16_t port : PortLines(ReadLogFile())) EXPECT_FALSE(CanConnect(port)) << "port " << port;
    }
}

}  // namespace
}  // namespace hk::test
