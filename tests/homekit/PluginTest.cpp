// The plugin object end to end in one process: its passes, init data,
// commands, events, the HomeKit webservices and the recovery of a session
// that gave up.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <vector>

#include "hap/api/HAPAccessorySetup.h"
#include "hap/server/HAPPairingStore.h"
#include "hap/server/HAPServer.h"
#include "hap/tlv/HAPTLV.h"
#include "homekit/ConfigHandler.h"
#include "homekit/HomeKitPlugin.h"
#include "homekit/KVStoreHooks.h"
#include "homekit/MFiTokenHandler.h"
#include "tests/hap/HAPTestClient.h"
#include "tests/hap/StoredSetupInfo.h"
#include "tests/homekit/PluginRunSupport.h"
#include "utils/PluginUtils.h"
#include "utils/ZkRoot.h"
#include "utils/base64.h"
#include "wscommunicator/State.h"

namespace hk::test {

class PluginTestAccess {
public:
    static std::string HomeKitText(CHomeKitPlugin* plugin, const std::string& member) {
        auto c = plugin->GetCredentials();
        return member == "setupID" ? c.hkSetupId : member == "token" ? c.hkToken : c.hkUuid;
    }
};

namespace {

using namespace std::chrono_literals;

// States of the sample structure (tests/fixtures/structure-sample.json).
constexpr const char* kBlindSwitchActive = "1a2b0004-0013-0104-00ff00ff00000013";  // a "Switch"
constexpr const char* kWebPageValue = "1a2b0004-0038-0104-00ff00ff00000038";  // a "Webpage": no accessory

// ---- passes ----

class PluginPassTest : public PluginRun {};

TEST_F(PluginPassTest, NoInitInTimeFailsThePass) {
    auto t = plugin->GetTimings();
    t.initWaitSteps = 4;
    plugin->SetTimings(t);
    StartMainLoop();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(result.load(), -80);
    EXPECT_EQ(FirstMissingInOrder(ReadLogFile(), {"Did not receive auth info in time (200 seconds), bail out",
                                                  "<<<<<<< Leaving WsCommLoop"}),
              "");
}

TEST_F(PluginPassTest, ExitWhileWaitingEndsAtOnce) {
    auto t = plugin->GetTimings();
    t.initWaitSteps = 4001;
    plugin->SetTimings(t);
    StartMainLoop();
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(host.Send("exit"));
    ASSERT_TRUE(WaitEnded(5s));
    EXPECT_EQ(result.load(), -80);
    EXPECT_TRUE(LogHas("Exit received while waiting for auth info, bail out"));
}

TEST_F(PluginPassTest, EmptyTokenFailsWithTheUser) {
    init.user = "bob";
    init.token = "";
    StartMainLoop();
    ASSERT_TRUE(SendInit());
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(result.load(), -80);
    EXPECT_TRUE(LogHas("Received an empty token for user 'bob'! Cannot connect.."));
}

TEST_F(PluginPassTest, RefusedLoginFailsTheStart) {
    fake.SetRefuseLogin(true);
    StartMainLoop();
    ASSERT_TRUE(SendInit());
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(result.load(), -80);
    EXPECT_EQ(FirstMissingInOrder(ReadLogFile(),
                                  {"Communication could not be started!", "<<<<<<< Leaving WsCommLoop"}),
              "");
}

// The host link runs before the main loop: its init must not be lost.
TEST_F(PluginPassTest, InitBeforeTheMainLoopIsKept) {
    ASSERT_TRUE(SendInit());
    ASSERT_TRUE(host.WaitForCmd("init"));
    auto t = plugin->GetTimings();
    t.initWaitSteps = 4001;
    plugin->SetTimings(t);
    StartMainLoop();
    ASSERT_TRUE(WaitOnline()) << ReadLogFile();
    EXPECT_FALSE(ended.load());
}

TEST_F(PluginPassTest, NormalPassRestartsOnceServesAndEndsWithZero) {
    RunToOnline();
    // The registration with "modifications" restarts the session once.
    EXPECT_TRUE(fake.WaitForHandshakes(2, 10s));
    std::string unit;
    EXPECT_TRUE(zk::homekit::CConfigHandler::Get("qbTempUnit", unit));
    EXPECT_EQ(unit, "0");
    // The second handshake only begins the restart: wait until it is ready.
    EXPECT_TRUE(WaitUntil([&] { return plugin->IsWsCommActive(); }));
    ASSERT_TRUE(host.Send("exit"));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(app->IsLoopActive());
}

// A structure without the "modifications" state: the pass says so once and
// serves all the same, with no registration restart.
TEST_F(PluginPassTest, StructureWithoutModificationsStillServes) {
    std::ifstream in(HK_FIXTURES_DIR "/structure-sample.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string entry = "\"modifications\": \"" + fake.GlobalStateUuid("modifications") + "\",";
    const size_t at = text.find(entry);
    ASSERT_NE(at, std::string::npos);
    fake.SetStructure(text.erase(at, entry.size()));
    RunToOnline();
    const std::string log = ReadLogFile();
    const std::string line = "Failed to acquire the modifications state object from ZkWsCommunicator!";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
    EXPECT_FALSE(fake.WaitForHandshakes(2, 1s));
    ASSERT_TRUE(host.Send("exit"));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(result.load(), 0);
}

// A control that no accessory type takes may miss states: the start does
// not wait for it, although the session never reaches ready.
TEST_F(PluginPassTest, OnlyUnsupportedControlsMissingStatesCountsAsStarted) {
    fake.WithholdValue(kWebPageValue);
    auto t = plugin->GetTimings();
    t.startPollSteps = 2000;  // 10 s
    plugin->SetTimings(t);
    RunToOnline();
    EXPECT_FALSE(LogHas("Communication could not be started!"));
    CHomeKitPlugin::SessionUse use(plugin);
    ASSERT_TRUE(use);
    EXPECT_TRUE(use->IsWaitingForStates());
}

// The factory as the plugin uses it, whose Start waits until the session has
// loaded its structure: the start then finds controls whose values are still
// to come, as a start that comes late does.
class LateStartingFactory : public zk::homekit::CFactoryAccess {
public:
    bool Start(zk::wscommunicator::CQbWebsocketCommunicator* session,
               zk::homekit::IAccessoryListener* listener) override {
        WaitUntil([session] { return session->IsWaitingForStates() || session->IsReady(); });
        bool result = zk::homekit::CFactoryAccess::Start(session, listener);
        started.store(true);
        return result;
    }
    std::atomic<bool> started{false};
};

// The registration with "modifications" restarts the session. The factory
// must not start on the restarted session before its mapped controls have
// their values: a state of an unmapped control that never gets one means no
// later event to build the accessories on.
TEST_F(PluginPassTest, TheFactoryStartsOnceTheRestartedSessionHasItsValues) {
    static LateStartingFactory factory;  // the plugin may ask it until the process ends
    plugin->SetAccessoryFactory(&factory);
    fake.WithholdValue(kWebPageValue);
    fake.WithholdValue(kBlindSwitchActive);
    StartMainLoop();
    ASSERT_TRUE(SendInit());
    // The first session waits for the switch; its value comes, and is held
    // back again from the restarted session's tables.
    ASSERT_TRUE(WaitUntil([] { return LogHas("OnCommunicatorStateChanged: waitingforstates"); }, 30s));
    ASSERT_TRUE(fake.PushValue(kBlindSwitchActive, 1));
    fake.WithholdValue(kBlindSwitchActive);
    ASSERT_TRUE(fake.WaitForHandshakes(2, 30s));
    // A pass that starts the factory at once has started it by now.
    WaitUntil([] { return factory.started.load(); }, 2s);
    ASSERT_TRUE(WaitUntil([this] {
        CHomeKitPlugin::SessionUse use(plugin);
        return use && use->IsWaitingForStates();
    }));
    ASSERT_TRUE(fake.PushValue(kBlindSwitchActive, 1));
    EXPECT_TRUE(WaitUntilServing(ReadLogFile)) << ReadLogFile();
    EXPECT_TRUE(factory.started.load());
}

// An exit that comes as the session becomes ready, while the pass waits for
// it: the pass ends without a server. (The host link is made not ready first,
// so the plugin's own ready report exits, at the same moment. "modifications"
// has no value, so registering with it does not restart the session, whose
// next report would exit once more.)
TEST_F(PluginPassTest, ExitAsTheSessionBecomesReadyLeavesNoServer) {
    fake.WithholdValue(kBlindSwitchActive);
    fake.WithholdValue(fake.GlobalStateUuid("modifications"));
    StartMainLoop();
    ASSERT_TRUE(SendInit());
    ASSERT_TRUE(WaitUntil([] { return LogHas("OnCommunicatorStateChanged: waitingforstates"); }, 30s))
        << ReadLogFile();
    ASSERT_TRUE(host.Send("spsRestart"));
    ASSERT_TRUE(host.Fence());
    ASSERT_TRUE(fake.PushValue(kBlindSwitchActive, 1));
    ASSERT_TRUE(WaitEnded()) << ReadLogFile();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(FirstMissingInOrder(ReadLogFile(),
                                  {"OnCommunicatorStateChanged: ready",
                                   "Ws connection established, while plugin-connection isn't --> exit!",
                                   "IPlugin - Exit received"}),
              "");
    EXPECT_FALSE(LogHas("Communication could not be started!"));
    EXPECT_FALSE(LogHas("Accessory server listening on port"));
    EXPECT_FALSE(app->IsLoopActive());
    EXPECT_EQ(app->GetAccessoryServer(), nullptr);
}

// ---- init data ----

class PluginInitTest : public PluginRun {};

TEST_F(PluginInitTest, TokenUuidIsHandedOnReversed) {
    for (const char* text :
         {"00112233-4455-6677-8899-AABBCCDDEEFF", "00112233-4455-6677-8899-aabbccddeeff"}) {
        SCOPED_TRACE(text);
        std::string data =
            std::string(R"({"apple":{"setupID":"7OSX","token":"c29mdHdhcmU=","uuid":")") + text + "\"}}";
        ASSERT_TRUE(plugin->ParseHomeKitInitData(data));
        uint8_t bytes[16] = {};
        size_t n = 0;
        bool found = false;
        ASSERT_TRUE(app->GetAppKVStore(kHAPKeyValueStoreDomain_Provisioning,
                                       kHAPKeyValueStoreKey_Provisioning_MFiTokenUUID, bytes, sizeof bytes,
                                       &n, &found));
        ASSERT_EQ(n, 16u);
        for (int i = 0; i < 16; i++) EXPECT_EQ(bytes[i], 0xFF - 0x11 * i) << i;
    }
}

TEST_F(PluginInitTest, NoAppleDataStopsThePlugin) {
    StartMainLoop();
    picojson::value msg = MakeHostInit(init);
    msg.get<picojson::object>()["data"] = picojson::value(picojson::object{});
    ASSERT_TRUE(host.SendInit(msg));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(FirstMissingInOrder(ReadLogFile(),
                                  {std::string(68, '-'), "Failed to Parse MFi Token UUID bytes from string!",
                                   std::string(68, '-'),
                                   "HandleReceiveInit - failed to parse/process/store HomeKitData, exit!"}),
              "");
    EXPECT_FALSE(plugin->IsRunning());
}

// The host's id names the storage folder: one that is missing or leaves the
// folder keeps the previous one.
TEST_F(PluginInitTest, UnusablePluginIdKeepsTheStorageRoot) {
    ASSERT_TRUE(SendInit());
    ASSERT_TRUE(host.WaitForCmd("init"));
    const std::string root = zk::utils::FSHandler::GetZkFsStoragePath();
    EXPECT_EQ(root, "sys/addonData/" + init.pluginId + "/");
    // Without "uuid" the host link keeps the id it had.
    picojson::value msg = MakeHostInit(init);
    msg.get<picojson::object>().erase("uuid");
    ASSERT_TRUE(host.SendInit(msg));
    ASSERT_TRUE(host.WaitForCmd("init"));
    EXPECT_EQ(zk::utils::FSHandler::GetZkFsStoragePath(), root);
    for (const char* bad : {"../x", "", "/"}) {
        SCOPED_TRACE(bad);
        ClearLogFile();
        init.pluginId = bad;
        ASSERT_TRUE(SendInit());
        ASSERT_TRUE(host.WaitForCmd("init"));
        EXPECT_TRUE(LogHas("SetPluginId refused an unusable plugin id")) << ReadLogFile();
        EXPECT_EQ(zk::utils::FSHandler::GetZkFsStoragePath(), root);
    }
}

// JSON kinds that are no text, each in place of a text member.
const char* const kNotTexts[] = {R"({"a":"7OSX"})", R"(["7OSX"])", "7", "true", "null"};

// A member that is not a text leaves its text empty, whatever it holds.
TEST_F(PluginInitTest, HomeKitMembersAreTextsOnly) {
    const xHostInit_t good;
    for (const char* member : {"setupID", "token", "uuid"}) {
        for (const char* kind : kNotTexts) {
            SCOPED_TRACE(std::string(member) + " = " + kind);
            picojson::object apple;
            apple["setupID"] = picojson::value(good.setupId);
            apple["token"] = picojson::value(good.softwareToken);
            apple["uuid"] = picojson::value(good.tokenUuid);
            picojson::value notText;
            ASSERT_TRUE(zk::utils::ParseJson(kind, notText));
            apple[member] = notText;
            picojson::object data;
            data["apple"] = picojson::value(apple);
            // The result is the handlers' (a token in use wins over an empty one).
            plugin->ParseHomeKitInitData(picojson::value(data).serialize());
            EXPECT_EQ(PluginTestAccess::HomeKitText(plugin, member), "");
            for (const char* other : {"setupID", "token", "uuid"}) {
                if (std::string(other) != member) {
                    EXPECT_NE(PluginTestAccess::HomeKitText(plugin, other), "") << other;
                }
            }
        }
    }
}

// The host's id is the storage folder of everything the init saves, the
// controller's firmware version included.
TEST_F(PluginInitTest, InitSavesUnderItsOwnId) {
    const std::string socketId = kSocketName;
    ASSERT_NE(socketId, init.pluginId);
    ASSERT_TRUE(zk::utils::FSHandler::SetPluginId(socketId));
    ASSERT_TRUE(SendInit());
    ASSERT_TRUE(host.WaitForCmd("init"));
    const std::string base = TestRoot() + "/sys/addonData/";
    const std::string stored =
        ReadWholeFile(base + init.pluginId + "/" + zk::homekit::CConfigHandler::kRelevantFile);
    EXPECT_NE(stored.find("\"qbFirmwareVersion\":\"14010203\""), std::string::npos) << stored;
    EXPECT_FALSE(zk::plugin::IsFile(base + socketId + "/" + zk::homekit::CConfigHandler::kRelevantFile));
}

TEST_F(PluginInitTest, IdenticalInitChangesNothingNewTokenReconnects) {
    RunToOnline();
    ASSERT_TRUE(fake.WaitForHandshakes(2, 10s));
    ASSERT_TRUE(WaitUntil([&] { return plugin->IsWsCommActive(); }));
    const int before = fake.Handshakes();
    ASSERT_TRUE(SendInit());
    ASSERT_TRUE(host.WaitForCmd("init"));
    ASSERT_TRUE(host.Fence());
    // Nothing reconnects within this time.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake.Handshakes(), before);
    ASSERT_TRUE(plugin->IsWsCommActive());
    init.token = "n3w-token";
    const size_t from = fake.CommandCount();
    ASSERT_TRUE(SendInit());
    EXPECT_TRUE(fake.WaitForCommand("authwithtoken/n3w-token/demo", 10s, nullptr, from));
}

TEST_F(PluginInitTest, NewUserAnswers503UntilReady) {
    RunToOnline();
    init.user = "other";
    ASSERT_TRUE(SendInit());
    // Switching lasts until the session is ready again; it may be quick.
    xWsAnswer a = Webservice("accessoriesList");
    if (a.code == 503) {
        EXPECT_EQ(a.value, "Switching to other");
    }
    EXPECT_TRUE(WaitUntil([&] { return !plugin->IsSwitchingUser(); }, 20s));
    EXPECT_EQ(Webservice("accessoriesList").code, 200);
}

TEST_F(PluginInitTest, NewPortRestartsThePlugin) {
    RunToOnline();
    init.httpPort = fake.Port() + 1;
    ASSERT_TRUE(SendInit());
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(LogHas(
        "HandleReceiveInit - crucial information has changed, ws already started - fully restart plugin!"));
}

// ---- commands ----

class PluginCommandTest : public PluginRun {};

TEST_F(PluginCommandTest, TokenConfirmationNeedsCodeAndToken) {
    for (const char* msg : {R"({"code":"0","token":"abc"})", R"({"code":0})"}) {
        ClearLogFile();
        picojson::value v;
        ASSERT_TRUE(zk::utils::ParseJson(msg, v));
        plugin->HandleCommand("setNewAppleToken", v);
        EXPECT_TRUE(
            LogHas("Received handleToken confirmation, but either code or base64 encoded token missing!"))
            << msg;
    }
}

// A token that is no text is missing: the line, and nothing reaches the
// token handler (a code of -1 would start its delay).
TEST_F(PluginCommandTest, TokenConfirmationTokenIsATextOnly) {
    zk::homekit::CMFiTokenHandler* tokens = zk::homekit::CMFiTokenHandler::Instance();
    for (const char* kind : kNotTexts) {
        SCOPED_TRACE(kind);
        ClearLogFile();
        picojson::value v;
        ASSERT_TRUE(zk::utils::ParseJson(std::string(R"({"code":-1,"token":)") + kind + "}", v));
        plugin->HandleCommand("setNewAppleToken", v);
        EXPECT_TRUE(
            LogHas("Received handleToken confirmation, but either code or base64 encoded token missing!"));
        EXPECT_FALSE(tokens->IsDelayedSendPending());
    }
}

// A "/" in the token may come escaped once more in the host's frame
// (`\\/`, which JSON decodes to `\/`): the token handler gets "/" either way.
TEST_F(PluginCommandTest, EscapedSlashInTheTokenReachesTheHandlerPlain) {
    zk::homekit::CMFiTokenHandler* tokens = zk::homekit::CMFiTokenHandler::Instance();
    struct {
        const char* held;     // the handler's token text
        const char* inFrame;  // as the frame carries it
    } rows[] = {
        {"ab/cdA==", R"(ab\\/cdA==)"},
        {"ab/ceA==", R"(ab\/ceA==)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.inFrame);
        const std::vector<unsigned char> bytes = base64_decode(row.held);
        ASSERT_TRUE(tokens->UpdateInternalToken(bytes.data(), bytes.size()));
        ASSERT_FALSE(tokens->IsTokenConfirmed());
        ASSERT_TRUE(host.SendFrame(std::string(R"({"cmd":"setNewAppleToken","msg":{"code":0,"token":")") +
                                   row.inFrame + "\"}}"));
        ASSERT_TRUE(host.Fence());
        EXPECT_TRUE(tokens->IsTokenConfirmed());
    }
}

TEST_F(PluginCommandTest, DiscoverAndDigitalOuts) {
    ASSERT_TRUE(host.Send("discover"));
    auto f = host.WaitForCmd("discoverResult");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text, R"({"cmd":"discoverResult","msg":{"childs":[]}})");
    RunToOnline();
    picojson::object off{{"id", picojson::value("x.")}, {"value", picojson::value(false)}};
    ASSERT_TRUE(host.Send("setDO", picojson::value(off)));
    ASSERT_TRUE(host.Fence());
    EXPECT_TRUE(plugin->IsRunning());
    const std::string kv = zk::utils::FSHandler::GetKVStoragePath("");
    ASSERT_TRUE(zk::utils::FSHandler::Check(kv));
    ASSERT_TRUE(zk::utils::FSHandler::Check("web/homekit.html"));
    picojson::object on{{"id", picojson::value("x.")}, {"value", picojson::value(true)}};
    ASSERT_TRUE(host.Send("setDO", picojson::value(on)));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(LogHas("FactoryReset"));
    EXPECT_FALSE(zk::utils::FSHandler::Check(kv));
    EXPECT_FALSE(zk::utils::FSHandler::Check("web/homekit.html"));
    EXPECT_FALSE(zk::utils::FSHandler::Check("web/homekit.svg"));
    EXPECT_EQ(ReadWholeFile(zk::utils::FSHandler::GetStoragePath() + "pluginStore.json"), "{}");
    EXPECT_EQ(ReadWholeFile(zk::utils::FSHandler::GetStoragePath() + "pluginStoreOther.json"), "{}");
}

TEST_F(PluginCommandTest, SpsRestartUnpairedStopsTheApplication) {
    RunToOnline();
    ASSERT_TRUE(host.Send("spsRestart"));
    EXPECT_TRUE(WaitOffline());
    EXPECT_TRUE(LogHas("   not paired, stop HK!")) << ReadLogFile();
    // The next pass waits for a new init.
    EXPECT_TRUE(WaitUntil([&] { return LogHas("<<<<<<< Leaving WsCommLoop") || !app->IsLoopActive(); }, 20s));
    ASSERT_TRUE(SendInit());
    EXPECT_TRUE(WaitOnline()) << ReadLogFile();
    EXPECT_FALSE(ended.load());
}

// ---- events ----

TEST(PluginEvents, StateNames) {
    const char* names[] = {"undefined",        "notconnected",     "outofservice",  "connecting",
                           "authenticating",   "unauthorized",     "authenticated", "connected",
                           "loadingstructure", "waitingforstates", "ready"};
    for (int i = -1; i <= 9; i++) EXPECT_EQ(zk::homekit::TranslateCommunicatorState(i), names[i + 1]);
    EXPECT_EQ(zk::homekit::TranslateCommunicatorState(42), "-unhandled communicatorstate: 42-");
}

class PluginEventTest : public PluginRun {};

TEST_F(PluginEventTest, ActiveReportedOnceAndFahrenheitFromTheStore) {
    ClearLogFile();
    plugin->OnHomeKitActiveChanged(true);
    plugin->OnHomeKitActiveChanged(true);
    auto f = host.WaitFor([](const CFakeHost::Frame& fr) { return fr.text == kOnlineFrame; }, 5s);
    EXPECT_TRUE(f);
    auto lines = ReadLogLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("SetPluginOnlineStatus: 1") != std::string::npos;
                            }),
              1);
    EXPECT_FALSE(plugin->DoesQbUseFahrenheit());
    zk::homekit::CConfigHandler::Set("qbTempUnit", "1", true);
    std::string stored;
    EXPECT_TRUE(zk::homekit::CConfigHandler::Get("qbTempUnit", stored));
    EXPECT_EQ(stored, "1");
    EXPECT_TRUE(plugin->DoesQbUseFahrenheit());
    // A rebuild while no loop runs touches no server.
    ClearLogFile();
    plugin->OnAccessoriesUnavailable();
    plugin->OnAccessoriesReady();
    EXPECT_EQ(FirstMissingInOrder(ReadLogFile(), {"IAccessoryListener - OnAccessoriesUnavailable",
                                                  "IAccessoryListener - OnAccessoriesReady, cnt: "}),
              "");
}

TEST_F(PluginEventTest, UnauthorizedForgetsTheUserAndWaits) {
    RunToOnline();
    fake.SetRefuseLogin(true);
    fake.PushClose();
    EXPECT_TRUE(WaitOffline());
    EXPECT_TRUE(WaitUntil([&] { return LogHas("ICommunicatorListener - OnUnauthorized"); }, 20s));
    const std::string other = zk::utils::FSHandler::GetStoragePath() + "pluginStoreOther.json";
    EXPECT_TRUE(
        WaitUntil([&] { return ReadWholeFile(other).find(R"("user":"")") != std::string::npos; }, 10s))
        << ReadWholeFile(other);
    // The next pass waits for the host's new credentials.
    fake.SetRefuseLogin(false);
    EXPECT_FALSE(ended.load());
    ASSERT_TRUE(SendInit());
    EXPECT_TRUE(WaitOnline()) << ReadLogFile();
}

TEST_F(PluginEventTest, SessionReadyWhileTheHostIsNotExits) {
    RunToOnline();
    ASSERT_TRUE(host.Send("spsRestart"));  // not ready until the next init
    ASSERT_TRUE(host.Fence());
    plugin->OnCommunicatorStateChanged(zk::wscommunicator::waitingforstates, zk::wscommunicator::ready);
    EXPECT_TRUE(LogHas("Ws connection established, while plugin-connection isn't --> exit!"));
    EXPECT_FALSE(plugin->IsRunning());
    ASSERT_TRUE(WaitEnded());
}

// The structure loses "modifications" and two loads retire its state object
// (the session keeps it until it goes): the pass neither restarts on it nor
// unregisters from it.
TEST_F(PluginEventTest, RetiredModificationsStateIsLeftAlone) {
    RunToOnline();
    ASSERT_TRUE(fake.WaitForHandshakes(2, 10s));
    const std::string mods = fake.GlobalStateUuid("modifications");
    zk::wscommunicator::CState* retired = nullptr;
    {
        CHomeKitPlugin::SessionUse use(plugin);
        ASSERT_TRUE(use);
        retired = use->GetGlobalState("modifications");
    }
    ASSERT_NE(retired, nullptr);
    picojson::value structure;
    ASSERT_TRUE(zk::utils::ParseJson(ReadWholeFile(HK_FIXTURES_DIR "/structure-sample.json"), structure));
    structure.get<picojson::object>()["globalStates"].get<picojson::object>().erase("modifications");
    fake.SetStructure(structure.serialize());
    // Still in the session's map for the first load without it: its changes
    // restart the session, and so reload the structure.
    for (int load = 1; load <= 2; load++) {
        const int handshakes = fake.Handshakes();
        const size_t from = fake.CommandCount();
        ASSERT_TRUE(fake.PushText(mods, "reload " + std::to_string(load)));
        ASSERT_TRUE(fake.WaitForHandshakes(handshakes + 1, 20s)) << load;
        ASSERT_TRUE(fake.WaitForCommand("jdev/sps/enablebinstatusupdate", 20s, nullptr, from)) << load;
    }
    const int handshakes = fake.Handshakes();
    ASSERT_TRUE(fake.PushText(mods, "after"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fake.Handshakes(), handshakes);
    {
        // Held, the session outlives the pass's end until it has been looked at.
        CHomeKitPlugin::SessionUse use(plugin);
        ASSERT_TRUE(use);
        ASSERT_TRUE(host.Send("exit"));
        ASSERT_TRUE(WaitUntil([&] { return use->IsStopped(); }, 60s));
        EXPECT_TRUE(retired->RemoveListener(plugin));
    }
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(result.load(), 0);
}

// ---- recovery ----

// A controller that stays away longer than the session's reconnect budget:
// the session gives up, the pass ends, and a new pass logs in again.
TEST_F(PluginRun, SessionThatGaveUpIsReplaced) {
    auto t = plugin->GetTimings();
    t.session.pollBudget = 20;  // 200 ms of connecting
    t.session.maxAttempts = 3;
    plugin->SetTimings(t);
    RunToOnline();
    ASSERT_TRUE(fake.WaitForHandshakes(2, 10s));
    fake.RefuseHandshakes(zk::tools::eRefusal::unavailable503, -1);
    ASSERT_TRUE(fake.PushClose());
    ASSERT_TRUE(WaitOffline()) << ReadLogFile();
    EXPECT_TRUE(WaitUntil([&] { return LogHas("The controller session gave up, starting a new one"); }, 30s))
        << ReadLogFile();
    fake.RefuseHandshakes(zk::tools::eRefusal::none, 0);
    EXPECT_TRUE(WaitOnline()) << ReadLogFile();
    EXPECT_FALSE(ended.load());
}

// A structure the session refuses: it waits before it connects again (here
// for ten minutes), yet new login data, a new port and "exit" from the host
// act at once.
class PluginRefusalWaitTest : public PluginRun {
protected:
    void ServeRefusedStructure() {
        auto t = plugin->GetTimings();
        t.session.refusalWaitFirst = std::chrono::minutes(10);
        plugin->SetTimings(t);
        RunToOnline();
        fake.SetStructure("{\"lastModified\":\"cut");
        ASSERT_TRUE(fake.PushDrop());
        ASSERT_TRUE(WaitRefusals(1));
    }
    static size_t Refusals() {
        const std::string log = ReadLogFile();
        size_t n = 0;
        for (size_t at = log.find(kRefused); at != std::string::npos; at = log.find(kRefused, at + 1)) ++n;
        return n;
    }
    bool WaitRefusals(size_t n) {
        return WaitUntil([&] { return Refusals() >= n && !plugin->IsWsCommActive(); }, 20s);
    }
    static constexpr const char* kRefused = "HandleStructureFile - structure file of ";
};

TEST_F(PluginRefusalWaitTest, NewLoginDataAndExitDoNotWait) {
    ServeRefusedStructure();
    const size_t from = fake.CommandCount();
    EXPECT_FALSE(fake.WaitForCommand("authwithtoken/", 1000ms, nullptr, from)) << "no wait after the refusal";
    init.token = "n3w-token";
    ASSERT_TRUE(SendInit());
    EXPECT_TRUE(fake.WaitForCommand("authwithtoken/n3w-token/", 10s, nullptr, from)) << ReadLogFile();
    ASSERT_TRUE(WaitRefusals(2)) << ReadLogFile();
    ASSERT_TRUE(host.Send("exit"));
    ASSERT_TRUE(WaitEnded(10s)) << ReadLogFile();
    EXPECT_EQ(result.load(), 0);
}

TEST_F(PluginRefusalWaitTest, NewPortDoesNotWait) {
    ServeRefusedStructure();
    init.httpPort = fake.Port() + 1;
    ASSERT_TRUE(SendInit());
    ASSERT_TRUE(WaitEnded(10s)) << ReadLogFile();
    EXPECT_EQ(result.load(), 0);
}

// ---- webservices ----

class PluginWebserviceTest : public PluginRun {
protected:
    // The running bridge's setup code, and its key-value store with the
    // provisioned setup info, for planting records as the server writes them.
    void LoadStoredSetup() {
        picojson::value info;
        ASSERT_TRUE(zk::utils::ParseJson(Webservice("pairingInfo").value, info));
        code = info.get("setupCode").to_str();
        kv = zk::utils::FSHandler::GetKVStoragePath("");
        HAPPlatformKeyValueStoreOptions options{kv.c_str()};
        HAPPlatformKeyValueStoreCreate(&store, &options);
        ASSERT_TRUE(hk::test::ReadStoredSetupInfo(&store, &setup));
    }
    std::string code;
    std::string kv;  // the store names its folder by this text
    HAPPlatformKeyValueStore store{};
    HAPSetupInfo setup{};
};

TEST_F(PluginWebserviceTest, AnswersBeforeTheServerRuns) {
    // No provisioning yet: no setup code.
    xWsAnswer a = Webservice("pairingInfo");
    EXPECT_EQ(a.code, 404);
    EXPECT_EQ(a.value, "HomeKit Pairing Info not available! (SetupPayload/SetupCode)");
    a = Webservice("status");
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.value.find("bridge"), std::string::npos) << a.value;
    EXPECT_EQ(
        a.value,
        R"({"hkStatus":-2,"isActive":false,"isPaired":false,"isWsCommActive":false,"pluginVersion":"1.0.0","wsCommUser":""})");
    // Handed to a loop that does not run: nothing crashes.
    a = Webservice("crash", std::nullopt, std::string("u"), true);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.value, "Will go down..");
    EXPECT_TRUE(LogHas("Destructive webservice 'crash' requested by user 'u' (extern)"));
    EXPECT_TRUE(LogHas("Failed to perform operation on HAPRunLoop!"));
    a = Webservice("cleanupSessions");
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.value, "Cleaning up now");
    EXPECT_TRUE(LogHas(
        "WS RespErr:  pairinginfo: (404) 'HomeKit Pairing Info not available! (SetupPayload/SetupCode)'"));
}

TEST_F(PluginWebserviceTest, AnswersWhileServing) {
    RunToOnline();
    xWsAnswer a = Webservice("pairingInfo");
    EXPECT_EQ(a.code, 200);
    picojson::value v;
    ASSERT_TRUE(zk::utils::ParseJson(a.value, v)) << a.value;
    EXPECT_TRUE(std::regex_match(v.get("setupPayload").to_str(), std::regex("^X-HM://[0-9A-Z]{9}7OSX$")));
    EXPECT_TRUE(std::regex_match(v.get("setupCode").to_str(), std::regex(R"(^\d{3}-\d{2}-\d{3}$)")));
    const std::string storage = zk::utils::FSHandler::GetZkFsStoragePath();
    EXPECT_EQ(v.get("qrHtmlLocation").to_str(), storage + "web/homekit.html");
    EXPECT_EQ(v.get("qrLocation").to_str(), storage + "web/homekit.svg");
    EXPECT_NE(a.value.find(R"(sys\/addonData\/)"), std::string::npos) << a.value;
    EXPECT_FALSE(v.get("accessoryName").to_str().empty());
    EXPECT_FALSE(LogHas(v.get("setupCode").to_str()));

    a = Webservice("status");
    ASSERT_TRUE(zk::utils::ParseJson(a.value, v)) << a.value;
    EXPECT_EQ(v.get("hkStatus").get<double>(), 2);
    EXPECT_TRUE(v.get("isActive").get<bool>());
    EXPECT_TRUE(v.get("isWsCommActive").get<bool>());
    EXPECT_EQ(v.get("wsCommUser").to_str(), "demo");
    ASSERT_TRUE(v.get("bridge").is<picojson::object>()) << a.value;
    EXPECT_TRUE(v.get("bridge").get("numVisibleAccessories").is<double>());
    EXPECT_TRUE(v.get("bridge").get("numAvailableAccessories").is<double>());

    a = Webservice("accessoriesList");
    EXPECT_EQ(a.code, 200);
    ASSERT_TRUE(zk::utils::ParseJson(a.value, v));
    EXPECT_TRUE(v.is<picojson::array>());

    struct {
        std::string post;
        int code;
        std::string value;
    } rows[] = {
        {"[]", 304, "Accessories unmodified!"},
        {"{}", 400, "Malformed post data, requires a JSON array!"},
        {"", 400, "No post data provided, cannot update accessories!"},
        {"null", 400, "Malformed post data, requires a JSON array!"},
        {R"([{"aid":1.5,"visible":"x"}])", 400,
         "Failed to update accessories based on post data! Failed at evaluating JSON!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.post);
        ClearLogFile();
        a = Webservice("accessoriesUpdate", row.post);
        EXPECT_EQ(a.code, row.code);
        EXPECT_EQ(a.value, row.value);
        EXPECT_TRUE(
            LogHas("WS RespErr:  accessoriesupdate: (" + std::to_string(row.code) + ") '" + row.value + "'"));
        if (row.value.rfind("Malformed", 0) == 0) {
            EXPECT_TRUE(LogHas("Failed to parse the accessoriesUpdate requests post data!"));
        }
    }

    a = Webservice("unpair", std::nullopt, std::string("u"), true);
    EXPECT_EQ(a.code, 200);
    EXPECT_NE(a.value.find(R"("isPaired":false)"), std::string::npos) << a.value;
    EXPECT_TRUE(LogHas("Destructive webservice 'unpair' requested by user 'u' (extern)"));
    // The token never reaches the log.
    EXPECT_FALSE(LogHas(init.token));
    EXPECT_FALSE(LogHas(init.softwareToken));
}

// Pair-setup refused for good after a hundred wrong codes (the count is
// written as the server would): the owner's "unpair" lets the right code pair
// at once, on an unpaired bridge and on a paired one.
TEST_F(PluginWebserviceTest, UnpairReopensPairSetupAfterTheLimit) {
    RunToOnline();
    LoadStoredSetup();
    const TestController controller = TestController::Make("DDDDDDDD-0000-0000-0000-000000000004");
    for (bool paired : {false, true}) {
        SCOPED_TRACE(paired ? "paired" : "unpaired");
        ASSERT_EQ(app->IsPaired(), paired);
        // No pair-setup runs meanwhile: nothing else writes the record.
        ASSERT_TRUE(hap::StorePairSetupAttempts(&store, setup.salt, {100, 0}));
        ASSERT_TRUE(WaitUntil([&] { return app->IsAccessoryServerActive(); }));
        if (!paired) {
            EXPECT_EQ(HAPTestClient(app->GetAccessoryServerPort()).PairSetup(code, controller),
                      kHAPPairingTLVError_MaxTries);
        }
        EXPECT_EQ(Webservice("unpair").code, 200);
        // Unpairing a paired bridge restarts the server.
        ASSERT_TRUE(WaitUntil([&] { return app->IsAccessoryServerActive(); }));
        EXPECT_EQ(HAPTestClient(app->GetAccessoryServerPort()).PairSetup(code, controller), 0);
        ASSERT_TRUE(WaitUntil([&] { return app->IsPaired(); }));
    }
}

std::atomic<uint64_t> heldWallClockMs{1700000000000};  // November 2023
uint64_t HeldWallClock() { return heldWallClockMs.load(); }

// Pair-setup refused by what stands at the record of failed attempts: one
// log line per streak says why and that the owner's "unpair" helps; "unpair"
// then answers 200 and the right code pairs, or it answers an error that
// names the record's file and pair-setup stays refused.
TEST_F(PluginWebserviceTest, ARefusedPairSetupSaysWhyAndUnpairEndsItOrSaysWhyNot) {
    hap::SetPairSetupClockForTests(HeldWallClock);
    struct RestoreClock {
        ~RestoreClock() { hap::SetPairSetupClockForTests(nullptr); }
    } restoreClock;
    RunToOnline();
    LoadStoredSetup();
    std::string wrong = code;
    wrong[0] = wrong[0] == '1' ? '2' : '1';
    const std::string record = kv + "/90.02";
    const TestController controller = TestController::Make("DDDDDDDD-0000-0000-0000-000000000004");
    auto pairSetup = [&](const std::string& c) {
        return HAPTestClient(app->GetAccessoryServerPort()).PairSetup(c, controller);
    };
    auto refusalLines = [] {
        std::vector<std::string> lines;
        for (const std::string& text : LogTexts("HAP")) {
            if (text.rfind("Pair-setup refused: ", 0) == 0) lines.push_back(text);
        }
        return lines;
    };
    const std::string unreadable =
        "Pair-setup refused: the record of failed attempts cannot be read, it counts as the limit; the "
        "owner's \"unpair\" removes it";
    struct Row {
        const char* name;
        std::function<bool()> plant;  // false: this machine cannot set it up
        int refusal;
        std::string line;
        int unpairCode;
        std::function<void()> cleanUp;
    };
    std::string mounted;
    const Row rows[] = {
        {"a back-off",
         [&] {
             return hap::StorePairSetupAttempts(&store, setup.salt, {5, heldWallClockMs.load() + 2000});
         },
         kHAPPairingTLVError_Backoff,
         "Pair-setup refused: 5 wrong setup codes in a row, waiting 2 s more; the owner's \"unpair\" ends "
         "the wait",
         200, nullptr},
        {"a torn record", [&] { return WriteWholeFile(record, std::string(13, '\x05')); },
         kHAPPairingTLVError_MaxTries, unreadable, 200, nullptr},
        {"an empty record", [&] { return WriteWholeFile(record, ""); }, kHAPPairingTLVError_MaxTries,
         unreadable, 200, nullptr},
        {"the limit",
         [&] {
             return hap::StorePairSetupAttempts(&store, setup.salt, {100, 0});
         },
         kHAPPairingTLVError_MaxTries,
         "Pair-setup refused: 100 failed attempts, the limit; only the owner's \"unpair\" opens pair-setup "
         "again",
         200, nullptr},
        {"a folder at the record's name",
         [&] {
             return mkdir(record.c_str(), 0700) == 0 && mkdir((record + "/sub").c_str(), 0700) == 0 &&
                    WriteWholeFile(record + "/sub/x", "x") &&
                    symlink(kv.c_str(), (record + "/up").c_str()) == 0;
         },
         kHAPPairingTLVError_MaxTries, unreadable, 200, nullptr},
        // Another file system at the record's name: nothing of it is removed.
        {"a mount point at the record's name",
         [&] {
             if (mkdir(record.c_str(), 0700) != 0) return false;
             if (mount("tmpfs", record.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
                 rmdir(record.c_str());
                 return false;
             }
             mounted = record;
             return WriteWholeFile(record + "/x", "x");
         },
         kHAPPairingTLVError_MaxTries, unreadable, 500,
         [&] {
             EXPECT_EQ(ReadWholeFile(record + "/x"), "x");
             umount2(record.c_str(), MNT_DETACH);
             mounted.clear();
             rmdir(record.c_str());
         }},
    };
    struct Unmount {
        std::string* at;
        ~Unmount() {
            if (!at->empty()) umount2(at->c_str(), MNT_DETACH);
        }
    } unmount{&mounted};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Unpaired and served, with nothing recorded.
        if (app->IsPaired()) {
            ASSERT_EQ(Webservice("unpair").code, 200);
        }
        ASSERT_TRUE(WaitUntil([&] { return app->IsAccessoryServerActive() && !app->IsPaired(); }));
        ASSERT_NE(access(record.c_str(), F_OK), 0);
        // No pair-setup runs meanwhile: nothing else writes the record.
        if (!row.plant()) {
            std::cout << "skipped: " << row.name << " (" << std::strerror(errno) << ")\n";
            continue;
        }
        ClearLogFile();
        for (int i = 0; i < 3; i++) EXPECT_EQ(pairSetup(code), row.refusal) << "attempt " << i;
        EXPECT_EQ(refusalLines(), std::vector<std::string>{row.line});
        xWsAnswer answer = Webservice("unpair");
        EXPECT_EQ(answer.code, row.unpairCode) << answer.value;
        if (row.unpairCode == 200) {
            EXPECT_NE(access(record.c_str(), F_OK), 0) << "whatever stood there is gone";
            EXPECT_EQ(pairSetup(code), 0);
            ASSERT_TRUE(WaitUntil([&] { return app->IsPaired(); }));
        } else {
            EXPECT_EQ(answer.value, "The failed pair-setup attempts could not be reset: " + record +
                                        " could not be removed");
            EXPECT_TRUE(
                LogHas("WS RespErr:  unpair: (" + std::to_string(row.unpairCode) + ") '" + answer.value));
            // Still failing closed; and still one line for the streak.
            EXPECT_EQ(pairSetup(code), row.refusal);
            EXPECT_EQ(refusalLines(), std::vector<std::string>{row.line});
        }
        if (row.cleanUp) row.cleanUp();
    }
    // A new streak, a new line: the back-off's next step after a counted attempt.
    if (app->IsPaired()) {
        ASSERT_EQ(Webservice("unpair").code, 200);
    }
    ASSERT_TRUE(WaitUntil([&] { return app->IsAccessoryServerActive() && !app->IsPaired(); }));
    ASSERT_TRUE(hap::StorePairSetupAttempts(&store, setup.salt, {5, heldWallClockMs.load() + 2000}));
    ClearLogFile();
    EXPECT_EQ(pairSetup(code), kHAPPairingTLVError_Backoff);
    heldWallClockMs += 2000;
    EXPECT_EQ(pairSetup(wrong), kHAPPairingTLVError_Authentication);
    EXPECT_EQ(pairSetup(code), kHAPPairingTLVError_Backoff);
    EXPECT_EQ(pairSetup(code), kHAPPairingTLVError_Backoff);
    EXPECT_EQ(
        refusalLines(),
        (std::vector<std::string>{
            "Pair-setup refused: 5 wrong setup codes in a row, waiting 2 s more; the owner's \"unpair\" "
            "ends the wait",
            "Pair-setup refused: 6 wrong setup codes in a row, waiting 4 s more; the owner's \"unpair\" "
            "ends the wait"}));
}

// The storage on a small tmpfs that is full once the plugin serves: a
// visibility change cannot be saved, is not answered 200, and the stored
// visibility a restart would read is the old one.
TEST_F(PluginWebserviceTest, AccessoriesUpdateOnAFullDiskIsNotAcknowledged) {
    const std::string storage = zk::utils::GetZkRoot() + "/sys/addonData/" + init.pluginId;
    ASSERT_EQ(zk::utils::FSHandler::MkPath(storage, 0755), 0);
    if (mount("tmpfs", storage.c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{storage};
    RunToOnline();
    ASSERT_EQ(zk::utils::FSHandler::GetStoragePath(), storage + "/");
    // The first accessory that HomeKit sees.
    xWsAnswer a = Webservice("accessoriesList");
    picojson::value list;
    ASSERT_TRUE(zk::utils::ParseJson(a.value, list)) << a.value;
    std::string aid;
    for (const auto& record : list.get<picojson::array>()) {
        if (record.get("visible").is<bool>() && record.get("visible").get<bool>()) {
            aid = record.get("aid").to_str();
            break;
        }
    }
    ASSERT_FALSE(aid.empty()) << a.value;
    // What the stored accessory list says of it.
    auto storedVisible = [&]() -> std::optional<bool> {
        picojson::value store, records;
        if (!zk::utils::ParseJson(ReadWholeFile(storage + "/pluginStoreOther.json"), store) ||
            !zk::utils::ParseJson(store.get("accessories.json").to_str(), records) ||
            !records.is<picojson::array>())
            return std::nullopt;
        for (const auto& record : records.get<picojson::array>()) {
            if (record.get("aid").to_str() == aid) return record.get("visible").get<bool>();
        }
        return std::nullopt;
    };
    ASSERT_EQ(storedVisible(), std::optional<bool>(true));
    {
        std::ofstream filler(storage + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {}
    }
    const std::string post = R"([{"aid":")" + aid + R"(","visible":false}])";
    a = Webservice("accessoriesUpdate", post);
    EXPECT_NE(a.code, 200);
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.value, "Failed to update accessories based on post data! Storing configuration failed");
    EXPECT_EQ(storedVisible(), std::optional<bool>(true));
    // With room again the same request is taken, and stored before the answer.
    ASSERT_EQ(unlink((storage + "/filler").c_str()), 0);
    a = Webservice("accessoriesUpdate", post);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(storedVisible(), std::optional<bool>(false));
    plugin->StopPlugin();
    ASSERT_TRUE(WaitEnded());
}

// Leftovers of writes that a kill cut short are gone once the plugin runs,
// in the folder the socket path names and in the one the host names.
TEST_F(PluginPassTest, LeftoverTemporariesAreRemovedAtStart) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string addon = zk::utils::GetZkRoot() + "/sys/addonData/";
    // Only the folder the plugin ends up using: whether the socket path's
    // folder is swept too depends on whether the init came before the main loop.
    const std::vector<std::string> leftovers = {
        addon + init.pluginId + "/pluginStore.json.tmp-" + std::to_string(gone) + "-0",
        addon + init.pluginId + "/pluginStoreOther.json.tmp-" + std::to_string(gone) + "-4",
        addon + init.pluginId + "/web/homekit.html.tmp-" + std::to_string(gone) + "-1",
    };
    for (const auto& path : leftovers) {
        ASSERT_EQ(zk::utils::FSHandler::MkPath(zk::utils::FSHandler::GetDirectoryOfFile(path), 0755), 0);
        ASSERT_TRUE(WriteWholeFile(path, "partial"));
    }
    RunToOnline();
    for (const auto& path : leftovers) EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
}

}  // namespace
}  // namespace hk::test

namespace hk::test {
namespace {

using namespace std::chrono_literals;

// Credentials change on the host link thread while the session reconnects,
// restarts on "modifications" and loses its connection (ThreadSanitizer:
// scripts/ci.d/homekit-tsan.sh).
TEST_F(PluginRun, InitsRestartsAndDropsAtOnce) {
    RunToOnline();
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        const std::string mods = fake.GlobalStateUuid("modifications");
        for (int i = 0; !done.load(); i++) {
            if (i % 3 == 2) {
                fake.PushDrop();
            } else {
                fake.PushText(mods, "m" + std::to_string(i));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    for (int i = 0; i < 200; i++) {
        init.token = i % 2 ? "token-b" : "token-a";
        ASSERT_TRUE(SendInit());
        ASSERT_TRUE(host.WaitForCmd("init", std::chrono::seconds(60)));
    }
    done.store(true);
    pusher.join();
    // A session that gave up under the drops is replaced by a new pass, whose
    // start may meet a drop too and end the loop with -80: both are orderly.
    ASSERT_TRUE(host.Send("exit"));
    ASSERT_TRUE(WaitEnded(std::chrono::seconds(120)));
    EXPECT_TRUE(result.load() == 0 || result.load() == -80) << result.load();
}

}  // namespace
}  // namespace hk::test
