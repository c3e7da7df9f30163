// The switch-type, ventilation, audio zone, gate and window classes against
// the real model: structure loads, value and text tables, queued commands.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/WsControlHarness.h"
#include "wscommunicator/AudioPlayerControl.h"
#include "wscommunicator/GateControl.h"
#include "wscommunicator/PushbuttonControl.h"
#include "wscommunicator/SwitchControl.h"
#include "wscommunicator/TimedSwitchControl.h"
#include "wscommunicator/VentilationControl.h"
#include "wscommunicator/WindowControl.h"

using namespace hk::test;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
// NaN and the infinities drive the float-to-integer cases below. NaN is unequal to itself, so the
// checks compare the converted result and not the input.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
using Strings = std::vector<std::string>;

// The first number differs between controls and states, so a control and a state may share a
// second number without sharing a uuid.
std::string C(uint32_t i) { return CStructureBuilder::Uuid(10, i); }  // controls
std::string S(uint32_t i) { return CStructureBuilder::Uuid(11, i); }  // states

const std::string kSwitch = C(1), kTimed = C(2), kButton = C(3), kVent = C(4), kAudio = C(5), kGate = C(6),
                  kWindow = C(7);
}  // namespace

// Most tests call LoadEverything() and use the typed pointers below. Tests that need odd details
// or absent states load a Single() structure and fetch the control themselves.
class WsControlClassesTest : public WsControlTest {
protected:
    // One control of every class of this file, with every state.
    static CStructureBuilder Everything() {
        CStructureBuilder b = NewStructure();
        // The state numbers matter to the tests: S(1) to S(16) take numbers, S(17) takes text, and
        // DefaultsBeforeFirstValueAndAgainAfterReload fills them by that range. Give a new state a
        // number after S(18), or adapt that loop.
        AddControl(b, kSwitch, "Switch", "Switch").AddState("active", S(1));
        AddControl(b, kTimed, "Timed", "TimedSwitch")
            .AddState("deactivationDelay", S(2))
            .AddState("deactivationDelayTotal", S(3));
        AddControl(b, kButton, "Scene", "Pushbutton").SetDetails(R"({"type":511})").AddState("active", S(4));
        AddControl(b, kVent, "Vent", "Ventilation")
            .SetDetails(R"({"hasIndoorHumidity":true})")
            .AddState("speed", S(5))
            .AddState("ventReason", S(6))
            .AddState("mode", S(7))
            .AddState("humidityIndoor", S(18));
        AddControl(b, kAudio, "Audio", "AudioZoneV2")
            .AddState("playState", S(8))
            .AddState("defaultVolume", S(9));
        AddControl(b, kGate, "Gate", "Gate")
            .AddState("active", S(10))
            .AddState("position", S(11))
            .AddState("preventOpen", S(12))
            .AddState("preventClose", S(13));
        AddControl(b, kWindow, "Window", "Window")
            .AddState("position", S(14))
            .AddState("targetPosition", S(15))
            .AddState("direction", S(16))
            .AddState("lockedReason", S(17), true);
        return b;
    }
    // A structure holding only `type` with its details and states.
    static std::string Single(const std::string& uuid, const std::string& type, const std::string& details,
                              const Strings& stateNames) {
        CStructureBuilder b = NewStructure();
        auto& c = AddControl(b, uuid, "Single", type);
        // "-" leaves the details key out altogether. That differs from "{}" and "null", which are
        // written into the structure: a gate reload resets its type for "{}" but keeps it for
        // "null" and "-".
        if (details == "-")
            c.Omit("details");
        else
            c.SetDetails(details);
        // States get S(50), S(51) and so on in the order of stateNames, so a test with one state
        // reaches it as S(50). The start lies clear of the numbers used by Everything().
        uint32_t i = 50;
        for (auto& n : stateNames) c.AddState(n, S(i++));
        return b.Build();
    }
    // Loads Everything() and takes its controls.
    void LoadEverything() {
        Load(Everything().Build());
        // Drains whatever loading queued, so that a later Commands() returns only what the test
        // itself sent.
        Commands();
        // These pointers belong to the session. They survive another Load() that keeps the same
        // uuids, but after a repeated SetUp() they must be fetched again.
        sw = Get<ws::CSwitchControl>(kSwitch);
        timed = Get<ws::CTimedSwitchControl>(kTimed);
        button = Get<ws::CPushbuttonControl>(kButton);
        vent = Get<ws::CVentilationControl>(kVent);
        audio = Get<ws::CAudioPlayerControl>(kAudio);
        gate = Get<ws::CGateControl>(kGate);
        window = Get<ws::CWindowControl>(kWindow);
    }
    // All seven stay null until LoadEverything() runs. Some tests that load Single() declare a
    // local of the same name, which hides the member.
    ws::CSwitchControl* sw = nullptr;
    ws::CTimedSwitchControl* timed = nullptr;
    ws::CPushbuttonControl* button = nullptr;
    ws::CVentilationControl* vent = nullptr;
    ws::CAudioPlayerControl* audio = nullptr;
    ws::CGateControl* gate = nullptr;
    ws::CWindowControl* window = nullptr;
};

TEST_F(WsControlClassesTest, FactoryMakesEachClassFromItsTypeText) {
    LoadEverything();
    struct {
        std::string uuid;
        ws::ControlType kind;
        // Each lambda returns the dynamic_cast result as a bool, so a null pointer, meaning the
        // wrong class, becomes false. Checking Kind() alone would not prove which class the
        // factory created.
        std::function<bool(ws::CControl*)> isClass;
    } rows[] = {
        {kSwitch, ws::ControlType::Switch,
         [](ws::CControl* c) { return dynamic_cast<ws::CSwitchControl*>(c); }},
        {kTimed, ws::ControlType::TimedSwitch,
         [](ws::CControl* c) { return dynamic_cast<ws::CTimedSwitchControl*>(c); }},
        {kButton, ws::ControlType::Pushbutton,
         [](ws::CControl* c) { return dynamic_cast<ws::CPushbuttonControl*>(c); }},
        {kVent, ws::ControlType::Ventilation,
         [](ws::CControl* c) { return dynamic_cast<ws::CVentilationControl*>(c); }},
        {kAudio, ws::ControlType::AudioPlayer,
         [](ws::CControl* c) { return dynamic_cast<ws::CAudioPlayerControl*>(c); }},
        {kGate, ws::ControlType::Gate, [](ws::CControl* c) { return dynamic_cast<ws::CGateControl*>(c); }},
        {kWindow, ws::ControlType::Window,
         [](ws::CControl* c) { return dynamic_cast<ws::CWindowControl*>(c); }},
    };
    for (auto& r : rows) {
        ws::CControl* c = session->GetControl(r.uuid);
        // A fatal check, because the next lines dereference the control.
        ASSERT_NE(c, nullptr) << r.uuid;
        EXPECT_EQ(c->Kind(), r.kind) << r.uuid;
        EXPECT_TRUE(r.isClass(c)) << r.uuid;
    }
}

TEST_F(WsControlClassesTest, SwitchWithoutActiveReadsFalseAndStillSends) {
    // The only state is called "other", so the switch finds no "active". Reading must then fall
    // back to false, while sending needs no state at all.
    Load(Single(kSwitch, "Switch", "{}", {"other"}));
    auto* sw = Get<ws::CSwitchControl>(kSwitch);
    ASSERT_NE(sw, nullptr);
    EXPECT_FALSE(sw->StateActive());
    sw->CmdActive(true);
    sw->CmdActive(false);
    EXPECT_EQ(Commands(), (Strings{Cmd(kSwitch, "on"), Cmd(kSwitch, "off")}));
}

TEST_F(WsControlClassesTest, DefaultsBeforeFirstValueAndAgainAfterReload) {
    LoadEverything();
    // The same check runs before the first value and after the reload, through the same pointers.
    // Audio is left out because its getters keep their values over a reload.
    auto allDefault = [&] {
        return !sw->StateActive() && !timed->StateActive() && timed->StateDeactivationDelay() == 0 &&
               timed->StateDeactivationDelayTotal() == 0 && !button->StateActive() && vent->Speed() == 0 &&
               vent->VentReason() == 0 && vent->Mode() == 0 && gate->StateActive() == 0 &&
               gate->StatePosition() == 0 && !gate->StatePreventOpen() && !gate->StatePreventClose() &&
               window->StatePosition() == 0 && window->StateTargetPosition() == 0 &&
               window->StateDirection() == 0 && !window->StateLocked() && window->StateLockedReason().empty();
    };
    EXPECT_TRUE(allDefault());
    EXPECT_FALSE(audio->Play());
    EXPECT_EQ(audio->Volume(), 0);
    // A value of 1 moves each numeric getter off its default, S(10) = 1 also meaning that the gate
    // opens. The audio states then get their own values, since a play state of 1 does not count as
    // playing and 2 does.
    for (uint32_t i = 1; i <= 16; ++i) SetValue(S(i), 1);
    SetValue(S(8), 2);
    SetValue(S(9), 40);
    SetText(S(17), "Wind");
    EXPECT_FALSE(allDefault());
    // allDefault() turns false as soon as one getter differs, so this line names three that must
    // have changed: a plain flag, the gate direction and the text-based window lock.
    EXPECT_TRUE(sw->StateActive() && gate->IsOpening() && window->StateLocked());

    // The structure is unchanged, so the controls and states stay, but the states count as not
    // ready until a new value arrives. The getters therefore return their defaults although 1 was
    // stored before.
    Load(Everything().Build());
    EXPECT_TRUE(allDefault());
    // The audio zone does not ask for readiness: the last value stays.
    EXPECT_TRUE(audio->Play());
    EXPECT_EQ(audio->Volume(), 40);
}

TEST_F(WsControlClassesTest, ConversionsThroughTheValueTable) {
    LoadEverything();
    // Flags test for non-zero without truncating: 0.2 and NaN are on. The timed switch truncates
    // first, so 0.6 becomes 0 and is inactive, while -1 is active. Byte getters keep the low byte
    // of the integer: 300 - 256 = 44, 258 - 256 = 2, and -1 gives 255.
    struct {
        std::string state;
        // Doubles beyond the int range are clamped before the low byte is taken: 1e10 becomes
        // 2147483647, whose low byte is 255. Plain wrapping would give 0, because 1e10 is a
        // multiple of 1024. NaN becomes 0.
        double value;
        // The gate truncates toward zero and then accepts -1, 0 and 1: 0.5 reads 0, -1.7 reads -1
        // and counts as closing, and 7 reads 0. Playing means exactly 2 after truncation, so 2.9
        // plays while 1 and 3 do not. Speed is compared with 45.7f, since the float differs from
        // the double 45.7.
        std::function<bool()> check;
        const char* what;
    } cases[] = {
        {S(1), 0.2, [&] { return sw->StateActive(); }, "switch 0.2 is on"},
        {S(1), 0, [&] { return !sw->StateActive(); }, "switch 0"},
        {S(4), kNaN, [&] { return button->StateActive(); }, "button NaN is on"},
        {S(2), 0.6, [&] { return !timed->StateActive(); }, "delay 0.6 inactive"},
        {S(2), -1, [&] { return timed->StateActive() && timed->StateDeactivationDelay() == -1; },
         "delay -1 active"},
        {S(3), 300.9, [&] { return timed->StateDeactivationDelayTotal() == 300; }, "total truncated"},
        {S(6), 300, [&] { return vent->VentReason() == 44; }, "ventReason 300"},
        {S(6), -1, [&] { return vent->VentReason() == 255; }, "ventReason -1"},
        {S(6), 1e10, [&] { return vent->VentReason() == 255; }, "ventReason 1e10"},
        {S(6), kNaN, [&] { return vent->VentReason() == 0; }, "ventReason NaN"},
        {S(7), 258, [&] { return vent->Mode() == 2; }, "mode 258"},
        {S(5), 45.7, [&] { return vent->Speed() == 45.7f; }, "speed single precision"},
        {S(10), 0.5, [&] { return gate->StateActive() == 0 && !gate->IsOpening() && !gate->IsClosing(); },
         "gate 0.5"},
        {S(10), -1.7, [&] { return gate->StateActive() == -1 && gate->IsClosing(); }, "gate -1.7"},
        {S(10), 1, [&] { return gate->StateActive() == 1 && gate->IsOpening(); }, "gate 1"},
        {S(10), 7, [&] { return gate->StateActive() == 0 && !gate->IsOpening(); }, "gate 7"},
        {S(11), 0.25, [&] { return gate->StatePosition() == 0.25; }, "gate position"},
        {S(8), 2.9, [&] { return audio->Play(); }, "playState 2.9"},
        {S(8), 1, [&] { return !audio->Play(); }, "playState 1"},
        {S(8), 3, [&] { return !audio->Play(); }, "playState 3"},
        {S(9), 300, [&] { return audio->Volume() == 44; }, "volume 300"},
    };
    // The rows run in order on one loaded session, so each check sees the value its own row has
    // just pushed and other states keep theirs from earlier rows.
    for (auto& c : cases) {
        PushValue(c.state, c.value);
        EXPECT_TRUE(c.check()) << c.what;
    }
}

TEST_F(WsControlClassesTest, PushbuttonTypeKinds) {
    // Only a JSON number under "type" counts, cut toward zero: 511.9 gives 511 and -3.7 gives -3.
    // A string, an absent key and details that are no object all give 0.
    struct {
        const char* details;
        int type;
    } cases[] = {{R"({"type":511})", 511},
                 {R"({"type":511.9})", 511},
                 {R"({"type":"511"})", 0},
                 {"-", 0},
                 {"5", 0},
                 {"[]", 0},
                 {"{}", 0},
                 {R"({"type":-3.7})", -3}};
    for (auto& c : cases) {
        // Each row gets its own communicator, because the type is taken on the first load only.
        // With a shared one, every row would report the type of the first.
        auto s = std::make_unique<ws::CQbWebsocketCommunicator>("u", "t", 1);
        s->HandleStructureFile(Single(kButton, "Pushbutton", c.details, {"active"}));
        auto* button = dynamic_cast<ws::CPushbuttonControl*>(s->GetControl(kButton));
        ASSERT_NE(button, nullptr) << c.details;
        EXPECT_EQ(button->GetButtonType(), c.type) << c.details;
        EXPECT_EQ(button->IsScene(), c.type == 511) << c.details;
    }
    // The second load offers 600 for the same uuid, yet the button must still be a scene: a reload
    // does not replace the type.
    Load(Single(kButton, "Pushbutton", R"({"type":511})", {"active"}));
    Load(Single(kButton, "Pushbutton", R"({"type":600})", {"active"}));
    EXPECT_TRUE(Get<ws::CPushbuttonControl>(kButton)->IsScene());
}

TEST_F(WsControlClassesTest, VentilationHumidityUpdateReportsOnlyRealChanges) {
    // The rows build on each other, so their order matters: `updated` compares a row with the flag
    // the previous row left. The text "true" is no JSON boolean and reads as false, which equals
    // the false before it, so no update is reported.
    struct {
        const char* details;
        bool has, updated;
    } steps[] = {
        {R"({"hasIndoorHumidity":false})", false, false},  // first load
        {R"({"hasIndoorHumidity":true})", true, true},
        {R"({"hasIndoorHumidity":true})", true, false},
        {R"({"hasIndoorHumidity":false})", false, true},
        {R"({"hasIndoorHumidity":"true"})", false, false},
        {"-", false, false},
    };
    for (auto& step : steps) {
        // The load happens inside this call, so it has to come before the getter is checked.
        EXPECT_EQ(LoadReportsUpdate(Single(kVent, "Ventilation", step.details, {"speed"}), kVent),
                  step.updated)
            << step.details;
        EXPECT_EQ(Get<ws::CVentilationControl>(kVent)->HasIndoorHumidity(), step.has) << step.details;
    }
}

TEST_F(WsControlClassesTest, GateTypeComesOnlyFromReloads) {
    // Each row reloads the same gate, and `updated` is true only when the type differs from the
    // row before. The number is truncated, so 2.9 gives 2, and 7 is not accepted and gives 0. An
    // object without a usable number resets the type to 0, whereas null or absent details leave it
    // alone: the final 1 survives both.
    struct {
        const char* details;
        int type;
        bool updated;
    } steps[] = {
        {R"({"animation":3})", 0, false},  // the first load never sets it
        {R"({"animation":3})", 3, true},
        {R"({"animation":3})", 3, false},
        {R"({"animation":7})", 0, true},
        {R"({"animation":5})", 5, true},
        {R"({"animation":"3"})", 0, true},
        {R"({"animation":2.9})", 2, true},
        {"{}", 0, true},
        {R"({"animation":1})", 1, true},
        {"null", 1, false},
        {"-", 1, false},
    };
    for (auto& step : steps) {
        EXPECT_EQ(LoadReportsUpdate(Single(kGate, "Gate", step.details, {"active"}), kGate), step.updated)
            << step.details;
        EXPECT_EQ(Get<ws::CGateControl>(kGate)->GateType(), step.type) << step.details;
    }
}

TEST_F(WsControlClassesTest, GateForcedCommandsFollowTheVersionAsText) {
    for (const char* version : {"12.1.5.17", "12.2.0.0", "13.0.0.0", "9.0.0.0"}) {
        for (double active : {-1.0, 1.0, 0.0}) {
            // gtest has already called SetUp() once for this test. Calling it again gives every
            // combination a fresh start, and LoadEverything() then fetches the new control
            // pointers.
            SetUp();
            LoadEverything();
            PushVersion(version);
            SetValue(S(10), active);
            // With these versions the forced commands go out as single commands whatever the gate
            // is doing, so one expected list serves all three values of active.
            gate->CmdOpen(true);
            gate->CmdClose(true);
            gate->CmdOpen(false);
            gate->CmdClose(false);
            EXPECT_EQ(Commands(), (Strings{Cmd(kGate, "forceOpen"), Cmd(kGate, "forceClose"),
                                           Cmd(kGate, "open"), Cmd(kGate, "close")}))
                << version << " " << active;
        }
    }
    // notReady has an "active" state without a value, while missing has no such state. Both must
    // behave like a gate at rest.
    enum { closing, opening, rest, notReady, missing };
    struct {
        // Below the version limit, force is emulated with stop. A closing gate asked to open gets
        // "stop" and then "open", and asked to close gets nothing, because it is closing already.
        // An opening gate is the mirror image.
        int gate;
        Strings open, close;
    } rows[] = {
        {closing, {"stop", "open"}, {}}, {opening, {}, {"stop", "close"}}, {rest, {"open"}, {"close"}},
        {notReady, {"open"}, {"close"}}, {missing, {"open"}, {"close"}},
    };
    // The last version below the limit, and no version received at all, which takes the same path.
    for (const char* version : {"12.1.5.16", ""}) {
        for (auto& r : rows) {
            SetUp();
            // This structure holds only "position", so S(50) is not the active state here. The
            // rows that set S(50) use the other branch.
            if (r.gate == missing)
                Load(Single(kGate, "Gate", "{}", {"position"}));
            else
                Load(Single(kGate, "Gate", "{}", {"active"}));
            if (*version) PushVersion(version);
            if (r.gate == closing) SetValue(S(50), -1);
            if (r.gate == opening) SetValue(S(50), 1);
            if (r.gate == rest) SetValue(S(50), 0);
            gate = Get<ws::CGateControl>(kGate);
            Commands();
            // The queue is emptied after each command so that the two lists can be checked apart.
            // No value arrives in between, so the gate still reports the same movement for the
            // second command.
            gate->CmdOpen(true);
            Strings open = Commands();
            gate->CmdClose(true);
            Strings close = Commands();
            Strings wantOpen, wantClose;
            for (auto& t : r.open) wantOpen.push_back(Cmd(kGate, t));
            for (auto& t : r.close) wantClose.push_back(Cmd(kGate, t));
            EXPECT_EQ(open, wantOpen) << "'" << version << "' row " << r.gate;
            EXPECT_EQ(close, wantClose) << "'" << version << "' row " << r.gate;
            // Without force the movement is ignored: even an opening gate is sent a plain "open",
            // with no "stop" before it.
            gate->CmdOpen(false);
            EXPECT_EQ(Commands(), Strings{Cmd(kGate, "open")});
        }
    }
}

TEST_F(WsControlClassesTest, WindowLockAndCommands) {
    LoadEverything();
    EXPECT_FALSE(window->StateLocked());  // not ready
    // An empty reason makes the state ready but not locked. Only text with content locks the
    // window.
    PushText(S(17), "");
    EXPECT_FALSE(window->StateLocked());
    PushText(S(17), "Wind");
    EXPECT_TRUE(window->StateLocked());
    EXPECT_EQ(window->StateLockedReason(), "Wind");
    PushValue(S(14), 0.3);
    // The direction is cut toward zero, so -1.5 reads as -1.
    PushValue(S(16), -1.5);
    EXPECT_EQ(window->StatePosition(), 0.3f);
    EXPECT_EQ(window->StateDirection(), -1);

    // The flag selects the "on" or "off" suffix, so false still sends a command.
    window->CmdOpen(false);
    window->CmdOpen(true);
    window->CmdClose(true);
    window->CmdClose(false);
    window->CmdFullOpen();
    window->CmdFullClose();
    window->CmdStop();
    window->CmdMoveToPosition(35);
    // The position is sent as given, without limiting it to a percentage.
    window->CmdMoveToPosition(-5);
    Strings want;
    for (const char* t : {"open/off", "open/on", "close/on", "close/off", "fullopen", "fullclose", "stop",
                          "moveToPosition/35/force", "moveToPosition/-5/force"})
        want.push_back(Cmd(kWindow, t));
    EXPECT_EQ(Commands(), want);
}

TEST_F(WsControlClassesTest, VentilationTimerCommands) {
    LoadEverything();
    // The command text is setTimer/seconds/speed/mode/-1. Without a value for the mode, 0 is sent.
    vent->CmdStartManualTimer(45.7f, 3600);  // mode not ready
    SetValue(S(7), 2);
    vent->CmdStartManualTimer(45.7f, 3600);
    // The speed is cut toward zero and clamped to the int range: -0.5 gives 0, NaN gives 0, 3e9
    // and infinity give 2147483647, and minus infinity gives -2147483648.
    vent->CmdStartManualTimer(-0.5f, 0);
    vent->CmdStartManualTimer(float(kNaN), 1);
    vent->CmdStartManualTimer(float(kInf), 1);
    vent->CmdStartManualTimer(3e9f, 1);
    vent->CmdStartManualTimer(float(-kInf), 1);
    // 2 to the power of 40 is 1099511627776, which shows that the seconds are not narrowed to 32
    // bits. The shift itself needs an unsigned long of 64 bits.
    vent->CmdStartManualTimer(1, 1ul << 40);
    // The command carries the full mode 300, although Mode() reports only its low byte, 300 - 256
    // = 44.
    SetValue(S(7), 300);
    vent->CmdStartManualTimer(1, 1);
    EXPECT_EQ(vent->Mode(), 44);
    vent->CmdStopTimer();
    Strings want;
    for (const char* t :
         {"setTimer/3600/45/0/-1", "setTimer/3600/45/2/-1", "setTimer/0/0/2/-1", "setTimer/1/0/2/-1",
          "setTimer/1/2147483647/2/-1", "setTimer/1/2147483647/2/-1", "setTimer/1/-2147483648/2/-1",
          "setTimer/1099511627776/1/2/-1", "setTimer/1/1/300/-1", "setTimer/0"})
        want.push_back(Cmd(kVent, t));
    Strings got = Commands();
    EXPECT_EQ(got, want);
    for (auto& t : got) {
        EXPECT_EQ(t.find("nan"), std::string::npos) << t;
        EXPECT_EQ(t.find("inf"), std::string::npos) << t;
    }
}

TEST_F(WsControlClassesTest, AudioZoneLogsEveryMissingLookup) {
    CLogCapture capture;
    // "defaultVolume" is the only state and so becomes S(50). The play state is absent, so every
    // lookup of it must be logged.
    Load(Single(kAudio, "AudioZoneV2", "{}", {"defaultVolume"}));
    audio = Get<ws::CAudioPlayerControl>(kAudio);
    EXPECT_FALSE(audio->Play());
    EXPECT_FALSE(audio->Play());
    EXPECT_EQ(audio->State("playState"), nullptr);
    EXPECT_EQ(audio->State("defaultVolume"), session->GetState(S(50)));
    // Three equal lines are expected: one for each of the two Play() calls and one for the direct
    // State() call. Repeated failures are not merged, and the load itself logs no error.
    CLogCapture::xEntry line{"Single", "Could not find the state 'playState' in the mapStateNames"};
    EXPECT_EQ(capture.Errors(), (std::vector<CLogCapture::xEntry>{line, line, line}));

    // Clearing first makes the empty check below cover only the push and the Volume() call.
    capture.Clear();
    PushValue(S(50), 77);
    EXPECT_EQ(audio->Volume(), 77);
    EXPECT_TRUE(capture.Lines().empty());
    audio->CmdVolume(255);
    audio->CmdVolume(0);
    // CmdSetPlay() sends the same "play" and "pause" texts as CmdPlay() and CmdPause(), as the
    // expected list shows.
    audio->CmdSetPlay(false);
    audio->CmdSetPlay(true);
    audio->CmdPlay();
    audio->CmdPause();
    Strings want;
    for (const char* t : {"volume/255", "volume/0", "pause", "play", "play", "pause"})
        want.push_back(Cmd(kAudio, t));
    EXPECT_EQ(Commands(), want);
}

TEST_F(WsControlClassesTest, TwoStatesOfOneNameTheLastUuidWins) {
    // A state keeps the name it was created with, so a reload that names a
    // new uuid "active" while the old uuid stays under another key leaves
    // two states called "active". The later uuid in text order is used.
    for (bool newSortsLast : {true, false}) {
        SetUp();
        // The second uuid sorts either after or before the first, S(21) or S(19) against S(20), so
        // both orders are tested.
        const std::string first = S(20), second = newSortsLast ? S(21) : S(19);
        auto build = [&](bool both) {
            CStructureBuilder b = NewStructure();
            auto& sw = AddControl(b, kSwitch, "Switch", "Switch");
            auto& audio = AddControl(b, kAudio, "Audio", "AudioZoneV2");
            if (both) {
                // The old uuid moves to the key "kept" but still calls itself "active". The audio
                // zone gets the same arrangement, with 2 or 0 against 1 in its own uuid group.
                sw.AddState("active", second).AddState("kept", first);
                audio.AddState("playState", CStructureBuilder::Uuid(12, second == S(21) ? 2 : 0))
                    .AddState("kept", CStructureBuilder::Uuid(12, 1));
            } else {
                sw.AddState("active", first);
                audio.AddState("playState", CStructureBuilder::Uuid(12, 1));
            }
            return b.Build();
        };
        // This load must come first, because it creates the old states under the names they will
        // keep.
        Load(build(false));
        Load(build(true));
        // The old states say on and playing (1 and 2), the new ones off and not playing (0 and 1).
        // The result thus reveals which state is read: true means the old one, which is right only
        // when the new uuid sorts first.
        SetValue(first, 1);
        SetValue(second, 0);
        SetValue(CStructureBuilder::Uuid(12, 1), 2);
        SetValue(CStructureBuilder::Uuid(12, newSortsLast ? 2 : 0), 1);
        EXPECT_EQ(Get<ws::CSwitchControl>(kSwitch)->StateActive(), !newSortsLast);
        EXPECT_EQ(Get<ws::CAudioPlayerControl>(kAudio)->Play(), !newSortsLast);
    }
}
