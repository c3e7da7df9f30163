#pragma once
// The plugin object in the test process, between the real host link with the
// fake host in front of it and the fake controller behind it, with the real
// accessory factory, application and HAP server on 127.0.0.1. Short timings.
// ctest runs each test in a process of its own; when a binary runs whole,
// SetUp gives each test what a fresh process has: empty storage, and the
// plugin, the configuration, the factory and the application's setup data
// as created.
//
//   class MyTest : public hk::test::PluginRun {};
//   TEST_F(MyTest, X) {
//       StartMainLoop();                 // MainLoop on a test thread
//       SendInit();                      // init with the fake's port
//       ASSERT_TRUE(WaitOnline());       // onlineState true: the server runs
//       auto answer = Webservice("status");
//   }
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "homekit/ConfigHandler.h"
#include "homekit/FactoryAccess.h"
#include "homekit/HomeKitApp.h"
#include "homekit/HomeKitPlugin.h"
#include "homekit/accessories/AccessoryFactory.h"
#include "plugin/Communicator.h"
#include "support/HostInit.h"
#include "support/LogLines.h"
#include "support/TestRoot.h"
#include "support/WsFakeControllerGlue.h"
#include "tools/fakecontroller/FakeController.h"
#include "tools/fakehost/FakeHost.h"
#include "utils/FSHandler.h"

namespace hk::test {

using zk::homekit::CHomeKitApp;
using zk::homekit::CHomeKitPlugin;
using zk::tools::CFakeHost;

inline constexpr const char* kOnlineFrame = R"({"cmd":"onlineState","msg":{"state":true}})";
inline constexpr const char* kOfflineFrame = R"({"cmd":"onlineState","msg":{"state":false}})";

struct xWsAnswer {
    int code = 0;
    std::string value;
};

class PluginRun : public ::testing::Test {
protected:
    static constexpr const char* kSocketName = "0a1b2c3d-4e5f-6071-8293a4b5c6d7e8f9";

    void SetUp() override {
        setenv("AVAHI_COMPAT_NOWARN", "1", 0);
        ClearLogFile();
        ASSERT_TRUE(StartSampleController(fake));
        std::error_code ec;
        std::filesystem::remove_all(TestRoot() + "/sys", ec);
        zk::homekit::CConfigHandler::ResetForTests();
        zk::homekit::CAccessoryFactory::Instance()->ResetForTests();
        plugin = CHomeKitPlugin::Instance();
        plugin->ResetForTests();
        CHomeKitPlugin::xPluginTimings_t t;
        t.initWaitSteps = 100;  // 5 s
        t.session = FastSessionTimings();
        plugin->SetTimings(t);
        plugin->SetAccessoryFactory(zk::homekit::CFactoryAccess::Instance());
        app = CHomeKitApp::Instance();
        CHomeKitApp::xAppSettings_t s = app->GetSettings();
        s.setupWaitSteps = 100;
        s.hapPort = 0;
        app->SetSettings(s);
        link = std::make_unique<zk::plugin::CCommunicator>(plugin);
        zk::plugin::CCommunicator::xSettings_t ls;
        ls.hostWaitMs = 5000;
        link->SetSettings(ls);
        link->StartReceiving(path, false);
        ASSERT_TRUE(host.Connect(path));
        ASSERT_TRUE(host.WaitForLog("Quenbox has connected!"));
        init.httpPort = fake.Port();
    }

    void TearDown() override {
        plugin->StopPlugin();
        if (mainThread.joinable()) mainThread.join();
        EXPECT_TRUE(app->WaitForLoopThreadEnd(60000));
        host.Close();
        link.reset();
        fake.Stop();
    }

    void StartMainLoop() {
        mainThread = std::thread([this] {
            result.store(plugin->MainLoop(kSocketName));
            ended.store(true);
        });
    }
    bool SendInit() { return host.SendInit(MakeHostInit(init)); }
    bool WaitOnline(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return host.WaitFor([](const CFakeHost::Frame& f) { return f.text == kOnlineFrame; }, timeout)
            .has_value();
    }
    bool WaitOffline(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return host.WaitFor([](const CFakeHost::Frame& f) { return f.text == kOfflineFrame; }, timeout)
            .has_value();
    }
    // Starts the loop, sends the init and waits until the server runs.
    void RunToOnline() {
        StartMainLoop();
        ASSERT_TRUE(SendInit());
        ASSERT_TRUE(WaitOnline()) << ReadLogFile();
        // Not before the start has settled, restarts and all.
        ASSERT_TRUE(WaitUntilServing(ReadLogFile)) << ReadLogFile();
        // The init's forced offline report and the like stay behind.
        ASSERT_TRUE(host.Fence());
    }
    bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return WaitUntil([this] { return ended.load(); }, timeout);
    }
    xWsAnswer Webservice(const std::string& name, std::optional<std::string> post = std::nullopt,
                         std::optional<std::string> user = std::nullopt,
                         std::optional<bool> isExtern = std::nullopt) {
        uint32_t id = host.SendWebservice(name, post, user, isExtern);
        auto frame = host.WaitFor(
            [id](const CFakeHost::Frame& f) {
                return f.Cmd() == "webservice" && f.json.get("msg").get("id").is<double>() &&
                       f.json.get("msg").get("id").get<double>() == id;
            },
            std::chrono::seconds(30));
        if (!frame) return {};
        const picojson::value& msg = frame->json.get("msg");
        return {static_cast<int>(msg.get("code").get<double>()), msg.get("value").to_str()};
    }
    static bool LogHas(const std::string& text) { return ReadLogFile().find(text) != std::string::npos; }

    TempDir dir;
    std::string path = dir / kSocketName;
    zk::tools::CFakeController fake;
    CFakeHost host;
    std::unique_ptr<zk::plugin::CCommunicator> link;
    CHomeKitPlugin* plugin = nullptr;
    CHomeKitApp* app = nullptr;
    xHostInit_t init;
    std::thread mainThread;
    std::atomic<int32_t> result{1};
    std::atomic<bool> ended{false};
};

}  // namespace hk::test
