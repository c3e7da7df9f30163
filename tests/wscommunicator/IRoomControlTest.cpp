// The room climate controller against the real model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/WsControlHarness.h"
#include "wscommunicator/IRoomControl.h"

using namespace hk::test;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
using Strings = std::vector<std::string>;
// The room and its states use different first numbers, 44 and 45, so their uuids cannot collide.
const std::string kRoom = CStructureBuilder::Uuid(44, 1);
// The numbers follow kNumeric counted from 1: S(1) is activeMode, S(2) operatingMode, S(4)
// tempActual, S(15) currentMode, and S(16) is the text state overrideReason.
std::string S(uint32_t i) { return CStructureBuilder::Uuid(45, i); }
// The order matters: the position of a name decides its uuid, so inserting or moving an entry
// shifts the S numbers used in all tests below.
const char* const kNumeric[] = {"activeMode",
                                "operatingMode",
                                "prepareState",
                                "tempActual",
                                "tempTarget",
                                "comfortTemperature",
                                "comfortTemperatureCool",
                                "comfortTolerance",
                                "comfortTemperatureOffset",
                                "absentMinOffset",
                                "absentMaxOffset",
                                "frostProtectTemperature",
                                "heatProtectTemperature",
                                "openWindow",
                                "currentMode"};
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
}  // namespace

// Builds structures with a single climate control, loads them into the real model and pushes
// values by uuid. The tests then read the getters or compare the queued commands and the log.
class WsIRoomTest : public WsControlTest {
protected:
    // The room controller alone; states 1..15 numeric in kNumeric order,
    // 16 "overrideReason" (text); `drop` leaves one out.
    static std::string Structure(const std::string& details = R"({"possibleCapabilities":3})",
                                 int tempUnit = 0, const std::string& drop = "") {
        CStructureBuilder b = NewStructure();
        b.SetQbInfo("504F94000000", "Box", "Project", tempUnit, "EUR");
        auto& c = AddControl(b, kRoom, "Climate", "IRoomControllerV2");
        // "-" leaves the details key out altogether, which is a different case from the text
        // "null".
        if (details == "-")
            c.Omit("details");
        else
            c.SetDetails(details);
        // The counter also moves on past a dropped state, so the remaining ones keep their uuids
        // and S stays valid.
        uint32_t i = 1;
        for (const char* n : kNumeric) {
            if (drop != n) c.AddState(n, S(i));
            ++i;
        }
        if (drop != "overrideReason") c.AddState("overrideReason", S(16), true);
        return b.Build();
    }
    ws::CIRoomControl* Room() { return Get<ws::CIRoomControl>(kRoom); }
};

// Bit 1 is heating, 2 cooling and 4 shading. A fractional number is cut, so 7.8 gives 7 with all
// three set, while the string "3" and details that are not an object give 0.
TEST_F(WsIRoomTest, CapabilitiesAndUnit) {
    struct {
        const char* details;
        uint32_t caps;
    } cases[] = {{R"({"possibleCapabilities":3})", 3},
                 {R"({"possibleCapabilities":7.8})", 7},
                 {R"({"possibleCapabilities":"3"})", 0},
                 {"null", 0},
                 {"[]", 0},
                 {"-", 0},
                 {"{}", 0}};
    for (auto& c : cases) {
        // Starts from a fresh model for each case. Capabilities are kept from the first load, so
        // without this each later case would still see the 3 of the first.
        SetUp();
        Load(Structure(c.details));
        ASSERT_NE(Room(), nullptr);
        EXPECT_EQ(Room()->Capabilities(), c.caps) << c.details;
        EXPECT_EQ(Room()->CanHeat(), bool(c.caps & 1)) << c.details;
        EXPECT_EQ(Room()->CanCool(), bool(c.caps & 2)) << c.details;
        EXPECT_EQ(Room()->HasShading(), bool(c.caps & 4)) << c.details;
        // None of the cases has a bit above 4 set, so ventilation stays false in all of them.
        EXPECT_FALSE(Room()->HasVentilation()) << c.details;
    }
    SetUp();
    Load(Structure());
    // Going from 3 to 15 on a reload is neither reported nor taken over, whereas the changed
    // temperature unit further down is both.
    EXPECT_FALSE(LoadReportsUpdate(Structure(R"({"possibleCapabilities":15})"), kRoom));
    EXPECT_EQ(Room()->Capabilities(), 3u);  // the first load's
    EXPECT_EQ(Room()->TempUnit(), 0u);
    EXPECT_TRUE(LoadReportsUpdate(Structure(R"({"possibleCapabilities":3})", 1), kRoom));
    EXPECT_EQ(Room()->TempUnit(), 1u);
}

// These getters give the last value even after a reload has made the states not ready, and zero or
// empty before the first value. Neither case writes to the log.
TEST_F(WsIRoomTest, GettersReadLastValuesWithoutReadiness) {
    CLogCapture capture;
    Load(Structure());
    auto* room = Room();
    EXPECT_EQ(room->ActiveMode(), 0);
    EXPECT_EQ(room->CurrentTemp(), 0.0f);
    EXPECT_EQ(room->OverrideSource(), "");
    EXPECT_FALSE(room->OpenWindow());
    // The mode is cut to its low byte: 258 is 0x102, so ActiveMode gives 2.
    PushValue(S(1), 258);  // activeMode
    // The byte is read as signed, so 200 becomes 200 - 256 = -56.
    PushValue(S(3), 200);  // prepareState
    PushValue(S(2), 3);    // operatingMode
    PushValue(S(4), 21.5);
    PushValue(S(6), 22.25);
    PushValue(S(7), 24.75);
    PushValue(S(14), 1);
    PushText(S(16), "presence");
    EXPECT_EQ(room->ActiveMode(), 2);
    EXPECT_EQ(room->PrepareState(), -56);
    EXPECT_TRUE(room->FixedSetpointActive());
    EXPECT_EQ(room->CurrentTemp(), 21.5f);
    EXPECT_TRUE(room->OpenWindow());
    EXPECT_EQ(room->OverrideSource(), "presence");
    // The text "presence" is returned by OverrideSource only; the numeric reason stays 0 and no
    // override timer counts as active.
    EXPECT_EQ(room->OverrideReason(), 0);
    EXPECT_FALSE(room->OverrideTimerActive());
    // Modes 1 and 4 heat, 2 and 5 cool. ComfortTemp gives the heating value 22.25 only while
    // heating, so mode 3, which does neither, falls to the cooling value 24.75.
    struct {
        double mode;
        bool heating, cooling;
        float comfort;
    } modes[] = {{4, true, false, 22.25f},
                 {1, true, false, 22.25f},
                 {5, false, true, 24.75f},
                 {2, false, true, 24.75f},
                 {3, false, false, 24.75f}};
    for (auto& m : modes) {
        PushValue(S(15), m.mode);
        EXPECT_EQ(room->IsHeating(), m.heating) << m.mode;
        EXPECT_EQ(room->IsCooling(), m.cooling) << m.mode;
        EXPECT_EQ(room->ComfortTemp(), m.comfort) << m.mode;
    }
    Load(Structure());  // no readiness check: the last values stay
    EXPECT_EQ(room->ActiveMode(), 2);
    EXPECT_EQ(room->OverrideSource(), "presence");
    EXPECT_TRUE(capture.Lines().empty());
}

// IsHeating and IsCooling each look the state up again and log the failure, so two calls leave two
// equal lines.
TEST_F(WsIRoomTest, MissingCurrentModeLogsOnEveryCall) {
    CLogCapture capture;
    Load(Structure(R"({"possibleCapabilities":3})", 0, "currentMode"));
    EXPECT_FALSE(Room()->IsHeating());
    EXPECT_FALSE(Room()->IsCooling());
    CLogCapture::xEntry line{"Climate", "Could not find the state 'currentMode' in the mapStateNames"};
    EXPECT_EQ(capture.Errors(), (std::vector<CLogCapture::xEntry>{line, line}));
}

TEST_F(WsIRoomTest, CommandTexts) {
    Load(Structure());
    auto* room = Room();
    // Commands() returns what has been queued and empties the queue. The call here throws away
    // whatever the load has queued, so the comparison below sees only the setters' commands.
    Commands();
    // The second field is the given seconds plus 487237598, so 36000 becomes 487273598 and 14400
    // becomes 487251998.
    room->StartOverride(3, 36000, 22.5f);
    room->StartOverride(2, 14400, 0.0f);
    // 1700000000 + 487237598 = 2187237598 is too large for a signed 32-bit number and wraps by
    // 2^32 to -2107729698.
    room->StartOverride(1, 1700000000ul, 21.0f);
    room->StopOverride();
    room->SetOperatingMode(0);
    room->SetOperatingMode(255);
    room->SetComfortTempHeating(21.456f);
    room->SetComfortTempCooling(25.0f);
    room->StartComfortModeTemporary(22.4f);
    room->SetManualTemperature(-5.5f);
    room->SetComfortTempTolerance(0.5f);
    room->SetAbsentTempMinOffset(2.0f);
    room->SetAbsentTempMaxOffset(4.0f);
    // The arguments are minimum and maximum, but the maximum is sent first: 3.25, then 1.50.
    room->SetAbsentTempOffset(1.5f, 3.25f);
    Strings want;
    for (const char* t :
         {"override/3/487273598/22.50", "override/2/487251998/0.00", "override/1/-2107729698/21.00",
          "stopOverride", "setOperatingMode/0", "setOperatingMode/255", "setComfortTemperature/21.46",
          "setComfortTemperatureCool/25.00", "setComfortModeTemp/22.40", "setManualTemperature/-5.50",
          "setComfortTolerance/0.50", "setAbsentMinTemperature/2.00", "setAbsentMaxTemperature/4.00",
          "setAbsentMaxTemperature/3.25", "setAbsentMinTemperature/1.50"})
        want.push_back(Cmd(kRoom, t));
    EXPECT_EQ(Commands(), want);
    EXPECT_EQ(ws::CIRoomControl::OverrideEndField(36000), 487273598);
    EXPECT_EQ(ws::CIRoomControl::OverrideEndField(1700000000ul), -2107729698);
    // The argument is 2^32 - 487237598, so the sum is exactly 2^32 and its low 32 bits are zero.
    EXPECT_EQ(ws::CIRoomControl::OverrideEndField(0xFFFFFFFFul - 487237598ul + 1), 0);
}

// Operating mode 4 sends the manual temperature whatever the current mode is. Otherwise the
// current mode decides: 1 and 4 set the heating comfort temperature, 2 and 5 the cooling one, and
// 0 sends nothing.
TEST_F(WsIRoomTest, TargetTemperatureBranches) {
    struct {
        int operating, current;  // -1: state missing
        const char* text;        // "" for nothing
    } rows[] = {
        {4, 0, "setManualTemperature/21.00"},      {1, 1, "setComfortTemperature/21.00"},
        {1, 4, "setComfortTemperature/21.00"},     {1, 2, "setComfortTemperatureCool/21.00"},
        {1, 5, "setComfortTemperatureCool/21.00"}, {1, 0, ""},
        {-1, 4, "setComfortTemperature/21.00"},
    };
    for (auto& r : rows) {
        // A fresh model and a new capture for each row, so that values and log lines of the row
        // before do not count.
        SetUp();
        CLogCapture capture;
        // A negative operating mode drops the state from the structure. The command is then chosen
        // by the current mode alone, and the failed lookup leaves one error.
        Load(Structure(R"({"possibleCapabilities":3})", 0, r.operating < 0 ? "operatingMode" : ""));
        if (r.operating >= 0) SetValue(S(2), r.operating);
        SetValue(S(15), r.current);
        Commands();
        Room()->SetTargetTemperature(21.0f);
        Strings want;
        if (*r.text) want.push_back(Cmd(kRoom, r.text));
        EXPECT_EQ(Commands(), want) << r.operating << " " << r.current;
        EXPECT_EQ(capture.Errors().size(), r.operating < 0 ? 1u : 0u);
    }
}

// NaN and both infinities are stopped before a command is queued, with one error that names the
// setter. Each setter is checked, since each is called on its own.
TEST_F(WsIRoomTest, NonFiniteTemperaturesAreNotSent) {
    CLogCapture capture;
    Load(Structure());
    // Operating mode 4 sends SetTargetTemperature on to SetManualTemperature, which is why the
    // last row of the table expects that name in the log.
    SetValue(S(2), 4);
    Commands();
    auto* room = Room();
    using Setter = void (ws::CIRoomControl::*)(float);
    // Pointers to members let one loop call all the setters that take a single temperature.
    // StartOverride has more parameters and is called separately below.
    struct {
        Setter call;
        const char* name;
    } setters[] = {
        {&ws::CIRoomControl::StartComfortModeTemporary, "StartComfortModeTemporary"},
        {&ws::CIRoomControl::SetComfortTempHeating, "SetComfortTempHeating"},
        {&ws::CIRoomControl::SetComfortTempCooling, "SetComfortTempCooling"},
        {&ws::CIRoomControl::SetManualTemperature, "SetManualTemperature"},
        {&ws::CIRoomControl::SetComfortTempTolerance, "SetComfortTempTolerance"},
        {&ws::CIRoomControl::SetAbsentTempMinOffset, "SetAbsentTempMinOffset"},
        {&ws::CIRoomControl::SetAbsentTempMaxOffset, "SetAbsentTempMaxOffset"},
        {&ws::CIRoomControl::SetTargetTemperature, "SetManualTemperature"},
    };
    for (float bad : {kNaN, kInf, -kInf}) {
        for (auto& s : setters) {
            // The log is emptied before each call because the comparison expects exactly one line.
            capture.Clear();
            (room->*s.call)(bad);
            EXPECT_TRUE(Commands().empty()) << s.name << " " << bad;
            EXPECT_EQ(
                capture.Errors(),
                (std::vector<CLogCapture::xEntry>{
                    {"Climate", std::string(s.name) + " - temperature is not a finite number, not sent"}}))
                << s.name << " " << bad;
        }
        capture.Clear();
        room->StartOverride(1, 60, bad);
        EXPECT_TRUE(Commands().empty());
        EXPECT_EQ(capture.Errors().size(), 1u);
    }
    // The two halves are checked separately: a minimum that is not a number is dropped, yet the
    // maximum of 3.00 still goes out. The next call shows the same the other way round.
    room->SetAbsentTempOffset(kNaN, 3);
    Strings sent = Commands();
    EXPECT_EQ(sent, Strings{Cmd(kRoom, "setAbsentMaxTemperature/3.00")});
    room->SetAbsentTempOffset(2, kInf);
    EXPECT_EQ(Commands(), Strings{Cmd(kRoom, "setAbsentMinTemperature/2.00")});
}
