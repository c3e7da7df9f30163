// The accessory factory on the control harness's session: creation rules,
// the bridge, readiness, lookups, offline marks, light mood tracking, aids,
// secured controls and stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "homekit/accessories/QbBridgeAccessory.h"
#include "homekit/accessories/SwitchAccessory.h"
#include "homekit/characteristics/CharacteristicBase.h"
#include "homekit/services/ServiceBase.h"
#include "support/AccessoryFactoryHarness.h"

using namespace hk::test;
using zk::homekit::CAccessoryFactory;
using zk::homekit::CControlAccessoryBase;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
using AidList = std::vector<uint64_t>;
using Lines = std::vector<std::string>;
const std::string kSecured = "Skipping secured control, visu password not supported: ";
const std::string kNoHandling = "CreateAccessory has no handling for supported control ";
const std::string kDuplicate = "Skipping accessory with invalid or duplicate AID ";
const std::string kMoods3 = R"([{"id":1,"name":"Evening"},{"id":2,"name":"Bright"},{"id":3,"name":"Night"}])";
}  // namespace

class AccessoryFactoryTest : public hk::test::AccessoryHarnessTest {
protected:
    // `n` switches U(10, i) with state U(11, i), i = 1..n.
    static std::string Sw(uint32_t i) { return U(10, i); }
    static std::string SwState(uint32_t i) { return U(11, i); }
    static CStructureBuilder Switches(uint32_t n) {
        CStructureBuilder b = NewStructure();
        for (uint32_t i = 1; i <= n; ++i)
            AddControl(b, Sw(i), "Switch " + std::to_string(i), "Switch").AddState("active", SwState(i));
        return b;
    }
    void ReadyAll(uint32_t n) {
        for (uint32_t i = 1; i <= n; ++i) PushValue(SwState(i), 0);
    }
    // Light controller `n` is U(20, n) with states activeMoods U(21, 2n - 1)
    // and moodList U(21, 2n).
    static std::string Light(uint32_t n = 1) { return U(20, n); }
    static std::string MoodList(uint32_t n = 1) { return U(21, 2 * n); }
    static CStructureBuilder::Control& AddLight(CStructureBuilder& b, uint32_t n = 1) {
        return AddControl(b, Light(n), "Light " + std::to_string(n), "LightControllerV2")
            .AddState("activeMoods", U(21, 2 * n - 1), true)
            .AddState("moodList", MoodList(n), true);
    }
    void ReadyLight(uint32_t n = 1, const std::string& moods = kMoods3) {
        PushText(MoodList(n), moods);
        PushText(U(21, 2 * n - 1), "[]");
    }
    size_t Rebuilds() { return events.Count("unavailable"); }
};

TEST_F(AccessoryFactoryTest, CreateAccessoryFollowsTheCreationRules) {
    CLogCapture clientLog;  // the sauna's missing states
    CStructureBuilder b = NewStructure();
    AddControl(b, U(10, 1), "Locked", "Switch")
        .Set("isSecured", picojson::value(true))
        .AddState("active", U(11, 1));
    AddControl(b, U(10, 2), "Hidden", "Switch")
        .Set("restrictions", picojson::value(1.0))
        .AddState("active", U(11, 2));
    AddControl(b, U(10, 3), "Shared", "Switch")
        .Set("restrictions", picojson::value(1.0))
        .AddState("active", U(11, 3));
    AddControl(b, U(10, 4), "Linker", "Switch").AddLink(U(10, 3)).AddState("active", U(11, 4));
    AddControl(b, U(10, 5), "Bell", "Pushbutton").AddState("active", U(11, 5));
    AddControl(b, U(10, 6), "Scene", "Pushbutton").SetDetails(R"({"type":511})").AddState("active", U(11, 6));
    AddControl(b, U(10, 7), "Alarm", "Alarm");
    AddControl(b, U(10, 8), "Sauna", "Sauna");
    AddControl(b, U(10, 9), "Door", "Gate").AddState("position", U(11, 9));
    AddControl(b, U(10, 10), "Fan", "TimedSwitch").AddState("deactivationDelay", U(11, 10));
    AddControl(b, U(10, 11), "Radio", "AudioZoneV2").AddState("playState", U(11, 11));
    Load(b.Build());

    struct Case {
        uint32_t index;
        size_t made;
        std::string line;  // "" : silently
        std::string model;
    } cases[] = {
        {1, 0, kSecured + "Locked", ""},
        {2, 0, "", ""},
        {3, 1, "", "Switch"},
        {5, 0, kNoHandling + "Bell", ""},
        {6, 1, "", "Switch (Scene)"},
        {7, 0, "", ""},
        {8, 0, "", ""},
        {9, 1, "", "Gate"},
        {10, 1, "", "Switch (Timed)"},
        {11, 1, "", "Switch (Audio)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ClearLogFile();
        CAccessoryFactory::AccessoryList list;
        {
            std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
            Factory()->CreateAccessory(session->GetControl(U(10, c.index)), list);
        }
        ASSERT_EQ(list.size(), c.made);
        EXPECT_EQ(Errors(), c.line.empty() ? Lines{} : Lines{c.line});
        if (c.made) {
            EXPECT_EQ(list[0]->GetModel(), c.model);
            EXPECT_EQ(list[0]->GetAid(), AidOf(U(10, c.index)));
            EXPECT_TRUE(list[0]->HasServices());
            EXPECT_NE(list[0]->GetHAPAccessory(), nullptr);
        }
        for (auto* a : list) delete a;
    }
}

TEST_F(AccessoryFactoryTest, TypesOneToTenAreSupportedAndTheAlarmIsNot) {
    std::vector<int> types;
    for (const auto& [type, on] : CAccessoryFactory::GetSupportedControlTypes())
        if (on) types.push_back(int(type));
    EXPECT_EQ(types, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_FALSE(CAccessoryFactory::IsSupportedControlType(ws::ControlType::Alarm));
}

TEST_F(AccessoryFactoryTest, BridgeTakesTheControllerFactsOrDummies) {
    CStructureBuilder b = Switches(1);
    b.SetQbInfo("504F94AABBCC", "Home", "Project", 0, "EUR");
    Load(b.Build());
    ReadyAll(1);
    StartFactory();
    ASSERT_NE(Factory()->GetQbBridgeAccessory(), nullptr);
    EXPECT_EQ(Factory()->GetQbBridgeAccessory()->GetName(), "Home");
    EXPECT_EQ(Factory()->GetQbBridgeAccessory()->GetSerialNumber(), "504F94AABBCC");
    EXPECT_EQ(CountOf(Errors(), "QB Communicator failed to provide QB Serial + Name. Using dummies."), 0u);
    // The application serves the bridge and its accessories from the factory while it runs.
    auto* app = zk::homekit::CHomeKitApp::Instance();
    EXPECT_EQ(app->GetBridgeAccessorySource(), static_cast<zk::homekit::IBridgeAccessorySource*>(Factory()));
    EXPECT_EQ(app->GetBridgeAccessorySource()->GetQbBridgeAccessory(), Factory()->GetQbBridgeAccessory());
    EXPECT_EQ(app->GetBridgeAccessorySource()->GetNumVisibleAccessories(), 1u);
    Factory()->Stop();
    EXPECT_EQ(app->GetBridgeAccessorySource(), nullptr);
    Factory()->ResetForTests();

    struct Case {
        const char* storedSerial;
        const char* serial;
    } cases[] = {{nullptr, "3A81C5E2D917"}, {"112233445566", "112233445566"}};
    for (const Case& c : cases) {
        if (c.storedSerial) zk::homekit::CConfigHandler::Set("serial", c.storedSerial, true);
        CStructureBuilder empty;
        empty.SetQbInfo("504F94AABBCC", "", "Project", 0, "EUR");
        Load(empty.Build());
        ClearLogFile();
        StartFactory();
        auto* bridge = Factory()->GetQbBridgeAccessory();
        ASSERT_NE(bridge, nullptr);
        EXPECT_EQ(bridge->GetName(), "Name not ready yet");
        EXPECT_EQ(bridge->GetSerialNumber(), c.serial);
        EXPECT_EQ(CountOf(Errors(), "QB Communicator failed to provide QB Serial + Name. Using dummies."),
                  1u);
        EXPECT_EQ(Factory()->GetNumAvailableAccessories(), 0u);
        // The bridge is found by its aid even with an empty list.
        HAPAccessory record{};
        record.aid = 1;
        EXPECT_EQ(Factory()->GetAccessory(&record), bridge);
        record.aid = 77;
        EXPECT_EQ(Factory()->GetAccessory(&record), nullptr);
        EXPECT_EQ(CountOf(Errors(), "Accessory not found with AID: 77!"), 1u);
        Factory()->Stop();
    }
}

TEST_F(AccessoryFactoryTest, MappedControlsReadyFollowsTheSessionState) {
    EXPECT_EQ(session->GetState(), ws::undefined);
    StartFactory();
    EXPECT_FALSE(Factory()->MappedControlsReady());  // before any load

    CStructureBuilder b = Switches(1);
    AddControl(b, U(10, 9), "Alarm", "Alarm").AddState("armed", U(11, 9));
    Load(b.Build());
    ClearLogFile();
    EXPECT_FALSE(Factory()->MappedControlsReady());
    EXPECT_EQ(Errors(), (Lines{"Mapped control Switch 1 not ready!",
                               "   - active, " + SwState(1) + " missing status!"}));
    PushValue(SwState(1), 1);  // only the alarm misses its value
    ClearLogFile();
    EXPECT_EQ(session->GetState(), ws::waitingforstates);
    EXPECT_TRUE(Factory()->MappedControlsReady());
    EXPECT_EQ(Errors(), Lines{});
    PushValue(U(11, 9), 0);
    EXPECT_EQ(session->GetState(), ws::ready);
    EXPECT_TRUE(Factory()->MappedControlsReady());
    PushVersion("12.1.5.18");
    EXPECT_EQ(session->GetState(), ws::connected);
    EXPECT_FALSE(Factory()->MappedControlsReady());
}

TEST_F(AccessoryFactoryTest, CharacteristicLookupLogsWhatItCannotFind) {
    Load(Switches(1).Build());
    ReadyAll(1);
    StartFactory();
    auto* sw = Accessory<zk::homekit::CSwitchAccessory>(AidOf(Sw(1)));
    ASSERT_NE(sw, nullptr);
    const HAPAccessory* record = sw->GetHAPAccessory();
    const HAPService* service = sw->GetSwitchService()->GetHAPService();
    const HAPCharacteristic* on = sw->On()->GetHAPCharacteristic();

    ClearLogFile();
    EXPECT_EQ(Factory()->GetCharacteristic(on, service, record), sw->On());
    EXPECT_EQ(zk::homekit::CHomeKitApp::Instance()->GetCharacteristic(on, service, record), sw->On());
    EXPECT_EQ(zk::homekit::CHomeKitApp::Instance()->GetAccessory(record), sw);
    EXPECT_EQ(Errors(), Lines{});

    // A service IID above 2000 is odd but the lookup goes on.
    HAPService odd = *service;
    odd.iid = 2001;
    EXPECT_EQ(Factory()->GetCharacteristic(on, &odd, record), nullptr);
    EXPECT_EQ(Errors(), (Lines{"Where does this IID come from?", "Service not found with IID: 2001!",
                               "Characteristic not found with pointer!"}));

    ClearLogFile();
    HAPCharacteristic stranger{};
    EXPECT_EQ(Factory()->GetCharacteristic(&stranger, service, record), nullptr);
    EXPECT_EQ(Errors(), (Lines{"Characteristic not found with pointer!",
                               "   looked up service: " + sw->GetSwitchService()->GetName(),
                               "   looked up accessory: Switch 1"}));
}

TEST_F(AccessoryFactoryTest, OfflineMarksFollowTheConnectionOnce) {
    // Mood accessories that count their offline marks.
    Factory()->SetCreationRowForTests(ws::ControlType::Light, MoodRow());
    CStructureBuilder b = NewStructure();
    AddLight(b);
    Load(b.Build());
    ReadyLight();
    ASSERT_EQ(session->GetState(), ws::ready);
    StartFactory();
    ASSERT_EQ(ListAids().size(), 3u);
    auto moods = [&] {
        std::vector<TestMoodAccessory*> out;
        for (auto* a : Accessories()) out.push_back(dynamic_cast<TestMoodAccessory*>(a));
        return out;
    };
    auto calls = [&](bool offline) {
        std::vector<int> out;
        for (auto* m : moods()) out.push_back(offline ? m->OfflineCalls() : m->OnlineCalls());
        return out;
    };
    auto* bridge = Factory()->GetQbBridgeAccessory();

    Factory()->OnCommunicatorStateChanged(ws::ready, ws::ready);
    Factory()->OnCommunicatorStateChanged(ws::ready, ws::connecting);
    Factory()->OnCommunicatorStateChanged(ws::connecting, ws::connecting);
    Factory()->OnCommunicatorStateChanged(ws::connecting, ws::authenticating);
    EXPECT_EQ(calls(true), (std::vector<int>{1, 1, 1}));
    for (auto* m : moods()) EXPECT_TRUE(m->IsOffline());
    Factory()->OnCommunicatorStateChanged(ws::loadingstructure, ws::waitingforstates);
    Factory()->OnCommunicatorStateChanged(ws::waitingforstates, ws::ready);
    EXPECT_EQ(calls(false), (std::vector<int>{1, 1, 1}));
    for (auto* m : moods()) EXPECT_FALSE(m->IsOffline());
    EXPECT_FALSE(bridge->IsOffline());

    // The session's own path: the version answer (6) is offline, a load (8) online.
    PushVersion("12.1.5.18");
    EXPECT_EQ(calls(true), (std::vector<int>{2, 2, 2}));
    EXPECT_FALSE(bridge->IsWebsocketOffline());
    Load(b.Build());
    EXPECT_EQ(calls(false), (std::vector<int>{2, 2, 2}));
}

TEST_F(AccessoryFactoryTest, LightControllerMoodsAreTrackedAndRebuildOnChange) {
    CStructureBuilder b = NewStructure();
    AddLight(b);
    Load(b.Build());
    ReadyLight();
    StartFactory();
    EXPECT_EQ(ListAids(), (AidList{AidOf(Light(), 1), AidOf(Light(), 2), AidOf(Light(), 3)}));
    EXPECT_EQ(Rebuilds(), 1u);  // the first build

    // The same text: no report at all from the state, and none from the factory.
    Factory()->OnStateChanged(session->GetState(MoodList()));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Rebuilds(), 1u);

    PushText(MoodList(), R"([{"id":1,"name":"Evening"},{"id":2,"name":"Bright"}])");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Rebuilds(), 2u);
    EXPECT_EQ(ListAids(), (AidList{AidOf(Light(), 1), AidOf(Light(), 2)}));
    EXPECT_EQ(events.Events(), (Lines{"unavailable", "ready", "unavailable", "ready"}));

    // An untracked state reports through the factory's own listener only
    // when it is one; a foreign one is logged.
    ClearLogFile();
    Factory()->OnStateChanged(session->GetState(U(21, 1)));
    EXPECT_EQ(Errors(), Lines{"   Received an update of an untracked lightcontrol!"});
}

TEST_F(AccessoryFactoryTest, MoodCountIgnoresLightsCreationSkips) {
    // A secured light controller with three moods makes no accessory, so its
    // moods must not count as missing ones at every OnAllStatesReady.
    CStructureBuilder b = Switches(1);
    AddLight(b).Set("isSecured", picojson::value(true));
    Load(b.Build());
    ReadyAll(1);
    ReadyLight();
    ASSERT_EQ(session->GetState(), ws::ready);
    StartFactory();
    EXPECT_EQ(Rebuilds(), 1u);
    EXPECT_EQ(Factory()->GetNumAvailableLightMoodAccessories(), 0u);
    Factory()->OnAllStatesReady();
    ASSERT_TRUE(WaitIdle());
    Factory()->OnAllStatesReady();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Rebuilds(), 1u);

    // Moods whose aid a rebuild refuses do not count either: moods 1 and 2 of
    // light 2 have the aids of moods 2 and 3 of light 1.
    Factory()->Stop();
    CStructureBuilder c = NewStructure();
    AddLight(c, 1);
    AddLight(c, 2);
    Load(c.Build());
    ReadyLight(1);
    ReadyLight(2);
    ASSERT_EQ(session->GetState(), ws::ready);
    events.Clear();
    StartFactory();
    EXPECT_EQ(ListAids(),
              (AidList{AidOf(Light(1), 1), AidOf(Light(1), 2), AidOf(Light(1), 3), AidOf(Light(2), 3)}));
    EXPECT_EQ(Factory()->GetNumAvailableLightMoodAccessories(), 4u);
    Factory()->OnAllStatesReady();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Rebuilds(), 1u);
}

TEST_F(AccessoryFactoryTest, DroppedLightControllerIsNeverTouchedAgain) {
    CStructureBuilder b = Switches(1);
    AddLight(b);
    Load(b.Build());
    ReadyAll(1);
    ReadyLight();
    StartFactory();
    ASSERT_EQ(ListAids().size(), 4u);
    // The reload deletes the light controller and its states; the factory
    // must forget its mood list before that (ASan: no use after free in the
    // rebuild's unregistering or in a hash read).
    Load(Switches(1).Build());
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(ListAids(), (AidList{AidOf(Sw(1))}));
    Factory()->CreateAccessoriesFromControls();
    EXPECT_EQ(ListAids(), (AidList{AidOf(Sw(1))}));
    Factory()->OnStateObsolete("never-tracked");
}

TEST_F(AccessoryFactoryTest, DuplicateAndReservedAidsAreSkipped) {
    // Hand-written uuids: two sharing the first sixteen hex digits, one whose
    // aid is the bridge's, one that cannot be read (aid 0).
    const std::string first = "0000000a-0000-0001-0011223344556677";
    const std::string twin = "0000000a-0000-0001-8899aabbccddeeff";
    const std::string bridgeAid = "00000000-0000-0001-0011223344556677";
    const std::string malformed = "zzzzzzzz-0000-0000-0011223344556677";
    CStructureBuilder b = NewStructure();
    AddControl(b, first, "First", "Switch").AddState("active", U(11, 1));
    AddControl(b, twin, "Twin", "Switch").AddState("active", U(11, 2));
    AddControl(b, bridgeAid, "Bridge twin", "Switch").AddState("active", U(11, 3));
    AddControl(b, malformed, "Malformed", "Switch").AddState("active", U(11, 4));
    Load(b.Build());
    for (uint32_t i = 1; i <= 4; ++i) PushValue(U(11, i), 0);
    StartFactory();
    EXPECT_EQ(ListAids(), (AidList{AidOf(first)}));
    EXPECT_EQ(AidOf(first), 0xa00000001ull);
    Lines errors = Errors();
    EXPECT_EQ(CountOf(errors, kDuplicate + "0: Malformed"), 1u);
    EXPECT_EQ(CountOf(errors, kDuplicate + "1: Bridge twin"), 1u);
    EXPECT_EQ(CountOf(errors, kDuplicate + std::to_string(AidOf(first)) + ": Twin"), 1u);
    EXPECT_EQ(Factory()->GetControlAccessory(AidOf(first))->GetName(), "First");

    // The same duplicates in a stored list: skipped, and the load fails.
    picojson::array stored;
    for (const auto& [uuid, name] : std::vector<std::pair<std::string, std::string>>{
             {first, "First"}, {twin, "Twin"}, {bridgeAid, "Bridge twin"}, {malformed, "Malformed"}}) {
        picojson::object record;
        record["name"] = picojson::value(name);
        record["aid"] = picojson::value(std::to_string(AidOf(uuid)));
        record["control"] = picojson::value(uuid);
        record["controlType"] = picojson::value(2.0);
        stored.emplace_back(record);
    }
    Factory()->Stop();
    zk::homekit::CConfigHandler::Set("accessories.json", picojson::value(stored).serialize(), true);
    ClearLogFile();
    Factory()->Start(nullptr, nullptr);
    EXPECT_EQ(ListAids(), (AidList{AidOf(first)}));
    errors = Errors();
    EXPECT_EQ(CountOf(errors, "One or more accessories couldn't be created from JSON."), 1u);
    EXPECT_EQ(CountOf(errors, kDuplicate + std::to_string(AidOf(first)) + ": Twin"), 1u);
}

TEST_F(AccessoryFactoryTest, ControlSecuredAfterStoringIsDroppedAtTheNextBind) {
    Load(Switches(2).Build());
    ReadyAll(2);
    StartFactory();
    ASSERT_EQ(ListAids(), (AidList{AidOf(Sw(1)), AidOf(Sw(2))}));
    Factory()->Stop();

    // The next pass: the stored list is loaded, unbound, and bound to a
    // structure in which the first switch got a visualisation password.
    CStructureBuilder c = NewStructure();
    AddControl(c, Sw(1), "Switch 1", "Switch")
        .Set("isSecured", picojson::value(true))
        .AddState("active", SwState(1));
    AddControl(c, Sw(2), "Switch 2", "Switch").AddState("active", SwState(2));
    Load(c.Build());
    ReadyAll(2);
    ClearLogFile();
    events.Clear();
    StartFactory();
    EXPECT_EQ(ListAids(), (AidList{AidOf(Sw(2))}));
    EXPECT_EQ(CountOf(Errors(), kSecured + "Switch 1"), 1u);
    EXPECT_EQ(events.Events(), (Lines{"unavailable", "ready"}));
}

TEST_F(AccessoryFactoryTest, StopDeletesAStoredNeverBoundList) {
    Load(Switches(3).Build());
    ReadyAll(3);
    StartFactory();
    Factory()->Stop();
    // A pass whose session never loaded: the stored list stays unbound.
    session = std::make_unique<ws::CQbWebsocketCommunicator>("user", "token", 1);
    StartFactory();
    EXPECT_EQ(ListAids().size(), 3u);
    for (auto* a : Accessories()) EXPECT_FALSE(a->IsBound());
    Factory()->Stop();
    session.reset();  // nothing refers to it any more
    EXPECT_EQ(Factory()->GetNumAvailableAccessories(), 0u);
}

TEST_F(AccessoryFactoryTest, AnAidStaysWithItsHolderWhenAMoodIsAdded) {
    // The switch's uuid starts with the light's first sixteen hex digits plus
    // one: it has the aid that the light's mood 1 would get.
    const std::string sw = "00000014-0000-0002-00000000000000ab";
    const uint64_t shared = AidOf(Light(), 1);
    ASSERT_EQ(AidOf(sw), shared);
    ASSERT_EQ(shared, 85899345922ull);
    auto structure = [&](bool withSwitch) {
        CStructureBuilder b = NewStructure();
        AddLight(b);
        if (withSwitch) AddControl(b, sw, "Hall switch", "Switch").AddState("active", U(11, 1));
        return b.Build();
    };
    Load(structure(true));
    PushValue(U(11, 1), 0);
    ReadyLight(1, R"([{"id":2,"name":"Bright"}])");
    StartFactory();
    ASSERT_EQ(ListAids(), (AidList{AidOf(Light(), 2), shared}));
    ASSERT_EQ(Factory()->GetControlAccessory(shared)->GetModel(), "Switch");

    // Mood 1 is added: the rebuild keeps the switch, with its record, and
    // skips the mood.
    ClearLogFile();
    PushText(MoodList(), R"([{"id":1,"name":"Evening"},{"id":2,"name":"Bright"}])");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Rebuilds(), 2u);
    EXPECT_EQ(ListAids(), (AidList{AidOf(Light(), 2), shared}));
    CControlAccessoryBase* holder = Factory()->GetControlAccessory(shared);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->GetModel(), "Switch");
    EXPECT_EQ(holder->GetSerialNumber(), sw);
    EXPECT_EQ(holder->GetHAPAccessory()->aid, shared);
    EXPECT_EQ(CountOf(Errors(), kDuplicate + std::to_string(shared) + ": Evening"), 1u);
    EXPECT_EQ(StoredList("accessories.json"), (AidList{AidOf(Light(), 2), shared}));
    std::string stored;
    ASSERT_TRUE(zk::homekit::CConfigHandler::Get("accessories.json", stored));
    EXPECT_NE(stored.find("\"control\":\"" + sw + "\""), std::string::npos);
    EXPECT_EQ(stored.find("Evening"), std::string::npos);

    // The mood count follows the same rule (no rebuild at every check), and
    // the next pass binds the stored list without a change.
    EXPECT_EQ(Factory()->GetNumAvailableLightMoodAccessories(), 1u);
    Factory()->OnAllStatesReady();
    ASSERT_TRUE(WaitIdle());
    Factory()->Stop();
    StartFactory();
    EXPECT_EQ(Rebuilds(), 2u);
    EXPECT_EQ(Factory()->GetControlAccessory(shared)->GetModel(), "Switch");

    // Once the holder is gone the aid is free: the mood gets it.
    Load(structure(false));
    ReadyLight(1, R"([{"id":1,"name":"Evening"},{"id":2,"name":"Bright"}])");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(ListAids(), (AidList{shared, AidOf(Light(), 2)}));
    EXPECT_EQ(Factory()->GetControlAccessory(shared)->GetName(), "Evening");
}

TEST_F(AccessoryFactoryTest, ARoomlessControlRebuildsOnlyWhenItsRoomChanges) {
    // Switch 1 has no room, switch 2 the structure's one room.
    auto structure = [](bool firstHasRoom, bool secondHasRoom) {
        CStructureBuilder b = NewStructure();
        auto& first = AddControl(b, Sw(1), "Switch 1", "Switch").AddState("active", SwState(1));
        auto& second = AddControl(b, Sw(2), "Switch 2", "Switch").AddState("active", SwState(2));
        if (!firstHasRoom) first.Set("room", picojson::value(""));
        if (!secondHasRoom) second.Set("room", picojson::value(""));
        return b.Build();
    };
    Load(structure(false, true));
    ReadyAll(2);
    StartFactory();
    ASSERT_EQ(ListAids(), (AidList{AidOf(Sw(1)), AidOf(Sw(2))}));
    EXPECT_EQ(Rebuilds(), 1u);  // the first build

    // Nothing changed: neither a new pass nor a structure update rebuilds.
    Factory()->Stop();
    StartFactory();
    EXPECT_EQ(Rebuilds(), 1u);
    Factory()->OnStructureChanged(false);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Rebuilds(), 1u);

    struct Case {
        const char* name;
        bool firstHasRoom, secondHasRoom;
    } cases[] = {
        {"the roomless control gets a room", true, true},
        {"the roomed control loses its room", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the first structure, stored as the list.
        Load(structure(false, true));
        Factory()->CreateAccessoriesFromControls();
        ASSERT_TRUE(WaitIdle());
        const size_t before = Rebuilds();

        Load(structure(c.firstHasRoom, c.secondHasRoom));
        Factory()->OnStructureChanged(false);
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(Rebuilds(), before + 1);
        // Stored again with the new rooms: no further rebuild.
        Factory()->OnStructureChanged(false);
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(Rebuilds(), before + 1);
    }
}

TEST_F(AccessoryFactoryTest, LookupsByAidFollowTheListThroughEveryRebuild) {
    // Switches 1 to 3, then without switch 1 (the others move up in the
    // list), then all three again: every aid finds its own accessory, a gone
    // one none.
    auto structure = [](std::vector<uint32_t> switches) {
        CStructureBuilder b = NewStructure();
        for (uint32_t i : switches)
            AddControl(b, Sw(i), "Switch " + std::to_string(i), "Switch").AddState("active", SwState(i));
        return b.Build();
    };
    auto check = [&](const std::vector<uint32_t>& present) {
        for (uint32_t i = 1; i <= 3; ++i) {
            SCOPED_TRACE(i);
            auto* accessory = Factory()->GetControlAccessory(AidOf(Sw(i)));
            const bool wanted = std::find(present.begin(), present.end(), i) != present.end();
            ASSERT_EQ(accessory != nullptr, wanted);
            if (!accessory) continue;
            EXPECT_EQ(accessory->GetSerialNumber(), Sw(i));
            const HAPAccessory* record = accessory->GetHAPAccessory();
            EXPECT_EQ(Factory()->GetAccessory(record), accessory);
            auto* sw = Accessory<zk::homekit::CSwitchAccessory>(AidOf(Sw(i)));
            ASSERT_NE(sw, nullptr);
            EXPECT_EQ(Factory()->GetCharacteristic(sw->On()->GetHAPCharacteristic(),
                                                   sw->GetSwitchService()->GetHAPService(), record),
                      sw->On());
        }
    };
    Load(structure({1, 2, 3}));
    ReadyAll(3);
    StartFactory();
    check({1, 2, 3});
    Load(structure({2, 3}));
    ReadyAll(3);
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(ListAids(), (AidList{AidOf(Sw(2)), AidOf(Sw(3))}));
    check({2, 3});
    Load(structure({1, 2, 3}));
    ReadyAll(3);
    ASSERT_TRUE(WaitIdle());
    check({1, 2, 3});
}

// A control whose aid a mood holds is left out. When no rebuild runs (a new
// pass binds the stored list) only the mood count meets it: it names the
// control and the aid once while the refusal lasts, and again once it begins
// anew. A refusal that a rebuild logged is not named a second time.
TEST_F(AccessoryFactoryTest, AControlRefusedItsAidIsNamedOncePerRefusal) {
    const std::string sw = "00000014-0000-0002-00000000000000ab";
    const uint64_t shared = AidOf(Light(), 1);
    ASSERT_EQ(AidOf(sw), shared);
    const std::string line = "Control left out, its AID " + std::to_string(shared) +
                             " is held by another accessory: Hall switch, " + sw;
    auto structure = [&](bool withSwitch) {
        CStructureBuilder b = NewStructure();
        AddLight(b);
        if (withSwitch) AddControl(b, sw, "Hall switch", "Switch").AddState("active", U(11, 1));
        return b.Build();
    };
    const std::string moods = R"([{"id":1,"name":"Evening"},{"id":2,"name":"Bright"}])";
    // A new pass over a reloaded structure whose values have all come.
    auto pass = [&](bool withSwitch) {
        Factory()->Stop();
        Load(structure(withSwitch));
        if (withSwitch) PushValue(U(11, 1), 0);
        ReadyLight(1, moods);
        StartFactory();
        ASSERT_TRUE(WaitIdle());
    };
    Load(structure(false));
    ReadyLight(1, moods);
    StartFactory();
    ASSERT_EQ(ListAids(), (AidList{shared, AidOf(Light(), 2)}));

    // The switch comes back while the plugin was away: the next pass binds
    // the stored list, and the switch is named once, at every pass only once.
    ClearLogFile();
    pass(true);
    EXPECT_EQ(ListAids(), (AidList{shared, AidOf(Light(), 2)}));
    EXPECT_EQ(Factory()->GetControlAccessory(shared)->GetName(), "Evening");
    EXPECT_EQ(CountOf(Errors(), line), 1u);
    Factory()->OnAllStatesReady();
    ASSERT_TRUE(WaitIdle());
    pass(true);
    EXPECT_EQ(CountOf(Errors(), line), 1u);

    // Gone, then back: a new refusal, named again.
    pass(false);
    pass(true);
    EXPECT_EQ(CountOf(Errors(), line), 2u);

    // The mood leaves: the switch gets the aid. The mood is back and refused
    // by the rebuild, which says so; the count that follows adds nothing.
    ClearLogFile();
    PushText(MoodList(), R"([{"id":2,"name":"Bright"}])");
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(Factory()->GetControlAccessory(shared)->GetName(), "Hall switch");
    PushText(MoodList(), moods);
    ASSERT_TRUE(WaitIdle());
    Factory()->OnAllStatesReady();
    ASSERT_TRUE(WaitIdle());
    pass(true);
    EXPECT_EQ(Factory()->GetControlAccessory(shared)->GetName(), "Hall switch");
    const Lines errors = Errors();
    EXPECT_EQ(CountOf(errors, kDuplicate + std::to_string(shared) + ": Evening"), 1u);
    EXPECT_EQ(CountOf(errors, line), 0u);
    size_t named = 0;
    for (const auto& e : errors) named += e.rfind("Control left out", 0) == 0;
    EXPECT_EQ(named, 0u) << "the rebuild named the mood already";
}
