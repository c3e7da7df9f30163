// The window accessory on the control harness: positions as HomeKit sees
// them (never wrapped into the 8-bit range, NaN kept out), the position
// state, the target while moving and at rest, the write and the identify
// movements.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "homekit/accessories/WindowAccessory.h"
#include "tests/homekit/TypeAccessoryFixture.h"

using namespace zk::homekit;
using namespace hk::test;
namespace ws = zk::wscommunicator;

namespace {

// A window W with "position" P, "targetPosition" T, "direction" D and
// "lockedReason" L (text).
class WindowAccessoryTest : public TypeAccessoryTest {
protected:
    const std::string W = U(33, 1), P = U(34, 1), T = U(34, 2), D = U(34, 3), L = U(34, 4);

    void SetUp() override {
        TypeAccessoryTest::SetUp();
        auto b = NewStructure();
        AddControl(b, W, "Skylight", "Window")
            .AddState("position", P)
            .AddState("targetPosition", T)
            .AddState("direction", D)
            .AddState("lockedReason", L, true);
        Load(b.Build());
        // Position and target both start at one half. The tests below rely on the resulting 50
        // percent as their starting point.
        Push(P, 0.5);
        Push(T, 0.5);
        Push(D, 0);
        PushT(L, "");
        window = Started(BuildAccessory<CWindowAccessory>(Get<ws::CWindowControl>(W)));
        Commands();
    }
    void Set(const std::string& uuid, double v) {
        Push(uuid, v);
        Settle();
    }
    CWindowService* Svc() { return window->GetWindowService(); }

    CWindowAccessory* window = nullptr;
};

// The state is a fraction that is scaled to percent, rounded and limited before it becomes an
// 8-bit value: 2.6 gives 260 and then 100. The NaN row must follow the 0.7 row, as it shows that
// the last good position, 70, is kept.
TEST_F(WindowAccessoryTest, PositionsStayWithinPercent) {
    EXPECT_EQ(window->GetModel(), "Window");
    EXPECT_EQ(window->GetService(272), Svc());
    struct {
        double position;
        int current;
    } cases[] = {
        {0.426, 43}, {0.425, 43},  // 42.5 rounds away from zero
        {1.0, 100},  {2.6, 100},   // would wrap to 4 in 8 bits
        {0.3, 30},   {-0.005, 0},  // would wrap to 255 and read fully open
        {0.7, 70},   {std::nan(""), 70}, {1e30, 100}, {-1e30, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        Set(P, c.position);
        EXPECT_EQ(Svc()->CurrentPosition()->readValue(), c.current);
        EXPECT_EQ(Svc()->TargetPosition()->readValue(), 50)
            << "only direction and targetPosition move the target";
    }
    // No result for NaN lets the caller leave the characteristic as it is, whereas infinity is a
    // direction and ends at the limit.
    EXPECT_EQ(CWindowAccessory::ZkState2HkValue(std::nanf("")), std::nullopt);
    EXPECT_EQ(CWindowAccessory::ZkState2HkValue(std::numeric_limits<float>::infinity()), 100);
}

TEST_F(WindowAccessoryTest, DirectionAndTarget) {
    // Pushed while the window is at rest, and shown as the target of 80 once the direction says
    // that it moves.
    Set(T, 0.8);
    Set(D, 1);
    EXPECT_EQ(Svc()->PositionState()->readValue(), 1);
    EXPECT_EQ(Svc()->TargetPosition()->readValue(), 80);
    Set(D, -1);
    EXPECT_EQ(Svc()->PositionState()->readValue(), 0);
    Set(T, 0.2);
    // While the window moves, a new target position is shown at once, without waiting for a change
    // of direction.
    EXPECT_EQ(Svc()->TargetPosition()->readValue(), 20);
    Set(D, 0);
    EXPECT_EQ(Svc()->PositionState()->readValue(), 2);
    // At rest the target follows the actual position of 50, not the last target position of 20.
    // Otherwise HomeKit would see a target that differs from the position of a window that has
    // stopped.
    EXPECT_EQ(Svc()->TargetPosition()->readValue(), 50);
    // The directions 1, -1 and 0 must log nothing, so the single line expected below comes from
    // the unknown direction 5, which is shown as stopped.
    EXPECT_EQ(LogTexts("Accessory"), std::vector<std::string>{});

    Set(D, 5);
    EXPECT_EQ(Svc()->PositionState()->readValue(), 2);
    EXPECT_EQ(LogTexts("Accessory"),
              std::vector<std::string>{"Skylight Window Position State not specified!"});

    // A lock changes nothing HomeKit sees.
    size_t before = Notifications(Svc()->CurrentPosition()) + Notifications(Svc()->TargetPosition()) +
                    Notifications(Svc()->PositionState());
    PushT(L, "rain");
    // Waits until the lock text has been processed. Without this, unchanged notification counts
    // could just mean that the post had not run yet.
    Settle();
    EXPECT_EQ(Notifications(Svc()->CurrentPosition()) + Notifications(Svc()->TargetPosition()) +
                  Notifications(Svc()->PositionState()),
              before);
    EXPECT_EQ(Svc()->CurrentPosition()->readValue(), 50);
}

TEST_F(WindowAccessoryTest, WriteAndIdentify) {
    EXPECT_EQ(Write(Svc()->TargetPosition(), uint8_t(60)), kHAPError_None);
    // The percentage goes into the command as written, not as the fraction that the states use.
    EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(W, "moveToPosition/60/force")});

    // Fully open, the window can't open further, so the sequence starts with closing; from the
    // middle it starts with opening. Each movement is an on and an off in two consecutive steps,
    // and the direction changes after each pair.
    struct {
        double position;
        std::vector<std::string> sent;
    } cases[] = {
        {1.0,
         {"close/on", "close/off", "open/on", "open/off", "close/on", "close/off", "open/on", "open/off"}},
        {0.5,
         {"open/on", "open/off", "close/on", "close/off", "open/on", "open/off", "close/on", "close/off"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        // The position must be processed before the identify run, since it decides the first
        // movement.
        Set(P, c.position);
        std::vector<std::string> expected;
        int step = 0;
        // Numbers the commands from 1 without gaps, so a command sent in the wrong step fails the
        // comparison, and so does one from a step after the eighth.
        for (const auto& t : c.sent) expected.push_back(std::to_string(++step) + " " + Cmd(W, t));
        EXPECT_EQ(IdentifyCommands(window), expected);
    }
}

TEST_F(WindowAccessoryTest, UnboundReadsZeroAndSendsNothing) {
    // Deletes the accessory behind window, so Svc(), which goes through that pointer, can't be
    // used below.
    auto* stored = StoredInstead(window);
    Write(stored->GetWindowService()->TargetPosition(), uint8_t(60));
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    EXPECT_EQ(IdentifyCommands(stored), std::vector<std::string>{});
    EXPECT_EQ(stored->StatePosition(), 0.0f);
    EXPECT_EQ(stored->StateTargetPosition(), 0.0f);
    EXPECT_EQ(stored->StateDirection(), 0);
}

}  // namespace
