// The thermostat accessory on the control harness, in Celsius and in
// Fahrenheit (through the plugin's unit, asked at every conversion): the
// heating/cooling states, the override and comfort commands of writes and
// identify, the threshold order, capabilities and the unit on binding, and
// that no path puts a non-finite temperature on the wire.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "homekit/accessories/IRCAccessory.h"
#include "support/SessionUnitSeam.h"
#include "support/WsControlHarness.h"
#include "tests/homekit/TypeAccessoryFixture.h"

using namespace zk::homekit;
using namespace hk::test;
namespace ws = zk::wscommunicator;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Indexed by the enum below, so both must keep the same order: kNames[kComfortCool] is
// comfortTemperatureCool.
const char* const kNames[] = {"tempActual",    "tempTarget", "comfortTemperature", "comfortTemperatureCool",
                              "operatingMode", "activeMode", "currentMode"};
// The temperatures come first and the modes start at kOperating. SetUp relies on this when it
// converts only the indexes below kOperating to Fahrenheit.
enum { kActual, kTarget, kComfort, kComfortCool, kOperating, kActive, kCurrent, kStateCount };

// A room controller R that can heat and cool and one H that can only heat,
// in the unit of `tempUnit`; the plugin's unit follows the session.
class IRCAccessoryTest : public TypeAccessoryTest {
protected:
    const std::string R = U(27, 1), H = U(27, 2);
    // State ids count from 1 within a group of their own per control, for example S(R, kTarget) is
    // U(28, 2) and S(H, kActual) is U(29, 1).
    std::string S(const std::string& control, int i) const {
        return U(control == R ? 28 : 29, uint32_t(i + 1));
    }

    // The order matters: the seam needs the session of the base fixture, the structure must be
    // loaded before its states are pushed, and the accessories are built last so that they find
    // values. The closing Commands() drops whatever was sent so far, so a test sees only its own
    // commands.
    void SetUp() override {
        TypeAccessoryTest::SetUp();
        seam = std::make_unique<SessionUnitSeam>(session.get());
        Load(Structure());
        // In enum order: actual 20, target 21, heating comfort 20, cooling comfort 24, and all
        // modes 0. For a Fahrenheit session the same values go out as 68, 69.8, 68 and 75.2, so
        // both fixtures start from the same room.
        const double values[] = {20.0, 21.0, 20.0, 24.0, 0, 0, 0};
        for (const std::string& c : {R, H})
            for (int i = 0; i < kStateCount; ++i)
                Push(S(c, i), tempUnit == 1 && i < kOperating ? F(values[i]) : values[i]);
        room = Started(BuildAccessory<CIRCAccessory>(Get<ws::CIRoomControl>(R)));
        heatOnly = Started(BuildAccessory<CIRCAccessory>(Get<ws::CIRoomControl>(H)));
        Commands();
    }
    // The base goes first, so the seam is still in place if the unit is asked while the
    // accessories and the session are taken down.
    void TearDown() override {
        TypeAccessoryTest::TearDown();
        seam.reset();
    }
    // The capabilities are bits as far as these tests use them: 3 gives a control that heats and
    // cools, 1 one that only heats. The unit is written into the structure here, so tempUnit has
    // to be set before SetUp runs.
    std::string Structure() {
        auto b = NewStructure();
        b.SetQbInfo("504F94000000", "Box", "Project", tempUnit, "EUR");
        for (const std::string& c : {R, H}) {
            auto& control =
                AddControl(b, c, c == R ? "Climate" : "Heater", "IRoomControllerV2")
                    .SetDetails(c == R ? R"({"possibleCapabilities":3})" : R"({"possibleCapabilities":1})");
            for (int i = 0; i < kStateCount; ++i) control.AddState(kNames[i], S(c, i));
        }
        return b.Build();
    }
    static double F(double celsius) { return celsius * 1.8 + 32.0; }
    // Pushes to R only and waits until the accessory has processed it, so that characteristics can
    // be read right after. Values for H go through Push and Settle by hand.
    void Set(int i, double v) {
        Push(S(R, i), v);
        Settle();
    }
    CThermostatService* Svc() { return room->GetThermostatService(); }
    // Every command since the last call holds a finite number.
    static void ExpectFinite(const std::vector<std::string>& sent) {
        // Commands are text, and a non-finite number would be formatted as nan or inf; no command
        // name used here contains either.
        for (const auto& c : sent) {
            EXPECT_EQ(c.find("nan"), std::string::npos) << c;
            EXPECT_EQ(c.find("inf"), std::string::npos) << c;
        }
    }

    // 0 is Celsius and 1 Fahrenheit, both for the session and for the display unit of the
    // accessory.
    int tempUnit = 0;
    std::unique_ptr<SessionUnitSeam> seam;
    CIRCAccessory* room = nullptr;
    CIRCAccessory* heatOnly = nullptr;
};

// A heat-only control gets no threshold characteristics at all, so their getters return null, and
// its valid target states are only 0 (off) and 1 (heat). Code that touches a threshold must check
// for that first.
TEST_F(IRCAccessoryTest, ServicesFollowTheCapabilities) {
    EXPECT_EQ(room->GetModel(), "IRC");
    EXPECT_EQ(room->GetService(144), Svc());
    EXPECT_NE(Svc()->HeatThreshold(), nullptr);
    EXPECT_NE(Svc()->CoolThreshold()->getWriteHandler(), nullptr);
    EXPECT_EQ(heatOnly->GetThermostatService()->HeatThreshold(), nullptr);
    EXPECT_EQ(heatOnly->GetThermostatService()->CoolThreshold(), nullptr);
    EXPECT_EQ(heatOnly->GetThermostatService()->TargHCState()->GetValidValues(),
              (std::vector<uint8_t>{0, 1}));
    // Processing a heat-only thermostat never reaches for thresholds.
    Push(S(H, kComfortCool), 30.0);
    // The pushed cooling comfort of 30.0 makes the heat-only accessory process its states; it has
    // to get through without thresholds and leave the target at 21.0.
    Settle();
    EXPECT_EQ(heatOnly->GetThermostatService()->TargTemp()->readValue(), 21.0f);
    picojson::object json;
    room->GetJson(json);
    EXPECT_EQ(json["tempUnit"].get<double>(), 0.0);
    EXPECT_TRUE(json["canHeat"].get<bool>());
    EXPECT_TRUE(json["canCool"].get<bool>());
}

TEST_F(IRCAccessoryTest, WritesInCelsius) {
    // No state is pushed between the cases, so each threshold case is worked against the comfort
    // values of SetUp, 20.0 and 24.0. HomeKit's auto (3) becomes operating mode 0, while heat and
    // cool keep their numbers. Switching off is no operating mode but an override with mode 2.
    struct {
        std::function<HAPError()> write;
        std::vector<std::string> sent;
    } cases[] = {
        {[&] { return Write(Svc()->TargTemp(), 21.5f); }, {"override/3/487273598/21.50"}},
        {[&] { return Write(Svc()->TargHCState(), uint8_t(0)); }, {"override/2/487251998/0.00"}},
        {[&] { return Write(Svc()->TargHCState(), uint8_t(3)); }, {"setOperatingMode/0"}},
        {[&] { return Write(Svc()->TargHCState(), uint8_t(1)); }, {"setOperatingMode/1"}},
        {[&] { return Write(Svc()->TargHCState(), uint8_t(2)); }, {"setOperatingMode/2"}},
        // Heating above the cooling comfort (24.0) raises that first ...
        {[&] { return Write(Svc()->HeatThreshold(), 25.0f); },
         {"setComfortTemperatureCool/25.00", "setComfortTemperature/25.00"}},
        {[&] { return Write(Svc()->HeatThreshold(), 22.0f); }, {"setComfortTemperature/22.00"}},
        // ... and cooling below the heating comfort (20.0) lowers that first.
        {[&] { return Write(Svc()->CoolThreshold(), 18.0f); },
         {"setComfortTemperature/18.00", "setComfortTemperatureCool/18.00"}},
        {[&] { return Write(Svc()->CoolThreshold(), 26.0f); }, {"setComfortTemperatureCool/26.00"}},
        {[&] { return Write(Svc()->TempUnit(), uint8_t(1)); }, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.write(), kHAPError_None);
        std::vector<std::string> expected;
        for (const auto& t : c.sent) expected.push_back(Cmd(R, t));
        // Comparing the whole list checks the order of the two threshold commands too, and that
        // the display unit case sends none.
        EXPECT_EQ(Commands(), expected);
    }
    // Display units only change what HomeKit shows.
    EXPECT_EQ(room->GetTempUnit(), 1);
    // The last case set the display unit to 1, yet 68 stays 68: conversion goes by the unit of the
    // session, which is still 0.
    EXPECT_EQ(room->GetTemperatureForHomeKit(68.0f), 68.0f);
    // 26.0 is beyond the heating threshold's range, so only the operation
    // itself sees it.
    OnLoop([&] { room->HandleHeatThresholdWrite(26.0f); });
    EXPECT_EQ(Commands(), (std::vector<std::string>{Cmd(R, "setComfortTemperatureCool/26.00"),
                                                    Cmd(R, "setComfortTemperature/26.00")}));
}

TEST_F(IRCAccessoryTest, HeatingAndCoolingStates) {
    // The rows build on each other: each pushes only what changes and inherits the rest. In auto
    // the actual value is compared with the comfort thresholds: 25.0 counts as cooling above 24.0
    // although the target is 30.0. In heat or cool it is compared with the target, which stays
    // 30.0 from the third row on, so 19.5 still heats and 31.0 cools. The last row falls back to
    // off as target state because mode 9 is unknown, but still reports that the room is being
    // cooled.
    struct {
        const char* what;
        std::vector<std::pair<int, double>> values;
        uint8_t target, current;
    } cases[] = {
        {"heating below target", {{kOperating, 1}, {kCurrent, 1}, {kActual, 19.0}, {kTarget, 21.0}}, 1, 1},
        {"heating at target", {{kActual, 21.0}}, 1, 0},
        {"auto, cooling above the cooling threshold",
         {{kOperating, 0},
          {kCurrent, 2},
          {kComfort, 20.0},
          {kComfortCool, 24.0},
          {kActual, 25.0},
          {kTarget, 30.0}},
         3,
         2},
        {"auto, heating below the heating threshold", {{kCurrent, 1}, {kActual, 19.5}}, 3, 1},
        {"off wins over the operating mode", {{kOperating, 1}, {kActive, 2}}, 0, 1},
        {"cool (still heating below the target)", {{kOperating, 5}, {kActive, 0}}, 2, 1},
        {"cooling above the target", {{kCurrent, 2}, {kActual, 31.0}}, 2, 2},
        {"fixed auto", {{kOperating, 3}}, 3, 2},
        {"unknown mode", {{kOperating, 9}}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [i, v] : c.values) Push(S(R, i), v);
        // Settling once after all pushes of a row means that the states are checked with the
        // complete set, not with half of it applied.
        Settle();
        EXPECT_EQ(Svc()->TargHCState()->readValue(), c.target);
        EXPECT_EQ(Svc()->CurrHCState()->readValue(), c.current);
    }
    EXPECT_EQ(Svc()->CoolThreshold()->readValue(), 24.0f);
    EXPECT_EQ(Svc()->HeatThreshold()->readValue(), 20.0f);
}

// Identify does the opposite of what the room is doing: with active mode 2 it overrides to one
// degree above the target (21.0 gives 22.00), otherwise it switches off with 0.00. Only steps 3
// and 7 send something, the override and its end.
TEST_F(IRCAccessoryTest, IdentifyOverridesBrieflyAndNothingNonFiniteIsSent) {
    CLogCapture log;
    struct {
        double active, target;
        std::string step3;
    } cases[] = {{2, 21.0, "override/3/487237618/22.00"}, {0, 21.0, "override/2/487237618/0.00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step3);
        Set(kActive, c.active);
        Set(kTarget, c.target);
        std::vector<std::string> sent;
        for (uint8_t step = 1; step <= 9; ++step) {
            // The second argument comes back unchanged, which the 7 shows.
            OnLoop([&] { EXPECT_EQ(room->PerformIdentify(step, 7), 7); });
            for (auto& cmd : Commands()) sent.push_back(std::to_string(step) + " " + cmd);
        }
        EXPECT_EQ(sent, (std::vector<std::string>{"3 " + Cmd(R, c.step3), "7 " + Cmd(R, "stopOverride")}));
    }
    EXPECT_TRUE(log.Errors().empty());

    // The controller's values are NaN: every path refuses, in either unit.
    Set(kActive, 2);
    // Active mode 2 matters here: only that branch of identify derives its temperature from the
    // target, so the NaN reaches it. The other branch would send a finite 0.00.
    for (int i : {kTarget, kComfort, kComfortCool}) Set(i, kNaN);
    // Both units are tried because the conversion must not hide the problem: NaN times 1.8 plus 32
    // is still NaN, and infinity stays infinity.
    for (bool fahrenheit : {false, true}) {
        seam->Force(fahrenheit);
        log.Clear();
        OnLoop([&] {
            room->PerformIdentify(3, 0);
            room->HandleTargetTempWrite(std::nanf(""));
            room->HandleHeatThresholdWrite(std::nanf(""));
            // Comparisons with NaN are false, so the rule that moves the other threshold first
            // does not fire and each threshold write logs one error, not two.
            room->HandleCoolThresholdWrite(std::numeric_limits<float>::infinity());
            room->StartOverride(3, 10, room->TargetTemp());
        });
        std::vector<std::string> sent = Commands();
        ExpectFinite(sent);
        EXPECT_TRUE(sent.empty());
        // One entry per call, in call order. The target write ends in StartOverride like identify
        // does, which is why that name appears three times.
        std::vector<CLogCapture::xEntry> expected = {
            {"Climate", "StartOverride - temperature is not a finite number, not sent"},
            {"Climate", "StartOverride - temperature is not a finite number, not sent"},
            {"Climate", "SetComfortTempHeating - temperature is not a finite number, not sent"},
            {"Climate", "SetComfortTempCooling - temperature is not a finite number, not sent"},
            {"Climate", "StartOverride - temperature is not a finite number, not sent"},
        };
        EXPECT_EQ(log.Errors(), expected);
    }
}

// SetControl reports through its flag whether the stored accessory no longer matches the control
// and has to be built again. The JSON of the bound room serves as the stored form, altered in one
// key per block.
TEST_F(IRCAccessoryTest, BindingChecksCapabilitiesAndTakesTheUnit) {
    picojson::object json;
    room->GetJson(json);
    {
        bool changed = false;
        auto same = BuildAccessory<CIRCAccessory>(json);
        same->SetControl(Get<ws::CIRoomControl>(R), changed);
        EXPECT_FALSE(changed);
    }
    {
        // Stored heat-only, the control can cool now: a rebuild.
        auto stored = json;
        stored["canCool"] = picojson::value(false);
        auto a = BuildAccessory<CIRCAccessory>(stored);
        EXPECT_EQ(a->GetThermostatService()->CoolThreshold(), nullptr);
        bool changed = false;
        a->SetControl(Get<ws::CIRoomControl>(R), changed);
        EXPECT_TRUE(changed);
        // Binding only reports the difference; the accessory keeps its old capability, because its
        // services were already built without cooling.
        EXPECT_FALSE(a->CanCool());
    }
    {
        // Another unit: taken, shown, and no rebuild.
        auto stored = json;
        stored["tempUnit"] = picojson::value(1.0);
        auto a = BuildAccessory<CIRCAccessory>(stored);
        EXPECT_EQ(a->GetTempUnit(), 1);
        bool changed = false;
        a->SetControl(Get<ws::CIRoomControl>(R), changed);
        EXPECT_FALSE(changed);
        // The unit needs no new services, so binding overwrites the stored 1 with the 0 of the
        // session and updates the characteristic as well.
        EXPECT_EQ(a->GetTempUnit(), 0);
        EXPECT_EQ(a->GetThermostatService()->TempUnit()->readValue(), 0);
    }
    json.erase("tempUnit");
    json.erase("canHeat");
    // A value of the wrong type counts like a missing one: the text yes does not become true.
    json["canCool"] = picojson::value("yes");
    CIRCAccessory missing(json);
    EXPECT_EQ(missing.GetTempUnit(), 0);
    EXPECT_FALSE(missing.CanHeat());
    EXPECT_FALSE(missing.CanCool());
}

// An accessory restored from storage has no control until it is bound. Writes and identify must
// then pass without a command, and the readings fall back to 0.
TEST_F(IRCAccessoryTest, UnboundReadsZeroAndSendsNothing) {
    auto* stored = StoredInstead(room);
    Write(stored->GetThermostatService()->TargTemp(), 22.0f);
    Write(stored->GetThermostatService()->TargHCState(), uint8_t(0));
    Write(stored->GetThermostatService()->HeatThreshold(), 20.0f);
    Write(stored->GetThermostatService()->CoolThreshold(), 25.0f);
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    EXPECT_EQ(IdentifyCommands(stored), std::vector<std::string>{});
    EXPECT_EQ(stored->TargetTemp(), 0.0f);
    EXPECT_EQ(stored->CurrentTemp(), 0.0f);
    EXPECT_EQ(stored->ComfortTempCooling(), 0.0f);
    EXPECT_EQ(stored->OperatingMode(), 0);
    EXPECT_EQ(stored->ActiveMode(), 0);
    EXPECT_FALSE(stored->IsHeating());
}

class IRCFahrenheitTest : public IRCAccessoryTest {
protected:
    // The unit has to be set before the base SetUp, which puts it into the structure and converts
    // the pushed values by it.
    void SetUp() override {
        tempUnit = 1;
        IRCAccessoryTest::SetUp();
    }
};

TEST_F(IRCFahrenheitTest, EveryTemperatureIsConverted) {
    ASSERT_EQ(session->GetTempUnit(), 1);
    EXPECT_EQ(room->GetTempUnit(), 1);
    // (68 - 32) / 1.8 is 20, and 75.2 gives 24. Both must come out exactly, since the float values
    // are compared for equality.
    Set(kTarget, 68.0);
    EXPECT_EQ(Svc()->TargTemp()->readValue(), 20.0f);
    Set(kComfortCool, 75.2);
    EXPECT_EQ(Svc()->CoolThreshold()->readValue(), 24.0f);

    // The 0 degrees that go with switching off are converted like any other temperature, hence
    // 32.00 and not 0.00.
    Write(Svc()->TargHCState(), uint8_t(0));
    EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(R, "override/2/487251998/32.00")});
    // The threshold order is kept in Fahrenheit too: 25 is above the cooling comfort of 24, so
    // that one is raised first, and both are sent as 25 * 1.8 + 32 = 77.
    Write(Svc()->HeatThreshold(), 25.0f);
    EXPECT_EQ(Commands(), (std::vector<std::string>{Cmd(R, "setComfortTemperatureCool/77.00"),
                                                    Cmd(R, "setComfortTemperature/77.00")}));

    // The controller's echo of a write reads as the written value and raises
    // nothing.
    Svc()->TargTemp()->SetAntiGhostMilliseconds(50);
    Write(Svc()->TargTemp(), 21.5f);
    EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(R, "override/3/487273598/70.70")});
    // Counted after the write, so only a notification caused by the echo would change the number.
    // The echo 70.7 is 21.5 * 1.8 + 32.
    size_t raised = Notifications(Svc()->TargTemp());
    Set(kTarget, 70.7);
    EXPECT_TRUE(WaitUntil([&] { return !Svc()->TargTemp()->IsAntiGhostActive(); }));
    // An empty round on the loop lets anything still queued there at the end of the anti-ghost
    // time run before the value is read.
    OnLoop([] {});
    EXPECT_EQ(Svc()->TargTemp()->readValue(), 21.5f);
    EXPECT_EQ(Notifications(Svc()->TargTemp()), raised);

    // The unit is asked at every conversion.
    int asked = seam->Asked();
    EXPECT_EQ(room->GetTemperatureForHomeKit(68.0f), 20.0f);
    seam->Force(false);
    EXPECT_EQ(room->GetTemperatureForHomeKit(68.0f), 68.0f);
    EXPECT_EQ(room->GetTemperatureForQuenbox(20.0f), 20.0f);
    seam->Follow();
    EXPECT_EQ(room->GetTemperatureForQuenbox(20.0f), 68.0f);
    EXPECT_EQ(seam->Asked(), asked + 4);
}

}  // namespace
