// Control commands end to end: a real session against the fake controller,
// with the version gate of the gate's forced open.
#include <gtest/gtest.h>

#include "support/WsControlHarness.h"
#include "wscommunicator/GateControl.h"
#include "wscommunicator/SwitchControl.h"

using namespace hk::test;
namespace ws = zk::wscommunicator;

namespace {
// The sample structure's gate with its active state, and its switch.
const std::string kGate = "1a2b0003-0017-0103-00ff00ff00000017";
const std::string kGateActive = "1a2b0004-0018-0104-00ff00ff00000018";
const std::string kSwitch = "1a2b0003-0012-0103-00ff00ff00000012";
}  // namespace

class WsControlsWireTest : public WsFakeControllerTest {
protected:
    void TearDown() override {
        session.reset();
        WsFakeControllerTest::TearDown();
    }
    // A started session that reached "ready" against the fake.
    ws::CQbWebsocketCommunicator* StartReady() {
        ws::CQbWebsocketCommunicator::ResetKeepaliveSecond();
        session = std::make_unique<ws::CQbWebsocketCommunicator>("admin", "tok", fake.Port());
        ws::xCommunicatorTimings_t t;
        t.pollInterval = 10ms;
        t.pollBudget = 200;
        t.retryPause = 20ms;
        t.finishWait = 5ms;
        t.cycle = 2ms;
        t.transportStopPause = 20ms;
        session->SetTimings(t);
        session->Start();
        EXPECT_TRUE(WaitUntil([&] { return session->IsReady(); }, 10000ms));
        return session.get();
    }
    // The commands for `control` that reached the fake, in order.
    std::vector<std::string> Received(const std::string& control) {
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
    ASSERT_TRUE(WaitUntil([&] { return gate->IsClosing(); }));
    gate->CmdOpen(true);
    dynamic_cast<ws::CSwitchControl*>(s->GetControl(kSwitch))->CmdActive(false);
    ASSERT_TRUE(fake.WaitForCommand("jdev/sps/io/" + kSwitch + "/off", 5000ms));
    EXPECT_EQ(Received(kGate), (std::vector<std::string>{"stop", "open"}));
}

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
