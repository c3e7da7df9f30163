// The real hkplugin as a subprocess, driven through its socket and signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/HostInit.h"
#include "support/LogLines.h"
#include "support/PluginProcess.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"
#include "tools/fakecontroller/FakeController.h"
#include "tools/fakehost/FakeHost.h"

namespace hk::test {
namespace {

using ::testing::IsEmpty;
using zk::tools::CFakeHost;
using ms = std::chrono::milliseconds;

constexpr const char* kOnline = R"({"cmd":"onlineState","msg":{"state":true}})";
constexpr const char* kOffline = R"({"cmd":"onlineState","msg":{"state":false}})";
// The clean-up hung and the watchdog ended the process.
constexpr const char* kWatchdogLine = "Clean-up not finished after";

class PluginProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(StartSampleController(controller)); }
    void TearDown() override {
        EXPECT_THAT(host.Violations(), IsEmpty());
        controller.Stop();
    }

    void StartAndConnect() {
        ASSERT_TRUE(proc.Start());
        ASSERT_TRUE(host.Connect(proc.SocketPath()));
        ASSERT_TRUE(host.WaitForLog("Quenbox has connected!"));
    }

    // "After the init": the plugin reports itself online once its accessory
    // server runs.
    void StartAndInit() {
        StartAndConnect();
        ASSERT_TRUE(host.SendInit(MakeHostInit(controller.Port())));
        ASSERT_TRUE(host.WaitFor([](const CFakeHost::Frame& f) { return f.text == kOnline; }, ms(60000)))
            << proc.ReadLog();
        // Not before the start has settled, restarts and all.
        ASSERT_TRUE(WaitUntilServing([this] { return proc.ReadLog(); })) << proc.ReadLog();
        // Whatever the init brought (its forced online report among it) is
        // taken, so later frames are the test's own.
        ASSERT_TRUE(host.Fence(ms(10000)));
    }

    zk::tools::CFakeController controller;
    PluginProcess proc{HK_PLUGIN_EXE};
    CFakeHost host;
};

TEST_F(PluginProcessTest, ExitCommandAfterInitEndsWithZero) {
    StartAndInit();
    ASSERT_TRUE(host.Send("exit"));
    EXPECT_EQ(proc.Wait(), 0);
    std::string log = proc.ReadLog();
    EXPECT_EQ(FirstMissingInOrder(log, {"BOOT           -  ", "Plugin Constructor called with version 1.0.0",
                                        "HkPlgn        + CTOR", "IPlugin - Exit received"}),
              "")
        << log;
}

TEST_F(PluginProcessTest, ExitCommandBeforeInitEndsWith176) {
    StartAndConnect();
    ASSERT_TRUE(host.Send("exit"));
    EXPECT_EQ(proc.Wait(), 176);
    EXPECT_NE(proc.ReadLog().find("Exit received while waiting for auth info, bail out"), std::string::npos);
}

TEST_F(PluginProcessTest, ExitWebserviceAfterInitEndsWithZeroUnanswered) {
    StartAndInit();
    host.SendWebservice("exit");
    EXPECT_EQ(proc.Wait(), 0);
    EXPECT_FALSE(host.WaitForCmd("webservice", ms(100)));
}

TEST_F(PluginProcessTest, HelpAndVersionThroughTheHost) {
    StartAndInit();
    host.SendWebservice("help");
    auto help = host.WaitForCmd("webservice");
    ASSERT_TRUE(help);
    EXPECT_EQ(help->json.get("msg").get("value").to_str(),
              "Possible webservices: accessorieslist; accessoriesupdate; cleanupsessions; crash; exit; help; "
              "pairinginfo; "
              "status; strings; unpair; version; ");
    host.SendWebservice("version");
    auto version = host.WaitForCmd("webservice");
    ASSERT_TRUE(version);
    EXPECT_NE(version->json.get("msg").get("value").to_str().find(R"({"plugin":"1.0.0"})"),
              std::string::npos);
    ASSERT_TRUE(host.Send("exit"));
    EXPECT_EQ(proc.Wait(), 0);
}

// An "exit" the moment the plugin reports itself online: on a fresh root the
// first structure load rebuilds the accessories and restarts the server
// meanwhile, and the stop must win over that restart. A lost stop waited the
// whole server poll (20 s).
TEST_F(PluginProcessTest, ExitTheMomentItIsOnlineEndsAtOnce) {
    for (int run = 0; run < 8; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        PluginProcess fresh{HK_PLUGIN_EXE};
        CFakeHost freshHost;
        ASSERT_TRUE(fresh.Start());
        ASSERT_TRUE(freshHost.Connect(fresh.SocketPath()));
        ASSERT_TRUE(freshHost.SendInit(MakeHostInit(controller.Port())));
        ASSERT_TRUE(freshHost.WaitFor([](const CFakeHost::Frame& f) { return f.text == kOnline; }, ms(60000)))
            << fresh.ReadLog();
        ASSERT_TRUE(freshHost.Send("exit"));
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(fresh.Wait(ms(60000)), 0) << fresh.ReadLog();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5)) << fresh.ReadLog();
        EXPECT_THAT(freshHost.Violations(), IsEmpty());
    }
}

class CaughtSignalTest : public PluginProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(CaughtSignalTest, CleansUpAndExitsWithTheSignal) {
    const int signal = GetParam();
    const std::map<int, const char*> names = {{1, "SIGHUP"}, {2, "SIGINT"}, {4, "SIGILL"},   {6, "SIGABRT"},
                                              {7, "SIGBUS"}, {8, "SIGFPE"}, {11, "SIGSEGV"}, {14, "SIGALRM"}};
    StartAndInit();
    ASSERT_TRUE(proc.Signal(signal));
    EXPECT_EQ(proc.Wait(), signal);
    std::string log = proc.ReadLog();
    EXPECT_EQ(FirstMissingInOrder(log, {std::string("Interrupt signal ") + names.at(signal) +
                                            " received, going down! errCnt: 1 \n",
                                        " try to clean up before exiting!\n", "SetPluginOnlineStatus: 0",
                                        "\n   - ", "about to exit!\n"}),
              "")
        << log;
    // The start's own rebuild may still report online after the fence; what
    // counts is that the last report is offline.
    std::optional<CFakeHost::Frame> last;
    while (auto f = host.WaitForCmd("onlineState", ms(200))) last = f;
    if (last) {
        EXPECT_EQ(last->text, kOffline);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, CaughtSignalTest, ::testing::Values(1, 2, 4, 6, 7, 8, 11, 14));

TEST_F(PluginProcessTest, TermGetsNoCleanUp) {
    StartAndInit();
    ASSERT_TRUE(proc.Signal(SIGTERM));
    EXPECT_EQ(proc.Wait(), 15);
    std::string log = proc.ReadLog();
    EXPECT_NE(log.find("Interrupt signal SIGTERM received, going down! errCnt: 1 \nabout to exit!\n"),
              std::string::npos)
        << log;
    // The offline report at the start of the application is not a clean-up.
    size_t signalLine = log.find("Interrupt signal SIGTERM");
    ASSERT_NE(signalLine, std::string::npos);
    EXPECT_EQ(log.find("SetPluginOnlineStatus: 0", signalLine), std::string::npos) << log;
}

class RepeatedInterruptTest : public PluginProcessTest, public ::testing::WithParamInterface<int> {};

// main's own exit (0, once the stop ends the main loop) never wins the race.
TEST_P(RepeatedInterruptTest, AlwaysTwo) {
    StartAndInit();
    ASSERT_TRUE(proc.Signal(SIGINT));
    EXPECT_EQ(proc.Wait(), 2) << proc.ReadLog();
}

INSTANTIATE_TEST_SUITE_P(Runs, RepeatedInterruptTest, ::testing::Range(0, 10));

TEST_F(PluginProcessTest, CrashWebserviceIsARealFault) {
    StartAndInit();
    uint32_t id = host.SendWebservice("crash", std::nullopt, std::string("u"));
    auto answer = host.WaitForCmd("webservice");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, R"({"cmd":"webservice","msg":{"code":200,"id":)" + std::to_string(id) +
                                R"(,"value":"Will go down.."}})");
    EXPECT_TRUE(host.WaitForCmd("ack"));
    EXPECT_EQ(proc.Wait(), 11);
    std::string log = proc.ReadLog();
    EXPECT_EQ(FirstMissingInOrder(log, {"Destructive webservice 'crash' requested by user 'u'",
                                        "Interrupt signal SIGSEGV received, going down! errCnt: 1 \n",
                                        " try to clean up before exiting!\n", "\n   - ", "about to exit!\n"}),
              "")
        << log;
    EXPECT_EQ(log.find(kWatchdogLine), std::string::npos) << log;
}

// A fault on the run loop thread that nothing announced: neither the
// clean-up nor a rebuild under way waits for the loop the fault holds, so the
// process ends by itself instead of by the watchdog.
TEST_F(PluginProcessTest, FaultOnTheRunLoopThreadLetsTheCleanUpFinish) {
    StartAndInit();
    const pid_t loop = FindThread(proc.Pid(), "HomeKitLoop");
    ASSERT_NE(loop, 0) << "no run loop thread";
    // Sent while the loop waits for work, the fault holds no lock that the
    // clean-up needs (one that lands inside a log write or the allocator
    // leaves the end to the watchdog, by design).
    ASSERT_TRUE(WaitUntil([&] {
        const long call = BlockedSystemCall(proc.Pid(), loop);
#ifdef SYS_poll
        if (call == SYS_poll) return true;
#endif
        return call == SYS_ppoll;
    })) << "the run loop never waited";
    const auto faulted = std::chrono::steady_clock::now();
    ASSERT_EQ(::syscall(SYS_tgkill, proc.Pid(), loop, SIGSEGV), 0);
    EXPECT_EQ(proc.Wait(), 11);
    // The clean-up gives a main loop that is still ending up to 5 s (half the
    // watchdog's time); the pass must end with the faulted loop instead of
    // waiting for a flag that thread will never clear.
    EXPECT_LT(std::chrono::steady_clock::now() - faulted, std::chrono::seconds(4));
    std::string log = proc.ReadLog();
    EXPECT_EQ(FirstMissingInOrder(log, {"Interrupt signal SIGSEGV received, going down! errCnt: 1 \n",
                                        " try to clean up before exiting!\n", "about to exit!\n"}),
              "")
        << log;
    EXPECT_EQ(log.find(kWatchdogLine), std::string::npos) << log;
}

TEST_F(PluginProcessTest, NoArgumentIsAUsageError) {
    ASSERT_TRUE(proc.StartWithArgs({}));
    EXPECT_EQ(proc.Wait(), 1);
    EXPECT_NE(proc.ReadStderr().find("Usage: hkplugin <socket path>"), std::string::npos);
}

// The path's end is the plugin id until the host names one; an end that
// cannot name the storage folder (here it holds "/") ends the start instead of
// writing to ".../addonData//".
TEST_F(PluginProcessTest, SocketPathWithoutUsablePluginIdIsAFailedStart) {
    for (const std::string name : {"s", "socket-of-twenty-six-chars"}) {
        PluginProcess p(HK_PLUGIN_EXE);
        const std::string socket = p.Root() + "/" + name;
        SCOPED_TRACE(socket);
        ASSERT_TRUE(p.StartWithArgs({socket}));
        EXPECT_EQ(p.Wait(), 176);
        std::string log = p.ReadLog();
        EXPECT_NE(log.find("The socket path gives no usable plugin id, not starting: " + socket),
                  std::string::npos)
            << log;
        EXPECT_FALSE(std::filesystem::exists(p.Root() + "/sys/addonData"));
    }
}

TEST_F(PluginProcessTest, MissingLogFolderStillEndsWithTheSignal) {
    ASSERT_TRUE(proc.Start(false));
    ASSERT_TRUE(host.Connect(proc.SocketPath()));
    ASSERT_TRUE(host.WaitForLog("Quenbox has connected!"));
    ASSERT_TRUE(proc.Signal(SIGINT));
    EXPECT_EQ(proc.Wait(), 2) << proc.ReadLog();
}

}  // namespace
}  // namespace hk::test
