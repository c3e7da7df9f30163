// The process entry in this test process: names, time stamps, plugin ids,
// and death tests of the signal path with a runtime that misbehaves on cue.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ProcessEntry.h"
#include "plugin/IPluginRuntime.h"
#include "support/MockPlugin.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"
#include "utils/Timer.h"
#include "utils/ZkRoot.h"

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

void AppendToLog(const char* line) { std::ofstream(zk::utils::GetLogFilePath(), std::ios::app) << line; }

// What the runtime does. The stop modes raise SIGINT as soon as the main loop
// runs and then misbehave in StopPlugin; the overflow modes overflow a stack
// in the main loop, on the main thread or on the timer's thread (where the
// main loop ends once stopped). In stopEndsTheLoop the main loop uses the
// crypto library, raises SIGINT and takes a while to return once stopped, as
// the plugin's pass does: it returns only once the clean-up waits for it. In
// allocatorHeld it holds the allocator's lock for good before it raises
// SIGINT.
enum class eMode {
    hangInStop,
    hangUpInStop,
    faultInStop,
    abortInStop,
    overflowMainThread,
    overflowTimerThread,
    stopEndsTheLoop,
    allocatorHeld
};

// Thread `tid` of this process is blocked in system call `number`, with
// `firstArgument` unless that is negative.
bool BlockedIn(pid_t tid, long number, long firstArgument = -1) {
    long argument = -1;
    return hk::test::BlockedSystemCall(getpid(), tid, &argument) == number &&
           (firstArgument < 0 || argument == firstArgument);
}

// The thread sleeps (std::this_thread::sleep_for).
bool Sleeping(pid_t tid) {
#ifdef SYS_nanosleep
    if (BlockedIn(tid, SYS_nanosleep)) return true;
#endif
    return BlockedIn(tid, SYS_clock_nanosleep);
}

// Holds the allocator's lock for good: malloc_stats writes to stderr while it
// holds the arena, and stderr is a pipe that nobody reads. Returns once the
// writer is stuck, which it only is with the lock held.
void HoldTheAllocator() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) != 0) _exit(3);
    static const char block[4096] = {};
    while (write(fds[1], block, sizeof block) > 0) {}
    fcntl(fds[1], F_SETFL, 0);
    dup2(fds[1], STDERR_FILENO);
    static std::atomic<pid_t> writer{0};
    std::thread([] {
        writer = static_cast<pid_t>(syscall(SYS_gettid));
        malloc_stats();
    }).detach();
    // Not held: the process ends with a status the test does not expect.
    if (!hk::test::WaitUntil([] { return writer != 0 && BlockedIn(writer, SYS_write, STDERR_FILENO); }))
        _exit(3);
}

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
            zk::utils::CTimer::Instance()->ScheduleCallbackIn(
                &key, [] { return static_cast<uint32_t>(Recurse(0)); }, 0, false);
            while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return 0;
        } else if (mode == eMode::allocatorHeld) {
            HoldTheAllocator();
            kill(getpid(), SIGINT);
        } else if (mode == eMode::stopEndsTheLoop) {
            // Options not yet done: a call for done ones returns at once.
            OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
            kill(getpid(), SIGINT);
            while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Ends only once the clean-up waits for it: it must not go on
            // to the exit while the loop still runs.
            AppendToLog(hk::test::WaitUntil([this] { return Sleeping(stopper); })
                            ? "main loop ended\n"
                            : "the clean-up never waited\n");
            return 0;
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
            case eMode::overflowMainThread: return;
            case eMode::overflowTimerThread: stopped = true; return;
            case eMode::stopEndsTheLoop:
                stopper = static_cast<pid_t>(syscall(SYS_gettid));
                stopped = true;
                return;
            case eMode::hangInStop:
            case eMode::allocatorHeld: break;
        }
        for (;;) pause();
    }
    eMode mode = eMode::hangInStop;
    std::atomic<bool> stopped{false};
    std::atomic<pid_t> stopper{0};  // the thread that called StopPlugin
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

// A fault inside the allocator leaves its lock held for good; whatever
// allocates then waits forever. The signal's line and the watchdog need no
// allocation, so the process still ends, with the signal's status.
TEST(ProcessEntryDeathTest, WatchdogEndsTheProcessWhileTheAllocatorIsHeld) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ClearLogFile();
    g_runtime->mode = eMode::allocatorHeld;
    TempDir dir;
    EXPECT_EXIT(
        {
            // One arena, as in the plugin: every thread needs the held lock.
            mallopt(M_ARENA_MAX, 1);
            RunWithSocketIn(dir, 300);
        },
        ::testing::ExitedWithCode(SIGINT), "");
    std::string log = ReadLogFile();
    EXPECT_EQ(FirstMissingInOrder(log, {"Interrupt signal SIGINT received, going down! errCnt: 1 \n",
                                        "Clean-up not finished after 300 ms, going down!\n"}),
              "")
        << log;
}

TEST(ProcessEntryDeathTest, SecondSignalDuringCleanUpEndsWithItsNumber) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ClearLogFile();
    g_runtime->mode = eMode::hangUpInStop;
    TempDir dir;
    EXPECT_EXIT(RunWithSocketIn(dir, 20000), ::testing::ExitedWithCode(SIGHUP), "");
    std::string log = ReadLogFile();
    EXPECT_NE(log.find("Interrupt signal SIGINT received, going down! errCnt: 1 \n"), std::string::npos)
        << log;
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

// Registered before the crypto library is first used, so it runs after that
// library's own exit handler, if it has one: threads still running while the
// process exits must find the library usable.
void ReportCryptoAtExit() {
    AppendToLog(OPENSSL_init_crypto(OPENSSL_INIT_ASYNC, nullptr) == 1 ? "crypto usable at exit\n"
                                                                      : "crypto cleaned up at exit\n");
}

TEST(ProcessEntryDeathTest, CleanUpLetsTheMainLoopEndAndKeepsCryptoForRunningThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ClearLogFile();
    g_runtime->mode = eMode::stopEndsTheLoop;
    TempDir dir;
    EXPECT_EXIT(
        {
            std::atexit(ReportCryptoAtExit);
            RunWithSocketIn(dir, 20000);
        },
        ::testing::ExitedWithCode(SIGINT), "");
    std::string log = ReadLogFile();
    EXPECT_EQ(FirstMissingInOrder(log, {"Interrupt signal SIGINT received, going down! errCnt: 1 \n",
                                        " try to clean up before exiting!\n", "main loop ended\n",
                                        "about to exit!\n", "crypto usable at exit\n"}),
              "")
        << log;
}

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
                             return std::string(info.param == eMode::overflowMainThread ? "MainThread"
                                                                                        : "TimerThread");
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
        {1, "SIGHUP"},   {2, "SIGINT"},   {4, "SIGILL"},   {6, "SIGABRT"},  {7, "SIGBUS"}, {8, "SIGFPE"},
        {11, "SIGSEGV"}, {14, "SIGALRM"}, {15, "SIGTERM"}, {19, "SIGSTOP"}, {10, "10"},    {0, "0"}};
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
