// The bridge and the switch-type accessories served by the real accessory
// server to an independent HAP controller (hap-controller through
// tests/interop/hap_peer.js), bound to controls of the control harness:
// /accessories, writes that become commands, a state change that becomes an
// event, identify (switch, bridge, unpaired), a vanished and a secured
// control, and the offline status.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "homekit/accessories/AudioPlayerAccessory.h"
#include "homekit/accessories/HkHelper.h"
#include "homekit/accessories/SceneAccessory.h"
#include "homekit/accessories/SwitchAccessory.h"
#include "homekit/accessories/TimedSwitchAccessory.h"
#include "support/ModelBridge.h"
#include "support/PluginSeamRecorder.h"
#include "support/TestRoot.h"
#include "support/WsSystemStatusHarness.h"
#include "tests/homekit/PeerCalls.h"
#include "wscommunicator/AudioPlayerControl.h"
#include "wscommunicator/PushbuttonControl.h"
#include "wscommunicator/SwitchControl.h"
#include "wscommunicator/TimedSwitchControl.h"

using namespace zk::homekit;
using namespace hk::test;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {

// Runs a bridge with four accessories, each bound to a control of a loaded structure, and drives
// it from both ends. On one side the tests push state values and collect the commands the controls
// send; on the other a paired controller reads, writes and subscribes over the network. SetUp
// builds everything but does not start the server, so a test can act before pairing; the others
// call StartAndPair first.
class SwitchServer : public WsSystemStatusTest, protected PeerCalls {
protected:
    const std::string SW = U(16, 1), TS = U(17, 1), PB = U(18, 1), AZ = U(19, 1);
    const std::string A = U(4, 1), D = U(4, 2), P = U(4, 3), PS = U(4, 4), M = U(5, 1), CH = U(4, 9);

    void SetUp() override {
        WsSystemStatusTest::SetUp();
        ClearLogFile();
        // The setting is static and outlives the fixture, so TearDown puts the defaults back. The
        // wait in the vanished-control test is a multiple of this 20 and has to change with it.
        CAccessoryBase::SetTimings({20});
        OpenPeer();
        bridge = std::make_unique<ModelBridge>();
        Load(Structure().Build());
        // The controls are looked up in the structure loaded just above. The order of these four
        // calls is the order in which /accessories is expected to list them after the bridge.
        sw = bridge->Add(BuildAccessory<CSwitchAccessory>(Get<ws::CSwitchControl>(SW)));
        timed = bridge->Add(BuildAccessory<CTimedSwitchAccessory>(Get<ws::CTimedSwitchControl>(TS)));
        scene = bridge->Add(BuildAccessory<CSceneAccessory>(Get<ws::CPushbuttonControl>(PB)));
        audio = bridge->Add(BuildAccessory<CAudioPlayerAccessory>(Get<ws::CAudioPlayerControl>(AZ)));
        Sent();
    }
    void TearDown() override {
        peer.reset();    // its connections close first
        bridge.reset();  // the accessories go before the session
        CAccessoryBase::SetTimings({});
        // Asked through the class because the bridge object is already gone at this point.
        EXPECT_EQ(ModelBridge::ReadsDuringRaise(), 0) << "a read callback ran inside a raise";
        WsSystemStatusTest::TearDown();
    }

    // The UUIDs are the same in each variant, so loading another one changes the controls behind
    // accessories that keep their aids.
    CStructureBuilder Structure(bool withSwitch = true, bool securedTimer = false) {
        auto b = NewStructure();
        if (withSwitch) AddControl(b, SW, "Lamp", "Switch").AddState("active", A);
        AddControl(b, TS, "Fan", "TimedSwitch")
            .Set("isSecured", picojson::value(securedTimer))
            .AddState("deactivationDelay", D);
        AddControl(b, PB, "Scene", "Pushbutton").SetDetails(R"({"type":511})").AddState("active", P);
        AddControl(b, AZ, "Kitchen", "AudioZoneV2")
            .AddState("playState", PS)
            .AddState("defaultVolume", U(4, 5));
        b.AddMessageCenter(M, "Status", CH);
        return b;
    }
    void StartAndPair() {
        // A failed start returns from this helper before Pair would use the port.
        ASSERT_TRUE(bridge->Start());
        Pair(bridge->Port(), bridge->SetupCode());
    }
    // "aid.iid" of a control's accessory.
    static std::string Id(const std::string& uuid, int iid) {
        // The aid is computed from the UUID alone, so a test can address an accessory without
        // asking the server. The bridge itself has aid 1 and is addressed directly, as in "1.2".
        return std::to_string(zk::utils::HkHelper::AidFromUuid(uuid, 0)) + "." + std::to_string(iid);
    }
    // The commands queued since the last call, waiting until `n` are there.
    std::vector<std::string> Drain(size_t n) {
        std::vector<std::string> got;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (const auto& c : Commands()) got.push_back(c);
            // The result can hold more than n commands when a batch brings extra ones, and fewer
            // after the ten seconds. Callers therefore compare the whole list, which catches
            // surplus and missing commands alike. With n = 0 it looks once and returns without
            // waiting.
            if (got.size() >= n || std::chrono::steady_clock::now() > end) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The characteristic with that iid in an accessory of /accessories.
    static const picojson::value& CharacteristicOf(const picojson::value& accessory, double iid) {
        // Static because the function returns a reference, which must stay valid after the call
        // when no characteristic matches.
        static const picojson::value null;
        for (const picojson::value& s : Items(Member(accessory, "services"))) {
            for (const picojson::value& c : Items(Member(s, "characteristics"))) {
                if (Number(Member(c, "iid")) == iid) return c;
            }
        }
        return null;
    }
    static std::string Text(const picojson::value& accessory, double iid) {
        return Member(CharacteristicOf(accessory, iid), "value").to_str();
    }

    std::unique_ptr<ModelBridge> bridge;
    PluginSeamRecorder plugin;
    // These four point to accessories held by the bridge and are valid only until TearDown resets
    // it.
    CSwitchAccessory* sw = nullptr;
    CTimedSwitchAccessory* timed = nullptr;
    CSceneAccessory* scene = nullptr;
    CAudioPlayerAccessory* audio = nullptr;
};

TEST_F(SwitchServer, RecordsWritesAndAnEvent) {
    StartAndPair();
    picojson::value all = Accessories();
    ASSERT_EQ(Items(all).size(), 5u);
    const picojson::value& b = Items(all)[0];
    EXPECT_EQ(Number(Member(b, "aid")), 1);
    std::vector<double> serviceIids;
    for (const picojson::value& s : Items(Member(b, "services")))
        serviceIids.push_back(Number(Member(s, "iid")));
    // Compares the order of the services as well as their iids.
    EXPECT_EQ(serviceIids, (std::vector<double>{1, 32, 16}));
    EXPECT_EQ(Text(b, 5), "Model Bridge");
    EXPECT_EQ(Text(b, 3), "Zentrik Electronics GmbH");
    EXPECT_EQ(Text(b, 4), "Zentrik Quenbox");
    EXPECT_EQ(Text(b, 6), "SN-BRIDGE");
    EXPECT_EQ(Text(b, 7), "1.0.0");
    EXPECT_EQ(Text(b, 8), "1");
    EXPECT_EQ(Text(b, 10), "XR4LejyS9Gg=") << "5d1e0b7a3c92f468";
    EXPECT_FALSE(CharacteristicOf(b, 17).is<picojson::null>());
    EXPECT_FALSE(CharacteristicOf(b, 18).is<picojson::null>());

    struct {
        std::string uuid;
        const char* model;
        const char* name;
    } expected[] = {{SW, "Switch", "Lamp"},
                    {TS, "Switch (Timed)", "Fan"},
                    {PB, "Switch (Scene)", "Scene"},
                    {AZ, "Switch (Audio)", "Kitchen"}};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(expected[i].model);
        // Entry 0 is the bridge, so the control at i is found at i + 1.
        const picojson::value& a = Items(all)[i + 1];
        EXPECT_EQ(Number(Member(a, "aid")), double(zk::utils::HkHelper::AidFromUuid(expected[i].uuid, 0)));
        EXPECT_EQ(Text(a, 4), expected[i].model);
        EXPECT_EQ(Text(a, 6), expected[i].uuid);
        EXPECT_EQ(Text(a, 5), expected[i].name);
        // Serializing tells the boolean false from a number 0 or a string, which would come out as
        // 0 or in quotes.
        EXPECT_EQ(Member(CharacteristicOf(a, 67), "value").serialize(), "false");
    }

    // "active" 0 -> 1 through the value table: the subscribed controller hears On.
    Subscribe({Id(SW, 67)});
    // The 0 sets a known starting value, so the 1 that follows is a real change.
    PushValue(A, 0);
    PushValue(A, 1);
    std::vector<std::string> seen;
    EXPECT_TRUE(AwaitEvent("A", Id(SW, 67) + "=true", &seen));

    // Writes become the controls' commands.
    struct {
        std::string uuid;
        bool value;
        std::string command;
    } writes[] = {{SW, false, Cmd(SW, "off")}, {TS, true, Cmd(TS, "on")},     {PB, true, Cmd(PB, "on")},
                  {AZ, true, Cmd(AZ, "play")}, {AZ, false, Cmd(AZ, "pause")}, {SW, true, Cmd(SW, "on")}};
    for (const auto& w : writes) {
        SCOPED_TRACE(w.command);
        Put({{Id(w.uuid, 67), picojson::value(w.value)}});
        // Emptying the queue after each write ties the command to that write; a surplus one fails
        // this comparison or the next.
        EXPECT_EQ(Drain(1), std::vector<std::string>{w.command});
    }
}

TEST_F(SwitchServer, IdentifyTheBridgeUnpairedThenTheSwitchAndTheBridge) {
    ASSERT_TRUE(bridge->Start());
    Call({{"op", V("identify")}, {"port", V(bridge->Port())}});
    // One identify makes two recorded calls, a start and then a stop.
    ASSERT_TRUE(plugin.WaitForCalls(2));
    EXPECT_TRUE(plugin.Calls()[0].start);
    EXPECT_FALSE(plugin.Calls()[1].start);

    Pair(bridge->Port(), bridge->SetupCode());
    Put({{Id(SW, 2), picojson::value(true)}});
    const std::string on = Cmd(SW, "on"), off = Cmd(SW, "off");
    // Identify on a switch shows as two on/off rounds, hence four commands to wait for.
    EXPECT_EQ(Drain(4), (std::vector<std::string>{on, off, on, off}));

    Put({{"1.2", picojson::value(true)}});
    // The recorder's count runs on from the unpaired identify: two calls from there plus two from
    // this one.
    ASSERT_TRUE(plugin.WaitForCalls(4));
    auto calls = plugin.Calls();
    EXPECT_TRUE(calls[2].start);
    EXPECT_FALSE(calls[3].start);
    EXPECT_EQ(Drain(0), std::vector<std::string>{}) << "the bridge sends no control command";
}

TEST_F(SwitchServer, AVanishedOrSecuredControlGetsNoCommand) {
    StartAndPair();
    Load(Structure(false).Build());  // the switch is gone
    Put({{Id(SW, 67), picojson::value(true)}});
    Put({{Id(SW, 2), picojson::value(true)}});  // identify
    // Silence proves something only after a wait: ten intervals of 20 ms give an on/off sequence
    // time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * 20));
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    EXPECT_FALSE(sw->IsBound());

    Load(Structure(true, true).Build());  // the timed switch got a visualisation password
    bool changed = false;
    // The accessory is handed the control of the new structure explicitly; changed starts as
    // false, so the check below shows that this call set it.
    timed->SetControl(Get<ws::CTimedSwitchControl>(TS), changed);
    EXPECT_TRUE(changed);
    Put({{Id(TS, 67), picojson::value(true)}});
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    // Demanding exactly one command here also catches a late one from the secured timer.
    Put({{Id(PB, 67), picojson::value(true)}});
    EXPECT_EQ(Drain(1), std::vector<std::string>{Cmd(PB, "on")}) << "the others still work";
}

TEST_F(SwitchServer, AnActive1026EntryTakesTheSwitchOffline) {
    StartAndPair();
    PushValue(CH, 1);  // the request the answer answers
    PushEntries(M, "[" + EntryJson(1026, {SW}) + "]");
    // The entry names only the switch, and of its characteristics only 67 may fail: 66 and 5 still
    // answer with status 0, as does 67 of the timed switch. Results are expected in the order
    // requested.
    picojson::array read = Read({Id(SW, 67), Id(SW, 66), Id(SW, 5), Id(TS, 67)});
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(Number(Member(read[0], "status")), -70402);
    EXPECT_EQ(Number(Member(read[1], "status")), 0);
    EXPECT_EQ(Member(read[1], "value").to_str(), "Lamp");
    EXPECT_EQ(Number(Member(read[2], "status")), 0);
    EXPECT_EQ(Number(Member(read[3], "status")), 0) << "only the switch";
}

}  // namespace
