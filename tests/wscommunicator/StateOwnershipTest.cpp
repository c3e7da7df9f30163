// Who holds a state uuid across reloads: a uuid that moves from one control
// to another (earlier or later in load order, new or leaving), one that two
// controls name in the same file, and a message center replaced by another
// one that keeps its "changed" uuid. After every load each uuid has exactly
// one state, held by the first control in load order that names it, every
// value reaches that state and the session becomes ready. Run under ASan, the
// same sequences show that no state is freed twice, used after it was freed,
// or leaked.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "support/WsControlHarness.h"
#include "wscommunicator/SystemStatusControl.h"

using namespace hk::test;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
std::string C(uint32_t i) { return CStructureBuilder::Uuid(40, i); }  // controls, sorted by i
std::string S(uint32_t i) { return CStructureBuilder::Uuid(41, i); }  // states

// One control of a load: its uuid and its states (name, uuid).
struct xCtl {
    std::string uuid;
    std::vector<std::pair<std::string, std::string>> states;
};
// One structure: controls, and a message center with its "changed" state
// when `center` is not empty.
struct xLoad {
    xLoad(std::vector<xCtl> c, std::string m = "", std::string ch = "")
        : controls(std::move(c)), center(std::move(m)), changed(std::move(ch)) {}
    std::vector<xCtl> controls;
    std::string center, changed;
};

const std::string A = C(1), B = C(2), New = C(3), First = C(0), M1 = C(10), M2 = C(11);
const std::string a = S(1), b = S(2), x = S(50), y = S(51), c = S(90);
}  // namespace

class WsStateOwnershipTest : public WsControlTest {
protected:
    static std::string Build(const xLoad& load) {
        CStructureBuilder builder = NewStructure();
        for (const auto& ctl : load.controls) {
            auto& control = AddControl(builder, ctl.uuid, "Control " + ctl.uuid.substr(32), "Switch");
            for (const auto& [name, uuid] : ctl.states) control.AddState(name, uuid);
        }
        if (!load.center.empty())
            builder.AddMessageCenter(load.center, "Center " + load.center.substr(32), load.changed);
        return builder.Build();
    }

    // The holder of each uuid: the first control in load order (uuid order,
    // then the message center) that names it; plus how many refusals the load
    // must log.
    static std::map<std::string, std::string> Owners(const xLoad& load, size_t& refusals) {
        std::vector<xCtl> order = load.controls;
        std::sort(order.begin(), order.end(), [](const xCtl& l, const xCtl& r) { return l.uuid < r.uuid; });
        if (!load.center.empty()) order.push_back({load.center, {{"changed", load.changed}}});
        std::map<std::string, std::string> owners;
        refusals = 0;
        for (const auto& ctl : order) {
            std::set<std::string> mine;
            for (const auto& [name, uuid] : ctl.states) {
                auto [it, fresh] = owners.emplace(uuid, ctl.uuid);
                if (!fresh && it->second != ctl.uuid && mine.insert(uuid).second) ++refusals;
            }
        }
        return owners;
    }

    // Loads `load`, gives every state a value and checks ownership, values,
    // readiness and the refusal lines.
    void LoadAndCheck(const xLoad& load, int round, const std::string& label) {
        SCOPED_TRACE(label + ", load " + std::to_string(round));
        size_t refusals = 0;
        auto owners = Owners(load, refusals);
        CLogCapture logs;
        Load(Build(load));
        EXPECT_EQ(logs.Errors().size(), refusals);
        for (auto& e : logs.Errors())
            EXPECT_NE(e.text.find("is already a state of"), std::string::npos) << e.text;

        EXPECT_EQ(session->GetState(), ws::waitingforstates);
        // Values for uuids that left reach nothing (and no freed state).
        for (const auto& uuid : named)
            if (!owners.count(uuid)) PushValue(uuid, -1);
        named.clear();
        for (const auto& [uuid, owner] : owners) named.insert(uuid);
        double value = round * 100;
        for (const auto& [uuid, owner] : owners) PushValue(uuid, ++value);
        EXPECT_EQ(session->GetState(), ws::ready);

        value = round * 100;
        std::map<std::string, size_t> held;
        for (const auto& [uuid, owner] : owners) {
            ++value;
            ++held[owner];
            ws::CState* s = session->GetState(uuid);
            ws::CControl* control = session->GetControl(owner);
            ASSERT_NE(s, nullptr) << uuid;
            ASSERT_NE(control, nullptr) << owner;
            EXPECT_EQ(s->Owner(), control) << uuid;
            EXPECT_EQ(control->GetStateByUuid(uuid), s) << uuid;
            EXPECT_EQ(s->GetDoubleValue(), value) << uuid;
        }
        for (const auto& ctl : load.controls)
            EXPECT_EQ(session->GetControl(ctl.uuid)->GetStatesMap().size(), held[ctl.uuid]) << ctl.uuid;
        if (!load.center.empty()) {
            ws::CSystemStatusControl* status = session->GetSystemStatusControl();
            ASSERT_NE(status, nullptr);
            EXPECT_EQ(status->Uuid(), load.center);
            // The current center hears its "changed" state and asks for entries.
            Sent();
            PushValue(load.changed, -value);
            EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(load.center, "getEntries")});
        }
    }

    std::set<std::string> named;  // the state uuids of the previous load
};

TEST_F(WsStateOwnershipTest, ReloadSequences) {
    struct {
        const char* name;
        std::vector<xLoad> loads;
    } cases[] = {
        {"a uuid moves from a kept control to a later one, then is dropped",
         {{{{A, {{"a", a}, {"x", x}}}, {B, {{"b", b}}}}},
          {{{A, {{"a", a}}}, {B, {{"b", b}, {"x", x}}}}},
          {{{A, {{"a", a}}}, {B, {{"b", b}, {"x", x}}}}},
          {{{A, {{"a", a}}}, {B, {{"b", b}}}}}}},
        {"a uuid moves from a kept control to an earlier one, then is dropped",
         {{{{A, {{"a", a}}}, {B, {{"b", b}, {"x", x}}}}},
          {{{A, {{"a", a}, {"x", x}}}, {B, {{"b", b}}}}},
          {{{A, {{"a", a}, {"x", x}}}, {B, {{"b", b}}}}},
          {{{A, {{"a", a}}}, {B, {{"b", b}}}}}}},
        {"a uuid moves to a new control, which then leaves",
         {{{{A, {{"a", a}, {"x", x}}}}},
          {{{A, {{"a", a}}}, {New, {{"x", x}}}}},
          {{{A, {{"a", a}}}, {New, {{"x", x}}}}},
          {{{A, {{"a", a}}}}}}},
        {"a uuid moves from a leaving control to a new one sorted first",
         {{{{A, {{"a", a}, {"x", x}}}, {B, {{"b", b}}}}},
          {{{First, {{"x", x}}}, {B, {{"b", b}}}}},
          {{{First, {{"x", x}}}, {B, {{"b", b}}}}}}},
        {"a uuid moves from a control that leaves later in the same load",
         {{{{A, {{"a", a}, {"x", x}}}, {B, {{"b", b}}}}},
          {{{B, {{"b", b}, {"x", x}}}}},
          {{{B, {{"b", b}, {"x", x}}}}}}},
        {"two controls swap a uuid each",
         {{{{A, {{"a", a}, {"x", x}}}, {B, {{"b", b}, {"y", y}}}}},
          {{{A, {{"a", a}, {"y", y}}}, {B, {{"b", b}, {"x", x}}}}},
          {{{A, {{"a", a}, {"y", y}}}, {B, {{"b", b}, {"x", x}}}}}}},
        {"a uuid named by two controls: the first in load order holds it",
         {{{{A, {{"a", a}, {"x", x}}}, {B, {{"b", b}, {"x", x}}}}},
          {{{A, {{"a", a}, {"x", x}}}, {B, {{"b", b}, {"x", x}}}}},
          {{{A, {{"a", a}}}, {B, {{"b", b}, {"x", x}}}}},
          {{{A, {{"a", a}, {"x", x}}}, {B, {{"b", b}, {"x", x}}}}},
          {{{A, {{"a", a}}}, {B, {{"b", b}}}}}}},
        {"the message center is replaced by a new one that keeps \"changed\"",
         {{{{A, {{"a", a}}}}, M1, c},
          {{{A, {{"a", a}}}}, M2, c},
          {{{A, {{"a", a}}}}, M2, c},
          {{{A, {{"a", a}}}}, M2, c}}},
    };
    for (const auto& test : cases) {
        session = std::make_unique<ws::CQbWebsocketCommunicator>("user", "token", 1);
        named.clear();
        int round = 0;
        for (const auto& load : test.loads) LoadAndCheck(load, ++round, test.name);
        session.reset();  // every state deleted exactly once
    }
}
