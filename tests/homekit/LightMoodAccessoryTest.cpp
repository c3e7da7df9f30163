// The light mood accessory on the control harness: one bulb per mood with
// its own aid and serial number, on following the active moods, the
// commands that on and off send, how a stored accessory checks its mood, and
// the identify toggles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "homekit/accessories/HkHelper.h"
#include "homekit/accessories/LightMoodAccessory.h"
#include "tests/homekit/TypeAccessoryFixture.h"

using namespace zk::homekit;
using namespace hk::test;
namespace ws = zk::wscommunicator;
using zk::utils::HkHelper;

namespace {

const char* const kMoods = R"([{"id":1,"name":"Evening"},{"id":2,"name":"Bright"},{"id":778,"name":"Off"}])";

// A light controller L with "activeMoods" A and "moodList" M; one bulb per
// mood of the list, as the factory makes them.
class LightMoodAccessoryTest : public TypeAccessoryTest {
protected:
    const std::string L = U(23, 1), A = U(24, 1), M = U(24, 2), L2 = U(23, 2);

    void SetUp() override {
        TypeAccessoryTest::SetUp();
        Load(Structure());
        PushT(M, kMoods);
        PushT(A, "[]");
        for (const auto& [id, name] : Light()->GetMoods())
            bulbs.push_back(Started(BuildAccessory<CLightMoodAccessory>(Light(), id, name)));
    }
    std::string Structure() {
        auto b = NewStructure();
        AddControl(b, L, "Light", "LightControllerV2")
            .AddState("activeMoods", A, true)
            .AddState("moodList", M, true);
        AddControl(b, L2, "Hall", "LightControllerV2")
            .AddState("activeMoods", U(24, 3), true)
            .AddState("moodList", U(24, 4), true);
        return b.Build();
    }
    ws::CLightControl* Light() { return Get<ws::CLightControl>(L); }
    void Active(const std::string& ids) {
        PushT(A, ids);
        Settle(int(bulbs.size()));
    }
    std::vector<bool> Ons() {
        std::vector<bool> out;
        for (auto* b : bulbs) out.push_back(b->On()->readValue());
        return out;
    }
    picojson::object Stored(int16_t id) {
        picojson::object json;
        bulbs[0]->GetJson(json);
        json["moodId"] = picojson::value(double(id));
        return json;
    }

    std::vector<CLightMoodAccessory*> bulbs;
};

TEST_F(LightMoodAccessoryTest, EveryMoodHasItsOwnIdentity) {
    ASSERT_EQ(bulbs.size(), 2u);  // 778 is never a mood of its own
    const uint64_t base = HkHelper::AidFromUuid(L, 0);
    for (int16_t i = 0; i < 2; ++i) {
        CLightMoodAccessory* b = bulbs[i];
        EXPECT_EQ(b->GetMoodId(), i + 1);
        EXPECT_EQ(b->GetAid(), base + uint64_t(i + 1));
        EXPECT_EQ(b->GetSerialNumber(), L + "/" + std::to_string(i + 1));
        EXPECT_EQ(b->GetModel(), "Light");
        EXPECT_EQ(b->GetService(48), b->GetLightBulbService());
        EXPECT_EQ(b->GetLightBulbService()->Name()->readValue(), i == 0 ? "Evening" : "Bright");
    }
    // Mood 0 would be the control itself.
    CLightMoodAccessory zero(Light(), 0, "None");
    EXPECT_EQ(zero.GetAid(), base);
    EXPECT_EQ(zero.GetSerialNumber(), L);

    picojson::object json;
    bulbs[1]->GetJson(json);
    EXPECT_EQ(json["moodId"].get<double>(), 2.0);
    EXPECT_EQ(CLightMoodAccessory(Stored(2)).GetMoodId(), 2);
    // The stored id is taken as 16 bits, as it always was.
    EXPECT_EQ(CLightMoodAccessory(Stored(0)).GetMoodId(), 0);
    auto big = Stored(0);
    big["moodId"] = picojson::value(70000.0);
    EXPECT_EQ(CLightMoodAccessory(big).GetMoodId(), 4464);
    big.erase("moodId");
    EXPECT_EQ(CLightMoodAccessory(big).GetMoodId(), 0);
}

TEST_F(LightMoodAccessoryTest, OnFollowsTheActiveMoods) {
    EXPECT_EQ(Ons(), (std::vector<bool>{false, false}));
    Active("[1]");
    EXPECT_EQ(Ons(), (std::vector<bool>{true, false}));
    Active("[2]");
    EXPECT_EQ(Ons(), (std::vector<bool>{false, true}));
    Active("[1,2]");
    EXPECT_EQ(Ons(), (std::vector<bool>{true, true}));
}

TEST_F(LightMoodAccessoryTest, OnChangesToTheMoodAndOffLetsTheControlChoose) {
    struct {
        const char* active;
        int bulb;
        bool on;
        std::string sent;
    } cases[] = {
        {"[]", 1, true, "changeTo/2"},
        {"[1]", 1, true, "changeTo/2"},       // this mood alone, never added to the others
        {"[1]", 0, false, "changeTo/0"},      // the one mood on
        {"[1,2]", 0, false, "removeMood/1"},  // others stay on
        {"[1]", 1, false, "removeMood/2"},    // not on: never switches off another mood
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        Active(c.active);
        EXPECT_EQ(Write(bulbs[c.bulb]->On(), c.on), kHAPError_None);
        EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(L, c.sent)});
    }
}

TEST_F(LightMoodAccessoryTest, IdentifyTogglesTheMoodBesideTheOthers) {
    for (bool active : {false, true}) {
        SCOPED_TRACE(active);
        Active(active ? "[1,2]" : "[2]");
        std::vector<std::string> sent = IdentifyCommands(bulbs[0]);
        // The control's state does not move here, so each command is chosen
        // against the same active moods.
        const std::string on = Cmd(L, "addMood/1"), off = Cmd(L, "removeMood/1");
        EXPECT_EQ(sent, (active ? std::vector<std::string>{"1 " + off, "3 " + on, "5 " + off, "8 " + on}
                                : std::vector<std::string>{"1 " + on, "3 " + off, "5 " + on, "8 " + off}));
    }
}

TEST_F(LightMoodAccessoryTest, AStoredMoodIsCheckedAgainstAReadyControl) {
    {
        // Gone from the list: logged, and changed.
        auto gone = BuildAccessory<CLightMoodAccessory>(Stored(5));
        bool changed = false;
        gone->SetControl(Light(), changed);
        EXPECT_TRUE(changed);
        EXPECT_EQ(LogTexts("Accessory"),
                  std::vector<std::string>{"Evening CheckForMoodChanges: mood no longer exists!"});
        EXPECT_TRUE(gone->CheckForMoodChanges());
    }
    {
        // Stored with the name it has: unchanged; renamed since: changed.
        auto same = BuildAccessory<CLightMoodAccessory>(Stored(1));
        bool changed = false;
        same->SetControl(Light(), changed);
        EXPECT_FALSE(changed);
        EXPECT_FALSE(same->CheckForMoodChanges());
        PushT(M, R"([{"id":1,"name":"Night"},{"id":2,"name":"Bright"}])");
        auto renamed = BuildAccessory<CLightMoodAccessory>(Stored(1));
        renamed->SetControl(Light(), changed);
        EXPECT_TRUE(changed);
        EXPECT_EQ(renamed->GetNameFromControl(Light()), "Night");
        EXPECT_TRUE(same->CheckForMoodChanges());
    }
}

TEST_F(LightMoodAccessoryTest, ANotReadyControlComparesNoNames) {
    // The second light controller has had no values yet.
    ws::CLightControl* waiting = Get<ws::CLightControl>(L2);
    ASSERT_FALSE(waiting->IsReady());
    picojson::object json = Stored(5);
    json["control"] = picojson::value(L2);
    json["serial"] = picojson::value(HkHelper::SerialForMood(L2, 5));
    json["aid"] = picojson::value(std::to_string(HkHelper::AidFromUuid(L2, 5)));
    auto gone = BuildAccessory<CLightMoodAccessory>(json);
    bool changed = false;
    gone->SetControl(waiting, changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(gone->GetNameFromControl(waiting), gone->GetName());
    EXPECT_EQ(LogTexts("Accessory"), std::vector<std::string>{});
}

TEST_F(LightMoodAccessoryTest, UnboundReadsNothingAndSendsNothing) {
    auto* stored = StoredInstead(bulbs[0]);
    Write(stored->On(), true);
    Write(stored->On(), false);
    stored->CmdMoodActiveChange(true);
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    EXPECT_EQ(IdentifyCommands(stored), std::vector<std::string>{});
    EXPECT_FALSE(stored->StateMoodActive());
    EXPECT_TRUE(stored->GetMoods().empty());
    EXPECT_FALSE(stored->CheckForMoodChanges());
}

}  // namespace
