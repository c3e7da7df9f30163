// The controller model and the session's message handling, without network.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/WsModelHarness.h"
#include "wscommunicator/SystemStatusControl.h"

using namespace hk::test;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
// NaN compares unequal to itself, which is why a second NaN in the table below counts as a change.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Room 1/1, category 2/1, a switch (one state) and a jalousie (three states),
// a message center and the "modifications" global state.
CStructureBuilder BaseStructure() {
    // The five states of the two controls and the message center are what PendingStates counts.
    // The global state on uuid 6/1 is not among them, so the session gets ready without a value
    // for it.
    CStructureBuilder b;
    b.AddRoom(CStructureBuilder::Uuid(1, 1), "Room", 0);
    b.AddCategory(CStructureBuilder::Uuid(2, 1), "Cat");
    b.AddControl(CStructureBuilder::Uuid(3, 1), "Switch", "Switch", CStructureBuilder::Uuid(1, 1),
                 CStructureBuilder::Uuid(2, 1))
        .AddState("active", CStructureBuilder::Uuid(4, 1));
    b.AddControl(CStructureBuilder::Uuid(3, 2), "Blind", "Jalousie", CStructureBuilder::Uuid(1, 1),
                 CStructureBuilder::Uuid(2, 1))
        .AddState("up", CStructureBuilder::Uuid(4, 2))
        .AddState("down", CStructureBuilder::Uuid(4, 3))
        .AddState("position", CStructureBuilder::Uuid(4, 4));
    b.AddMessageCenter(CStructureBuilder::Uuid(5, 1), "Status", CStructureBuilder::Uuid(4, 9));
    b.AddGlobalState("modifications", CStructureBuilder::Uuid(6, 1), true);
    return b;
}

std::string Joined(const std::vector<std::string>& v) {
    std::string s;
    for (auto& e : v) s += e + "\n";
    return s;
}
}  // namespace

// The first value after not-ready reports ready, even when it equals the stored one, and does not
// report changed as well. Once ready, an equal value is silent and a different one reports
// changed.
TEST(WsModelState, UpdateRules) {
    struct {
        const char* name;
        bool ready;
        double stored, next;
        const char* report;  // "" for none
    } numeric[] = {
        {"ready, equal", true, 1, 1, ""},
        {"ready, different", true, 1, 2, "changed s"},
        {"ready, NaN again", true, kNaN, kNaN, "changed s"},
        {"ready, to NaN", true, 1, kNaN, "changed s"},
        {"fresh, initial 0", false, 0, 0, "ready s"},
        {"fresh, equal", false, 5, 5, "ready s"},
    };
    for (const auto& c : numeric) {
        CEventLog log;
        CRecordingStateListener l(log);
        ws::CState s("04030201-0605-0807-090a0b0c0d0e0f10", "s", nullptr);
        s.SetNumericValue(c.stored);
        if (!c.ready) s.SetNotReady();
        s.AddListener(&l);
        // AddListener on a ready state reports ready at once; that entry is dropped here so that
        // the log holds the outcome of the next value alone.
        log.Clear();
        s.SetNumericValue(c.next);
        EXPECT_EQ(Joined(log.Events()), std::string(c.report) + (*c.report ? "\n" : "")) << c.name;
        EXPECT_TRUE(s.IsReady()) << c.name;
    }
    struct {
        const char* name;
        bool ready;
        const char *stored, *next, *report;
    } text[] = {
        {"ready, equal", true, "a", "a", ""},
        {"ready, different", true, "a", "b", "changed s"},
        {"fresh, empty", false, "", "", "ready s"},
    };
    for (const auto& c : text) {
        CEventLog log;
        CRecordingStateListener l(log);
        ws::CState s("04030201-0605-0807-090a0b0c0d0e0f10", "s", nullptr);
        // A new state is fresh already, so no SetNotReady is needed. An empty first text still
        // reports ready, although the state read as empty before.
        if (c.ready) s.SetTextValue(c.stored);
        s.AddListener(&l);
        log.Clear();
        s.SetTextValue(c.next);
        EXPECT_EQ(Joined(log.Events()), std::string(c.report) + (*c.report ? "\n" : "")) << c.name;
        EXPECT_EQ(s.GetTextValue(), c.next);
    }
}

// The bool is true for whatever is not equal to 0, NaN included. The int is cut toward zero, so
// 2.9 gives 2 and -2.9 gives -2; 1e12 stops at the largest 32-bit int and NaN gives 0.
TEST(WsModelState, ValueReaders) {
    ws::CState s("u", "s", nullptr);
    struct {
        double v;
        bool b;
        int i;
    } cases[] = {{0, false, 0}, {2.9, true, 2}, {-2.9, true, -2}, {1e12, true, 2147483647}, {kNaN, true, 0}};
    for (const auto& c : cases) {
        s.SetNumericValue(c.v);
        EXPECT_EQ(s.GetBoolValue(), c.b) << c.v;
        EXPECT_EQ(s.GetIntValue(), c.i) << c.v;
    }
}

// Names are shared texts up to a cap; a structure with more distinct names
// than that still names every state right. The text is empty until set.
TEST(WsModelState, EveryStateKeepsItsNameBeyondTheSharedNames) {
    // Each of the 1500 names is used twice, by states i and i + 1500. Checking starts after the
    // last state is built, so a name damaged by later ones would show.
    std::vector<std::unique_ptr<ws::CState>> states;
    for (int i = 0; i < 3000; ++i)
        states.push_back(std::make_unique<ws::CState>("u", "name-" + std::to_string(i % 1500), nullptr));
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(states[i]->Name(), "name-" + std::to_string(i % 1500)) << i;
        EXPECT_EQ(states[i]->GetLogText(), "name-" + std::to_string(i % 1500) + ", u");
    }
    // Compares addresses, not texts. name-0 is the first name made, so it falls under the cap.
    EXPECT_EQ(&states[0]->Name(), &states[1500]->Name());  // one text for a name
    EXPECT_EQ(states[0]->GetTextValue(), "");
    states[0]->SetTextValue("");
    EXPECT_EQ(states[0]->GetTextValue(), "");
    states[0]->SetTextValue("on");
    EXPECT_EQ(states[0]->GetTextValue(), "on");
    EXPECT_EQ(states[1]->GetTextValue(), "");
}

// Listener a is added before any value and hears ready when the 0 arrives; b is added afterwards
// and hears it from within AddListener. A null listener and a second removal return false.
TEST(WsModelState, AddListenerReportsReadyAtOnceOnlyWhenReady) {
    CEventLog log;
    CRecordingStateListener a(log), b(log);
    ws::CState s("u", "s", nullptr);
    EXPECT_FALSE(s.AddListener(nullptr));
    EXPECT_TRUE(s.AddListener(&a));
    EXPECT_TRUE(log.Events().empty());
    s.SetNumericValue(0);
    EXPECT_TRUE(s.AddListener(&b));
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"ready s", "ready s"}));
    EXPECT_TRUE(s.RemoveListener(&a));
    EXPECT_FALSE(s.RemoveListener(&a));
}

// A listener that takes itself, or another listener, off the state it hears.
class CRemovingStateListener : public ws::IStateListener {
public:
    CRemovingStateListener(CEventLog& l, std::string n) : log(l), name(std::move(n)) {}
    // Silent, because AddListener on a ready state calls this at once and the logs expected below
    // hold changed and obsolete entries alone.
    void OnStateReady(ws::CState*) override {}
    void OnStateChanged(ws::CState* s) override {
        log.Add(name + " changed");
        Act(s);
    }
    // The obsolete report brings a text and no state pointer, so Act gets the state member, which
    // has to be set before.
    void OnStateObsolete(std::string) override {
        log.Add(name + " obsolete");
        Act(state);  // still alive while it reports
    }
    ws::CState* state = nullptr;
    ws::IStateListener* removes = nullptr;  // this one itself when set to `this`
    ws::IStateListener* adds = nullptr;

private:
    // Acts once: both pointers are cleared at the end, since a second RemoveListener for the same
    // listener would return false and fail the check. The removal comes before the addition.
    void Act(ws::CState* s) {
        if (removes) {
            EXPECT_TRUE(s->RemoveListener(removes));
        }
        if (adds) s->AddListener(adds);
        removes = adds = nullptr;
    }
    CEventLog& log;
    std::string name;
};

TEST_F(WsModelTest, ListenersRemovedDuringAReport) {
    Load(BaseStructure().Build());
    ws::CState* active = session->GetState(U(4, 1));
    // Makes the state ready before the listeners join, so that the pushes below count as changes.
    PushValue(U(4, 1), 0);
    CRemovingStateListener first(log, "A"), second(log, "B"), third(log, "C"), late(log, "D");
    for (auto* l : {&first, &second, &third, &late}) l->state = active;
    for (auto* l : {&first, &second, &third}) active->AddListener(l);

    // A leaves: B and C still hear this report, A not the next one.
    first.removes = &first;
    PushValue(U(4, 1), 1);
    PushValue(U(4, 1), 2);
    EXPECT_EQ(log.Events(),
              (std::vector<std::string>{"A changed", "B changed", "C changed", "B changed", "C changed"}));

    // B takes C off before C's turn and adds D: neither hears this report.
    log.Clear();
    second.removes = &third;
    second.adds = &late;
    PushValue(U(4, 1), 3);
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"B changed"}));
    log.Clear();
    PushValue(U(4, 1), 4);
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"B changed", "D changed"}));

    // On the obsolete report each leaves in turn; every one hears it once.
    active->AddListener(&first);
    // The order of registration is now B, D, A, because A was added again at the end, and the
    // expected obsolete entries follow it. As each one leaves during the report, a loop that
    // simply went on by index would skip the next listener.
    for (auto* l : {&first, &second, &late}) l->removes = l;
    log.Clear();
    CStructureBuilder without;
    without.AddControl(U(3, 1), "Switch", "Switch", "", "");  // without "active"
    Load(without.Build());
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"B obsolete", "D obsolete", "A obsolete"}));
}

TEST_F(WsModelTest, ControlListenerHearsEmptyStatusListOnce) {
    Load(BaseStructure().Build());
    ws::CControl* c = session->GetControl(U(3, 1));
    ASSERT_NE(c, nullptr);
    CRecordingControlListener l(log);
    EXPECT_TRUE(c->AddListener(&l));
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"control status Switch 0"}));
    EXPECT_FALSE(c->AddListener(nullptr));
}

TEST_F(WsModelTest, ReadinessOrderSessionBeforeLastControl) {
    Load(BaseStructure().Build());
    EXPECT_EQ(session->GetState(), ws::waitingforstates);
    EXPECT_EQ(session->PendingStates(), 5);
    CRecordingCommunicatorListener sl(log);
    CRecordingControlListener cl(log);
    session->AddListener(&sl);
    ws::CControl* blind = session->GetControl(U(3, 2));
    blind->AddListener(&cl);
    log.Clear();
    // Four of the five values, among them two of the blind's three, so neither the blind nor the
    // session is complete yet. A value of 0 counts as received.
    PushValue(U(4, 1), 1);
    PushValue(U(4, 9), 0);
    PushValue(U(4, 2), 0);
    PushValue(U(4, 3), 0);
    EXPECT_FALSE(blind->IsReady());
    EXPECT_EQ(log.Count("control ready Blind"), 0u);
    // This one value completes the blind and the session together, which is what makes the order
    // of the two reports observable.
    PushValue(U(4, 4), 0.5);
    EXPECT_TRUE(blind->IsReady());
    EXPECT_TRUE(session->IsReady());
    int all = log.IndexOf("all states ready");
    int control = log.IndexOf("control ready Blind");
    ASSERT_GE(all, 0);
    ASSERT_GE(control, 0);
    EXPECT_LT(all, control);
    EXPECT_EQ(log.Count("all states ready"), 1u);
    // The session belongs to the fixture and outlives this local listener, so the listener is
    // taken off before the test body ends.
    session->RemoveListener(&sl);

    // Without states there is nothing to wait for, so such a control counts as ready, also after
    // SetStatesNotReady.
    ws::CControl neverArmed("u", "n", nullptr);
    EXPECT_TRUE(neverArmed.IsReady());
    neverArmed.SetStatesNotReady();  // no states: 0
    EXPECT_TRUE(neverArmed.IsReady());
}

TEST_F(WsModelTest, CommandsHaveTheWireForm) {
    Load(BaseStructure().Build());
    // Throws away what loading has sent: Sent hands over the messages gathered since its last
    // call.
    Sent();
    ws::CControl* c = session->GetControl(U(3, 1));
    // With false no answer is awaited, so the count of pending answers stays 0;
    // DeletedControlDropsItsPendingAnswer passes true and gets 1.
    c->SendCommand("on", false);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"jdev/sps/io/" + U(3, 1) + "/on"}));
    EXPECT_EQ(session->PendingAnswerCount(), 0u);

    CRecordingReceiver r(log);
    session->SendMessage("jdev/sps/io/" + U(3, 1) + "/getEntries", &r);
    EXPECT_EQ(session->PendingAnswerCount(), 1u);
    // The answer names the request without its leading j: jdev/sps/io/... was sent and
    // dev/sps/io/... comes back, and the two still have to be matched.
    std::string answer =
        R"({"ZQ":{"control":"dev/sps/io/)" + U(3, 1) + R"(/getEntries","value":"{}","Code":"200"}})";
    PushMessage(0, answer);
    // The first copy used up the pending entry, so the second finds no receiver and the answer is
    // logged once.
    PushMessage(0, answer);
    EXPECT_EQ(log.Count("answer dev/sps/io/" + U(3, 1) + "/getEntries"), 1u);
    EXPECT_EQ(session->PendingAnswerCount(), 0u);
}

TEST_F(WsModelTest, HeadersAndPayloadsArePaired) {
    Load(BaseStructure().Build());
    CRecordingCommunicatorListener sl(log);
    session->AddListener(&sl);
    CRecordingStateListener st(log);
    session->GetState(U(4, 1))->AddListener(&st);

    // A header, then an 8-byte message that is no header: dropped, header kept.
    Push(zk::tools::EncodeHeader(2, 24));
    // This has the length of a header, so length alone cannot decide. If it were taken for one,
    // the table after it would lose its own header.
    Push("12345678");
    Push(zk::tools::EncodeValueTable({{U(4, 1), 3}}));
    EXPECT_EQ(session->GetState(U(4, 1))->GetDoubleValue(), 3);

    // A payload without a header is dropped.
    Push(zk::tools::EncodeValueTable({{U(4, 1), 4}}));
    // The one header was used up by the table before, so the value stays 3 and the 4 is lost.
    EXPECT_EQ(session->GetState(U(4, 1))->GetDoubleValue(), 3);

    // Keepalive answer: header only, nothing happens.
    log.Clear();
    Push(zk::tools::EncodeHeader(6, 0));
    EXPECT_TRUE(log.Events().empty());

    // Out of service acts on the header; the next payload is dropped.
    Push(zk::tools::EncodeHeader(5, 0));
    EXPECT_EQ(session->GetState(), ws::outofservice);
    EXPECT_EQ(log.Count("outofservice"), 1u);
    Push(zk::tools::EncodeValueTable({{U(4, 1), 5}}));
    EXPECT_EQ(session->GetState(U(4, 1))->GetDoubleValue(), 3);
    session->RemoveListener(&sl);
}

TEST_F(WsModelTest, LoginAnswers) {
    CRecordingCommunicatorListener sl(log, session.get());
    session->AddListener(&sl);
    PushMessage(0, R"({"ZQ":{"control":"jdev/sys/authwithtoken/token/user","value":"ok","code":"200"}})");
    EXPECT_EQ(session->GetState(), ws::authenticated);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"jdev/cfg/api"}));

    // A refusal also takes back an earlier login. The numbers in the log are communicatorstate
    // values: 5 to 4 is authenticated to unauthorized, 4 to 0 is unauthorized to notconnected, and
    // the unauthorized report comes between the two changes.
    PushMessage(0, R"({"ZQ":{"control":"jdev/sys/authwithtoken/token/user","value":"ok","code":"401"}})");
    auto events = log.Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3], "state 5->4");
    EXPECT_EQ(events[events.size() - 2], "unauthorized");
    EXPECT_EQ(events.back(), "state 4->0 stopped");
    EXPECT_TRUE(session->IsStopped());
    session->RemoveListener(&sl);
}

TEST_F(WsModelTest, VersionAnswers) {
    // The value is a JSON text with single quotes, carried inside a JSON string. An object as
    // version is kept as its JSON text. An apostrophe inside a text stops the parse there, but
    // what was read before stays: in the fifth row 13.0 comes first and survives. 1e999 is beyond
    // the range of a double and leaves the version empty.
    struct {
        const char* value;
        const char* version;
    } cases[] = {
        {"{'snr':'AA','version':'12.1.5.17'}", "12.1.5.17"},
        {"{'version':{'major':13}}", "{\"major\":13}"},
        {"{'snr':'AA'}", ""},
        {"{'snr':'it's','version':'13.0'}", ""},  // the cut text ends the parse before "version"
        {"{'version':'13.0','n':'it's'}", "13.0"},
        {"{'version':1e999}", ""},
    };
    for (const auto& c : cases) {
        auto s = std::make_unique<ws::CQbWebsocketCommunicator>("u", "t", 1);
        std::string answer = std::string(R"({"ZQ":{"control":"dev/cfg/api","value":)") +
                             zk::tools::JsonQuote(c.value) + R"(,"Code":"200"}})";
        std::string header = zk::tools::EncodeHeader(0, uint32_t(answer.size()));
        s->GetTransport()->AddToReceiveQueue(header);
        s->GetTransport()->AddToReceiveQueue(answer);
        s->HandleReceive();
        s->HandleReceive();
        EXPECT_EQ(s->GetQbVersion(), c.version) << c.value;
        // A version that cannot be read does not hold the session up: it gets connected all the
        // same.
        EXPECT_EQ(s->GetState(), ws::connected) << c.value;
        if (!*c.version) {
            EXPECT_FALSE(s->HasRequiredVersion("12.1.5.17"));
        }
    }
}

TEST(WsModelSession, VersionsCompareAsText) {
    struct {
        const char* version;
        bool atLeast;
    } cases[] = {
        {"13.0.0.0", true}, {"12.1.5.17", true}, {"9.0.0.0", true}, {"12.1.5.16", false}, {"", false}};
    for (const auto& c : cases) {
        ws::CQbWebsocketCommunicator s("u", "t", 1);
        std::string answer = std::string(R"({"ZQ":{"control":"dev/cfg/api","value":"{'version':')") +
                             c.version + R"('}","Code":"200"}})";
        ws::WsBinHdr h{3, 0, 0, 0, uint32_t(answer.size())};
        s.HandleTextMessage(&h, answer);
        EXPECT_EQ(s.HasRequiredVersion("12.1.5.17"), c.atLeast) << c.version;
    }
}

TEST(WsModelSession, StateTexts) {
    const char* texts[] = {"undefined",        "notconnected",     "outofservice",  "connecting",
                           "authenticating",   "unauthorized",     "authenticated", "connected",
                           "loadingstructure", "waitingforstates", "ready"};
    // The enum values start at -1, so value i has its text at i + 1: -1 gives undefined at index 0
    // and 9 gives ready at index 10. The two values tested outside that range are printed with
    // their number.
    for (int i = -1; i <= 9; ++i)
        EXPECT_EQ(ws::CQbWebsocketCommunicator::TranslateState(ws::communicatorstate(i)), texts[i + 1]);
    EXPECT_EQ(ws::CQbWebsocketCommunicator::TranslateState(ws::communicatorstate(42)), "Unknown(42)");
    EXPECT_EQ(ws::CQbWebsocketCommunicator::TranslateState(ws::communicatorstate(-2)), "Unknown(-2)");
}

TEST_F(WsModelTest, DeletedControlDropsItsPendingAnswer) {
    auto b = BaseStructure();
    Load(b.Build());
    ws::CControl* c = session->GetControl(U(3, 1));
    // With true an answer is awaited on behalf of the control, which the next load is going to
    // delete.
    c->SendCommand("getEntries", true);
    EXPECT_EQ(session->PendingAnswerCount(), 1u);
    CStructureBuilder without;
    without.AddRoom(U(1, 1), "Room", 0);
    without.AddControl(U(3, 2), "Blind", "Jalousie", U(1, 1), U(2, 1)).AddState("up", U(4, 2));
    Load(without.Build());
    EXPECT_EQ(session->GetControl(U(3, 1)), nullptr);
    EXPECT_EQ(session->PendingAnswerCount(), 0u);
    // The answer comes after its receiver is gone. A pending entry kept past the deletion would
    // lead to a call on a dead object.
    PushMessage(0,
                R"({"ZQ":{"control":"dev/sps/io/)" + U(3, 1) + R"(/getEntries","value":"{}","Code":"200"}})");
    EXPECT_EQ(session->PendingAnswerCount(), 0u);
}

TEST_F(WsModelTest, ReloadReportsAndCarryOver) {
    CRecordingCommunicatorListener sl(log);
    session->AddListener(&sl);
    auto b = BaseStructure();
    Load(b.Build());
    EXPECT_EQ(log.Count("structure changed new"), 1u);
    EXPECT_EQ(log.Count("new controls"), 1u);
    log.Clear();
    Load(b.Build());  // unchanged file on a session that has controls
    EXPECT_EQ(log.Count("structure changed same"), 1u);
    EXPECT_EQ(log.Count("new controls"), 0u);
    session->RemoveListener(&sl);
}

TEST_F(WsModelTest, ChangedControlAndEveryLaterOneAreUpdated) {
    CStructureBuilder b;
    b.AddRoom(U(1, 1), "Room", 0);
    for (uint32_t i = 1; i <= 3; ++i) b.AddControl(U(3, i), "C" + std::to_string(i), "Switch", U(1, 1), "");
    Load(b.Build());
    CRecordingControlListener cl(log);
    for (uint32_t i = 1; i <= 3; ++i) session->GetControl(U(3, i))->AddListener(&cl);
    log.Clear();
    CStructureBuilder changed;
    changed.AddRoom(U(1, 1), "Room", 0);
    changed.AddControl(U(3, 1), "C1", "Switch", U(1, 1), "");
    changed.AddControl(U(3, 2), "C2 renamed", "Switch", U(1, 1), "");
    changed.AddControl(U(3, 3), "C3", "Switch", U(1, 1), "");
    Load(changed.Build());
    // C1 stands before the change and is left alone. C3 has not changed itself but comes after C2,
    // and is updated with it.
    EXPECT_EQ(log.Count("control updated C1"), 0u);
    EXPECT_EQ(log.Count("control updated C2 renamed"), 1u);
    EXPECT_EQ(log.Count("control updated C3"), 1u);
}

TEST_F(WsModelTest, LinkedControlIsUpdatedOnEveryReload) {
    CStructureBuilder b;
    b.AddControl(U(3, 1), "Target", "Jalousie", "", "");
    b.AddControl(U(3, 2), "Source", "Switch", "", "").AddLink(U(3, 1));
    Load(b.Build());
    ws::CControl* target = session->GetControl(U(3, 1));
    EXPECT_TRUE(target->IsLinked());
    CRecordingControlListener cl(log);
    target->AddListener(&cl);
    // The structure is the same in both rounds, yet the target is updated, because another control
    // links to it. The second round shows that this is not an effect of the first reload alone.
    for (int i = 0; i < 2; ++i) {
        log.Clear();
        Load(b.Build());
        EXPECT_EQ(log.Count("control updated Target"), 1u) << i;
    }
    // The uuids go in front of what the vector already holds, and that content is kept.
    std::vector<std::string> links = {"keep"};
    session->GetControl(U(3, 2))->GetLinkedControlUuids(links);
    EXPECT_EQ(links, (std::vector<std::string>{U(3, 1), "keep"}));
}

TEST_F(WsModelTest, MissingKeysCarryOverFromThePreviousEntry) {
    CStructureBuilder b;
    b.AddRoom(U(1, 1), "Room", 0);
    // First sets the values that Second omits or gives in the wrong type, so a true or a room
    // found on Second has been carried over from here.
    b.AddControl(U(3, 1), "First", "Switch", U(1, 1), "")
        .Set("restrictions", picojson::value(4.0))
        .Set("isFavorite", picojson::value(true))
        .Set("isSecured", picojson::value(true));
    b.AddControl(U(3, 2), "Second", "Switch", "", "")
        .Omit("room")
        .Omit("restrictions")
        .Omit("isSecured")
        .Set("isFavorite", picojson::value(7.0));
    b.AddControl(U(3, 3), "Old", "IRoomController", U(1, 1), "");
    b.AddControl(U(3, 4), "Odd", "Webpage", U(1, 1), "");
    Load(b.Build());
    ws::CControl* second = session->GetControl(U(3, 2));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Room(), session->GetRoom(U(1, 1)));
    EXPECT_EQ(second->Restrictions(), 0);  // starts afresh
    EXPECT_TRUE(second->Favorite());       // a number is not a bool: the previous value
    EXPECT_TRUE(second->Secured());        // missing: the previous value
    EXPECT_FALSE(session->GetControl(U(3, 4))->Favorite());
    EXPECT_EQ(session->GetControl(U(3, 3)), nullptr);
    ws::CControl* odd = session->GetControl(U(3, 4));
    ASSERT_NE(odd, nullptr);
    // A type without a kind of its own still becomes a control: the kind is Plain and the type
    // text is kept.
    EXPECT_EQ(odd->Kind(), ws::ControlType::Plain);
    EXPECT_EQ(odd->Type(), "Webpage");
    EXPECT_EQ(session->GetControl(U(3, 1))->Kind(), ws::ControlType::Switch);
}

TEST_F(WsModelTest, FirstMessageCenterEntryIsTheStatusControl) {
    auto b = BaseStructure();
    b.AddMessageCenter(U(5, 2), "Second status", U(4, 10));
    Load(b.Build());
    ws::CSystemStatusControl* status = session->GetSystemStatusControl();
    ASSERT_NE(status, nullptr);
    // Of two message centers the one that comes first wins. The second adds no listener either:
    // the switch and the blind already make up the two counted below.
    EXPECT_EQ(status->Uuid(), U(5, 1));
    EXPECT_EQ(status->Kind(), ws::ControlType::SystemStatus);
    EXPECT_EQ(status->ListenerCount(), 2u);  // every other control
}

// A global state missing from a reload keeps its value and listener and
// leaves the map one load later; when its uuid comes back (after one missing
// load or two) it is the same object, so that a listener on the first one
// (the plugin's restart trigger on "modifications") keeps hearing it.
TEST_F(WsModelTest, GlobalStateMissingOnReloadAndComingBack) {
    CStructureBuilder without;
    without.AddRoom(U(1, 1), "Room", 0);
    without.AddGlobalState("sunrise", U(6, 2));
    for (int missed : {1, 2}) {
        SCOPED_TRACE(missed);
        session = std::make_unique<ws::CQbWebsocketCommunicator>("user", "token", 1);
        Load(BaseStructure().Build());
        ws::CState* mods = session->GetGlobalState("modifications");
        ASSERT_NE(mods, nullptr);
        CRecordingStateListener l(log);
        mods->AddListener(&l);
        PushText(U(6, 1), "first");
        Load(without.Build());
        EXPECT_EQ(session->GetState(U(6, 1)), mods);  // still in the map for this load
        if (missed == 2) {
            Load(without.Build());
            EXPECT_EQ(session->GetState(U(6, 1)), nullptr);
            EXPECT_EQ(mods->GetTextValue(), "first");  // alive, with its listener
        }
        Load(BaseStructure().Build());
        EXPECT_EQ(session->GetGlobalState("modifications"), mods);
        EXPECT_EQ(session->GetState(U(6, 1)), mods);
        log.Clear();
        PushText(U(6, 1), "second");
        // Changed and not ready: the state has stayed ready with its old text, and the listener
        // added before the gap is still attached.
        EXPECT_EQ(log.Events(), std::vector<std::string>{"changed modifications"});
        Load(BaseStructure().Build());  // stays in the map
        EXPECT_EQ(session->GetState(U(6, 1)), mods);
        // The listener dies at the end of the round, while the state lives on with the session.
        mods->RemoveListener(&l);
    }
}

TEST_F(WsModelTest, NoStatesStaysWaiting) {
    CStructureBuilder b;
    b.AddControl(U(3, 1), "Bare", "Switch", "", "");
    Load(b.Build());
    // Zero pending states do not make the session ready by themselves, unlike a control without
    // states, which counts as ready.
    EXPECT_EQ(session->GetState(), ws::waitingforstates);
    EXPECT_EQ(session->PendingStates(), 0);
}

TEST_F(WsModelTest, MissingStatesAreListedOnlyWhileWaiting) {
    Load(BaseStructure().Build());
    std::map<ws::CControl*, std::vector<ws::CState*>> missing;
    session->ListMissingStateControls(missing);
    EXPECT_EQ(missing.size(), 3u);
    EXPECT_EQ(missing[session->GetControl(U(3, 2))].size(), 3u);
    for (uint32_t i : {1, 2, 3, 4, 9}) PushValue(U(4, i), 0);
    missing.clear();
    // The 9 is the communicatorstate ready, not the uuid 4/9 that was pushed above.
    session->ListMissingStateControls(missing);  // state 9 now
    EXPECT_TRUE(missing.empty());
}

// A room named by a control before the file defines it is not taken for one
// that left the structure.
TEST_F(WsModelTest, RoomDefinedAfterBeingNamedIsKept) {
    CStructureBuilder first;
    first.AddControl(U(3, 1), "C", "Switch", U(1, 7), "");
    Load(first.Build());
    EXPECT_EQ(session->GetControl(U(3, 1))->Room(), nullptr);
    CStructureBuilder second;
    second.AddRoom(U(1, 7), "Late room", 1);
    second.AddCategory(U(2, 7), "Late cat");
    second.AddControl(U(3, 1), "C", "Switch", U(1, 7), U(2, 7));
    Load(second.Build());
    ws::CRoom* room = session->GetRoom(U(1, 7));
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->RoomType(), 1);
    EXPECT_EQ(session->GetControl(U(3, 1))->Room(), room);
    // An unchanged reload is where a wrong mark left by the first load would take the room away;
    // the same object has to stay.
    Load(second.Build());
    EXPECT_EQ(session->GetRoom(U(1, 7)), room);
    EXPECT_EQ(session->GetCategory(U(2, 7))->Name(), "Late cat");
    std::vector<std::string> gone;
    session->GetObsoleteUuids(gone);
    EXPECT_TRUE(gone.empty()) << Joined(gone);
}

TEST_F(WsModelTest, VanishedControlReportsStatesThenItselfAndIsDeleted) {
    Load(BaseStructure().Build());
    ws::CControl* blind = session->GetControl(U(3, 2));
    CRecordingStateListener sl(log);
    CRecordingControlListener cl(log);
    // The blind has three states, hence the four events below: one obsolete report for each state
    // and the control's own at the end.
    blind->AddListenerToAllStates(&sl);
    blind->AddListener(&cl);
    log.Clear();
    CStructureBuilder without;
    without.AddRoom(U(1, 1), "Room", 0);
    without.AddControl(U(3, 1), "Switch", "Switch", U(1, 1), U(2, 1)).AddState("active", U(4, 1));
    without.AddMessageCenter(U(5, 1), "Status", U(4, 9));
    Load(without.Build());
    auto events = log.Events();
    ASSERT_EQ(events.size(), 4u) << Joined(events);
    EXPECT_EQ(events[0].rfind("state obsolete ", 0), 0u);
    EXPECT_EQ(events[3], "control obsolete " + U(3, 2));
    EXPECT_EQ(session->GetControl(U(3, 2)), nullptr);
    EXPECT_EQ(session->GetState(U(4, 2)), nullptr);
}

TEST_F(WsModelTest, OutOfRangeNumbersAreIgnored) {
    std::string text = BaseStructure().Build();
    // Goes in before the closing brace, so the file keeps the form of valid JSON but holds a
    // number beyond the largest double, about 1.8e308.
    text.insert(text.size() - 1, ",\"big\":1e999");
    Load(text);
    EXPECT_EQ(session->GetState(), ws::undefined);  // not loaded, no terminate
    Load(BaseStructure().Build());
    CRecordingReceiver r(log);
    session->SendMessage("jdev/sps/io/x/getEntries", &r);
    PushMessage(0, R"({"ZQ":{"control":"dev/sps/io/x/getEntries","value":1e999,"Code":"200"}})");
    // The answer is dropped as a whole: the receiver hears nothing and its entry stays pending.
    EXPECT_TRUE(log.Events().empty());
    EXPECT_EQ(session->PendingAnswerCount(), 1u);
}

TEST_F(WsModelTest, LogTextNamesTheModel) {
    Load(BaseStructure().Build());
    std::string text = session->GetLogText();
    // Searching backwards from position 0 can match at the very start alone, so the rooms have to
    // come first.
    EXPECT_EQ(text.rfind("---- ROOMS ----\nRoom, " + U(1, 1) + "\n", 0), 0u) << text;
    EXPECT_NE(text.find("---- CONTROLS ----\n"), std::string::npos);
    EXPECT_NE(text.find("Blind, " + U(3, 2) + "\n   "), std::string::npos);
    EXPECT_EQ(text.find("token"), std::string::npos);
}
