// The control accessory base on the control harness: state coalescing and
// posts, scheduling failures, binding and its flags, system status, and the
// binding faults (a vanished control, the lookup around processState, a
// state under a new uuid, a replaced message center).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "homekit/accessories/SwitchAccessory.h"
#include "tests/homekit/AccessoryFixture.h"
#include "utils/PluginUtils.h"
#include "wscommunicator/QbWebsocketCommunicator.h"
#include "wscommunicator/SwitchControl.h"

using namespace zk::homekit;
using namespace hk::test;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {

// A control accessory that keeps the base's processState.
class BareAccessory final : public CControlAccessoryBase {
public:
    explicit BareAccessory(ws::CControl* control) : CControlAccessoryBase(control) {}
    ~BareAccessory() override { Shutdown(); }
};

// The switch SW ("Lamp") with "active" A and two more states S2 and S3
// (uuids in the order A < S2 < S3); a message center M with "changed" CH.
class ControlAccessoryTest : public AccessoryTest {
protected:
    const std::string SW = U(16, 1), A = U(4, 1), S2 = U(4, 2), S3 = U(4, 3);
    const std::string M = U(5, 1), CH = U(4, 9);

    CStructureBuilder Structure(bool withSwitch = true, const std::string& active = "") {
        auto b = NewStructure();
        if (withSwitch) {
            AddControl(b, SW, "Lamp", "Switch")
                .AddState("active", active.empty() ? A : active)
                .AddState("second", S2)
                .AddState("third", S3);
        }
        b.AddMessageCenter(M, "Status", CH);
        return b;
    }
    ws::CSwitchControl* Switch() { return Get<ws::CSwitchControl>(SW); }
    ProbeAccessory* StartedProbe() {
        auto* p = Keep(BuildAccessory<ProbeAccessory>(Switch(), directory.get()));
        p->Start();
        return p;
    }
    CSwitchAccessory* StartedSwitch() {
        auto* a = Keep(BuildAccessory<CSwitchAccessory>(Switch()));
        a->Start();
        return a;
    }
    void Write(COnCharacteristic* on, bool value) {
        loop->RunOnLoop([&] { on->writeValue(value, session0.get()); });
    }
    std::string Cmd(const std::string& text) { return WsControlTest::Cmd(SW, text); }
    // The stored record of an accessory built from the switch as loaded now.
    picojson::object StoredRecord() {
        picojson::object json;
        ProbeAccessory(Switch(), nullptr).GetJson(json);
        return json;
    }
};

// ---------------------------------------------------------------- coalescing

TEST_F(ControlAccessoryTest, ChangesInsideOneWindowBecomeOnePostPerState) {
    CControlAccessoryBase::SetTimings({100});
    Load(Structure().Build());
    auto* p = StartedProbe();
    EXPECT_TRUE(p->IsListening());

    // Three changes of one state: one processState, with the value at the end.
    Value(A, 1);
    Value(A, 2);
    Value(A, 3);
    SettlePosts(1);
    QuietWindow();
    auto processed = p->Processes();
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].name, "active");
    EXPECT_EQ(processed[0].value, 3);
    EXPECT_EQ(processed[0].thread, loop->ThreadId());
    EXPECT_TRUE(processed[0].ownerHeld) << "processState runs inside the owner's call";

    // Three states, changed against their uuid order: posted together, in
    // uuid order, by one callback.
    p->Clear();
    Value(S3, 1);
    Value(S2, 1);
    Value(A, 4);
    SettlePosts(4);
    EXPECT_EQ(p->ProcessedNames(), (std::vector<std::string>{"active", "second", "third"}));

    // A change after the callback opens a new window.
    p->Clear();
    Value(S2, 2);
    SettlePosts(5);
    EXPECT_EQ(p->ProcessedNames(), std::vector<std::string>{"second"});
    QuietWindow();
    EXPECT_EQ(directory->Calls(), 5);
}

TEST_F(ControlAccessoryTest, StatesThatAreReadyAtStartReportInTheFirstWindow) {
    Load(Structure().Build());
    Value(A, 1);
    Value(S2, 1);
    auto* p = StartedProbe();
    SettlePosts(2);
    EXPECT_EQ(p->ProcessedNames(), (std::vector<std::string>{"active", "second"}));
}

// ------------------------------------------------------------------ failures

TEST_F(ControlAccessoryTest, AFailedPostLogsFiveLinesAndTheNextChangePostsAgain) {
    Load(Structure().Build());
    auto* p = StartedProbe();
    loop.reset();  // no run loop: scheduling fails
    Value(A, 1);
    const std::string dashes(79, '-');
    const std::vector<std::string> expected{
        "Lamp " + dashes, "Lamp " + dashes,
        "Lamp Failed to process state on on accessory, error with scheduling on HAP runloop!",
        "Lamp " + dashes, "Lamp " + dashes};
    ASSERT_TRUE(WaitUntil([&] { return LogTexts("Accessory").size() >= 5; }));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(LogTexts("Accessory"), expected);

    loop = std::make_unique<RunLoopThread>();
    Value(A, 2);
    SettlePosts(1);
    ASSERT_EQ(p->Processes().size(), 1u) << "the failed entry was cleared; the next change posts";
    EXPECT_EQ(p->Processes()[0].value, 2);
    EXPECT_EQ(LogTexts("Accessory").size(), 5u);
}

TEST_F(ControlAccessoryTest, TheBaseProcessStateOnlyLogs) {
    Load(Structure().Build());
    auto* bare = Keep(BuildAccessory<BareAccessory>(Switch()));
    bare->Start();
    Value(A, 1);
    SettlePosts(1);
    EXPECT_EQ(LogTexts("Accessory"),
              std::vector<std::string>{"Lamp ERROR - Base implementation of process state called!"});
}

TEST_F(ControlAccessoryTest, PostsForAnUnknownAidOrUuidAreDropped) {
    Load(Structure().Build());
    auto* p = StartedProbe();
    Value(A, 1);
    SettlePosts(1);
    p->Clear();
    auto post = [&](uint64_t aid, const std::string& uuid, size_t size) {
        uint8_t context[CControlAccessoryBase::kPostBytes + 1] = {};
        std::memcpy(context, &aid, sizeof aid);
        std::memcpy(context + sizeof aid, uuid.data(),
                    std::min(uuid.size(), CControlAccessoryBase::kUuidBytes - 1));
        loop->RunOnLoop([&] { CControlAccessoryBase::ProcessStateOnHkLoop(context, size); });
    };
    const int hits = directory->Hits();
    post(p->GetAid() + 1, A, CControlAccessoryBase::kPostBytes);  // no such accessory
    EXPECT_EQ(directory->Hits(), hits);
    post(p->GetAid(), U(4, 77), CControlAccessoryBase::kPostBytes);  // no such state
    post(p->GetAid(), A, CControlAccessoryBase::kPostBytes - 1);     // not a post
    post(p->GetAid(), A, CControlAccessoryBase::kPostBytes + 1);
    EXPECT_TRUE(p->Processes().empty());
    post(p->GetAid(), A, CControlAccessoryBase::kPostBytes);
    EXPECT_EQ(p->ProcessedNames(), std::vector<std::string>{"active"});
}

// A state uuid that cannot travel in a post (longer than the controller's
// 35 characters) is logged and not posted; the others still are.
TEST_F(ControlAccessoryTest, AnOverlongStateUuidIsNotPosted) {
    const std::string longUuid = A + "-extra";
    auto b = Structure();
    AddControl(b, U(17, 1), "Odd", "Switch").AddState("active", longUuid).AddState("second", U(4, 21));
    Load(b.Build());
    auto* p = Keep(BuildAccessory<ProbeAccessory>(Get<ws::CSwitchControl>(U(17, 1)), directory.get()));
    p->Start();
    SetValue(longUuid, 1);  // no value table can carry it: straight to the state
    Value(U(4, 21), 1);
    SettlePosts(1);
    QuietWindow();
    EXPECT_EQ(p->ProcessedNames(), std::vector<std::string>{"second"});
    EXPECT_EQ(LogTexts("Accessory"),
              std::vector<std::string>{"Odd State uuid too long to post: " + longUuid});
}

// ------------------------------------------------------------------- binding

TEST_F(ControlAccessoryTest, AStoredAccessoryStartsWhenItIsBound) {
    Load(Structure().Build());
    Value(A, 1);
    picojson::object json;
    BuildAccessory<CSwitchAccessory>(Switch())->GetJson(json);
    auto* a = Keep(BuildAccessory<CSwitchAccessory>(json));
    a->Start();
    EXPECT_FALSE(a->IsListening());
    EXPECT_TRUE(a->IsStartPending());
    Value(A, 0);
    Value(A, 1);
    QuietWindow();
    EXPECT_EQ(directory->Calls(), 0) << "nothing registered";
    EXPECT_FALSE(a->On()->readValue());

    bool changed = false;
    a->SetControl(Switch(), changed);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(a->IsListening());
    EXPECT_FALSE(a->IsStartPending());
    SettlePosts(1);
    EXPECT_TRUE(a->On()->readValue()) << "the ready state reported at once";
    Value(A, 0);
    SettlePosts(2);
    EXPECT_FALSE(a->On()->readValue());
}

TEST_F(ControlAccessoryTest, SetControlFlags) {
    struct Case {
        const char* name;
        std::function<void(CStructureBuilder::Control&, CStructureBuilder&)> control;  // the loaded switch
        std::function<void(picojson::object&)> stored;                                 // the stored record
        bool changed;
        bool bound;
    } cases[] = {
        {"matching", nullptr, nullptr, false, true},
        {"name", nullptr, [](picojson::object& j) { j["name"] = picojson::value("Other"); }, true, true},
        {"aid", nullptr, [](picojson::object& j) { j["aid"] = picojson::value("5"); }, true, true},
        {"serial", nullptr, [](picojson::object& j) { j["serial"] = picojson::value("x"); }, true, true},
        {"uuid", nullptr, [](picojson::object& j) { j["control"] = picojson::value("x"); }, true, true},
        {"type", nullptr, [](picojson::object& j) { j["controlType"] = picojson::value(8.0); }, true, true},
        {"room name", nullptr, [](picojson::object& j) { j["zkRoomName"] = picojson::value("Hall"); }, true,
         true},
        {"room uuid", nullptr, [](picojson::object& j) { j["zkRoomUuid"] = picojson::value("x"); }, true,
         true},
        {"no room",
         [](CStructureBuilder::Control& c, CStructureBuilder&) { c.Set("room", picojson::value("")); },
         nullptr, true, true},
        {"no room, none stored",
         [](CStructureBuilder::Control& c, CStructureBuilder&) { c.Set("room", picojson::value("")); },
         [](picojson::object& j) {
             j["zkRoomUuid"] = picojson::value("");
             j["zkRoomName"] = picojson::value("");
         },
         false, true},
        {"restricted, unlinked",
         [](CStructureBuilder::Control& c, CStructureBuilder&) {
             c.Set("restrictions", picojson::value(1.0));
         },
         nullptr, true, true},
        {"restricted, linked",
         [this](CStructureBuilder::Control& c, CStructureBuilder& b) {
             c.Set("restrictions", picojson::value(1.0));
             AddControl(b, U(17, 1), "Linker", "Switch").AddLink(SW);
         },
         nullptr, false, true},
        {"secured",
         [](CStructureBuilder::Control& c, CStructureBuilder&) { c.Set("isSecured", picojson::value(true)); },
         nullptr, true, false},
    };
    Load(Structure().Build());
    const picojson::object reference = StoredRecord();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = NewStructure();
        auto& sw = AddControl(b, SW, "Lamp", "Switch").AddState("active", A);
        if (c.control) c.control(sw, b);
        Load(b.Build());
        picojson::object stored = reference;
        if (c.stored) c.stored(stored);
        auto* p = Keep(BuildAccessory<ProbeAccessory>(stored, directory.get()));
        p->Start();
        bool changed = false;
        p->SetControl(Switch(), changed);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(p->IsBound(), c.bound);
        EXPECT_EQ(p->IsListening(), c.bound);
        if (!c.bound) {
            EXPECT_TRUE(p->BoundCalls().empty()) << "never bound";
            Value(A, 7);
            QuietWindow();
            EXPECT_TRUE(p->Processes().empty()) << "no listeners";
        }
        Drop(p);
        Sent();
    }
}

TEST_F(ControlAccessoryTest, UnbindingTwiceAndRebindingToAnotherControl) {
    auto b = Structure();
    AddControl(b, U(17, 1), "Other", "Switch").AddState("active", U(4, 20));
    Load(b.Build());
    auto* p = StartedProbe();
    bool changed = false;
    p->SetControl(nullptr, changed);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(p->IsBound());
    EXPECT_FALSE(p->IsListening());
    p->SetControl(nullptr, changed);
    EXPECT_FALSE(changed);
    Value(A, 1);
    QuietWindow();
    EXPECT_TRUE(p->Processes().empty());

    // Bound to the switch again and started, then to another control: the
    // first one's listeners go first.
    p->SetControl(Switch(), changed);
    p->Start();
    SettlePosts(1);
    p->Clear();
    p->SetControl(Get<ws::CSwitchControl>(U(17, 1)), changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(p->BoundCalls(),
              (std::vector<ws::CControl*>{nullptr, Switch(), nullptr, Get<ws::CSwitchControl>(U(17, 1))}));
    Value(A, 0);
    QuietWindow();
    EXPECT_TRUE(p->Processes().empty());
}

// ------------------------------------------------------------- system status

TEST_F(ControlAccessoryTest, ActiveEntries1016And1026TakeTheAccessoryOffline) {
    Load(Structure().Build());
    auto* a = StartedSwitch();
    EXPECT_FALSE(a->IsOffline());
    struct Case {
        unsigned id;
        bool active;
        bool offline;
    } cases[] = {{1026, true, true}, {1026, false, false}, {1016, true, true}, {1000, true, false}};
    double changedValue = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + (c.active ? " active" : " historic"));
        Value(CH, changedValue++);  // the request that the answer answers
        PushEntries(M, "[" + EntryJson(c.id, {SW}, c.active) + "]");
        EXPECT_EQ(a->IsSystemStatusOffline(), c.offline);
        EXPECT_EQ(a->IsOffline(), c.offline);
        EXPECT_EQ(a->On()->GetDeviceOffline(), c.offline);
    }
}

// -------------------------------------------------------- a vanished control

TEST_F(ControlAccessoryTest, AVanishedControlIsForgottenAndNeverTouched) {
    CControlAccessoryBase::SetTimings({20});
    Load(Structure().Build());
    auto* a = StartedSwitch();
    // A post on its way while the control goes.
    WithAPostWaiting(A, 1, [&] { Load(Structure(false).Build()); });
    loop->RunOnLoop([] {});
    EXPECT_FALSE(a->IsBound());
    EXPECT_TRUE(a->IsStartPending()) << "a new object of that uuid starts it again";
    EXPECT_FALSE(a->On()->readValue()) << "the post found nothing";
    EXPECT_EQ(Notifications(a->On()), 0u);

    Write(a->On(), true);
    loop->RunOnLoop([&] { a->Identify(); });
    std::this_thread::sleep_for(milliseconds(10 * CAccessoryBase::GetTimings().identifyStepMs));
    EXPECT_EQ(Commands(), std::vector<std::string>{}) << "no command reaches the deleted control";
    Drop(a);  // touches nothing (ASan)
}

TEST_F(ControlAccessoryTest, AControlThatComesBackIsHeardAfterSetControl) {
    Load(Structure().Build());
    auto* a = StartedSwitch();
    Load(Structure(false).Build());
    Load(Structure().Build());
    ASSERT_NE(Switch(), nullptr);  // a new object (perhaps at the old address)
    bool changed = false;
    a->SetControl(Switch(), changed);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(a->IsListening());
    Value(A, 1);
    SettlePosts(1);
    EXPECT_TRUE(a->On()->readValue());
}

// Bound but never started, then the control goes: Start and Control() see
// that the session no longer has it and drop the binding.
TEST_F(ControlAccessoryTest, ABoundAccessoryThatWasNeverStartedChecksItsControl) {
    Load(Structure().Build());
    auto* a = Keep(BuildAccessory<CSwitchAccessory>(Switch()));
    EXPECT_TRUE(a->IsBound());
    EXPECT_EQ(a->Control(), Switch());
    Load(Structure(false).Build());
    EXPECT_EQ(a->Control(), nullptr);
    EXPECT_FALSE(a->IsBound());

    Load(Structure().Build());
    auto* b = Keep(BuildAccessory<CSwitchAccessory>(Switch()));
    Load(Structure(false).Build());
    b->Start();
    EXPECT_FALSE(b->IsListening());
    EXPECT_TRUE(b->IsStartPending());
    Load(Structure().Build());
    bool changed = false;
    b->SetControl(Switch(), changed);
    EXPECT_TRUE(b->IsListening());
}

// --------------------------------------------------- a state under a new uuid

TEST_F(ControlAccessoryTest, AStateUnderANewUuidIsHeardAfterSetControl) {
    CControlAccessoryBase::SetTimings({150});
    Load(Structure().Build());
    auto* a = StartedSwitch();
    const std::string renumbered = U(4, 31);
    Value(A, 0);  // opens a window for the old uuid
    Load(Structure(true, renumbered).Build());
    bool changed = false;
    a->SetControl(Switch(), changed);  // as the factory does after a load
    EXPECT_FALSE(changed);
    QuietWindow();
    EXPECT_EQ(directory->Calls(), 0) << "the old uuid's pending entry went with it";

    Value(renumbered, 1);
    SettlePosts(1);
    EXPECT_TRUE(a->On()->readValue());
    // One registration per state: one post per window, however often bound.
    a->SetControl(Switch(), changed);
    Value(renumbered, 0);
    SettlePosts(2);
    QuietWindow();
    EXPECT_EQ(directory->Calls(), 2);
    EXPECT_FALSE(a->On()->readValue());
    // Unbound, no registration is left behind on any state.
    a->SetControl(nullptr, changed);
    Value(renumbered, 1);
    Value(A, 1);
    QuietWindow();
    EXPECT_EQ(directory->Calls(), 2);
}

// A state that leaves its control while a post for it waits in the loop's
// queue: the post finds nothing.
TEST_F(ControlAccessoryTest, APostForADeletedStateFindsNothing) {
    CControlAccessoryBase::SetTimings({20});
    Load(Structure().Build());
    auto* p = StartedProbe();
    // "active" under a new uuid: the old state is deleted.
    WithAPostWaiting(A, 1, [&] { Load(Structure(true, U(4, 31)).Build()); });
    SettlePosts(1);
    EXPECT_TRUE(p->Processes().empty());
    EXPECT_TRUE(p->IsListening()) << "the control stays";
}

// ------------------------------------------------ a replaced message center

TEST_F(ControlAccessoryTest, ANewMessageCenterKeepingTheChangedStateStillTakesTheSwitchOffline) {
    Load(Structure().Build());
    auto* a = StartedSwitch();
    Value(CH, 1);
    Sent();
    const std::string M2 = U(5, 2);
    auto b = NewStructure();
    AddControl(b, SW, "Lamp", "Switch").AddState("active", A).AddState("second", S2).AddState("third", S3);
    b.AddMessageCenter(M2, "Status", CH);
    Load(b.Build());
    Load(b.Build());  // the old message center is deleted by the load after the one that replaced it
    ASSERT_EQ(session->GetControl(M), nullptr);
    Sent();
    Value(CH, 2);
    EXPECT_EQ(Sent(), std::vector<std::string>{"jdev/sps/io/" + M2 + "/getEntries"});
    PushEntries(M2, "[" + EntryJson(1026, {SW}) + "]");
    EXPECT_TRUE(a->IsOffline());
}

}  // namespace
