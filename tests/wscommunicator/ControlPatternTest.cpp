// The common control class pattern: state members that a reload drops or
// replaces, ForgetState, and the add-once state listener registration.
#include <gtest/gtest.h>

#include "support/WsControlHarness.h"
#include "wscommunicator/AudioPlayerControl.h"
#include "wscommunicator/GateControl.h"
#include "wscommunicator/SwitchControl.h"

using namespace hk::test;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
std::string C(uint32_t i) { return CStructureBuilder::Uuid(20, i); }
std::string S(uint32_t i) { return CStructureBuilder::Uuid(21, i); }
const std::string kSwitch = C(1), kGate = C(2), kAudio = C(3);
}  // namespace

// Keeps the structure builder alive between loads, so that a test can edit it and load the result
// again over the same controls.
class WsControlPatternTest : public WsControlTest {
protected:
    void SetUp() override {
        WsControlTest::SetUp();
        b = NewStructure();
        sw = &AddControl(b, kSwitch, "Switch", "Switch");
        sw->AddState("active", S(1));
        auto& g = AddControl(b, kGate, "Gate", "Gate");
        g.AddState("active", S(2)).AddState("position", S(3)).AddState("preventOpen", S(4));
        AddControl(b, kAudio, "Audio", "AudioZoneV2")
            .AddState("playState", S(5))
            .AddState("defaultVolume", S(6));
        Load(b.Build());
        // Leaves every state ready: the switch on, the gate opening at position 1 with preventOpen
        // set, and the audio zone playing at volume 30.
        for (uint32_t i = 1; i <= 4; ++i) SetValue(S(i), 1);
        SetValue(S(5), 2);
        SetValue(S(6), 30);
    }

    CStructureBuilder b;
    // Points into b, so changes made through it show up in the next b.Build().
    CStructureBuilder::Control* sw = nullptr;
};

TEST_F(WsControlPatternTest, ForgetStateDropsOnlyThatState) {
    CLogCapture capture;
    auto* gate = Get<ws::CGateControl>(kGate);
    auto* audio = Get<ws::CAudioPlayerControl>(kAudio);
    gate->ForgetState(session->GetState(S(3)));
    EXPECT_EQ(gate->StatePosition(), 0.0);
    EXPECT_TRUE(gate->IsOpening());
    EXPECT_TRUE(gate->StatePreventOpen());
    // Null and a state of another control are both ignored, so the gate keeps its remaining
    // states.
    gate->ForgetState(nullptr);
    gate->ForgetState(session->GetState(S(5)));  // not one of the gate's
    EXPECT_TRUE(gate->IsOpening());

    audio->ForgetState(session->GetState(S(5)));
    EXPECT_EQ(audio->Volume(), 30);
    // Checked before Play(), because forgetting a state logs nothing. The error appears only when
    // the getter looks the name up.
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_FALSE(audio->Play());
    EXPECT_EQ(capture.Errors(), (std::vector<CLogCapture::xEntry>{
                                    {"Audio", "Could not find the state 'playState' in the mapStateNames"}}));
}

TEST_F(WsControlPatternTest, ReloadThatDropsOrReplacesActiveReadsDefaultsUntilTheNewValue) {
    // The same pointer is used throughout, since the reloads keep the control and change only its
    // states.
    auto* s = Get<ws::CSwitchControl>(kSwitch);
    ASSERT_TRUE(s->StateActive());
    sw->RemoveState("active");
    Load(b.Build());
    EXPECT_EQ(session->GetState(S(1)), nullptr);
    EXPECT_FALSE(s->StateActive());

    sw->AddState("active", S(1));
    Load(b.Build());
    // The uuid is back, but its earlier value 1 is not: the state needs a new value first.
    EXPECT_FALSE(s->StateActive());
    PushValue(S(1), 1);
    EXPECT_TRUE(s->StateActive());

    sw->AddState("active", S(9));  // same name, new uuid
    Load(b.Build());
    EXPECT_EQ(session->GetState(S(1)), nullptr);
    EXPECT_FALSE(s->StateActive());
    PushValue(S(9), 1);
    EXPECT_TRUE(s->StateActive());
}

TEST_F(WsControlPatternTest, AddOnceKeepsTheFirstPlaceAcrossReloads) {
    CEventLog events;
    // Writes one line per call into a shared log, so the order of the listeners can be checked as
    // well as the number of calls.
    struct xNamed : ws::IStateListener {
        xNamed(CEventLog& l, const char* n) : log(l), name(n) {}
        void OnStateReady(ws::CState*) override { log.Add(name + " ready"); }
        void OnStateChanged(ws::CState*) override { log.Add(name + " changed"); }
        void OnStateObsolete(std::string) override {}
        CEventLog& log;
        std::string name;
    } first(events, "first"), second(events, "second");

    // Both reloads keep S(1), so this pointer stays valid until the listeners are removed.
    ws::CState* active = session->GetState(S(1));
    EXPECT_FALSE(active->AddListenerOnce(nullptr));
    ASSERT_TRUE(active->AddListenerOnce(&first));  // ready: told at once
    active->AddListener(&second);
    for (int reload = 0; reload < 2; ++reload) {
        // The reload makes the state not ready again, which is why the next value is reported as
        // "ready" and not as "changed".
        Load(b.Build());
        // What a control class does in Finalize on every load.
        EXPECT_TRUE(session->GetState(S(1))->AddListenerOnce(&first));
    }
    PushValue(S(1), 0);  // first value after the reload: ready
    PushValue(S(1), 1);
    EXPECT_EQ(events.Events(),
              (std::vector<std::string>{"first ready", "second ready",  // at registration
                                        "first ready", "second ready", "first changed", "second changed"}));
    // The listeners are locals and must be off the state before they go out of scope. The second
    // removal of `first` returns false, which proves that the repeated calls left a single entry.
    active->RemoveListener(&first);
    active->RemoveListener(&second);
    EXPECT_FALSE(active->RemoveListener(&first));
}
