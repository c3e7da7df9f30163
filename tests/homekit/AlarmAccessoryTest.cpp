// The security system accessory, built directly from an alarm control (the
// factory never creates it): the states derived from arming, motion, delay
// and level, the arm and disarm commands with the current state shown at
// once, and the motion toggles of identify.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "homekit/accessories/AlarmAccessory.h"
#include "tests/homekit/TypeAccessoryFixture.h"

using namespace zk::homekit;
using namespace hk::test;
namespace ws = zk::wscommunicator;

namespace {

// An alarm A with "armed" AR, "disabledMove" DM, "armedDelay" AD, "level" LV
// and "nextLevel" NL.
class AlarmAccessoryTest : public TypeAccessoryTest {
protected:
    const std::string A = U(35, 1), AR = U(36, 1), DM = U(36, 2), AD = U(36, 3), LV = U(36, 4), NL = U(36, 5);

    void SetUp() override {
        TypeAccessoryTest::SetUp();
        auto b = NewStructure();
        AddControl(b, A, "Burglar", "Alarm")
            .AddState("armed", AR)
            .AddState("disabledMove", DM)
            .AddState("armedDelay", AD)
            .AddState("level", LV)
            .AddState("nextLevel", NL);
        Load(b.Build());
        // Every state starts at 0 before the accessory is built; the first row of the state table
        // pushes nothing and relies on these zeros to read as disarmed.
        for (const std::string& s : {AR, DM, AD, LV, NL}) Push(s, 0);
        alarm = Keep(BuildAccessory<CAlarmAccessory>(Get<ws::CAlarmControl>(A)));
        // Drains what setup may have sent, so that a test's first comparison sees only its own
        // commands.
        Commands();
    }
    // Sets the values, then posts processState of `state` to the run loop as
    // the accessory's coalescing would.
    void Apply(const std::vector<std::pair<std::string, double>>& values, const std::string& state) {
        // All values go in before the one processState call, so a row that changes two states,
        // such as AR and DM, is judged on both new values.
        for (const auto& [uuid, v] : values) Push(uuid, v);
        OnLoop([&] { alarm->processState(session->GetState(state)); });
    }
    uint8_t Current() { return alarm->GetSecuritySystemService()->CurrentState()->readValue(); }
    uint8_t Target() { return alarm->GetSecuritySystemService()->TargetState()->readValue(); }

    // Not owning: Keep holds the object.
    CAlarmAccessory* alarm = nullptr;
};

TEST_F(AlarmAccessoryTest, StatesFromArmingMotionDelayAndLevel) {
    EXPECT_EQ(alarm->GetModel(), "Alarm");
    EXPECT_EQ(alarm->GetService(288), alarm->GetSecuritySystemService());
    struct {
        const char* what;
        std::vector<std::pair<std::string, double>> values;
        std::string state;
        uint8_t current, target;
    } cases[] = {
        {"disarmed", {}, AR, 3, 3},
        {"armed with motion", {{AR, 1}}, AR, 1, 1},
        {"armed without motion, target stay", {{DM, 1}}, DM, 0, 0},
        {"level 2 while armed", {{LV, 2}}, LV, 4, 0},
        {"level back", {{LV, 0}}, LV, 0, 0},
        {"disarmed again", {{AR, 0}, {DM, 0}}, AR, 3, 3},
        {"arming pending, motion on", {{AD, 30}}, AD, 3, 1},
        {"another state changes nothing", {{AD, 0}, {AR, 1}, {NL, 3}}, NL, 3, 1},
        {"armed", {}, AR, 1, 1},
    };
    // The rows share one accessory and build on each other, so their order matters. "level 2 while
    // armed" pushes only LV and relies on AR 1 and DM 1 from the rows before it: current becomes 4
    // while target stays 0. In the NL row AR is already 1, but only NL is processed, so 3 and 1
    // remain until the last row passes AR.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Apply(c.values, c.state);
        EXPECT_EQ(Current(), c.current);
        EXPECT_EQ(Target(), c.target);
    }
}

TEST_F(AlarmAccessoryTest, WritesArmOrDisarmAndShowAtOnce) {
    alarm->GetSecuritySystemService()->TargetState()->SetAntiGhostMilliseconds(0);
    struct {
        uint8_t target;
        std::string sent;
    } cases[] = {{0, "on/0"}, {1, "on/1"}, {3, "off"}};
    // Target 0 arms with motion off and target 1 with motion on, matching the states that DM 1 and
    // DM 0 give in the table above.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        EXPECT_EQ(Write(alarm->GetSecuritySystemService()->TargetState(), c.target), kHAPError_None);
        EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(A, c.sent)});
        // No state value is pushed after the write, so the new current state can only come from
        // the write itself.
        EXPECT_EQ(Current(), c.target);
    }
}

TEST_F(AlarmAccessoryTest, IdentifyTogglesMotionTwice) {
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled);
        Push(DM, disabled);
        std::vector<std::string> sent = IdentifyCommands(alarm);
        const std::string off = Cmd(A, "dismv/1"), on = Cmd(A, "dismv/0");
        // The first toggle is the opposite of the present setting and the fourth restores it: with
        // DM 0 the commands run dismv/1, dismv/0, dismv/1, dismv/0.
        EXPECT_EQ(sent, (disabled ? std::vector<std::string>{"1 " + on, "3 " + off, "5 " + on, "8 " + off}
                                  : std::vector<std::string>{"1 " + off, "3 " + on, "5 " + off, "8 " + on}));
    }
}

TEST_F(AlarmAccessoryTest, UnboundReadsZeroAndSendsNothing) {
    auto* stored = StoredInstead(alarm);
    // The result of the write is left unchecked; what counts is that target 1, which sends "on/1"
    // when bound, produces no command here.
    Write(stored->GetSecuritySystemService()->TargetState(), uint8_t(1));
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    EXPECT_EQ(IdentifyCommands(stored), std::vector<std::string>{});
    // Without a control the getters must fall back to false and 0.
    EXPECT_FALSE(stored->StateArmed());
    EXPECT_FALSE(stored->StateDisabledMotion());
    EXPECT_EQ(stored->StateLevel(), 0);
    EXPECT_EQ(stored->StateArmedDelay(), 0);
}

}  // namespace
