// The four switch-type accessories on the control harness: which state moves
// On, which values raise events, the commands that writes and the blink
// identify send, and what an unbound accessory does.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "homekit/accessories/AudioPlayerAccessory.h"
#include "homekit/accessories/SceneAccessory.h"
#include "homekit/accessories/SwitchAccessory.h"
#include "homekit/accessories/TimedSwitchAccessory.h"
#include "tests/homekit/AccessoryFixture.h"
#include "wscommunicator/AudioPlayerControl.h"
#include "wscommunicator/PushbuttonControl.h"
#include "wscommunicator/SwitchControl.h"
#include "wscommunicator/TimedSwitchControl.h"

using namespace zk::homekit;
using namespace hk::test;
namespace ws = zk::wscommunicator;

namespace {

// A switch SW ("active" A, "other" O), a timed switch TS ("deactivationDelay"
// D), a scene button PB ("active" P) and an audio zone AZ ("playState" PS,
// "defaultVolume" V).
class SwitchAccessoryTest : public AccessoryTest {
protected:
    // Controls get ids from U(16, 1) up and states ids under U(4, n), so a state's id cannot be
    // mistaken for a control's when a value is pushed or a command is compared.
    const std::string SW = U(16, 1), TS = U(17, 1), PB = U(18, 1), AZ = U(19, 1);
    const std::string A = U(4, 1), O = U(4, 2), D = U(4, 3), P = U(4, 4), PS = U(4, 5), V = U(4, 6);

    // The structure has to be loaded before Get can look up the controls, and all four accessories
    // are built from those controls before the first one is started. Tests therefore begin with
    // bound, running accessories.
    void SetUp() override {
        AccessoryTest::SetUp();
        auto b = NewStructure();
        AddControl(b, SW, "Lamp", "Switch").AddState("active", A).AddState("other", O);
        AddControl(b, TS, "Fan", "TimedSwitch").AddState("deactivationDelay", D);
        AddControl(b, PB, "Scene", "Pushbutton").SetDetails(R"({"type":511})").AddState("active", P);
        AddControl(b, AZ, "Kitchen", "AudioZoneV2").AddState("playState", PS).AddState("defaultVolume", V);
        b.AddMessageCenter(U(5, 1), "Status", U(4, 9));
        Load(b.Build());
        sw = Keep(BuildAccessory<CSwitchAccessory>(Get<ws::CSwitchControl>(SW)));
        timed = Keep(BuildAccessory<CTimedSwitchAccessory>(Get<ws::CTimedSwitchControl>(TS)));
        scene = Keep(BuildAccessory<CSceneAccessory>(Get<ws::CPushbuttonControl>(PB)));
        audio = Keep(BuildAccessory<CAudioPlayerAccessory>(Get<ws::CAudioPlayerControl>(AZ)));
        // The four pointers have different types, which a bare braced list cannot deduce, so the
        // vector names their common base.
        for (CControlAccessoryBase* a : std::vector<CControlAccessoryBase*>{sw, timed, scene, audio})
            a->Start();
    }
    // Pushes a value and waits until its post has been handled.
    void Step(const std::string& uuid, double v) {
        // Pushing and waiting belong together: without the wait, an expectation could read On
        // before the loop has handled the value. The count passed on is the running total for the
        // test, not the number of posts since the last step.
        Value(uuid, v);
        SettlePosts(++posts);
    }
    // Writes the way HomeKit does, through the characteristic and on behalf of a session, on the
    // loop's thread. The lambda holds the parameters by reference, so this relies on RunOnLoop
    // returning only after the lambda has run.
    void Write(CSwitchTypeAccessory* a, bool value) {
        loop->RunOnLoop([&] { a->On()->writeValue(value, session0.get()); });
    }

    CSwitchAccessory* sw = nullptr;
    CTimedSwitchAccessory* timed = nullptr;
    CSceneAccessory* scene = nullptr;
    CAudioPlayerAccessory* audio = nullptr;
    // Running total of the values pushed through Step. It restarts at 0 because gtest makes a new
    // fixture object for each test.
    int posts = 0;
};

TEST_F(SwitchAccessoryTest, ModelsAndServices) {
    struct {
        CSwitchTypeAccessory* a;
        const char* model;
    } cases[] = {
        {sw, "Switch"}, {timed, "Switch (Timed)"}, {scene, "Switch (Scene)"}, {audio, "Switch (Audio)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(c.a->GetModel(), c.model);
        // The HAP struct holds a C string, so the text is compared here and not the pointer.
        EXPECT_STREQ(c.a->GetHAPAccessory()->model, c.model);
        EXPECT_EQ(c.a->GetSerialNumber(), c.a->GetControlUuid());
        EXPECT_TRUE(c.a->HasServices());
        EXPECT_EQ(c.a->GetService(64), c.a->GetSwitchService());
        EXPECT_TRUE(c.a->GetSwitchService()->IsPrimary());
        EXPECT_EQ(c.a->GetSwitchService()->Name()->readValue(), c.a->GetName());
        EXPECT_NE(c.a->On()->getWriteHandler(), nullptr);
    }
}

TEST_F(SwitchAccessoryTest, WhichStatesMoveOnAndWhichValuesRaise) {
    // Switch: "active" moves On; any other state of the switch changes nothing.
    Step(A, 1);
    EXPECT_TRUE(sw->On()->readValue());
    // Serves as the baseline for the next pushes: the change to true raised one event, and the
    // "other" values must leave the count at 1.
    size_t raised = Notifications(sw->On());
    EXPECT_EQ(raised, 1u);
    // Two different values, so the second push is not a mere repeat of the first.
    Step(O, 5);
    Step(O, 6);
    EXPECT_TRUE(sw->On()->readValue());
    EXPECT_EQ(Notifications(sw->On()), raised);

    // Timed switch: a delay counting down keeps On true and raises once.
    Step(D, 5);
    EXPECT_TRUE(timed->On()->readValue());
    raised = Notifications(timed->On());
    EXPECT_EQ(raised, 1u);
    // 4 and 3 are both non-zero, so On is computed as true again and no second event may follow.
    Step(D, 4);
    Step(D, 3);
    EXPECT_TRUE(timed->On()->readValue());
    EXPECT_EQ(Notifications(timed->On()), raised);
    EXPECT_TRUE(sink->Adds(timed->On()).empty());
    // Zero is the value that ends the run: On falls to false and the count goes from 1 to 2.
    Step(D, 0);
    EXPECT_FALSE(timed->On()->readValue());
    EXPECT_EQ(Notifications(timed->On()), raised + 1);

    // Scene: "active".
    Step(P, 1);
    EXPECT_TRUE(scene->On()->readValue());

    // Audio: every state re-reads Play; only a flip raises.
    Step(PS, 2);
    EXPECT_TRUE(audio->On()->readValue());
    // Taken after playback has started, so the volume pushes below are measured against it and the
    // later pause must add exactly one.
    raised = Notifications(audio->On());
    // The volume is handled too, but the play state is still 2, so reading it again gives the same
    // true.
    Step(V, 30);
    Step(V, 31);
    EXPECT_TRUE(audio->On()->readValue());
    EXPECT_EQ(Notifications(audio->On()), raised);
    // A play state of 1 reads as not playing, unlike the 2 above, and this flip is the one that
    // raises.
    Step(PS, 1);
    EXPECT_FALSE(audio->On()->readValue());
    EXPECT_EQ(Notifications(audio->On()), raised + 1);
}

TEST_F(SwitchAccessoryTest, WritesBecomeTheControlsCommands) {
    struct {
        CSwitchTypeAccessory* a;
        bool value;
        std::string command;
    } cases[] = {
        {sw, true, Cmd(SW, "on")},      {sw, false, Cmd(SW, "off")},      {timed, true, Cmd(TS, "on")},
        {timed, false, Cmd(TS, "off")}, {scene, true, Cmd(PB, "on")},     {scene, false, Cmd(PB, "off")},
        {audio, true, Cmd(AZ, "play")}, {audio, false, Cmd(AZ, "pause")},
    };
    // The rows share one set of accessories, and each accessory is written true before false.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Write(c.a, c.value);
        // Comparing with a one-element list also catches extra commands. It depends on Commands()
        // handing out only what came since its last call; with a growing log the second row would
        // already see two entries.
        EXPECT_EQ(Commands(), std::vector<std::string>{c.command});
    }
}

TEST_F(SwitchAccessoryTest, UnboundAWriteSendsNothingAndProcessingKeepsOn) {
    // The stored form of the bound switch is the only input for the second accessory. Built from
    // JSON without a control, it stays unbound.
    picojson::object json;
    sw->GetJson(json);
    auto* stored = Keep(BuildAccessory<CSwitchAccessory>(json));
    Write(stored, true);
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    Value(A, 0);  // "active" is 0 now; unbound, the accessory keeps its own value
    // The state is handed over directly, since the accessory has no control to deliver it. A bound
    // switch would take the 0 and turn off.
    loop->RunOnLoop([&] { stored->processState(session->GetState(A)); });
    EXPECT_TRUE(stored->On()->readValue());
    EXPECT_TRUE(stored->StateActive());
    // Calls the command method without going through On's write handler, so both routes are shown
    // to send nothing when unbound.
    stored->CmdActive(false);
    EXPECT_EQ(Commands(), std::vector<std::string>{});
}

TEST_F(SwitchAccessoryTest, IdentifyBlinksTwiceAndEndsAsItBegan) {
    for (bool initially : {false, true}) {
        SCOPED_TRACE(initially ? "on" : "off");
        // Sets the starting value as an update and not as a write, so no command of its own gets
        // into the list checked below.
        loop->RunOnLoop([&] { sw->On()->updateValue(initially, true); });
        loop->RunOnLoop([&] { sw->Identify(); });
        std::vector<std::string> sent;
        // Each poll takes the commands that have arrived and adds them to the list outside the
        // lambda, so none is lost between polls.
        ASSERT_TRUE(WaitUntil([&] {
            for (const auto& c : Commands()) sent.push_back(c);
            return sent.size() >= 4;
        }));
        // Four more step lengths give a surplus fifth command time to appear; stopping at the
        // fourth would miss it.
        std::this_thread::sleep_for(milliseconds(4 * CAccessoryBase::GetTimings().identifyStepMs));
        for (const auto& c : Commands()) sent.push_back(c);
        const std::string on = Cmd(SW, "on"), off = Cmd(SW, "off");
        // The first command is the opposite of the starting value and the last one restores it:
        // from on, the order is off, on, off, on.
        EXPECT_EQ(sent, initially ? (std::vector<std::string>{off, on, off, on})
                                  : (std::vector<std::string>{on, off, on, off}));
        EXPECT_EQ(sw->On()->readValue(), initially) << "commands only; On follows the controller";
    }
}

}  // namespace
