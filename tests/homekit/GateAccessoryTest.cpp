// The garage door accessory on the control harness: door states from the
// gate's movement and position, the remembered target, the re-open when the
// controller starts preventing the close, the forced commands of writes and
// identify, and what an unbound gate says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "homekit/accessories/GateAccessory.h"
#include "tests/homekit/TypeAccessoryFixture.h"

using namespace zk::homekit;
using namespace hk::test;
namespace ws = zk::wscommunicator;

namespace {

// A gate G with "active" A (1 opening, -1 closing), "position" P,
// "preventOpen" PO and "preventClose" PC.
class GateAccessoryTest : public TypeAccessoryTest {
protected:
    const std::string G = U(25, 1), A = U(26, 1), P = U(26, 2), PO = U(26, 3), PC = U(26, 4);

    void SetUp() override {
        TypeAccessoryTest::SetUp();
        PushVersion(version);
        auto b = NewStructure();
        AddControl(b, G, "Garage", "Gate")
            .AddState("active", A)
            .AddState("position", P)
            .AddState("preventOpen", PO)
            .AddState("preventClose", PC);
        Load(b.Build());
        for (const std::string& s : {A, PO, PC}) Push(s, 0);
        Push(P, 1.0);
        gate = Started(BuildAccessory<CGateAccessory>(Control()));
        Commands();
    }
    ws::CGateControl* Control() { return Get<ws::CGateControl>(G); }
    void Move(int active, double position) {
        Push(A, active);
        Push(P, position);
        Settle();
    }
    uint8_t Current() { return gate->GetGarageDoorOpenerService()->CurrentDoorState()->readValue(); }
    uint8_t Target() { return gate->GetGarageDoorOpenerService()->TargetDoorState()->readValue(); }
    bool Obstruction() { return gate->GetGarageDoorOpenerService()->ObstructionDetected()->readValue(); }

    std::string version = "12.1.5.17";
    CGateAccessory* gate = nullptr;
};

TEST_F(GateAccessoryTest, DoorStatesAndTheRememberedTarget) {
    EXPECT_EQ(gate->GetModel(), "Gate");
    EXPECT_EQ(gate->GetService(112), gate->GetGarageDoorOpenerService());
    struct {
        int active;
        double position;
        uint8_t current, target;
    } steps[] = {
        {0, 1.0, 0, 0},                   // open at rest
        {-1, 0.7, 3, 1},                  // closing
        {0, 0.4, 4, 1},                   // stopped half way: still where it was going
        {1, 0.5, 2, 0},                   // opening
        {0, 0.6, 4, 0},  {0, 0.0, 1, 1},  // closed at rest
        {0, 1.5, 0, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.active) + " at " + std::to_string(s.position));
        Move(s.active, s.position);
        EXPECT_EQ(Current(), s.current);
        EXPECT_EQ(Target(), s.target);
        EXPECT_EQ(gate->LastTarget(), s.target);
    }
    EXPECT_EQ(Commands(), std::vector<std::string>{});

    // A new accessory of a gate at rest half way has reported no target yet.
    Move(0, 0.4);
    Drop(gate);  // one aid, one accessory
    auto* fresh = Started(BuildAccessory<CGateAccessory>(Control()));
    EXPECT_EQ(fresh->GetGarageDoorOpenerService()->CurrentDoorState()->readValue(), 4);
    EXPECT_EQ(fresh->GetGarageDoorOpenerService()->TargetDoorState()->readValue(), 0);
}

TEST_F(GateAccessoryTest, PreventCloseReopensOnce) {
    Move(-1, 0.6);
    Push(PC, 1);
    Settle();
    EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(G, "forceOpen")});
    EXPECT_TRUE(Obstruction());
    // Still prevented: nothing more, whatever else changes.
    Move(1, 0.7);
    Move(0, 0.8);
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    EXPECT_TRUE(Obstruction());
    Push(PC, 0);
    Settle();
    EXPECT_FALSE(Obstruction());
    EXPECT_EQ(Commands(), std::vector<std::string>{});
}

TEST_F(GateAccessoryTest, WritesAndIdentifyUseTheForcedCommands) {
    // Target closed on an open gate: the characteristic keeps 1 while the
    // gate starts closing.
    gate->GetGarageDoorOpenerService()->TargetDoorState()->SetAntiGhostMilliseconds(0);
    EXPECT_EQ(Write(gate->GetGarageDoorOpenerService()->TargetDoorState(), uint8_t(1)), kHAPError_None);
    EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(G, "forceClose")});
    EXPECT_EQ(Target(), 1);
    Move(-1, 0.9);
    EXPECT_EQ(Target(), 1);
    Write(gate->GetGarageDoorOpenerService()->TargetDoorState(), uint8_t(0));
    EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(G, "forceOpen")});

    struct {
        double position;
        std::vector<std::string> sent;  // at steps 1, 4, 7
    } cases[] = {{0.95, {"forceClose", "forceOpen", "stop"}}, {0.5, {"forceOpen", "forceClose", "stop"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        Move(0, c.position);
        std::vector<std::string> expected;
        int steps[] = {1, 4, 7};
        for (int i = 0; i < 3; ++i) expected.push_back(std::to_string(steps[i]) + " " + Cmd(G, c.sent[i]));
        EXPECT_EQ(IdentifyCommands(gate), expected);
    }
}

class GateOlderControllerTest : public GateAccessoryTest {
protected:
    void SetUp() override {
        version = "12.1.5.16";
        GateAccessoryTest::SetUp();
    }
};

TEST_F(GateOlderControllerTest, ReopeningAClosingGateStopsItFirst) {
    Move(-1, 0.6);
    Push(PC, 1);
    Settle();
    EXPECT_EQ(Commands(), (std::vector<std::string>{Cmd(G, "stop"), Cmd(G, "open")}));
    EXPECT_TRUE(Obstruction());
}

TEST_F(GateAccessoryTest, UnboundSendsNothingAndSaysSo) {
    auto* stored = StoredInstead(gate);
    Write(stored->GetGarageDoorOpenerService()->TargetDoorState(), uint8_t(1));
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    EXPECT_EQ(IdentifyCommands(stored), std::vector<std::string>{});
    EXPECT_FALSE(stored->StatePreventClose());
    EXPECT_EQ(stored->StatePosition(), 0.0);
    EXPECT_FALSE(stored->IsOpening());
    EXPECT_FALSE(stored->IsClosing());
    EXPECT_EQ(LogTexts("Accessory"),
              (std::vector<std::string>{"Garage Control not ready, IsOpening = false",
                                        "Garage Control not ready, IsClosing = false"}));
}

}  // namespace
