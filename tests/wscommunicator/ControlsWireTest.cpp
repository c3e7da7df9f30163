// Control commands end to end: a real session against the fake controller,
// with the version gate of the gate's forced open.
#include <gtest/gtest.h>

#include "support/WsControlHarness.h"
#include "wscommunicator/GateControl.h"
#include "wscommunicator/IRoomControl.h"
#include "wscommunicator/JalousieControl.h"
#include "wscommunicator/LightControl.h"
#include "wscommunicator/SwitchControl.h"

using namespace hk::test;
namespace ws = zk::wscommunicator;

namespace {
// The sample structure's gate with its active state, and its switch.
const std::string kGate = "1a2b0003-0017-0103-00ff00ff00000017";
// The state the gate tests set to -1, which the gate control reads as closing. It has to be set
// before the session starts, so that the first value table already carries it.
const std::string kGateActive = "1a2b0004-0018-0104-00ff00ff00000018";
const std::string kSwitch = "1a2b0003-0012-0103-00ff00ff00000012";
const std::string kBlind = "1a2b0003-0006-0103-00ff00ff00000006";
const std::string kLight = "1a2b0003-0014-0103-00ff00ff00000014";
const std::string kClimate = "1a2b0003-0021-0103-00ff00ff00000021";
}  // namespace

// Runs each test through a real session and the fake controller. A test first sets the version and
// values on the fake, then calls StartReady, sends commands through the typed controls and
// compares what Received returns. The fixture owns the session; the pointers that tests hold to it
// and its controls are valid only until it is reset.
class WsControlsWireTest : public WsFakeControllerTest {
protected:
    // The session is destroyed before the base class tears down, so it cannot outlast what the
    // base has set up for it.
    void TearDown() override {
        session.reset();
        WsFakeControllerTest::TearDown();
    }
    // A started session that reached "ready" against the fake.
    ws::CQbWebsocketCommunicator* StartReady() {
        // This is a call on the class, not on one session, so it comes before the new session is
        // made and started.
        ws::CQbWebsocketCommunicator::ResetKeepaliveSecond();
        // make_unique builds the new session before the assignment destroys an old one. A test
        // that starts several sessions must therefore reset the old one first, or two would exist
        // side by side for a moment.
        session = std::make_unique<ws::CQbWebsocketCommunicator>("admin", "tok", fake.Port());
        session->SetTimings(FastSessionTimings());
        session->Start();
        // A timeout is recorded as a failure but does not end the test, and the pointer is
        // returned either way.
        EXPECT_TRUE(WaitUntil([&] { return session->IsReady(); }, 10000ms));
        return session.get();
    }
    // The commands for `control` that reached the fake, in order.
    std::vector<std::string> Received(const std::string& control) {
        // Keeps only the part after the control's own prefix, so
        // "jdev/sps/io/<kBlind>/manualLamelle/30/force" becomes "manualLamelle/30/force". The
        // slash at the end of the prefix makes the whole uuid match, and commands for other
        // controls are passed over.
        std::vector<std::string> out;
        std::string prefix = "jdev/sps/io/" + control + "/";
        for (auto& c : fake.Commands())
            if (c.text.rfind(prefix, 0) == 0) out.push_back(c.text.substr(prefix.size()));
        return out;
    }
    std::unique_ptr<ws::CQbWebsocketCommunicator> session;
};

TEST_F(WsControlsWireTest, OlderControllerGetsStopThenOpenForAClosingGate) {
    fake.SetVersion("12.1.5.16");
    fake.SetValue(kGateActive, -1);
    auto* s = StartReady();
    auto* gate = dynamic_cast<ws::CGateControl*>(s->GetControl(kGate));
    ASSERT_NE(gate, nullptr);
    // Being ready is not enough here: the -1 must have reached the gate control before CmdOpen,
    // since the expected "stop" belongs to a gate that is closing.
    ASSERT_TRUE(WaitUntil([&] { return gate->IsClosing(); }));
    gate->CmdOpen(true);
    // The switch command serves as an end marker. It is issued after the gate's commands, so once
    // "off" has reached the fake, the gate's list is complete and can be compared exactly.
    dynamic_cast<ws::CSwitchControl*>(s->GetControl(kSwitch))->CmdActive(false);
    ASSERT_TRUE(fake.WaitForCommand("jdev/sps/io/" + kSwitch + "/off", 5000ms));
    EXPECT_EQ(Received(kGate), (std::vector<std::string>{"stop", "open"}));
}

// One step above the version of the previous test, with the same -1 in the active state, so the
// version alone accounts for the different command.
TEST_F(WsControlsWireTest, NewerControllerGetsForceOpen) {
    fake.SetVersion("12.1.5.17");
    fake.SetValue(kGateActive, -1);
    auto* s = StartReady();
    auto* gate = dynamic_cast<ws::CGateControl*>(s->GetControl(kGate));
    ASSERT_NE(gate, nullptr);
    gate->CmdOpen(true);
    ASSERT_TRUE(fake.WaitForCommand("jdev/sps/io/" + kGate + "/forceOpen", 5000ms));
    EXPECT_EQ(Received(kGate), (std::vector<std::string>{"forceOpen"}));
}

TEST_F(WsControlsWireTest, CombinedBlindCommandFollowsTheVersion) {
    struct {
        const char* version;
        std::vector<std::string> texts;
    } cases[] = {
        {"12.1.5.17", {"manualLamelle/30/force", "manualPosition/40/force"}},
        {"12.1.5.18", {"manualPosBlind/40/30/force"}},
    };
    for (auto& c : cases) {
        fake.SetVersion(c.version);
        auto* s = StartReady();
        auto* blind = dynamic_cast<ws::CJalousieControl*>(s->GetControl(kBlind));
        ASSERT_NE(blind, nullptr);
        EXPECT_TRUE(blind->IsJalousie());
        // The fake is the same for both cases and its command list keeps growing, so the count
        // taken here marks where this case's commands begin.
        size_t before = Received(kBlind).size();
        blind->CmdManualPosAndLamelle(40, 30);
        // Waits for the last expected text, by which time the ones before it have arrived too.
        ASSERT_TRUE(fake.WaitForCommand("jdev/sps/io/" + kBlind + "/" + c.texts.back(), 5000ms)) << c.version;
        auto got = Received(kBlind);
        EXPECT_EQ(std::vector<std::string>(got.begin() + long(before), got.end()), c.texts) << c.version;
        // Ends this session before the next pass changes the version and starts another.
        session.reset();
    }
}

// No values are set here, so the expected mood "Evening" with id 1, its active flag and both
// climate capabilities come from what the fake serves by default.
TEST_F(WsControlsWireTest, LightMoodsAndClimateCommand) {
    auto* s = StartReady();
    auto* light = dynamic_cast<ws::CLightControl*>(s->GetControl(kLight));
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(light->GetMoods(), (std::map<int16_t, std::string>{{1, "Evening"}}));
    EXPECT_TRUE(light->StateMoodActive(1));
    auto* climate = dynamic_cast<ws::CIRoomControl*>(s->GetControl(kClimate));
    ASSERT_NE(climate, nullptr);
    EXPECT_TRUE(climate->CanHeat() && climate->CanCool());
    climate->SetComfortTempHeating(21.456f);
    // The temperature goes out with two decimals, so 21.456 arrives as 21.46.
    EXPECT_TRUE(fake.WaitForCommand("jdev/sps/io/" + kClimate + "/setComfortTemperature/21.46", 5000ms));
}
