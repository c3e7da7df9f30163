// The light controller's moods against the real model.
#include <gtest/gtest.h>

#include "support/WsControlHarness.h"
#include "wscommunicator/LightControl.h"

using namespace hk::test;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
using Strings = std::vector<std::string>;
using Moods = std::map<int16_t, std::string>;
const std::string kLight = CStructureBuilder::Uuid(42, 1);
// kActive carries the ids of the active moods and kList the moods with their names, both as JSON
// text.
const std::string kActive = CStructureBuilder::Uuid(43, 1), kList = CStructureBuilder::Uuid(43, 2);
// The two errors go different ways: this one to the logger, the one for the active moods to cerr,
// which is why that text includes its newline.
const char* const kMoodListError = "   failed to parse the moods list!";
const char* const kActiveError = "   failed to parse the active moods list!\n";
}  // namespace

// Loads a single light controller into the real model and changes its two text states. The control
// builds its mood map and active flags from both texts together, so the tests set the texts and
// then read the getters.
class WsLightTest : public WsControlTest {
protected:
    // Without states the control exists but finds neither text, the case of a structure that lists
    // none.
    static std::string Structure(bool withStates = true) {
        CStructureBuilder b = NewStructure();
        auto& c = AddControl(b, kLight, "Light", "LightControllerV2");
        if (withStates) c.AddState("activeMoods", kActive, true).AddState("moodList", kList, true);
        return b.Build();
    }
    ws::CLightControl* Light() { return Get<ws::CLightControl>(kLight); }
    // The list goes first, so that the active ids are applied to moods that are already known.
    void SetMoods(const std::string& list, const std::string& active) {
        SetText(kList, list);
        SetText(kActive, active);
    }
    std::vector<int16_t> ActiveIds() {
        std::vector<int16_t> ids;
        Light()->GetActiveMoodIds(ids);
        return ids;
    }
};

// Covers which entries enter the mood map and how active flags survive from one text to the next.
// The steps depend on each other, since flags outside the map are carried along.
TEST_F(WsLightTest, MoodMapsFollowTheTwoTexts) {
    CCerrCapture err;
    Load(Structure());
    ASSERT_NE(Light(), nullptr);
    EXPECT_TRUE(Light()->GetMoods().empty());
    // Through the text table: the maps are built once both have a value.
    PushText(kList, R"([{"id":1,"name":"Evening"},{"id":778,"name":"Off"}])");
    // Only the list has a value so far, so nothing is built yet.
    EXPECT_TRUE(Light()->GetMoods().empty());
    PushText(kActive, "[778]");
    // The mood with id 778 is kept out of the map, and being the active one it appears neither as
    // active nor among the active ids.
    EXPECT_EQ(Light()->GetMoods(), (Moods{{1, "Evening"}}));
    EXPECT_FALSE(Light()->StateMoodActive(1));
    EXPECT_FALSE(Light()->StateMoodActive(778));
    EXPECT_TRUE(ActiveIds().empty());

    SetText(kList, R"([{"id":1,"name":"Evening"}])");
    SetText(kActive, "[1,2]");
    EXPECT_TRUE(Light()->StateMoodActive(1));
    EXPECT_TRUE(Light()->StateMoodActive(2));
    // A new active text clears only the flags of moods in the map: 1 goes off, while 2, which the
    // list does not contain, stays on.
    SetText(kActive, "[]");
    EXPECT_FALSE(Light()->StateMoodActive(1));
    EXPECT_TRUE(Light()->StateMoodActive(2));  // outside the mood map: kept
    // The entry that is not a number is skipped and the rest still counts. Mood 2 is left over
    // from before, so the ids are 2 and 3.
    SetText(kActive, R"(["x",3])");
    EXPECT_TRUE(Light()->StateMoodActive(3));
    EXPECT_EQ(ActiveIds(), (std::vector<int16_t>{2, 3}));

    // Ids are cut to 16 bits: 70000 - 65536 = 4464, and 66314 - 65536 = 778, which is left out
    // like 778 itself. For the doubled id 5 the last name wins. Entries without a numeric id are
    // skipped, a missing name becomes empty, and an object as name is kept as its JSON text.
    SetText(kList, R"([{"id":5,"name":"A"},{"id":5,"name":"B"},{"id":70000,"name":"Wide"},)"
                   R"({"id":66314,"name":"Off"},{"name":"No id"},{"id":"7","name":"Text id"},{"id":9},)"
                   R"(3,{"id":10,"name":{"k":1}}])");
    EXPECT_EQ(Light()->GetMoods(), (Moods{{5, "B"}, {4464, "Wide"}, {9, ""}, {10, R"({"k":1})"}}));
    EXPECT_EQ(err.Text(), "");
}

// A rebuild happens when either text changes, but the list itself is parsed again only if its own
// text differs, so one bad list is logged once and not on every change of the active moods.
TEST_F(WsLightTest, MoodListIsParsedOnlyWhenItsTextChanges) {
    CLogCapture capture;
    CCerrCapture err;
    Load(Structure());
    SetMoods("not json", "[1]");
    EXPECT_EQ(capture.Errors(), (std::vector<CLogCapture::xEntry>{{"Light", kMoodListError}}));
    EXPECT_TRUE(Light()->GetMoods().empty());
    SetText(kActive, "[2]");  // a rebuild with the same bad list: no second line
    EXPECT_EQ(capture.Errors().size(), 1u);
    // This is a different text, so it is parsed again and adds a second error.
    SetText(kList, R"({"id":1})");  // JSON, but not an array
    EXPECT_EQ(capture.Errors().size(), 2u);

    SetText(kList, R"([{"id":1,"name":"Evening"}])");
    EXPECT_EQ(Light()->GetMoods(), (Moods{{1, "Evening"}}));
    // Only the name differs from the text before, which is enough for a new parse.
    SetText(kList, R"([{"id":1,"name":"Night"}])");
    EXPECT_EQ(Light()->GetMoods(), (Moods{{1, "Night"}}));
    EXPECT_EQ(capture.Errors().size(), 2u);

    SetText(kActive, "[1]");
    EXPECT_TRUE(Light()->StateMoodActive(1));
    // When the active text cannot be read, the error goes to cerr and the moods in the map all
    // count as inactive; mood 1 was on just before.
    SetText(kActive, "{bad");
    EXPECT_EQ(err.Text(), kActiveError);
    EXPECT_FALSE(Light()->StateMoodActive(1));  // the flags of the mood map are all false
}

// Lists that break off are read as far as they go.
TEST_F(WsLightTest, CutListsGiveTheMoodsReadSoFar) {
    CLogCapture capture;
    CCerrCapture err;
    Load(Structure());
    // The list breaks off inside the second entry: its id 2 has been read but its name has not, so
    // the mood is kept with an empty name. The cut "[1,2" likewise gives both ids, and neither
    // counts as an error.
    SetMoods(R"([{"id":1,"name":"Evening"},{"id":2,"na)", "[1,2");
    EXPECT_EQ(Light()->GetMoods(), (Moods{{1, "Evening"}, {2, ""}}));
    EXPECT_TRUE(Light()->StateMoodActive(1));
    EXPECT_TRUE(Light()->StateMoodActive(2));
    EXPECT_TRUE(capture.Errors().empty());
    EXPECT_EQ(err.Text(), "");
}

// After a reload StateMoodActive asks for ready states and gives false, while the id list and the
// mood map go on showing the last known content.
TEST_F(WsLightTest, ReadinessAfterReloadAndMissingStates) {
    Load(Structure());
    SetMoods(R"([{"id":1,"name":"Evening"}])", "[1]");
    EXPECT_TRUE(Light()->StateMoodActive(1));
    Load(Structure());
    EXPECT_FALSE(Light()->StateMoodActive(1));
    EXPECT_EQ(ActiveIds(), (std::vector<int16_t>{1}));
    EXPECT_EQ(Light()->GetMoods(), (Moods{{1, "Evening"}}));
    EXPECT_EQ(Light()->GetAllMoodsState(), session->GetState(kList));

    // A fresh model whose control has no states: the getters give empty, null or false, and
    // switching a mood on still works, treated as if no mood were active.
    SetUp();
    Load(Structure(false));
    EXPECT_TRUE(Light()->GetMoods().empty());
    EXPECT_EQ(Light()->GetAllMoodsState(), nullptr);
    EXPECT_FALSE(Light()->StateMoodActive(1));
    Light()->CmdMoodActive(4, true);
    EXPECT_EQ(Commands(), (Strings{Cmd(kLight, "changeTo/4")}));
}

// Switching on replaces the mood with changeTo when none is active and adds to it otherwise.
// Switching off removes the mood, unless it is the only active one: then changeTo/0 is sent. Thus
// 4 off gives changeTo/0 for "[4]" but removeMood/4 for "[3,4]".
TEST_F(WsLightTest, MoodCommandTable) {
    struct {
        const char* active;
        int16_t id;
        bool on;
        const char* text;
    } rows[] = {
        {"[]", 4, true, "changeTo/4"},   {"[]", 4, false, "removeMood/4"},
        {"[3]", 4, true, "addMood/4"},   {"[3]", 4, false, "removeMood/4"},
        {"[4]", 4, false, "changeTo/0"}, {"[3,4]", 4, false, "removeMood/4"},
        {"[3,4]", 5, true, "addMood/5"}, {"[-2]", -2, false, "changeTo/0"},
    };
    Load(Structure());
    // The list covers 3, 4 and 5, so their flags are cleared by each new active text. Mood -2 is
    // not in it and would stay active for later rows, so its row has to come last.
    SetText(kList, R"([{"id":3,"name":"A"},{"id":4,"name":"B"},{"id":5,"name":"C"}])");
    for (auto& r : rows) {
        SetText(kActive, r.active);
        // Empties the queue, so that the comparison sees this row's command alone.
        Commands();
        Light()->CmdMoodActive(r.id, r.on);
        EXPECT_EQ(Commands(), Strings{Cmd(kLight, r.text)}) << r.active << " " << r.id << " " << r.on;
    }
    // CmdChangeToMood sends the id as it is, including 0 and negative numbers, without looking at
    // the active moods.
    Light()->CmdChangeToMood(0);
    Light()->CmdChangeToMood(-7);
    EXPECT_EQ(Commands(), (Strings{Cmd(kLight, "changeTo/0"), Cmd(kLight, "changeTo/-7")}));
}

// Listeners are called in the order of their registration, and the control has to be ahead of
// others so that they read a map already rebuilt. Reloads must neither move it back nor register
// it twice.
TEST_F(WsLightTest, TheControlStaysAheadOfLaterListeners) {
    // Stands in for the accessory factory: it registers after the load and
    // reads the mood map when the list changes.
    struct xFactory : ws::IStateListener {
        void OnStateReady(ws::CState*) override {}
        // Notes the map as it is at the moment of the call, which shows whether the control has
        // handled the change before this listener.
        void OnStateChanged(ws::CState*) override { seen.push_back(light->GetMoods()); }
        void OnStateObsolete(std::string) override {}
        ws::CLightControl* light = nullptr;
        std::vector<Moods> seen;
    } factory;
    CCerrCapture err;
    Load(Structure());
    factory.light = Light();
    session->GetState(kList)->AddListener(&factory);
    // Two reloads after the factory has registered. A control that left the list and joined it
    // again here would end up behind the factory.
    Load(Structure());
    Load(Structure());
    // After the reloads these are the first values, so the listener gets them as ready and not as
    // changed. Only the next text adds an entry to seen.
    SetMoods(R"([{"id":1,"name":"Evening"}])", "[1]");
    SetText(kList, R"([{"id":1,"name":"Night"}])");
    ASSERT_EQ(factory.seen.size(), 1u);
    // "Night" is the new name; "Evening" would mean that the factory was called before the
    // control.
    EXPECT_EQ(factory.seen[0], (Moods{{1, "Night"}}));
    SetText(kActive, "bad");
    EXPECT_EQ(err.Text(), kActiveError);  // one registration: one rebuild
    // The factory is a local object, so it has to leave the state's listeners before it goes out
    // of scope, while the session still exists.
    session->GetState(kList)->RemoveListener(&factory);
}
