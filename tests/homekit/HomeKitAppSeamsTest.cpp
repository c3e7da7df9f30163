// The application's seams that the accessory model calls, and the plugin seam.
#include <gtest/gtest.h>

#include "hap/api/HAPTypes.h"
#include "homekit/IPluginServices.h"
#include "homekit/characteristics/BoolCharacteristic.h"
#include "support/ModelTestDoubles.h"

using namespace zk::homekit;
using hk::test::HomeKitAppTestAccess;

namespace {

TEST(HomeKitAppSeams, DefaultsWithoutServerLookupOrSink) {
    HomeKitAppTestAccess::Reset();
    CHomeKitApp* app = CHomeKitApp::Instance();
    EXPECT_EQ(app, CHomeKitApp::Instance());
    // The paired flag alone is not enough: IsPaired stays false until a server is set as well,
    // which the next lines check in turn.
    HomeKitAppTestAccess::SetPaired(true);
    EXPECT_FALSE(app->IsPaired()) << "no server: not paired";
    // A zeroed local that is never started; only its address matters here. It dies with this test,
    // so the application must not hold on to it afterwards.
    HAPAccessoryServer server{};
    HomeKitAppTestAccess::SetAccessoryServer(&server);
    EXPECT_TRUE(app->IsPaired());
    EXPECT_EQ(app->GetAccessoryServer(), &server);

    CBoolCharacteristic on("On", &kHAPCharacteristicType_On, 67);
    on.PrepareHAPCharacteristic();
    // Even a prepared characteristic gives null here, as nothing is installed that could look it
    // up.
    EXPECT_EQ(app->GetCharacteristic(on.GetHAPCharacteristic(), nullptr, nullptr), nullptr);
    EXPECT_EQ(app->GetAccessory(nullptr), nullptr);
    app->ScheduleCharacteristicNotification(&on);  // to the scheduler, and out of it again
    app->RemoveCharacteristicFromNotificationSchedule(&on);
    {
        hk::test::RecordingSink sink;
        app->ScheduleCharacteristicNotification(&on);
        app->RemoveCharacteristicFromNotificationSchedule(&on);
        // Stops the test on a wrong count, since the two lines below index into the list.
        ASSERT_EQ(sink.Calls().size(), 2u);
        EXPECT_TRUE(sink.Calls()[0].add);
        EXPECT_FALSE(sink.Calls()[1].add);
    }
    HomeKitAppTestAccess::Reset();
}

TEST(HomeKitAppSeams, ThePairingIdIsTheSessionsLiveOne) {
    auto session = hk::test::MakeFakeSession(-1);
    // The table entry is made with -1 and never updated, so an answer of -1 below would mean the
    // id came from the table and not from the session.
    HomeKitAppTestAccess::AddSession(session.get(), -1);  // accepted before pair-verify
    session->pairingId = 3;                               // verified since
    EXPECT_EQ(CHomeKitApp::Instance()->GetHAPSessionPairingId(session.get()), 3);
    EXPECT_EQ(CCharacteristicBase::GetControllerID(session.get()), 3);
    HomeKitAppTestAccess::Reset();
}

TEST(PluginServices, DefaultsUntilThePluginInstallsItself) {
    EXPECT_FALSE(GetPluginServices()->DoesQbUseFahrenheit());
    GetPluginServices()->IdentifyQuenbox(true);  // nothing to do, nothing breaks
    struct Plugin : IPluginServices {
        void IdentifyQuenbox(bool start) override { calls += start ? "start " : "stop "; }
        bool DoesQbUseFahrenheit() override { return true; }
        // Each call appends a word and a space, so true then false gives "start stop " and shows
        // the order too.
        std::string calls;
    } plugin;
    SetPluginServices(&plugin);
    GetPluginServices()->IdentifyQuenbox(true);
    GetPluginServices()->IdentifyQuenbox(false);
    EXPECT_TRUE(GetPluginServices()->DoesQbUseFahrenheit());
    EXPECT_EQ(plugin.calls, "start stop ");
    // Null brings the defaults back, and must come before the local plugin goes out of scope.
    SetPluginServices(nullptr);
    EXPECT_FALSE(GetPluginServices()->DoesQbUseFahrenheit());
}

}  // namespace
