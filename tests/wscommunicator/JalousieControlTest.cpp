// The jalousie control against the real model.
#include <gtest/gtest.h>

#include "support/WsControlHarness.h"
#include "wscommunicator/JalousieControl.h"

using namespace hk::test;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
using Strings = std::vector<std::string>;
const std::string kBlind = CStructureBuilder::Uuid(40, 1);
// Numbers count from 1 in the order of kStateNames: S(1) is up, S(2) down, S(5) targetPosition and
// S(11) infoText.
std::string S(uint32_t i) { return CStructureBuilder::Uuid(41, i); }
// The position of a name decides its uuid, and the tests address the states by number, so the
// order has to stay.
const char* const kStateNames[] = {
    "up",           "down",        "position",   "shadePosition", "targetPosition", "targetPositionLamelle",
    "safetyActive", "autoAllowed", "autoActive", "locked",        "infoText"};
}  // namespace

// Puts one blind into a structure, loads it into the real model and feeds it values by uuid. A
// reload keeps the control object, so a pointer from Blind() is used across several loads; only a
// new SetUp calls for a new lookup.
class WsJalousieTest : public WsControlTest {
protected:
    // The blind alone in its structure, with every state unless dropped.
    static std::string Structure(const std::string& details = R"({"isAutomatic":true,"animation":0})",
                                 const std::string& drop = "") {
        CStructureBuilder b = NewStructure();
        auto& c = AddControl(b, kBlind, "Blind", "Jalousie");
        if (details == "-")
            c.Omit("details");
        else
            c.SetDetails(details);
        uint32_t i = 1;
        for (const char* n : kStateNames) {
            // infoText is the only state added as text. The counter below runs on for a dropped
            // state too, so the others keep their uuids.
            if (drop != n) c.AddState(n, S(i), std::string(n) == "infoText");
            ++i;
        }
        return b.Build();
    }
    ws::CJalousieControl* Blind() { return Get<ws::CJalousieControl>(kBlind); }
};

TEST_F(WsJalousieTest, DirectionAndGetters) {
    Load(Structure());
    auto* blind = Blind();
    ASSERT_NE(blind, nullptr);
    EXPECT_EQ(blind->Kind(), ws::ControlType::Jalousie);
    // Collects what the getters give before any value has arrived: false, zero, an empty text and
    // direction 0.
    auto allDefault = [&] {
        return !blind->StateUp() && !blind->StateDown() && blind->StatePosition() == 0 &&
               blind->StateShadePosition() == 0 && blind->StateTargetPosition() == 0 &&
               blind->StateShadeTargetPosition() == 0 && !blind->StateSafetyActive() &&
               !blind->StateAutoAllowed() && !blind->StateAutoActive() && !blind->StateLocked() &&
               blind->StateInfoText().empty() && blind->StateDirection() == 0;
    };
    EXPECT_TRUE(allDefault());
    // -1 is up and 1 is down. When both flags are set, up wins, and a flag that is not ready
    // counts as not set, so {-1, 1} gives 1 just like {0, 1}.
    struct {
        int up, down;  // -1: not ready
        int direction;
    } cases[] = {{1, 1, -1}, {0, 1, 1}, {-1, 1, 1}, {-1, -1, 0}, {1, 0, -1}, {0, 0, 0}};
    for (auto& c : cases) {
        // Reloading makes the states not ready, so a flag from the case before cannot leak into
        // one that pushes nothing.
        Load(Structure());  // not ready again
        if (c.up >= 0) PushValue(S(1), c.up);
        if (c.down >= 0) PushValue(S(2), c.down);
        EXPECT_EQ(blind->StateDirection(), c.direction) << c.up << " " << c.down;
    }
    // Entry i - 1 goes to S(i). The four positions all differ, so a getter that read the wrong
    // state would show up.
    const double values[] = {0, 0, 0.25, 0.5, 0.75, 1.0, 1, 1, 1, 1};
    for (uint32_t i = 1; i <= 10; ++i) PushValue(S(i), values[i - 1]);
    PushText(S(11), "Wind alarm");
    EXPECT_EQ(blind->StatePosition(), 0.25);
    EXPECT_EQ(blind->StateShadePosition(), 0.5);
    EXPECT_EQ(blind->StateTargetPosition(), 0.75);
    EXPECT_EQ(blind->StateShadeTargetPosition(), 1.0);
    EXPECT_TRUE(blind->StateSafetyActive() && blind->StateAutoAllowed() && blind->StateAutoActive() &&
                blind->StateLocked());
    EXPECT_EQ(blind->StateInfoText(), "Wind alarm");

    CLogCapture capture;
    // With the state missing from the structure the getter returns 0 and not the 0.75 pushed
    // earlier, and it does so without a log line. The other position states still work.
    Load(Structure(R"({"isAutomatic":true,"animation":0})", "targetPosition"));
    // State 5 is left out because the structure just loaded does not contain it.
    for (uint32_t i = 1; i <= 10; ++i)
        if (i != 5) PushValue(S(i), 1);
    EXPECT_EQ(blind->StateTargetPosition(), 0.0);
    EXPECT_EQ(blind->StatePosition(), 1.0);
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(WsJalousieTest, CommandTexts) {
    Load(Structure());
    auto* blind = Blind();
    // Discards what the load has queued, so that the list compared below starts with CmdUp.
    Commands();
    blind->CmdUp();
    blind->CmdUpOff();
    blind->CmdDown();
    blind->CmdDownOff();
    blind->CmdFullUp();
    blind->CmdFullDown();
    blind->CmdShade();
    blind->CmdAuto();
    blind->CmdNoAuto();
    blind->CmdStop();
    // Positions are sent as given: neither -5 nor 140 is brought into the range of 0 to 100.
    blind->CmdManualPosition(-5);
    blind->CmdManualPosition(140);
    blind->CmdManualLamelle(30);
    Strings want;
    for (const char* t :
         {"up", "UpOff", "down", "DownOff", "FullUp", "FullDown", "shade", "auto", "NoAuto", "stop",
          "manualPosition/-5/force", "manualPosition/140/force", "manualLamelle/30/force"})
        want.push_back(Cmd(kBlind, t));
    EXPECT_EQ(Commands(), want);
}

TEST_F(WsJalousieTest, CombinedCommandFollowsTheVersionAsText) {
    struct {
        const char* version;
        Strings texts;
    } cases[] = {
        {"12.1.5.18", {"manualPosBlind/40/30/force"}},
        {"12.2.0.0", {"manualPosBlind/40/30/force"}},
        {"9.0.0.0", {"manualPosBlind/40/30/force"}},
        {"12.1.5.17", {"manualLamelle/30/force", "manualPosition/40/force"}},
        {"", {"manualLamelle/30/force", "manualPosition/40/force"}},
    };
    for (auto& c : cases) {
        // A fresh model per case, so that the last case really has no version and does not keep
        // the one pushed before it.
        SetUp();
        Load(Structure());
        // An empty entry means that no version is pushed at all; the control then falls back to
        // the two separate commands.
        if (*c.version) PushVersion(c.version);
        Commands();
        // The arguments are position and lamelle. The combined text keeps that order, 40/30, while
        // the separate commands send the lamelle first.
        Blind()->CmdManualPosAndLamelle(40, 30);
        Strings want;
        for (auto& t : c.texts) want.push_back(Cmd(kBlind, t));
        EXPECT_EQ(Commands(), want) << "'" << c.version << "'";
    }
}

// The blind is a jalousie when animation is a number whose whole part is 0, so 0.9 counts and the
// string "0" does not. Automatic needs a JSON true; the number 1 is not enough.
TEST_F(WsJalousieTest, DetailsAtCreation) {
    struct {
        const char* details;
        bool jalousie, automatic;
    } cases[] = {
        {R"({"animation":0})", true, false},
        {R"({"animation":0.9})", true, false},
        {R"({"animation":1})", false, false},
        {R"({"animation":"0"})", false, false},
        {"-", false, false},
        {"5", false, false},
        {R"({"isAutomatic":true})", false, true},
        {R"({"isAutomatic":1,"animation":0})", true, false},
    };
    for (auto& c : cases) {
        // Each case has to create the control anew, because a reload treats details by other
        // rules, shown in the next test.
        SetUp();
        Load(Structure(c.details));
        EXPECT_EQ(Blind()->IsJalousie(), c.jalousie) << c.details;
        EXPECT_EQ(Blind()->IsAutomatic(), c.automatic) << c.details;
    }
}

// The steps build on each other in one model, so their order matters and there is no SetUp between
// them. An update is reported only when the reload changes what the control holds.
TEST_F(WsJalousieTest, ReloadOfUnchangedDetailsChangesNothing) {
    // An object replaces both values, so {"animation":0} also turns automatic off. Null or missing
    // details keep both, and so report nothing. A value that is no object, such as 5, puts both
    // back to false, which is a change after the true, true before it.
    struct {
        const char* details;
        bool jalousie, automatic, updated;
    } steps[] = {
        {R"({"isAutomatic":true})", false, true, false},  // first load
        {R"({"isAutomatic":true})", false, true, false},  // unchanged: still -1
        {R"({"animation":0})", true, false, true},
        {R"({"animation":1})", false, false, true},
        {"null", false, false, false},  // details null keep both
        {R"({"animation":0,"isAutomatic":true})", true, true, true},
        {"-", true, true, false},
        {"5", false, false, true},  // not an object: the creation defaults
    };
    for (auto& step : steps) {
        // Loads the structure and tells whether this blind was reported as updated, so the two
        // getters below already see the new details.
        EXPECT_EQ(LoadReportsUpdate(Structure(step.details), kBlind), step.updated) << step.details;
        EXPECT_EQ(Blind()->IsJalousie(), step.jalousie) << step.details;
        EXPECT_EQ(Blind()->IsAutomatic(), step.automatic) << step.details;
    }
}
