// The session's count of waiting controls per type, which the plugin's start
// reads instead of walking every control: after every step of loads, values,
// reloads that add, remove and re-arm controls, states that leave or move and
// a reconnect's reload, it equals what a walk of the controls finds (controls
// of that type with IsReady() false), for every type, so any choice of
// supported types gets the walk's answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/WsControlHarness.h"

using namespace hk::test;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
std::string C(uint32_t i) { return CStructureBuilder::Uuid(60, i); }  // controls
std::string S(uint32_t i) { return CStructureBuilder::Uuid(61, i); }  // their states

// One control of a load: uuid, type text, states (name, uuid).
struct xCtl {
    std::string uuid, type;
    std::vector<std::pair<std::string, std::string>> states;
};
}  // namespace

class WsWaitingControlsTest : public WsControlTest {
protected:
    void LoadControls(const std::vector<xCtl>& controls) {
        CStructureBuilder b = NewStructure();
        for (const auto& ctl : controls) {
            auto& c = AddControl(b, ctl.uuid, "Control " + ctl.uuid.substr(32), ctl.type);
            for (const auto& [name, uuid] : ctl.states) c.AddState(name, uuid);
        }
        Load(b.Build());
    }

    // The walk the start used to make, per type.
    std::vector<int> Walked() {
        std::vector<int> waiting(ws::kControlTypeCount, 0);
        std::vector<ws::CControl*> controls;
        session->GetControls(controls);
        for (ws::CControl* c : controls)
            if (c && !c->IsReady()) ++waiting[static_cast<size_t>(c->Kind())];
        return waiting;
    }
    std::vector<int> Counted() {
        std::vector<int> waiting(ws::kControlTypeCount, 0);
        for (size_t k = 0; k < ws::kControlTypeCount; ++k)
            waiting[k] = session->WaitingControls(static_cast<ws::ControlType>(k));
        return waiting;
    }
    int TotalWaiting() {
        int n = 0;
        for (int w : Walked()) n += w;
        return n;
    }
};

TEST_F(WsWaitingControlsTest, TheCountAgreesWithAWalkOfTheControlsAtEveryStep) {
    using Step = std::function<void()>;
    auto load = [this](std::vector<xCtl> controls) -> Step {
        return [this, controls] { LoadControls(controls); };
    };
    auto value = [this](const std::string& uuid) -> Step { return [this, uuid] { PushValue(uuid, 1); }; };
    const xCtl sw{C(1), "Switch", {{"active", S(1)}}};
    const xCtl blind{C(2), "Jalousie", {{"up", S(2)}, {"down", S(3)}, {"position", S(4)}}};
    const xCtl page{C(3), "Webpage", {{"value", S(5)}}};  // no class of its own: Plain
    const xCtl alarm{C(4), "Alarm", {{"armed", S(6)}}};
    const xCtl bare{C(5), "Switch", {}};
    const xCtl sw2{C(6), "Switch", {{"active", S(7)}}};
    struct {
        const char* name;
        std::vector<Step> steps;
        int waitingAtEnd;
    } cases[] = {
        {"first load, then the values one by one",
         {load({sw, blind, page, alarm, bare}), value(S(1)), value(S(2)), value(S(3)), value(S(4)),
          value(S(5)), value(S(6)), value(S(1))},
         0},
        {"a value before any load, and one for no state",
         {value(S(1)), load({sw}), value(C(99)), value(S(1))},
         0},
        {"a reload removes a waiting control and adds one",
         {load({sw, blind}), value(S(1)), load({sw, sw2}), value(S(7))},
         1},  // the reload armed the switch again
        {"a reconnect's reload arms every control again",
         {load({sw, blind, page}), value(S(1)), value(S(2)), value(S(3)), value(S(4)), value(S(5)),
          load({sw, blind, page}), value(S(2))},
         3},
        {"a state leaves a control that waited only for it",
         {load({sw, {C(2), "Jalousie", {{"up", S(2)}, {"down", S(3)}}}}), value(S(1)), value(S(2)),
          load({sw, {C(2), "Jalousie", {{"up", S(2)}}}}), value(S(1)), value(S(2))},
         0},
        {"a state moves to another control, waiting or not",
         {load({{C(1), "Switch", {{"active", S(1)}, {"extra", S(8)}}}, sw2}), value(S(7)),
          load({sw, {C(6), "Switch", {{"active", S(7)}, {"extra", S(8)}}}}), value(S(8)), value(S(1)),
          value(S(7))},
         0},
        {"every control leaves while waiting", {load({sw, blind, alarm}), value(S(2)), load({})}, 0},
        {"a control changes its type",
         {load({sw}), load({{C(1), "Jalousie", {{"active", S(1)}}}}), value(S(1))},
         0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        session = std::make_unique<ws::CQbWebsocketCommunicator>("user", "token", 1);
        int step = 0;
        for (const auto& run : test.steps) {
            run();
            ++step;
            ASSERT_EQ(Counted(), Walked()) << "after step " << step;
        }
        EXPECT_EQ(TotalWaiting(), test.waitingAtEnd);
        session.reset();
    }
}

// Controls that a load deletes while they wait take their count with them,
// and a kind outside the table reads 0.
TEST_F(WsWaitingControlsTest, ACountEndsWithItsControls) {
    LoadControls({{C(1), "Switch", {{"active", S(1)}}}, {C(2), "Switch", {{"active", S(2)}}}});
    EXPECT_EQ(session->WaitingControls(ws::ControlType::Switch), 2);
    LoadControls({});
    EXPECT_EQ(session->WaitingControls(ws::ControlType::Switch), 0);
    EXPECT_EQ(session->WaitingControls(static_cast<ws::ControlType>(ws::kControlTypeCount)), 0);
}
