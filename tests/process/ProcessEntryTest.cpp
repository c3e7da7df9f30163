// The process entry in this test process: names, time stamps, plugin ids,
// and death tests of the signal path with a runtime whose stop hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>

#include "ProcessEntry.h"
#include "plugin/IPluginRuntime.h"
#include "support/MockPlugin.h"
#include "support/TestRoot.h"

namespace {

// A runtime that raises SIGINT as soon as its main loop runs and whose stop
// never returns, optionally after raising SIGHUP.
class HangingRuntime : public zk::plugin::IPluginRuntime {
public:
    zk::plugin::IPlugin& GetPlugin() override { return plugin; }
    void LogBoot() override {}
    int32_t MainLoop(std::string) override {
        kill(getpid(), SIGINT);
        for (;;) pause();
    }
    void SetPluginOnlineStatus(bool) override {}
    void StopPlugin() override {
        if (hangUpInStop) kill(getpid(), SIGHUP);
        for (;;) pause();
    }
    bool hangUpInStop = false;
    hk::test::PureOnlyPlugin plugin;
};

HangingRuntime* g_runtime = new HangingRuntime();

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
    TempDir dir;
    EXPECT_EXIT(RunWithSocketIn(dir, 300), ::testing::ExitedWithCode(SIGINT), "");
}

TEST(ProcessEntryDeathTest, SecondSignalDuringCleanUpEndsWithItsNumber) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ClearLogFile();
    g_runtime->hangUpInStop = true;
    TempDir dir;
    EXPECT_EXIT(RunWithSocketIn(dir, 20000), ::testing::ExitedWithCode(SIGHUP), "");
    std::string log = ReadLogFile();
    EXPECT_NE(log.find("Interrupt signal SIGINT received, going down! errCnt: 1 \n"), std::string::npos) << log;
    EXPECT_NE(log.find("Interrupt signal SIGHUP received, going down! errCnt: 2 \nabout to exit!\n"),
              std::string::npos)
        << log;
}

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
