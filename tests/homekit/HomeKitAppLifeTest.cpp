// The application's run loop thread against the real accessory server: the
// start steps, the stop from any thread at any point, the hand-over of
// operations to the loop, and the next pass after a stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AppRunSupport.h"
#include "ProvisioningSupport.h"
#include "hap/api/HAPPlatformRunLoop.h"
#include "support/WaitUntil.h"

using namespace zk::homekit;
using hk::test::AppRun;
using hk::test::CanConnect;
using hk::test::ClearLogFile;
using hk::test::PortLines;
using hk::test::ReadLogFile;
using hk::test::WaitUntil;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Runs fn on the application's run loop and waits for it.
bool RunOnAppLoop(std::function<void()> fn) {
    struct Job {
        std::function<void()> fn;
        std::promise<void> done;
    };
    auto* job = new Job{std::move(fn), {}};
    auto done = job->done.get_future();
    auto run = [](void* context, size_t) {
        Job* j = *static_cast<Job**>(context);
        j->fn();
        j->done.set_value();
        delete j;
    };
    if (HAPPlatformRunLoopScheduleCallback(run, &job, sizeof job) != kHAPError_None) {
        delete job;
        return false;
    }
    return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// Blocks the run loop until the returned function is called.
std::function<void()> HoldAppLoop() {
    auto release = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto entry = entered->get_future();
    auto* held = new std::function<void()>([released, entered] {
        entered->set_value();
        released.wait();
    });
    auto run = [](void* context, size_t) {
        std::unique_ptr<std::function<void()>> fn(*static_cast<std::function<void()>**>(context));
        (*fn)();
    };
    EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(run, &held, sizeof held), kHAPError_None);
    EXPECT_EQ(entry.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return [release] { release->set_value(); };
}

class HomeKitAppLife : public AppRun {};

TEST_F(HomeKitAppLife, StartsProvisionsServesAndStopsTwice) {
    ProvideSetupData();
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        listener.Clear();
        ClearLogFile();
        StartAndAwaitActive();
        EXPECT_EQ(app->GetCurrentAppState(), eHomeKitAppStateRunning);
        EXPECT_TRUE(app->IsLoopActive());
        std::vector<std::string> heard = listener.Events();
        ASSERT_GE(heard.size(), 2u);
        EXPECT_EQ(heard[0], "inactive") << "told at Start";
        EXPECT_EQ(heard.back(), "active");
        // Provisioned, with the page, before the server started.
        EXPECT_EQ(hk::test::ReadWholeFile(hk::test::KVRecord(0x10)).size(), 400u);
        EXPECT_EQ(hk::test::ReadWholeFile(hk::test::KVRecord(0x11)), std::string("7OSX", 5));
        EXPECT_EQ(hk::test::ReadWholeFile(hk::test::KVRecord(0x12)).size(), 11u);
        EXPECT_NE(hk::test::ReadWholeFile(hk::test::PageFile("homekit.html")).find(app->GetSetupPayload()),
                  std::string::npos);
        EXPECT_EQ(source->Started(), pass + 1);

        uint16_t port = app->GetAccessoryServerPort();
        ASSERT_NE(port, 0);
        EXPECT_EQ(PortLines(ReadLogFile()), std::vector<uint16_t>{port});
        EXPECT_TRUE(CanConnect(port));

        listener.Clear();
        app->Stop();
        ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
        EXPECT_FALSE(app->IsLoopActive());
        EXPECT_EQ(app->GetCurrentAppState(), eHomeKitAppStateOff);
        EXPECT_EQ(app->GetAccessoryServerPort(), 0);
        ASSERT_FALSE(listener.Events().empty());
        EXPECT_EQ(listener.Events().back(), "inactive");
        // Off before loop-active is cleared: whoever sees the loop inactive
        // may start the next pass, whose state the ending one must not touch.
        EXPECT_EQ(listener.States().back(), eHomeKitAppStateOff);
        EXPECT_FALSE(CanConnect(port));
        EXPECT_EQ(app->GetAccessoryServer(), nullptr);
    }
}

TEST_F(HomeKitAppLife, GivesUpWithoutTheSetupData) {
    ProvideSetupData(false);  // no token
    CHomeKitApp::xAppSettings_t s = app->GetSettings();
    s.setupWaitSteps = 20;
    s.setupWaitStepMs = 5;
    app->SetSettings(s);
    app->Start();
    ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
    EXPECT_NE(ReadLogFile().find("Failed to start HomeKitLoop, required info not provided yet!"),
              std::string::npos);
    EXPECT_FALSE(app->IsLoopActive());
    EXPECT_EQ(app->GetCurrentAppState(), eHomeKitAppStateStarting);
    // At Start, and when the thread ended.
    EXPECT_EQ(listener.Events(), (std::vector<std::string>{"inactive", "inactive"}));
}

TEST_F(HomeKitAppLife, AStopDuringTheWaitEndsTheThread) {
    ProvideSetupData(false);
    CHomeKitApp::xAppSettings_t defaults;
    ASSERT_EQ(defaults.setupWaitSteps, 4001u);
    ASSERT_EQ(defaults.setupWaitStepMs, 50u);
    ASSERT_EQ(defaults.serverPollSteps, 2000u);
    ASSERT_EQ(defaults.serverPollStepMs, 10u);
    app->Start();
    ASSERT_TRUE(WaitUntil([&] { return app->IsWaitingForRequiredInfo(); })) << "the loop never waited";
    ASSERT_TRUE(app->IsLoopActive());
    auto stopped = Clock::now();
    app->Stop();
    ASSERT_TRUE(app->WaitForLoopThreadEnd(5000)) << "the wait goes on after a stop";
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));
    EXPECT_FALSE(app->IsLoopActive());
    EXPECT_EQ(ReadLogFile().find("required info not provided"), std::string::npos);
}

// A stop that lands anywhere in the start ends the thread, with no server
// left listening.
TEST_F(HomeKitAppLife, AStopAnywhereInTheStartEndsTheThread) {
    ProvideSetupData();
    std::mt19937 random(20);
    int reachedServer = 0;
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ClearLogFile();
        app->Start();
        std::this_thread::sleep_for(milliseconds(random() % 31));
        app->Stop();
        ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs)) << "the thread did not end";
        EXPECT_FALSE(app->IsLoopActive());
        EXPECT_EQ(app->GetAccessoryServerPort(), 0);
        std::vector<uint16_t> ports = PortLines(ReadLogFile());
        for (uint16_t port : ports) EXPECT_FALSE(CanConnect(port)) << "port " << port << " still listens";
        reachedServer += ports.empty() ? 0 : 1;
    }
    std::cout << reachedServer << " of 100 rounds stopped a running server\n";
}

TEST_F(HomeKitAppLife, AStopOnTheLoopThreadReturnsAtOnce) {
    ProvideSetupData();
    StartAndAwaitActive();
    milliseconds inStop{0};
    bool runningAfterStop = false;
    ASSERT_TRUE(RunOnAppLoop([&] {
        auto t = Clock::now();
        app->Stop();
        inStop = std::chrono::duration_cast<milliseconds>(Clock::now() - t);
        runningAfterStop = app->IsAccServerRunning();
    }));
    EXPECT_LT(inStop, milliseconds(1000)) << "Stop waited for the loop it runs on";
    EXPECT_TRUE(runningAfterStop) << "the server stops after the calling callback, not under it";
    ASSERT_TRUE(app->WaitForLoopThreadEnd(5000));
    EXPECT_FALSE(app->IsLoopActive());
    EXPECT_EQ(app->GetCurrentAppState(), eHomeKitAppStateOff);
    EXPECT_EQ(ReadLogFile().find("must be idle by now"), std::string::npos);
}

TEST_F(HomeKitAppLife, HandOversRunInlineOnTheLoopAndLaterElsewhere) {
    ProvideSetupData();
    StartAndAwaitActive();
    // On the loop thread: at once, before PerformOnHkLoop returns.
    bool idleAtReturn = false;
    ASSERT_TRUE(RunOnAppLoop([&] {
        app->PerformOnHkLoop(CHomeKitApp::kHkStopAccessoryServer);
        idleAtReturn = app->IsAccServerIdle();
    }));
    EXPECT_TRUE(idleAtReturn);
    ASSERT_TRUE(WaitUntil([&] { return app->GetCurrentAppState() == eHomeKitAppStateIdle; }));
    bool runningAtReturn = false;
    ASSERT_TRUE(RunOnAppLoop([&] {
        app->PerformOnHkLoop(CHomeKitApp::kHkStartAccessoryServer);
        runningAtReturn = app->IsAccServerRunning();
    }));
    EXPECT_TRUE(runningAtReturn);
    EXPECT_EQ(PortLines(ReadLogFile()).size(), 2u) << "a port line at every start";

    // Elsewhere: handed to the loop, which runs it after the caller returned.
    std::function<void()> release = HoldAppLoop();
    app->PerformOnHkLoop(CHomeKitApp::kHkStopAccessoryServer);
    EXPECT_TRUE(app->IsAccServerRunning());
    release();
    EXPECT_TRUE(WaitUntil([&] { return app->IsAccServerIdle(); }));

    app->PerformOnHkLoop(42);
    EXPECT_TRUE(WaitUntil([] {
        return ReadLogFile().find("HandleOnHomeKitLoop - Unhandled identifier: 42") != std::string::npos;
    }));

    // After the thread has ended no thread runs a hand-over inline, also one
    // that reuses the ended thread's identity.
    app->Stop();
    ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
    ClearLogFile();
    app->PerformOnHkLoop(42);
    // glibc hands an ended thread's identity to a later thread once its
    // stack is free again.
    for (int i = 0; i < 40; i++) {
        std::this_thread::sleep_for(milliseconds(1));
        std::thread([&] { app->PerformOnHkLoop(42); }).join();
    }
    std::string log = ReadLogFile();
    EXPECT_EQ(hk::test::ReadLogLines().size(), 41u) << log;
    EXPECT_NE(log.find("Failed to perform operation on HAPRunLoop!"), std::string::npos);
    EXPECT_EQ(log.find("Unhandled identifier"), std::string::npos);
}

TEST(HomeKitAppStates, Names) {
    const std::vector<std::pair<int, std::string>> table = {
        {-2, "Off"},    {-1, "Stopping"},  {0, "Idle"},         {1, "Starting"},
        {2, "Running"}, {5, "Unknown(5)"}, {-3, "Unknown(-3)"},
    };
    for (const auto& [state, name] : table) EXPECT_EQ(TranslateAppState(state), name);
}

TEST(HomeKitAppSettings, HapPortText) {
    const std::vector<std::pair<const char*, int>> table = {
        {"51826", 51826}, {"1", 1},   {"65535", 65535}, {"0", -1},
        {"65536", -1},    {"-1", -1}, {" 80", -1},      {"80 ", -1},
        {"80x", -1},      {"", -1},   {"+80", -1},      {"99999999999999999999", -1},
    };
    for (const auto& [text, expected] : table) {
        uint16_t port = 7;
        EXPECT_EQ(ParseHapPort(text, &port), expected >= 0) << text;
        EXPECT_EQ(port, expected >= 0 ? expected : 0) << text;
    }
}

// HKPLUGIN_HAP_PORT, read when the application is created, is the port the
// server listens on.
class HomeKitAppOnAGivenPort : public AppRun {
protected:
    void SetUp() override {
        wanted = FreePort();
        ASSERT_NE(wanted, 0);
        setenv("HKPLUGIN_HAP_PORT", std::to_string(wanted).c_str(), 1);
        AppRun::SetUp();
    }
    static uint16_t FreePort() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t len = sizeof addr;
        uint16_t port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
        close(fd);
        return port;
    }
    uint16_t wanted = 0;
};

TEST_F(HomeKitAppOnAGivenPort, ListensThere) {
    // The variable is read once per process: an earlier test of the same
    // process has read it unset (ctest runs each test in its own process).
    if (app->GetSettings().hapPort == 0) GTEST_SKIP() << "HKPLUGIN_HAP_PORT was read before this test set it";
    EXPECT_EQ(app->GetSettings().hapPort, wanted);
    ProvideSetupData();
    StartAndAwaitActive();
    EXPECT_EQ(app->GetAccessoryServerPort(), wanted);
    EXPECT_EQ(PortLines(ReadLogFile()), std::vector<uint16_t>{wanted});
    EXPECT_TRUE(CanConnect(wanted));
}

// A listening socket on the port, on every address; -1 when it is taken.
int HoldPort(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Its port held by another program when the server starts: the server runs
// offline, tries again, and listens there and reports itself online once the
// port is free; the streak of failures is one log line.
TEST_F(HomeKitAppOnAGivenPort, ComesOnlineOnceItsPortIsFree) {
    // Given directly: the variable may have been read before (see above).
    CHomeKitApp::xAppSettings_t s = app->GetSettings();
    s.hapPort = wanted;
    app->SetSettings(s);
    int holder = HoldPort(wanted);
    ASSERT_GE(holder, 0);
    ProvideSetupData();
    app->Start();
    ASSERT_TRUE(hk::test::WaitUntil([&] { return app->IsAccServerRunning(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(
        hk::test::WaitUntil([] { return ReadLogFile().find("cannot listen on port") != std::string::npos; },
                            std::chrono::seconds(10)));
    EXPECT_FALSE(app->IsAccessoryServerActive());
    EXPECT_EQ(app->GetAccessoryServerPort(), 0);
    // The other program keeps the port for 3 s.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(app->IsAccessoryServerActive());
    close(holder);
    const auto released = Clock::now();
    ASSERT_TRUE(listener.WaitFor("active", std::chrono::seconds(15))) << ReadLogFile();
    EXPECT_LE(Clock::now() - released, std::chrono::seconds(15));
    EXPECT_EQ(app->GetAccessoryServerPort(), wanted);
    EXPECT_TRUE(CanConnect(wanted));
    EXPECT_EQ(PortLines(ReadLogFile()), std::vector<uint16_t>{wanted});
    size_t lines = 0;
    for (const std::string& line : hk::test::ReadLogLines())
        lines += line.find("cannot listen") != std::string::npos;
    EXPECT_EQ(lines, 1u) << ReadLogFile();
}

// Rebuilds (server stop and start) and a new pass keep the port the system
// chose first; only a port taken meanwhile makes it choose another.
TEST_F(HomeKitAppLife, RestartsKeepThePort) {
    ProvideSetupData();
    StartAndAwaitActive();
    const uint16_t first = app->GetAccessoryServerPort();
    ASSERT_NE(first, 0);
    for (int rebuild = 0; rebuild < 2; rebuild++) {
        ASSERT_TRUE(app->StopAccessoryServer());
        ASSERT_TRUE(app->StartAccessoryServer());
        EXPECT_EQ(app->GetAccessoryServerPort(), first) << "rebuild " << rebuild;
    }
    app->Stop();
    ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
    listener.Clear();
    StartAndAwaitActive();
    EXPECT_EQ(app->GetAccessoryServerPort(), first);
    EXPECT_EQ(PortLines(ReadLogFile()), (std::vector<uint16_t>{first, first, first, first}));
    // Taken meanwhile: the next start listens elsewhere, at once.
    ASSERT_TRUE(app->StopAccessoryServer());
    int holder = HoldPort(first);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(app->StartAccessoryServer());
    EXPECT_NE(app->GetAccessoryServerPort(), 0);
    EXPECT_NE(app->GetAccessoryServerPort(), first);
    EXPECT_TRUE(CanConnect(app->GetAccessoryServerPort()));
    close(holder);
}

// Stop and an immediate Start: the ending thread never clears the new pass's
// loop-active nor sets its state to Off.
TEST_F(HomeKitAppLife, TheNextPassIsNotOverwrittenByTheEndingOne) {
    ProvideSetupData();
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        listener.Clear();
        app->Start();
        if (round % 2 == 0) {
            ASSERT_TRUE(listener.WaitFor("active"));
        }  // else stopped while starting
        app->Stop();
        listener.Clear();
        app->Start();
        EXPECT_TRUE(app->IsLoopActive());
        EHomeKitAppState state = app->GetCurrentAppState();
        EXPECT_TRUE(state == eHomeKitAppStateStarting || state == eHomeKitAppStateRunning)
            << TranslateAppState(state);
        ASSERT_TRUE(listener.WaitFor("active"));
        EXPECT_TRUE(app->IsLoopActive());
        EXPECT_EQ(app->GetCurrentAppState(), eHomeKitAppStateRunning);
        app->Stop();
        ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
    }
}

}  // namespace
