// System status entries and the message center: the request cycle, the
// answers it reads or refuses, registrations, and entries that outlive the
// lists and the control that made them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/WsSystemStatusHarness.h"
#include "wscommunicator/SystemStatusControl.h"
#include "wscommunicator/SystemStatusEntry.h"
#include "wscommunicator/WsUtils.h"

using namespace hk::test;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
// Text that isn't a JSON object gives an entry made from an empty object, so a mistyped case shows
// up as default values and not as an exception from get().
ws::CSystemStatusEntry Entry(const std::string& json) {
    picojson::value v = ws::ParseControllerText(json);
    return ws::CSystemStatusEntry(v.is<picojson::object>() ? v.get<picojson::object>() : picojson::object());
}

// Keeps the commands that end in `suffix`, in the order sent. The size test comes first because
// the sizes are unsigned: for a shorter command the subtraction would wrap round.
std::vector<std::string> Only(const std::vector<std::string>& sent, const std::string& suffix) {
    std::vector<std::string> out;
    for (auto& s : sent)
        if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(s);
    return out;
}
}  // namespace

// Only a boolean true makes an entry historic; the string "true" leaves it active, and an active
// entry reports 0 for setHistoricAt even when 77 was received. Ids are cut and clamped to 32 bits:
// 1016.9 gives 1016, -1 gives 0 and 1e10 gives 4294967295. A text as id gives 0.
TEST(WsSystemStatusEntry, KindRulesAndDefaults) {
    struct {
        const char* json;
        uint32_t id;
        bool active;
        uint32_t historicAt;
    } cases[] = {
        {R"({"isHistoric":true,"setHistoricAt":77})", 0, false, 77},
        {R"({"isHistoric":false,"setHistoricAt":77})", 0, true, 0},
        {R"({"isHistoric":"true","setHistoricAt":77})", 0, true, 0},
        {R"({"eventId":1016.9})", 1016, true, 0},
        {R"({"eventId":-1})", 0, true, 0},
        {R"({"eventId":"x"})", 0, true, 0},
        {R"({"eventId":1e10})", 4294967295u, true, 0},
        {R"({})", 0, true, 0},
    };
    for (const auto& c : cases) {
        ws::CSystemStatusEntry e = Entry(c.json);
        EXPECT_EQ(e.Id(), c.id) << c.json;
        EXPECT_EQ(e.IsActive(), c.active) << c.json;
        EXPECT_EQ(e.SetHistoricAt(), c.historicAt) << c.json;
        EXPECT_EQ(e.Severity(), 0u) << c.json;
    }
    ws::CSystemStatusEntry empty = Entry("{}");
    EXPECT_TRUE(empty.AffectedUuids().empty());
    // With no affected uuids, even the empty uuid must not match.
    EXPECT_FALSE(empty.IsUuidAffected(""));
    EXPECT_EQ(empty.Title(), "");
    EXPECT_TRUE(empty.Timestamps().empty());
}

TEST(WsSystemStatusEntry, MembersAsReceived) {
    ws::CSystemStatusEntry e = Entry(R"({"eventId":1026,"entryUuid":"e1","sourceUuid":"s1",
        "affectedUuids":["aa-1","aa-1",5,null,"bb-2"],"affectedName":"Blind","title":{"k":"v"},
        "desc":"d","severity":2,"timestamps":["a","b",7,"c"],"roomUuid":"r1","helpLink":"http://h",
        "custom":[1,2]})");
    EXPECT_EQ(e.Id(), 1026u);
    EXPECT_EQ(e.Uuid(), "e1");
    EXPECT_EQ(e.SourceUuid(), "s1");
    // The repeated "aa-1" collapses into one key, and the elements 5 and null are skipped because
    // they aren't strings.
    EXPECT_EQ(e.AffectedUuids(), (std::map<std::string, bool>{{"aa-1", true}, {"bb-2", true}}));
    EXPECT_TRUE(e.IsUuidAffected("aa-1"));
    // A uuid matches only as a whole and in the same case: neither "AA-1" nor the prefix "aa-"
    // finds "aa-1".
    EXPECT_FALSE(e.IsUuidAffected("AA-1"));
    EXPECT_FALSE(e.IsUuidAffected("aa-"));
    EXPECT_EQ(e.AffectedName(), "Blind");
    // A title that isn't a string is given as its JSON text.
    EXPECT_EQ(e.Title(), R"({"k":"v"})");
    EXPECT_EQ(e.Description(), "d");
    EXPECT_EQ(e.Severity(), 2u);
    // Timestamps come back in reverse order of receipt, without the number 7: a, b, c becomes c,
    // b, a.
    EXPECT_EQ(e.Timestamps(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(e.RoomUuid(), "r1");
    EXPECT_EQ(e.HelpLink(), "http://h");
    EXPECT_FALSE(e.IsVisuLocked());
    EXPECT_EQ(e.Actions().size(), 4u);
    // The entry hands back the object as received. The member "custom", which has no getter here,
    // is still there, and the size of 12 equals the members in the text above, so nothing was
    // dropped or added for the missing isHistoric.
    picojson::object json = e.JsonEntry();
    ASSERT_EQ(json.count("custom"), 1u);
    EXPECT_EQ(json["custom"].serialize(), "[1,2]");
    EXPECT_EQ(json.size(), 12u);
}

namespace {
const std::string kAnswerPrefix = "/getEntries";

// A switch and a blind, a message center M = U(5,1) with "changed" U(4,9).
CStructureBuilder Structure(const std::string& statusUuid = CStructureBuilder::Uuid(5, 1),
                            const std::string& changedUuid = CStructureBuilder::Uuid(4, 9)) {
    // Both uuids of the message center are parameters so that a reload can replace the center, its
    // "changed" state or both, while the switch and the blind keep their uuids.
    CStructureBuilder b;
    b.AddRoom(CStructureBuilder::Uuid(1, 1), "Room", 0);
    b.AddCategory(CStructureBuilder::Uuid(2, 1), "Cat");
    b.AddControl(CStructureBuilder::Uuid(3, 1), "Switch", "Switch", CStructureBuilder::Uuid(1, 1),
                 CStructureBuilder::Uuid(2, 1))
        .AddState("active", CStructureBuilder::Uuid(4, 1));
    b.AddControl(CStructureBuilder::Uuid(3, 2), "Blind", "Jalousie", CStructureBuilder::Uuid(1, 1),
                 CStructureBuilder::Uuid(2, 1))
        .AddState("position", CStructureBuilder::Uuid(4, 4));
    b.AddMessageCenter(statusUuid, "Status", changedUuid);
    return b;
}
}  // namespace

// Every test starts with the structure loaded, no value pushed yet and the list of sent commands
// emptied. The tests then play the controller: PushValue on the "changed" state provokes a
// request, and PushEntries or PushAnswer supplies the reply.
class WsStatusCycleTest : public WsSystemStatusTest {
protected:
    void SetUp() override {
        WsSystemStatusTest::SetUp();
        M = U(5, 1);
        sw = U(3, 1);
        Load(Structure().Build());
        status = session->GetSystemStatusControl();
        ASSERT_NE(status, nullptr);
        // Reading the sent commands also empties the list, so what the load itself sent can't show
        // up in a test's first check.
        Sent();
    }
    // The recorder is a member of this class and is gone before the base class is destroyed, so it
    // has to leave both controls here. A test may have deleted the controls already, hence the
    // null check.
    void TearDown() override {
        for (auto* c : {session->GetControl(sw), session->GetControl(U(3, 2))})
            if (c) c->RemoveListener(&recorder);
        WsSystemStatusTest::TearDown();
    }
    // Takes everything sent so far, including commands that don't match. Each call therefore shows
    // only the requests made since the previous call to this or to Sent().
    std::vector<std::string> Requests() { return Only(Sent(), kAnswerPrefix); }
    // Registers the recorder on both controls; gives what the registrations
    // reported (each reports its current list once, also an empty one).
    std::vector<std::string> Listen() {
        // The first Clear drops older events, so the result holds the registrations alone; the
        // second leaves an empty log for the caller's next step.
        log.Clear();
        session->GetControl(sw)->AddListener(&recorder);
        session->GetControl(U(3, 2))->AddListener(&recorder);
        auto events = log.Events();
        log.Clear();
        return events;
    }
    std::string Req() const { return "jdev/sps/io/" + M + "/getEntries"; }

    std::string M, sw;
    ws::CSystemStatusControl* status = nullptr;
    CEntriesRecorder recorder{log};
};

TEST_F(WsStatusCycleTest, RequestsFollowTheChangedState) {
    PushValue(U(4, 9), 1);
    EXPECT_EQ(Requests(), std::vector<std::string>{Req()});
    // The request stays pending until its answer arrives, yet the next change below still sends
    // another one.
    EXPECT_EQ(session->PendingAnswerCount(), 1u);
    PushValue(U(4, 9), 2);
    EXPECT_EQ(Requests(), std::vector<std::string>{Req()});
    // The value 2 is pushed a second time: without a change nothing is asked.
    PushValue(U(4, 9), 2);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(WsStatusCycleTest, AnswersReachTheNamedControlsOnly) {
    // The request goes out but isn't answered yet, so both registrations report an empty list.
    PushValue(U(4, 9), 1);
    EXPECT_EQ(Listen(), (std::vector<std::string>{"status Switch []", "status Blind []"}));
    // The order of the steps matters, because each one starts from the list the previous one left.
    // The first "[]" is told to the switch since it had an entry; the second changes nothing and
    // is told to nobody. After "odd elements skipped" the list holds 1016 and 1026, and each
    // unreadable answer after it reports those two again. The blind is named by no entry and never
    // appears.
    struct {
        const char* name;
        std::string entries;  // the whole "value" text when raw
        bool raw;
        std::vector<std::string> events;
    } steps[] = {
        {"one entry", "[" + EntryJson(1016, {sw}) + "]", false, {"status Switch [1016a]"}},
        {"empty list", "[]", false, {"status Switch []"}},
        {"empty again: nobody", "[]", false, {}},
        {"odd elements skipped",
         "[3," + EntryJson(1016, {sw}) + ",null," + EntryJson(1026, {sw}, false) + "]",
         false,
         {"status Switch [1016a,1026h]"}},
        {"not JSON: kept, told again", "not json", true, {"status Switch [1016a,1026h]"}},
        {"no entries member: kept", R"({"other":[]})", true, {"status Switch [1016a,1026h]"}},
        {"entries not an array: kept", R"({"entries":{}})", true, {"status Switch [1016a,1026h]"}},
        {"root not an object: kept", "[1,2]", true, {"status Switch [1016a,1026h]"}},
    };
    // Starts at 2 because 1 was pushed above: a repeated value would send no request.
    double v = 2;
    for (const auto& s : steps) {
        std::string answer = s.raw ? EntriesAnswerWithValue(M, s.entries, eEntriesValue::asString)
                                   : EntriesAnswer(M, s.entries);
        PushValue(U(4, 9), v++);  // each answer needs its request
        Requests();
        log.Clear();
        PushAnswer(answer);
        EXPECT_EQ(log.Events(), s.events) << s.name;
    }
    // The two entries of the last readable answer are still held after the four unreadable ones. A
    // uuid that no entry names gives an empty list.
    EXPECT_EQ(status->GetEntries().size(), 2u);
    EXPECT_TRUE(status->GetEntriesForUuid(U(9, 9)).empty());
    EXPECT_EQ(status->GetEntriesForUuid(sw).size(), 2u);
}

// Answers are told apart by the command they name, not by words in them.
TEST_F(WsStatusCycleTest, EntryTitlesNamingSessionCommandsAreOnlyEntries) {
    // The session listener writes to the same log as the recorder, so a session event caused by a
    // title would break the exact comparison below.
    CRecordingCommunicatorListener sl(log, session.get());
    session->AddListener(&sl);
    Listen();
    double v = 1;
    for (const char* title : {"authwithtoken refused for user x", "dev/cfg/api unreachable"}) {
        PushValue(U(4, 9), v++);
        Requests();
        log.Clear();
        PushEntries(M, R"([{"eventId":4,"title":")" + std::string(title) + R"(","affectedUuids":[")" + sw +
                           R"("]}])");
        EXPECT_EQ(log.Events(), std::vector<std::string>{"status Switch [4a]"}) << title;
        // The states of the switch and the blind get no value in this test, so the session has to
        // stay in this state; a title mistaken for a session answer could move it.
        EXPECT_EQ(session->GetState(), ws::waitingforstates) << title;
        EXPECT_FALSE(session->IsStopped()) << title;
        EXPECT_TRUE(Sent().empty()) << title;
    }
    // `sl` is a local object, so it has to leave the session before the test returns.
    session->RemoveListener(&sl);
}

// Here "value" is itself a JSON object, not a string that holds JSON text; both forms must give
// the same entries.
TEST_F(WsStatusCycleTest, AnswerAsAnObjectIsReadToo) {
    PushValue(U(4, 9), 1);
    Listen();
    PushAnswer(EntriesAnswer(M, "[" + EntryJson(1016, {sw}) + "]", eEntriesValue::asObject));
    EXPECT_EQ(log.Events(), std::vector<std::string>{"status Switch [1016a]"});
}

TEST_F(WsStatusCycleTest, UnreadableValuesKeepTheList) {
    PushValue(U(4, 9), 1);
    // A good list with an offline entry after the point where the bad answers break.
    std::string good = "[" + EntryJson(7, {sw}) + "," + EntryJson(1016, {sw}) + "]";
    PushEntries(M, good);
    Listen();
    // The title holds an escaped quote. Such an answer counts as unreadable in either form, so
    // event 5 must not appear in the cases below.
    std::string quoted = R"([{"eventId":5,"title":"a \"b\"","affectedUuids":[")" + sw + R"("]}])";
    // In the cut answer, entry 8 is complete before the text breaks off. It must not appear
    // either: an answer replaces the list as a whole or not at all.
    struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"quote in a title, string value", EntriesAnswer(M, quoted, eEntriesValue::asString)},
        {"quote in a title, object value", EntriesAnswer(M, quoted, eEntriesValue::asObject)},
        {"cut inside the array",
         EntriesAnswerWithValue(M, "{\"entries\":[" + EntryJson(8, {sw}) + ",{\"eventId\":1",
                                eEntriesValue::asString)},
        {"empty value", EntriesAnswerWithValue(M, "", eEntriesValue::asString)},
    };
    double v = 2;
    for (const auto& c : cases) {
        PushValue(U(4, 9), v++);
        Requests();
        log.Clear();
        PushAnswer(c.answer);
        // The switch is told the kept list again, with 7 and 1016 in their old order. An event 5
        // or 8, or an empty list, would mean that part of a bad answer got through.
        EXPECT_EQ(log.Events(), std::vector<std::string>{"status Switch [7a,1016a]"}) << c.name;
    }
    // Quotes gone: the object form is read normally.
    PushValue(U(4, 9), v++);
    log.Clear();
    // The same event 5 without quotes in its title replaces the kept list, so the bad answers
    // before it have not blocked the cycle.
    PushEntries(M, R"([{"eventId":5,"title":"a b","affectedUuids":[")" + sw + R"("]}])",
                eEntriesValue::asObject);
    EXPECT_EQ(log.Events(), std::vector<std::string>{"status Switch [5a]"});
}

TEST_F(WsStatusCycleTest, RegistrationsAreHeldOnce) {
    ws::CControl* swc = session->GetControl(sw);
    // Loading the structure has already registered the switch and the blind with the message
    // center; the test itself has registered nothing so far.
    EXPECT_EQ(status->ListenerCount(), 2u);
    status->RegisterForSystemStatusMessages(swc);
    EXPECT_EQ(status->ListenerCount(), 2u);
    // This control belongs to no session and was never registered, so removing it must leave the
    // other two in place.
    ws::CControl stranger(U(9, 1), "Stranger", nullptr);
    status->RemoveFromSystemStatusMessages(&stranger);
    EXPECT_EQ(status->ListenerCount(), 2u);

    // Three more loads of the same structure: one change, one request.
    Load(Structure().Build());
    Load(Structure().Build());
    Load(Structure().Build());
    // Reloading the same uuid keeps the same control object, which is why the `status` pointer
    // taken in SetUp is still valid here.
    EXPECT_EQ(session->GetSystemStatusControl(), status);
    EXPECT_EQ(status->ListenerCount(), 2u);
    Sent();
    PushValue(U(4, 9), 1);
    EXPECT_EQ(Requests(), std::vector<std::string>{Req()});
    PushValue(U(4, 9), 2);
    EXPECT_EQ(Requests(), std::vector<std::string>{Req()});

    Listen();
    PushEntries(M, "[" + EntryJson(1016, {sw}) + "]");
    // A switch registered more than once would log this line several times.
    EXPECT_EQ(log.Events(), std::vector<std::string>{"status Switch [1016a]"});
}

TEST_F(WsStatusCycleTest, ReconnectReArmsTheChangedState) {
    PushValue(U(4, 9), 1);
    EXPECT_EQ(Requests().size(), 1u);
    // Loading the file again makes the state forget that it had a value. Without that, the 1
    // pushed below would equal the old value and no request would follow.
    Load(Structure().Build());  // what a reconnect does: the same file again
    Sent();
    PushValue(U(4, 9), 1);  // the same value is a first value again
    EXPECT_EQ(Requests(), std::vector<std::string>{Req()});
}

TEST_F(WsStatusCycleTest, ChangedStateUnderANewUuid) {
    PushValue(U(4, 9), 1);
    Requests();
    // The message center keeps its uuid M, and only its "changed" state moves from U(4,9) to
    // U(4,11).
    Load(Structure(M, U(4, 11)).Build());
    Sent();
    PushValue(U(4, 9), 2);  // the old uuid is gone
    EXPECT_TRUE(Requests().empty());
    PushValue(U(4, 11), 1);
    EXPECT_EQ(Requests(), std::vector<std::string>{Req()});
    // A second load with the new uuid must arm it again: the value 1 was already pushed before
    // this load and still has to cause a request.
    Load(Structure(M, U(4, 11)).Build());
    Sent();
    PushValue(U(4, 11), 1);
    EXPECT_EQ(Requests(), std::vector<std::string>{Req()});
}

// Uses the base fixture because it needs a structure of its own, not the one WsStatusCycleTest
// loads in SetUp.
TEST_F(WsSystemStatusTest, WithoutChangedStateNothingIsAsked) {
    CStructureBuilder none;
    none.AddControl(U(3, 1), "Switch", "Switch", "", "").AddState("active", U(4, 1));
    // Omit takes the whole "states" member out, so the uuid U(4,9) passed here never becomes a
    // state.
    none.AddMessageCenter(U(5, 1), "Status", U(4, 9)).Omit("states");
    Load(none.Build());
    ASSERT_NE(session->GetSystemStatusControl(), nullptr);
    PushValue(U(4, 1), 1);
    PushValue(U(4, 9), 1);  // not a state of this structure
    EXPECT_TRUE(Only(Sent(), kAnswerPrefix).empty());
    EXPECT_TRUE(session->GetSystemStatusControl()->GetEntries().empty());
}

// A listener keeps the list it was given (its entries stay readable) while a
// new answer replaces the control's entries.
TEST_F(WsStatusCycleTest, KeptListsStayReadable) {
    PushValue(U(4, 9), 1);
    PushEntries(M, "[" + EntryJson(1016, {sw}) + "," + EntryJson(1026, {sw}, false) + "]");
    Listen();
    auto kept = recorder.Kept();  // AddListener handed the current lists: switch, blind
    ASSERT_EQ(kept.size(), 2u);
    ASSERT_EQ(kept[0].size(), 2u);
    // A second way to obtain the list, through the getter and not the listener; both copies have
    // to survive the answers that follow.
    ws::SystemStatusEntryList viaGetter;
    session->GetControl(sw)->GetSystemStatusEntries(viaGetter);
    // Each value also serves as the event id, so the last answer leaves the single entry 3.
    for (double v : {2.0, 3.0}) {
        PushValue(U(4, 9), v);
        PushEntries(M, "[" + EntryJson(uint32_t(v), {sw}) + "]");
    }
    // The kept copies still show both old entries with their active and historic marks, while the
    // newest list the recorder got is the one from the last answer.
    EXPECT_EQ(Describe(kept[0]), "[1016a,1026h]");
    EXPECT_EQ(Describe(viaGetter), "[1016a,1026h]");
    EXPECT_EQ(Describe(recorder.Kept().back()), "[3a]");
}

// A reload names another message center; the next load deletes the old one,
// whose pending answer must not reach it, while the entries it handed out
// stay readable.
TEST_F(WsStatusCycleTest, ReplacedMessageCenter) {
    PushValue(U(4, 9), 1);
    PushEntries(M, "[" + EntryJson(1016, {sw}) + "]");
    Listen();
    ws::SystemStatusEntryList viaGetter;
    session->GetControl(sw)->GetSystemStatusEntries(viaGetter);
    PushValue(U(4, 9), 2);  // a request the old control never gets answered
    EXPECT_EQ(session->PendingAnswerCount(), 1u);

    const std::string M2 = U(5, 2);
    // The center and its "changed" state both get new uuids, so nothing of the new center can be
    // confused with the old one.
    Load(Structure(M2, U(4, 10)).Build());
    ws::CSystemStatusControl* fresh = session->GetSystemStatusControl();
    // The old center still exists at this point, so different addresses really mean different
    // objects.
    ASSERT_NE(fresh, status);
    EXPECT_EQ(fresh->Uuid(), M2);
    EXPECT_NE(session->GetControl(M), nullptr);  // stays until the following load
    // From this load on `status` points to a deleted control, so the rest of the test works with
    // `fresh` and with uuids only.
    Load(Structure(M2, U(4, 10)).Build());
    EXPECT_EQ(session->GetControl(M), nullptr);
    // The request sent for the value 2 was the pending one; it goes away together with its
    // control.
    EXPECT_EQ(session->PendingAnswerCount(), 0u);

    // The late answer finds no receiver.
    log.Clear();
    PushEntries(M, "[" + EntryJson(1026, {sw}) + "]");
    EXPECT_TRUE(log.Events().empty());
    EXPECT_EQ(session->PendingAnswerCount(), 0u);

    // The entries the controls got from the deleted control are still readable.
    EXPECT_EQ(Describe(viaGetter), "[1016a]");
    // Index 0 is the list the switch reported when the recorder registered in Listen().
    EXPECT_EQ(Describe(recorder.Kept().at(0)), "[1016a]");
    ws::SystemStatusEntryList now;
    session->GetControl(sw)->GetSystemStatusEntries(now);
    // The switch keeps its last list when the center behind it is deleted. Only the new center's
    // first answer, the empty list below, clears it.
    EXPECT_EQ(Describe(now), "[1016a]");

    // The new control works the cycle.
    Sent();
    PushValue(U(4, 10), 1);
    EXPECT_EQ(Requests(), std::vector<std::string>{"jdev/sps/io/" + M2 + "/getEntries"});
    PushEntries(M2, "[]");
    now.clear();
    session->GetControl(sw)->GetSystemStatusEntries(now);
    EXPECT_TRUE(now.empty());
}

// Deleting the controls drops the pending answer, so a late answer reaches
// no freed control.
TEST_F(WsStatusCycleTest, SessionEndDropsThePendingAnswer) {
    PushValue(U(4, 9), 1);
    EXPECT_EQ(session->PendingAnswerCount(), 1u);
    // Takes the controls away while the session lives on, so the answer pushed below still runs
    // through the session's normal path. TearDown then finds neither control.
    session->DeleteControls();
    EXPECT_EQ(session->PendingAnswerCount(), 0u);
    PushEntries(M, "[]");  // no receiver, no crash
}

// Readers on another thread while answers replace the list: every list a
// reader gets is one whole answer, and stays readable after later answers.
TEST_F(WsStatusCycleTest, SharedEntriesStress) {
    // Uses up the value 1, so the loop below can start at 2 and change the state on each pass.
    PushValue(U(4, 9), 1);
    ws::CControl* swc = session->GetControl(sw);
    std::atomic<bool> done{false};
    // Only the reader writes to this vector, and the main thread looks at it after join(), so it
    // needs no lock.
    std::vector<ws::SystemStatusEntryList> seen;
    std::thread reader([&] {
        // The body runs before `done` is tested, so `seen` gets at least one list even if the
        // writer finishes first.
        do {
            // The reader has its own log and recorder for each pass, so it shares neither with the
            // main thread. The recorder leaves the switch before the pass ends and destroys it.
            CEventLog quiet;
            CEntriesRecorder listener(quiet);
            swc->AddListener(&listener);
            ws::SystemStatusEntryList list;
            swc->GetSystemStatusEntries(list);
            seen.push_back(list);
            for (auto& l : listener.Kept()) seen.push_back(l);
            swc->RemoveListener(&listener);
        } while (!done.load());
    });
    const std::string two = "[" + EntryJson(1016, {sw}) + "," + EntryJson(1026, {sw}, false) + "]";
    // The values run from 2 to 2001, each different from the one before. Even passes send the two
    // entries and odd ones the empty list, so the last pass, 1999, leaves the list empty.
    for (int i = 0; i < 2000; ++i) {
        PushValue(U(4, 9), i + 2);
        PushEntries(M, i % 2 ? "[]" : two);
    }
    done = true;
    reader.join();
    ASSERT_FALSE(seen.empty());
    for (const auto& list : seen) {
        std::string d = Describe(list);
        // A list with just one of the two entries, such as "[1016a]", would mean that a reader saw
        // an answer half applied. The lists are described only now, after later answers have
        // replaced most of them.
        ASSERT_TRUE(d == "[]" || d == "[1016a,1026h]") << d;
    }
    ws::SystemStatusEntryList last;
    swc->GetSystemStatusEntries(last);
    EXPECT_EQ(Describe(last), "[]");
}
