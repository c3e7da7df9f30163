// The process entry in this test process: names, time stamps, plugin ids,
// and death tests of the signal path with a runtime that misbehaves on cue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "ProcessEntry.h"
#include "plugin/IPluginRuntime.h"
#include "support/MockPlugin.h"
#include "support/TestRoot.h"
#include "utils/Timer.h"

namespace {

// Deep enough to overflow any thread's stack; the additions after the call
// keep it from becoming a loop.
__attribute__((noinline)) uint64_t Recurse(uint64_t depth) {
    volatile char pad[512];
    pad[depth % sizeof pad] = static_cast<char>(depth);
    if (depth == UINT64_MAX) return 0;
    return Recurse(depth + 1) + static_cast<uint64_t>(pad[(depth + 7) % sizeof pad]);
}

// The compiler may neither know the pointer nor drop the store; the
// sanitizer's null check would end the process before the fault.
__attribute__((no_sanitize("undefined"))) void WriteThroughNull() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

// What the runtime does. The stop modes raise SIGINT as soon as the main loop
// runs and then misbehave in StopPlugin; the overflow modes overflow a stack
// in the main loop, on the main thread or on the timer's thread.
enum class eMode { hangInStop, hangUpInStop, faultInStop, abortInStop, overflowMainThread, overflowTimerThread };

class MisbehavingRuntime : public zk::plugin::IPluginRuntime {
public:
    zk::plugin::IPlugin& GetPlugin() override { return plugin; }
    void LogBoot() override {}
    int32_t MainLoop(std::string) override {
        if (mode == eMode::overflowMainThread) {
            // A bounded stack, whatever the shell's limit.
            rlimit limit{8u << 20, RLIM_INFINITY};
            setrlimit(RLIMIT_STACK, &limit);
            Recurse(0);
        } else if (mode == eMode::overflowTimerThread) {
            static int key;
            zk::utils::CTimer::Instance()->ScheduleCallbackIn(&key, [] { return static_cast<uint32_t>(Recurse(0)); },
                                                              0, false);
        } else {
            kill(getpid(), SIGINT);
        }
        for (;;) pause();
    }
    void SetPluginOnlineStatus(bool) override {}
    void StopPlugin() override {
        switch (mode) {
            case eMode::hangUpInStop: kill(getpid(), SIGHUP); break;
            case eMode::faultInStop: WriteThroughNull(); break;
            case eMode::abortInStop: std::abort();
            case eMode::overflowMainThread:
            case eMode::overflowTimerThread: return;
            case eMode::hangInStop: break;
        }
        for (;;) pause();
    }
    eMode mode = eMode::hangInStop;
    hk::test::PureOnlyPlugin plugin;
};

MisbehavingRuntime* g_runtime = new MisbehavingRuntime();

}  // namespace

zk::plugin::IPluginRuntime& zk::plugin::PluginRuntimeInstance() { return *g_runtime; }

namespace hk::test {
namespace {

using zk::process::xProcessOptions_t;

int RunWithSocketIn(const TempDir& dir, uint32_t watchdogMs) {
    std::string socket = dir / "0a1b2c3d-4e5f-6071-8293a4b5c6d7e8f9";
    char name[] = "hkplugin";
    std::vector<char*> argv{name, socket.data(), nullptr};
    xProcessOptions_t options;
    options.signalExitWatchdogMs = watchdogMs;
    return zk::process::RunPluginProcess(2, argv.data(), options);
}

TEST(ProcessEntryDeathTest, WatchdogEndsAHangingCleanUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ClearLogFile();
    g_runtime->mode = eMode::hangInStop;
    TempDir dir;
    EXPECT_EXIT(RunWithSocketIn(dir, 300), ::testing::ExitedWithCode(SIGINT), "");
    std::string log = ReadLogFile();
    EXPECT_NE(log.find("Clean-up not finished after 300 ms, going down!\n"), std::string::npos) << log;
}

TEST(ProcessEntryDeathTest, SecondSignalDuringCleanUpEndsWithItsNumber) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ClearLogFile();
    g_runtime->mode = eMode::hangUpInStop;
    TempDir dir;
    EXPECT_EXIT(RunWithSocketIn(dir, 20000), ::testing::ExitedWithCode(SIGHUP), "");
    std::string log = ReadLogFile();
    EXPECT_NE(log.find("Interrupt signal SIGINT received, going down! errCnt: 1 \n"), std::string::npos) << log;
    EXPECT_NE(log.find("Interrupt signal SIGHUP received, going down! errCnt: 2 \nabout to exit!\n"),
              std::string::npos)
        << log;
}

// One death test per case: a death test's child runs the whole test body up
// to its own statement, so the checks of an earlier case would fail there.
class FaultDuringCleanUpTest : public ::testing::TestWithParam<std::pair<eMode, const char*>> {};

// A fault inside the clean-up used to meet a blocked signal, which the kernel
// answers by killing the process: status 139 and no line. Now it gets one
// line and the clean-up's own status, without waiting for the watchdog.
TEST_P(FaultDuringCleanUpTest, EndsWithTheFirstSignalAfterOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto& [mode, name] = GetParam();
    ClearLogFile();
    g_runtime->mode = mode;
    TempDir dir;
    EXPECT_EXIT(RunWithSocketIn(dir, 20000), ::testing::ExitedWithCode(SIGINT), "");
    std::string log = ReadLogFile();
    EXPECT_EQ(FirstMissingInOrder(log, {"Interrupt signal SIGINT received, going down! errCnt: 1 \n",
                                        " try to clean up before exiting!\n",
                                        std::string("Interrupt signal ") + name +
                                            " received during the clean-up, going down! errCnt: 2 \n"}),
              "")
        << log;
    EXPECT_EQ(log.find("about to exit!"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultDuringCleanUpTest,
                         ::testing::Values(std::make_pair(eMode::faultInStop, "SIGSEGV"),
                                           std::make_pair(eMode::abortInStop, "SIGABRT")),
                         [](const auto& info) { return std::string(info.param.second); });

class StackOverflowTest : public ::testing::TestWithParam<eMode> {};

// Without an alternate stack the handler of an overflow has no stack to run
// on, and the kernel kills the process without a line.
TEST_P(StackOverflowTest, IsHandledLikeAnyFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ClearLogFile();
    g_runtime->mode = GetParam();
    TempDir dir;
    EXPECT_EXIT(RunWithSocketIn(dir, 20000), ::testing::ExitedWithCode(SIGSEGV), "");
    std::string log = ReadLogFile();
    EXPECT_EQ(FirstMissingInOrder(log, {"Interrupt signal SIGSEGV received, going down! errCnt: 1 \n",
                                        " try to clean up before exiting!\n", "\n   - ", "about to exit!\n"}),
              "")
        << log;
}

INSTANTIATE_TEST_SUITE_P(Threads, StackOverflowTest,
                         ::testing::Values(eMode::overflowMainThread, eMode::overflowTimerThread),
                         [](const auto& info) {
                             return std::string(info.param == eMode::overflowMainThread ? "MainThread" : "TimerThread");
                         });

// "dddd-dd-dd dd:dd:dd:ddd"
bool HasLogTsForm(const std::string& ts) {
    const std::string form = "dddd-dd-dd dd:dd:dd:ddd";
    if (ts.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(ts[i])) != 0;
        if (form[i] == 'd' ? !digit : ts[i] != form[i]) return false;
    }
    return true;
}

TEST(ProcessEntry, LogTsForm) {
    EXPECT_TRUE(HasLogTsForm(zk::process::LogTs())) << zk::process::LogTs();
    EXPECT_FALSE(HasLogTsForm("2024-01-02 03:04:05.678"));
}

TEST(ProcessEntry, SignalNames) {
    const std::vector<std::pair<int, const char*>> table = {
        {1, "SIGHUP"},  {2, "SIGINT"},   {4, "SIGILL"},   {6, "SIGABRT"},  {7, "SIGBUS"}, {8, "SIGFPE"},
        {11, "SIGSEGV"}, {14, "SIGALRM"}, {15, "SIGTERM"}, {19, "SIGSTOP"}, {10, "10"},   {0, "0"}};
    for (const auto& [number, name] : table) EXPECT_EQ(zk::process::SignalName(number), name) << number;
}

TEST(ProcessEntry, PluginIdIsTheLast35Characters) {
    const std::string id35 = "0a1b2c3d-4e5f-6071-8293a4b5c6d7e8f9";
    ASSERT_EQ(id35.size(), 35u);
    EXPECT_EQ(zk::process::PluginIdFromPath(id35), id35);
    EXPECT_EQ(zk::process::PluginIdFromPath("/" + id35), id35);
    EXPECT_EQ(zk::process::PluginIdFromPath("/tmp/x/ab"), "/tmp/x/ab");
    EXPECT_EQ(zk::process::PluginIdFromPath(""), "");
}

}  // namespace
}  // namespace hk::test
