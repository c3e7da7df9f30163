// The window covering accessory on the control harness: positions and slats
// as HomeKit sees them (NaN and huge values included), the commands that
// writes send with and without the combined command of newer controllers,
// the identify movements and the rebuild on a changed slat flag.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "homekit/accessories/JalousieAccessory.h"
#include "tests/homekit/TypeAccessoryFixture.h"

using namespace zk::homekit;
using namespace hk::test;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A jalousie J (animation 0) and a roller blind R (animation 1), each with
// up, down, position, targetPosition, shadePosition, targetPositionLamelle.
class JalousieAccessoryTest : public TypeAccessoryTest {
protected:
    const std::string J = U(20, 1), R = U(20, 2);
    // State ids use the enum value directly, so S(J, kPos) is U(21, 3).
    std::string S(const std::string& control, int i) const { return U(control == J ? 21 : 22, i); }
    // Starts at 1, which is why the list of names in Structure() has an empty entry in front.
    enum { kUp = 1, kDown, kPos, kTarget, kShade, kShadeTarget };

    // The version is pushed before the structure is loaded and the accessories are built, so a
    // derived fixture has to change it before calling this. All states start at 0, which HomeKit
    // sees as fully open and at rest.
    void SetUp() override {
        TypeAccessoryTest::SetUp();
        PushVersion(version);
        Load(Structure());
        for (const std::string& c : {J, R})
            for (int i = kUp; i <= kShadeTarget; ++i) Push(S(c, i), 0);
        jalousie = Started(BuildAccessory<CJalousieAccessory>(Get<zk::wscommunicator::CJalousieControl>(J)));
        blind = Started(BuildAccessory<CJalousieAccessory>(Get<zk::wscommunicator::CJalousieControl>(R)));
        Commands();
    }
    std::string Structure() {
        auto b = NewStructure();
        const char* names[] = {
            "", "up", "down", "position", "targetPosition", "shadePosition", "targetPositionLamelle"};
        for (const std::string& c : {J, R}) {
            // Only animation 0 stands for slats here; the accessory takes its slat flag from this
            // detail.
            auto& control = AddControl(b, c, c == J ? "Jalousie" : "Roller", "Jalousie")
                                .SetDetails(c == J ? R"({"animation":0})" : R"({"animation":1})");
            for (int i = kUp; i <= kShadeTarget; ++i) control.AddState(names[i], S(c, i));
        }
        return b.Build();
    }
    CWindowCoveringService* Svc(CJalousieAccessory* a) { return a->GetWindowCoveringService(); }

    // With this version the combined command manualPosBlind is expected. The fixture for older
    // controllers uses the build just below it, so the two pin the boundary.
    std::string version = "12.1.5.18";
    CJalousieAccessory* jalousie = nullptr;
    CJalousieAccessory* blind = nullptr;
};

// Only an accessory with slats has the tilt characteristics; for the roller blind the getter
// returns null.
TEST_F(JalousieAccessoryTest, ServicesFollowTheSlatFlag) {
    EXPECT_EQ(jalousie->GetModel(), "Shading");
    EXPECT_TRUE(jalousie->IsJalousie());
    EXPECT_FALSE(blind->IsJalousie());
    EXPECT_EQ(jalousie->GetService(80), Svc(jalousie));
    EXPECT_TRUE(Svc(jalousie)->IsPrimary());
    EXPECT_NE(Svc(jalousie)->TargetHorizontalTiltAngle(), nullptr);
    EXPECT_EQ(Svc(blind)->TargetHorizontalTiltAngle(), nullptr);
    EXPECT_NE(Svc(jalousie)->TargetHorizontalTiltAngle()->getWriteHandler(), nullptr);
    picojson::object json;
    jalousie->GetJson(json);
    EXPECT_TRUE(json["isJalousie"].get<bool>());
}

TEST_F(JalousieAccessoryTest, PositionsAndSlatsAsHomeKitSeesThem) {
    // HomeKit counts how far the covering is open and the controller how far it is closed, so 0.25
    // becomes 75. The slats map 0 to 1 onto 0 to -90 degrees, so 0.5 becomes -45. Values outside
    // are clamped: 1.3 gives 0 and -0.2 gives 100. The NaN row expects the results of the row
    // before it, so these two must stay in this order.
    struct {
        double position, shade;
        int current, tilt;
    } cases[] = {
        {0.25, 0.5, 75, -45},   {1.3, 1.0, 0, -90},
        {-0.2, 1e10, 100, -90},  // 1e10 would overflow int before any clamp
        {kNaN, kNaN, 100, -90},  // no value: HomeKit keeps what it had
        {0.5, -3.0, 50, 0},     {0.0, 0.0, 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.position) + " / " + std::to_string(c.shade));
        Push(S(J, kPos), c.position);
        Push(S(J, kShade), c.shade);
        Settle();
        EXPECT_EQ(Svc(jalousie)->CurrentPosition()->readValue(), c.current);
        EXPECT_EQ(Svc(jalousie)->CurrentHorizontalTiltAngle()->readValue(), c.tilt);
        // At rest the targets are the current values.
        EXPECT_EQ(Svc(jalousie)->TargetPosition()->readValue(), c.current);
        EXPECT_EQ(Svc(jalousie)->TargetHorizontalTiltAngle()->readValue(), c.tilt);
        EXPECT_EQ(Svc(jalousie)->PositionState()->readValue(), 2);
    }
    // NaN gives no value at all, which lets the caller leave the characteristic as it is. Infinity
    // is different: it has a direction and is clamped like any value out of range.
    EXPECT_EQ(CJalousieAccessory::ZkToHkPos(kNaN), std::nullopt);
    EXPECT_EQ(CJalousieAccessory::ZkToHkShadePos(kNaN), std::nullopt);
    EXPECT_EQ(CJalousieAccessory::ZkToHkShadePos(-std::numeric_limits<double>::infinity()), 0);
}

// Current and target differ only while a direction state is set: position 0.4 and target 0.9 read
// as 60 and 10, the slats 0.2 and 1.0 as -18 and -90. The position state is 0 while closing, 1
// while opening and 2 at rest.
TEST_F(JalousieAccessoryTest, WhileMovingHomeKitSeesTheTarget) {
    Push(S(J, kPos), 0.4);
    Push(S(J, kTarget), 0.9);
    Push(S(J, kShade), 0.2);
    Push(S(J, kShadeTarget), 1.0);
    Push(S(J, kDown), 1);
    Settle();
    EXPECT_EQ(Svc(jalousie)->PositionState()->readValue(), 0);
    EXPECT_EQ(Svc(jalousie)->CurrentPosition()->readValue(), 60);
    EXPECT_EQ(Svc(jalousie)->TargetPosition()->readValue(), 10);
    EXPECT_EQ(Svc(jalousie)->CurrentHorizontalTiltAngle()->readValue(), -18);
    EXPECT_EQ(Svc(jalousie)->TargetHorizontalTiltAngle()->readValue(), -90);

    Push(S(J, kDown), 0);
    Push(S(J, kUp), 1);
    Settle();
    EXPECT_EQ(Svc(jalousie)->PositionState()->readValue(), 1);

    Push(S(J, kUp), 0);
    Settle();
    EXPECT_EQ(Svc(jalousie)->PositionState()->readValue(), 2);
    // The controller's target is still 0.9 here, but at rest it is ignored and the current
    // position is shown, otherwise HomeKit would go on waiting for a movement.
    EXPECT_EQ(Svc(jalousie)->TargetPosition()->readValue(), 60);
    EXPECT_EQ(Svc(jalousie)->TargetHorizontalTiltAngle()->readValue(), -18);
}

TEST_F(JalousieAccessoryTest, WritesBecomeManualCommands) {
    Push(S(J, kPos), 0.4);  // HomeKit 60
    Settle();
    // Positions are turned round, so target 80 is sent as 20. For the jalousie the slats go along,
    // chosen by comparing with the current 60: a higher target opens them (0), a lower or equal
    // one closes them (100). The position state is not pushed again, so each row compares with the
    // same 60.
    struct {
        CJalousieAccessory* a;
        uint8_t target;
        std::vector<std::string> sent;
    } targets[] = {
        {blind, 30, {Cmd(R, "manualPosition/70/force")}},
        {jalousie, 80, {Cmd(J, "manualPosBlind/20/0/force")}},    // moving up: slats open
        {jalousie, 10, {Cmd(J, "manualPosBlind/90/100/force")}},  // moving down: slats closed
        {jalousie, 60, {Cmd(J, "manualPosBlind/40/100/force")}},  // staying
    };
    for (const auto& c : targets) {
        SCOPED_TRACE(int(c.target));
        EXPECT_EQ(Write(Svc(c.a)->TargetPosition(), c.target), kHAPError_None);
        EXPECT_EQ(Commands(), c.sent);
    }

    // The angle is sent as a percentage of 90 degrees without its sign and without decimals: -30
    // is 33.3 and goes out as 33.
    struct {
        int32_t angle;
        std::string sent;
    } tilts[] = {{-45, "manualLamelle/50/force"},
                 {-30, "manualLamelle/33/force"},
                 {-90, "manualLamelle/100/force"},
                 {0, "manualLamelle/0/force"}};
    for (const auto& c : tilts) {
        SCOPED_TRACE(c.angle);
        Write(Svc(jalousie)->TargetHorizontalTiltAngle(), c.angle);
        EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(J, c.sent)});
    }
    // Above 0 is no valid target for these slats (the characteristic clamps
    // a HomeKit write; the operation itself logs and sends 0).
    OnLoop([&] { jalousie->handleTargetTiltAngleWrite(20); });
    EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(J, "manualLamelle/0/force")});
    EXPECT_EQ(LogTexts("Accessory"),
              std::vector<std::string>{"Jalousie   HkToZkShadePos - unsupported target horizontal tilt angle "
                                       ">0 - will be converted to 0!"});
    // The lowest int has no positive counterpart, so simply negating it would overflow; the result
    // must be the closed end, 100.
    OnLoop([&] { jalousie->handleTargetTiltAngleWrite(std::numeric_limits<int>::min()); });
    EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(J, "manualLamelle/100/force")});

    // Hold stops the blind and falls back to false.
    Svc(jalousie)->HoldPosition()->SetAntiGhostMilliseconds(20);
    Write(Svc(jalousie)->HoldPosition(), true);
    EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(J, "stop")});
    // Nothing writes false: the characteristic falls back by itself when its anti-ghost time is
    // over, cut to 20 ms here to keep the wait short.
    EXPECT_TRUE(WaitUntil([&] { return !Svc(jalousie)->HoldPosition()->IsAntiGhostActive(); }));
    EXPECT_FALSE(Svc(jalousie)->HoldPosition()->readValue());
}

class JalousieOlderControllerTest : public JalousieAccessoryTest {
protected:
    void SetUp() override {
        version = "12.1.5.17";
        JalousieAccessoryTest::SetUp();
    }
};

// Without the combined command the same write takes two, and the slats come first. Target 80 is
// above the current 60, so they open (0) before the position goes to 20.
TEST_F(JalousieOlderControllerTest, SlatsThenPositionAsTwoCommands) {
    Push(S(J, kPos), 0.4);
    Settle();
    Write(Svc(jalousie)->TargetPosition(), uint8_t(80));
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{Cmd(J, "manualLamelle/0/force"), Cmd(J, "manualPosition/20/force")}));
}

TEST_F(JalousieAccessoryTest, IdentifyMovesDownAndUpTwice) {
    // The first movement goes where there is room: a blind that is nearly open starts downwards,
    // one at the middle upwards. Each movement is ended by the Off command of the following step,
    // so none keeps running.
    struct {
        double position;
        std::vector<std::string> sent;
    } cases[] = {
        {0.0,
         {"down", "DownOff", "up", "UpOff", "down", "DownOff", "up", "UpOff"}},  // HomeKit 100: nearly open
        {0.5, {"up", "UpOff", "down", "DownOff", "up", "UpOff", "down", "DownOff"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        Push(S(J, kPos), c.position);
        Settle();
        // One command per step, none at step 9.
        std::vector<std::string> expected;
        int step = 0;
        // The step number in front pins when each command is sent, not only their order.
        for (const auto& t : c.sent) expected.push_back(std::to_string(++step) + " " + Cmd(J, t));
        EXPECT_EQ(IdentifyCommands(jalousie), expected);
    }
}

TEST_F(JalousieAccessoryTest, AChangedSlatFlagMeansARebuild) {
    picojson::object json;
    jalousie->GetJson(json);
    // J has slats, so a stored true matches and a stored false asks for a rebuild. Until then the
    // accessory goes by the stored flag, also when it decides on the tilt characteristics.
    for (bool stored : {true, false}) {
        json["isJalousie"] = picojson::value(stored);
        auto a = BuildAccessory<CJalousieAccessory>(json);
        EXPECT_EQ(a->IsJalousie(), stored);
        EXPECT_EQ(a->GetWindowCoveringService()->TargetHorizontalTiltAngle() != nullptr, stored);
        bool changed = false;
        a->SetControl(Get<zk::wscommunicator::CJalousieControl>(J), changed);
        EXPECT_EQ(changed, !stored);
    }
    // A stored accessory without the flag counts as one without slats.
    json.erase("isJalousie");
    EXPECT_FALSE(CJalousieAccessory(json).IsJalousie());
}

// Without a bound control a write still answers success to HomeKit, but it has nowhere to go, and
// every state reads as 0.
TEST_F(JalousieAccessoryTest, UnboundReadsZeroAndSendsNothing) {
    auto* stored = StoredInstead(jalousie);
    EXPECT_EQ(Write(stored->GetWindowCoveringService()->TargetPosition(), uint8_t(30)), kHAPError_None);
    Write(stored->GetWindowCoveringService()->HoldPosition(), true);
    Write(stored->GetWindowCoveringService()->TargetHorizontalTiltAngle(), -45);
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    EXPECT_EQ(IdentifyCommands(stored), std::vector<std::string>{});
    EXPECT_EQ(stored->StatePosition(), 0.0);
    EXPECT_EQ(stored->StateTargetPosition(), 0.0);
    EXPECT_EQ(stored->StateShadePosition(), 0.0);
    EXPECT_EQ(stored->StateShadeTargetPosition(), 0.0);
    EXPECT_EQ(stored->StateDirection(), 0);
}

}  // namespace
