// The accessories per control type end to end: the fake controller serves
// the sample structure with its values over a real websocket, a real session
// reaches ready, the accessory factory makes one accessory per supported
// control (one per mood), values pushed by the controller reach HomeKit's
// characteristics, and HomeKit writes put the version-gated commands on the
// controller's wire.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "homekit/accessories/GateAccessory.h"
#include "homekit/accessories/JalousieAccessory.h"
#include "homekit/accessories/WindowAccessory.h"
#include "support/AccessoryFactoryHarness.h"
#include "support/HomeKitWrite.h"
#include "support/WsFakeControllerGlue.h"

using namespace zk::homekit;
using namespace hk::test;
namespace ws = zk::wscommunicator;
using namespace std::chrono_literals;

namespace {

class TypeAccessoriesEndToEndTest : public AccessoryHarnessTest {
protected:
    void SetUp() override {
        AccessoryHarnessTest::SetUp();
        ws::CQbWebsocketCommunicator::ResetKeepaliveSecond();
        zk::wscommunicator::CLog::Instance()->SetRemoteLogger(&logger);
        ASSERT_TRUE(fake.LoadStructureFile(SampleStructurePath()));
        ASSERT_TRUE(fake.LoadValuesFile(SampleValuesPath()));
        fake.SetCredentials("admin", "tok-123");
        ASSERT_TRUE(fake.Start(0));
        live = std::make_unique<ws::CQbWebsocketCommunicator>("admin", "tok-123", fake.Port());
        live->SetTimings(FastSessionTimings());
        live->Start();
        ASSERT_TRUE(WaitUntil([&] { return live->GetState() == ws::ready; }, 10000ms))
            << live->TranslateState(live->GetState());
        Factory()->Start(live.get(), &listener);
    }
    void TearDown() override {
        Factory()->Stop();  // before the session, whose controls the accessories are bound to
        if (live) live->Stop();
        live.reset();
        AccessoryHarnessTest::TearDown();
        zk::wscommunicator::CLog::Instance()->SetRemoteLogger(nullptr);
        fake.Stop();
    }
    // The factory's accessories by model; a model that appears twice fails.
    std::map<std::string, CControlAccessoryBase*> ByModel() {
        std::map<std::string, CControlAccessoryBase*> out;
        for (auto* a : Accessories()) {
            EXPECT_EQ(out.count(a->GetModel()), 0u) << a->GetModel();
            out[a->GetModel()] = a;
        }
        return out;
    }
    ws::CControl* ControlOfType(const std::string& type) {
        std::vector<ws::CControl*> controls;
        live->GetControls(controls);
        for (auto* c : controls)
            if (c->Type() == type) return c;
        return nullptr;
    }

    zk::tools::CFakeController fake;
    CCapturingLogger logger;
    std::unique_ptr<ws::CQbWebsocketCommunicator> live;
    std::unique_ptr<HAPSession> hapSession = MakeFakeSession(1);
};

TEST_F(TypeAccessoriesEndToEndTest, TheSampleBecomesTenAccessoriesThatWork) {
    ASSERT_TRUE(WaitIdle());
    auto models = ByModel();
    std::vector<std::string> names;
    for (const auto& [model, a] : models) names.push_back(model);
    EXPECT_EQ(names, (std::vector<std::string>{"Gate", "IRC", "Light", "Shading", "Switch", "Switch (Audio)",
                                               "Switch (Scene)", "Switch (Timed)", "Ventilation", "Window"}));
    ASSERT_EQ(Accessories().size(), 10u) << "one per mood, 778 left out; no old climate, no web page";
    ws::CControl* light = ControlOfType("LightControllerV2");
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(models["Light"]->GetAid(), AidOf(light->Uuid(), 1));
    EXPECT_EQ(models["Light"]->GetName(), "Evening");

    // A value the controller pushes reaches the characteristic.
    auto* window = dynamic_cast<CWindowAccessory*>(models["Window"]);
    ASSERT_NE(window, nullptr);
    ws::CControl* windowControl = ControlOfType("Window");
    ASSERT_TRUE(
        WaitUntil([&] { return window->GetWindowService()->CurrentPosition()->readValue() == 50; }, 10000ms));
    ASSERT_TRUE(fake.PushValue(windowControl->GetStateByName("position")->Uuid(), 0.8));
    EXPECT_TRUE(
        WaitUntil([&] { return window->GetWindowService()->CurrentPosition()->readValue() == 80; }, 10000ms))
        << int(window->GetWindowService()->CurrentPosition()->readValue());

    // HomeKit writes: the fake's default version is 12.1.5.17, so the gate
    // has its forced commands and the blind gets two single commands.
    auto* gate = dynamic_cast<CGateAccessory*>(models["Gate"]);
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(HomeKitWrite(*loop, gate->GetGarageDoorOpenerService()->TargetDoorState(), uint8_t(1),
                           hapSession.get()),
              kHAPError_None);
    const std::string gateUuid = ControlOfType("Gate")->Uuid();
    EXPECT_TRUE(fake.WaitForCommand("jdev/sps/io/" + gateUuid + "/forceClose", 10000ms));

    auto* blind = dynamic_cast<CJalousieAccessory*>(models["Shading"]);
    ASSERT_NE(blind, nullptr);
    ASSERT_TRUE(
        WaitUntil([&] { return blind->GetWindowCoveringService()->CurrentPosition()->readValue() == 75; },
                  10000ms));  // the sample's 0.25
    EXPECT_EQ(HomeKitWrite(*loop, blind->GetWindowCoveringService()->TargetPosition(), uint8_t(80),
                           hapSession.get()),
              kHAPError_None);
    const std::string blindPrefix = "jdev/sps/io/" + ControlOfType("Jalousie")->Uuid() + "/";
    ASSERT_TRUE(fake.WaitForCommand(blindPrefix + "manualPosition/20/force", 10000ms));
    std::vector<std::string> blindCommands;
    for (const auto& c : fake.Commands())
        if (c.text.rfind(blindPrefix, 0) == 0) blindCommands.push_back(c.text.substr(blindPrefix.size()));
    EXPECT_EQ(blindCommands, (std::vector<std::string>{"manualLamelle/0/force", "manualPosition/20/force"}));
}

}  // namespace
