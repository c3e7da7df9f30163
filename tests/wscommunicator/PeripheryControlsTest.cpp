// The alarm, sauna, pool and info-only analog classes against the real
// model: details, getters, the sauna's missing-state lines and commands.
#include <gtest/gtest.h>

#include "support/WsControlHarness.h"
#include "wscommunicator/AlarmControl.h"
#include "wscommunicator/InfoOnlyAnalogControl.h"
#include "wscommunicator/PoolControl.h"
#include "wscommunicator/SaunaControl.h"
#include "wscommunicator/WsUtils.h"

using namespace hk::test;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
using Strings = std::vector<std::string>;
// Controls and states differ only in the first number of the uuid, so control 1 and state 1 never
// share one.
std::string C(uint32_t i) { return CStructureBuilder::Uuid(20, i); }  // controls
std::string S(uint32_t i) { return CStructureBuilder::Uuid(21, i); }  // states

// The order fixes the numbers the tests push to: armed is St(1), startTime is St(9). A name added
// or moved here shifts the St(n) of those after it.
const Strings kAlarmStates = {"armed",    "nextLevel",  "nextLevelDelay",  "nextLevelDelayTotal",
                              "level",    "armedDelay", "armedDelayTotal", "disabledMove",
                              "startTime"};
const Strings kSaunaStates = {"active",     "power",          "tempActual",     "tempBench",
                              "tempTarget", "humidityActual", "humidityTarget", "mode"};
}  // namespace

// Fixture for one control at a time: a test builds a structure with Single, loads it, fetches the
// object at C(1), pushes values through the state uuids and compares getters, error lines and
// recorded commands.
class WsPeripheryTest : public WsControlTest {
protected:
    // One control of `type`; "-" leaves the details out. States get S(n),
    // n counting from 1 in the order given.
    static std::string Single(const std::string& type, const std::string& details, const Strings& numeric,
                              const Strings& text = {}) {
        CStructureBuilder b = NewStructure();
        auto& c = AddControl(b, C(1), "Unit", type);
        // "-" and "null" are different inputs: "-" leaves the details member out, while "null" is
        // parsed like other text and set as the member's value.
        if (details == "-")
            c.Omit("details");
        else
            c.Set("details", ws::ParseControllerText(details));
        // The counter runs on through both loops, so text states follow the numeric ones: after
        // nine numeric states the first text state is S(10).
        uint32_t i = 1;
        for (auto& n : numeric) c.AddState(n, S(i++));
        for (auto& n : text) c.AddState(n, S(i++), true);
        return b.Build();
    }
    // The uuid of the n-th state (1-based) of Single.
    static std::string St(uint32_t n) { return S(n); }
};

TEST_F(WsPeripheryTest, FactoryMakesTheFourClasses) {
    CStructureBuilder b = NewStructure();
    AddControl(b, C(1), "A", "Alarm");
    AddControl(b, C(2), "S", "Sauna");
    AddControl(b, C(3), "P", "PoolController");
    AddControl(b, C(4), "I", "InfoOnlyAnalog");
    CLogCapture logs;
    Load(b.Build());
    // Filled after Load, because Get looks the controls up in the loaded model.
    struct {
        ws::CControl* control;
        ws::ControlType kind;
    } made[] = {
        {Get<ws::CAlarmControl>(C(1)), ws::ControlType::Alarm},
        {Get<ws::CSaunaControl>(C(2)), ws::ControlType::Sauna},
        {Get<ws::CPoolControl>(C(3)), ws::ControlType::Pool},
        {Get<ws::CInfoOnlyAnalogControl>(C(4)), ws::ControlType::InfoOnlyAnalog},
    };
    for (const auto& m : made) {
        // The assertion must stop the test here, since the next line dereferences the pointer.
        ASSERT_NE(m.control, nullptr) << int(m.kind);  // not made, or not of its class
        EXPECT_EQ(m.control->Kind(), m.kind);
    }
}

// The delays 30, 10 and 20 and the levels 2 and 3 all differ, so a getter that reads a neighbour's
// state fails its check. The pushes are deliberately not in state order.
TEST_F(WsPeripheryTest, AlarmGettersReadTheirOwnRows) {
    Load(Single("Alarm", "-", kAlarmStates, {"sensors"}));
    auto* a = Get<ws::CAlarmControl>(C(1));
    ASSERT_NE(a, nullptr);
    // Through the value and text tables; armedDelayTotal (7) stays without a value.
    PushValue(St(6), 30);  // armedDelay
    PushValue(St(3), 10);  // nextLevelDelay
    PushValue(St(4), 20);  // nextLevelDelayTotal
    PushValue(St(8), 1);   // disabledMove
    PushValue(St(1), 1);   // armed
    PushValue(St(2), 2);   // nextLevel
    PushValue(St(5), 3);   // level
    PushValue(St(9), 1700000000);
    // The text state is number 10 because Single places it after the nine numeric ones.
    PushText(St(10), "door,window");
    EXPECT_EQ(a->StateArmedDelay(), 30);
    // The state exists but no value has arrived for it, so the getter gives 0 and not the 30 of
    // armedDelay.
    EXPECT_EQ(a->StateArmedDelayTotal(), 0);
    EXPECT_EQ(a->StateNextLevelDelay(), 10);
    EXPECT_EQ(a->StateNextLevelDelayTotal(), 20);
    EXPECT_TRUE(a->StateDisabledMotion());
    EXPECT_TRUE(a->StateArmed());
    EXPECT_EQ(a->StateNextLevel(), 2);
    EXPECT_EQ(a->StateLevel(), 3);
    EXPECT_EQ(a->StateStartTime(), 1700000000);
    EXPECT_EQ(a->StateSensors(), "door,window");
    // Once the total has its value the getter follows it, and armedDelay must still read 30.
    PushValue(St(7), 60);
    EXPECT_EQ(a->StateArmedDelayTotal(), 60);
    EXPECT_EQ(a->StateArmedDelay(), 30);

    a->CmdArm(true);
    a->CmdArm(false);
    a->CmdDelayedArm(true);
    a->CmdDelayedArm(false);
    a->CmdDisarm();
    a->CmdAcknowledge();
    a->CmdMotionDisabled(true);
    a->CmdMotionDisabled(false);
    Strings expected;
    // A bool argument turns into /1 or /0 at the end of the command; disarm and acknowledge carry
    // none. The list is in call order, as the comparison covers order and count too.
    for (const char* t : {"on/1", "on/0", "delayedon/1", "delayedon/0", "off", "quit", "dismv/1", "dismv/0"})
        expected.push_back(Cmd(C(1), t));
    EXPECT_EQ(Commands(), expected);
}

TEST_F(WsPeripheryTest, SaunaLogsMissingStatesInFinalizeOrder) {
    struct {
        const char* name;
        Strings states;
        Strings lines;
    } cases[] = {
        {"all there", kSaunaStates, {}},
        {"no tempBench",
         {"active", "power", "tempActual", "tempTarget", "humidityActual", "humidityTarget", "mode"},
         {"tempBench"}},
        {"no humidity",
         {"active", "power", "tempActual", "tempBench", "tempTarget", "mode"},
         {"humidityTarget", "humidityActual"}},
    };
    for (const auto& c : cases) {
        // Made before Load so that it catches the lines written while the control is set up, and
        // made anew for each case so that lines do not add up.
        CLogCapture logs;
        Load(Single("Sauna", "-", c.states));
        std::vector<CLogCapture::xEntry> expected;
        // The lines come in the order the sauna looks its states up, not in the order of the
        // structure: humidityTarget is reported before humidityActual. With no missing state the
        // expected list stays empty, so a stray line fails too.
        for (auto& n : c.lines)
            expected.push_back({"Unit", "Could not find the state '" + n + "' in the mapStateNames"});
        EXPECT_EQ(logs.Errors(), expected) << c.name;
        // Empty the model for the next case.
        Load(NewStructure().Build());
    }
}

TEST_F(WsPeripheryTest, SaunaGettersAndCommands) {
    CLogCapture logs;
    // tempBench is left out here, so the later states move up by one against kSaunaStates:
    // tempTarget is St(4), humidityActual St(5), humidityTarget St(6) and mode St(7).
    Load(Single("Sauna", R"({"hasVaporizer":false})",
                {"active", "power", "tempActual", "tempTarget", "humidityActual", "humidityTarget", "mode"}));
    auto* s = Get<ws::CSaunaControl>(C(1));
    ASSERT_NE(s, nullptr);
    // Loading has already logged the missing tempBench; without this the counts below would
    // include that line.
    logs.Clear();
    // Present but not ready: defaults, no line.
    EXPECT_FALSE(s->Active());
    EXPECT_EQ(s->TempActual(), 0.0f);
    EXPECT_EQ(s->Mode(), 0);
    EXPECT_TRUE(logs.Errors().empty());
    PushValue(St(1), 1);
    PushValue(St(3), 85.5);
    PushValue(St(6), 40);  // humidityTarget
    // The mode is cut to a whole number, so 3.9 reads as 3; rounding would give 4.
    PushValue(St(7), 3.9);
    EXPECT_TRUE(s->Active());
    EXPECT_FALSE(s->Power());
    EXPECT_FLOAT_EQ(s->TempActual(), 85.5f);
    EXPECT_FLOAT_EQ(s->HumidityTarget(), 40.0f);
    EXPECT_EQ(s->HumidityActual(), 0.0f);
    EXPECT_EQ(s->Mode(), 3);
    // The missing tempBench: every call logs once more and gives 0.
    EXPECT_EQ(s->TempBench(), 0.0f);
    EXPECT_EQ(s->TempBench(), 0.0f);
    EXPECT_EQ(s->State("tempBench"), nullptr);
    // Two TempBench calls and one direct State lookup make three lines; the getters of present
    // states add none.
    EXPECT_EQ(logs.Errors().size(), 3u);
    EXPECT_FALSE(s->HasEvaporator());

    s->CmdTargetTemperature(90);
    // Zero is sent like any other number and does not suppress the command.
    s->CmdTargetHumidity(0);
    s->CmdFan(false);
    s->CmdFan(true);
    s->CmdActive(true);
    s->CmdActive(false);
    s->CmdPulse();
    s->CmdStarTimer();
    // The mode goes out as its plain number without a range check: 255 gives mode/255, and
    // SaunaModeFinnish gives mode/1.
    s->CmdMode(static_cast<ws::ESaunaState>(255));
    s->CmdMode(ws::SaunaModeFinnish);
    Strings expected;
    for (const char* t : {"temp/90", "humidity/0", "fanoff", "fanon", "on", "off", "pulse", "starttimer",
                          "mode/255", "mode/1"})
        expected.push_back(Cmd(C(1), t));
    EXPECT_EQ(Commands(), expected);
}

TEST_F(WsPeripheryTest, SaunaVaporizerDetail) {
    struct {
        const char* details;
        bool has;
    } cases[] = {{R"({"hasVaporizer":true})", true},
                 {R"({"hasVaporizer":1})", false},
                 {R"({})", false},
                 {"null", false},
                 {"-", false},
                 {"[true]", false}};
    for (const auto& c : cases) {
        ws::CSaunaControl sauna(C(9), "x", nullptr);
        // The std::string makes this a comparison of text and not of pointers. A default picojson
        // value is null, which serves for absent details here.
        picojson::value d =
            c.details == std::string("-") ? picojson::value() : ws::ParseControllerText(c.details);
        sauna.SetDetails(d);
        EXPECT_EQ(sauna.HasEvaporator(), c.has) << c.details;
    }
    // A reload from false to true is reported, the same details again are not.
    Load(Single("Sauna", R"({"hasVaporizer":false})", kSaunaStates));
    // Both structures describe the same control C(1), so the second load updates it; only the
    // changed flag makes that an update.
    EXPECT_TRUE(LoadReportsUpdate(Single("Sauna", R"({"hasVaporizer":true})", kSaunaStates), C(1)));
    EXPECT_TRUE(Get<ws::CSaunaControl>(C(1))->HasEvaporator());
    EXPECT_FALSE(LoadReportsUpdate(Single("Sauna", R"({"hasVaporizer":true})", kSaunaStates), C(1)));
}

TEST_F(WsPeripheryTest, PoolDetailsAndGetters) {
    struct {
        const char* details;
        bool hasTemp;
        int type;
    } cases[] = {
        {R"({"hasActualTemp":true})", true, 0},       {R"({"swimmingMachineType":2})", false, 2},
        {R"({"swimmingMachineType":"2"})", false, 0}, {R"({"swimmingMachineType":2.7})", false, 2},
        {R"({"hasActualTemp":"yes"})", false, 0},     {"null", false, 0},
    };
    for (const auto& c : cases) {
        ws::CPoolControl pool(C(9), "x", nullptr);
        picojson::value d = ws::ParseControllerText(c.details);
        pool.SetDetails(d);
        EXPECT_EQ(pool.HasActualTemp(), c.hasTemp) << c.details;
        EXPECT_EQ(pool.SwimMachineType(), c.type) << c.details;
        // There is no separate flag for the machine: it is present exactly when its type is not 0.
        EXPECT_EQ(pool.HasSwimMachine(), c.type != 0) << c.details;
    }

    Load(Single("PoolController", R"({"hasActualTemp":true,"swimmingMachineType":2})",
                {"swimmingMachine", "tempActual"}));
    auto* p = Get<ws::CPoolControl>(C(1));
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->SwimMachineActive());
    PushValue(St(1), 1);
    PushValue(St(2), 27.25);
    EXPECT_TRUE(p->SwimMachineActive());
    EXPECT_FLOAT_EQ(p->ActualTemp(), 27.25f);
    EXPECT_TRUE(
        LoadReportsUpdate(Single("PoolController", R"({"hasActualTemp":true,"swimmingMachineType":3})",
                                 {"swimmingMachine", "tempActual"}),
                          C(1)));
    // The pointer fetched before the reload shows the new type, so a reload changes the existing
    // object and does not replace it.
    EXPECT_EQ(p->SwimMachineType(), 3);
    EXPECT_TRUE(
        LoadReportsUpdate(Single("PoolController", R"({"hasActualTemp":false,"swimmingMachineType":3})",
                                 {"swimmingMachine", "tempActual"}),
                          C(1)));
    EXPECT_FALSE(p->HasActualTemp());
    // Leaving hasActualTemp out means false, which is what the control already holds, so nothing
    // has changed and no update is reported.
    EXPECT_FALSE(LoadReportsUpdate(
        Single("PoolController", R"({"swimmingMachineType":3})", {"swimmingMachine", "tempActual"}), C(1)));

    // Called for its effect only: earlier commands are taken out, so that the comparison below
    // sees just the two that follow.
    Commands();
    p->CmdSwimMachineActive(true);
    p->CmdSwimMachineActive(false);
    EXPECT_EQ(Commands(), (Strings{Cmd(C(1), "swimmingMachine/1"), Cmd(C(1), "swimmingMachine/0")}));
}

TEST_F(WsPeripheryTest, PoolMissingStateLogsEachCall) {
    Load(Single("PoolController", "-", {"tempActual"}));
    auto* p = Get<ws::CPoolControl>(C(1));
    // Made after Load, so the lines counted are those of the two getter calls and not those of the
    // setup.
    CLogCapture logs;
    EXPECT_FALSE(p->SwimMachineActive());
    EXPECT_FALSE(p->SwimMachineActive());
    // Two equal entries, one for each call: the failed lookup is not remembered.
    std::vector<CLogCapture::xEntry> line(
        2, {"Unit", "Could not find the state 'swimmingMachine' in the mapStateNames"});
    EXPECT_EQ(logs.Errors(), line);
}

TEST_F(WsPeripheryTest, InfoOnlyFormatIsData) {
    // A string is kept character for character, even "%s%s%n". A number or details that are not an
    // object give the default "%.3f", and an object gives its JSON text.
    struct {
        const char* details;
        const char* format;
    } cases[] = {
        {R"({"format":"%.1f"})", "%.1f"},     {"-", "%.3f"},
        {R"({"format":5})", "%.3f"},          {R"({"format":{"a":1}})", R"({"a":1})"},
        {R"({"format":"%s%s%n"})", "%s%s%n"}, {"[1]", "%.3f"},
    };
    for (const auto& c : cases) {
        Load(Single("InfoOnlyAnalog", c.details, {"value"}));
        EXPECT_EQ(Get<ws::CInfoOnlyAnalogControl>(C(1))->GetFormat(), c.format) << c.details;
        // The control has to go between cases, because a reload keeps the first format: without
        // this the second case would still read "%.1f" and not "%.3f".
        Load(NewStructure().Build());
    }
    // A reload keeps the first format.
    Load(Single("InfoOnlyAnalog", R"({"format":"%.1f"})", {"value"}));
    Load(Single("InfoOnlyAnalog", R"({"format":"%.2f"})", {"value"}));
    EXPECT_EQ(Get<ws::CInfoOnlyAnalogControl>(C(1))->GetFormat(), "%.1f");
}

TEST_F(WsPeripheryTest, InfoOnlyValueAndError) {
    Load(Single("InfoOnlyAnalog", "-", {"value", "error"}));
    auto* i = Get<ws::CInfoOnlyAnalogControl>(C(1));
    EXPECT_TRUE(i->HasErrorState());
    EXPECT_FALSE(i->StateError());
    EXPECT_EQ(i->StateValue(), 0.0);
    // 21.125 has an exact binary form, so the value comes back without a rounding error.
    PushValue(St(1), 21.125);
    PushValue(St(2), 1);
    EXPECT_DOUBLE_EQ(i->StateValue(), 21.125);
    EXPECT_TRUE(i->StateError());

    // The reload drops the error state from the control that i already points to. The 1 pushed
    // before must not linger, so StateError falls back to false.
    Load(Single("InfoOnlyAnalog", "-", {"value"}));
    EXPECT_FALSE(i->HasErrorState());
    EXPECT_FALSE(i->StateError());
    EXPECT_TRUE(Commands().empty());
}
