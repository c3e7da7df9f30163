/*
 * Runs MainLoop on its own thread and judges each outcome by the return value and the log. The
 * loop first waits for an init: without one it ends with -80, while an init handled beforehand
 * lets it go online until StopPlugin. The cases share one log file, so it is emptied before each
 * plugin is built.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "plugin/PlaceholderPlugin.h"
#include "support/TestRoot.h"

namespace hk::test {
namespace {

using zk::plugin::CPlaceholderPlugin;

constexpr const char* kId = "0a1b2c3d-4e5f-6071-8293a4b5c6d7e8f9";

struct MainLoopCase {
    const char* name;
    bool initFirst;
    bool exitFirst;
    int32_t result;
    const char* line;
};

TEST(PlaceholderPlugin, MainLoopOutcomes) {
    const std::vector<MainLoopCase> cases = {
        {"no init in time", false, false, -80, "Did not receive auth info in time (200 seconds), bail out"},
        {"exit while waiting", false, true, -80, "Exit received while waiting for auth info, bail out"},
        {"init before the loop, then stop", true, false, 0, "SetPluginOnlineStatus: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLogFile();
        CPlaceholderPlugin plugin;
        // Three steps of 10 ms keep the wait to about 30 ms, although the logged text still names
        // 200 seconds.
        plugin.initWaitSteps = 3;
        plugin.initWaitStepMs = 10;
        if (c.initFirst) plugin.HandleReceiveInit("null");
        if (c.exitFirst) plugin.Exit();
        std::future<int32_t> result = std::async(std::launch::async, [&plugin] { return plugin.MainLoop(kId); });
        // A successful loop blocks until stopped, so the stop first waits for the online line, for
        // up to 500 times 10 ms.
        if (c.result == 0) {
            // Online until stopped, then offline.
            for (int i = 0; i < 500 && ReadLogFile().find(c.line) == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            plugin.StopPlugin();
        }
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(result.get(), c.result);
        std::string log = ReadLogFile();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        if (c.result != 0) {
            EXPECT_NE(log.find("<<<<<<< Leaving WsCommLoop"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("SetPluginOnlineStatus: 0"), std::string::npos) << log;
        }
    }
}

}  // namespace
}  // namespace hk::test
