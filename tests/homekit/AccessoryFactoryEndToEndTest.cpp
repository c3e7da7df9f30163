// The accessory factory on a real session against the fake controller over a
// real websocket: the accessories of a served structure, and the offline
// marks across a dropped connection and the reconnect.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeController.h"
#include "support/AccessoryFactoryHarness.h"

using namespace hk::test;
using namespace std::chrono_literals;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

// Serves a structure and its values from a fake controller, connects a session to it and lets the
// factory build accessories from what arrives. The test then drops the connection and checks that
// the accessories are marked and kept, not built anew. TearDown goes from user to provider: the
// factory stops before the session whose controls it uses, and the session before the server. The
// logger is a plain pointer to a member and is taken back before the fixture goes.
class AccessoryFactoryEndToEndTest : public AccessoryHarnessTest {
protected:
    void SetUp() override {
        AccessoryHarnessTest::SetUp();
        zk::wscommunicator::CLog::Instance()->SetRemoteLogger(&clientLog);
    }
    void TearDown() override {
        Factory()->Stop();
        if (session) session->Stop();
        session.reset();
        fake.Stop();
        zk::wscommunicator::CLog::Instance()->SetRemoteLogger(nullptr);
        AccessoryHarnessTest::TearDown();
    }

    zk::tools::CFakeController fake;
    CCapturingLogger clientLog;
};

TEST_F(AccessoryFactoryEndToEndTest, ServedControlsBecomeAccessoriesAndFollowTheConnection) {
    // Mood accessories that count their offline marks.
    Factory()->SetCreationRowForTests(ws::ControlType::Light, MoodRow());
    CStructureBuilder b = NewStructure();
    AddControl(b, U(10, 1), "Lamp", "Switch").AddState("active", U(11, 1));
    AddControl(b, U(10, 2), "Fan", "TimedSwitch").AddState("deactivationDelay", U(11, 2));
    AddControl(b, U(10, 3), "Scene", "Pushbutton").SetDetails(R"({"type":511})").AddState("active", U(11, 3));
    AddControl(b, U(20, 1), "Light", "LightControllerV2")
        .AddState("activeMoods", U(21, 1), true)
        .AddState("moodList", U(21, 2), true);
    fake.SetStructure(b.Build());
    ASSERT_TRUE(
        fake.SetValuesJson(R"({")" + U(11, 1) + R"(":1,")" + U(11, 2) + R"(":0,")" + U(11, 3) + R"(":0,")" +
                           U(21, 1) + R"(":"[]",")" + U(21, 2) +
                           R"(":"[{\"id\":1,\"name\":\"Evening\"},{\"id\":2,\"name\":\"Night\"}]"})"));
    // The server has to run before the session is made, because the session is given the port that
    // the server reports.
    ASSERT_TRUE(fake.Start(0));
    ws::CQbWebsocketCommunicator::ResetKeepaliveSecond();
    session = std::make_unique<ws::CQbWebsocketCommunicator>("admin", "token", fake.Port());
    session->SetTimings(FastSessionTimings());
    session->Start();
    ASSERT_TRUE(WaitUntil([&] { return session->IsReady(); }, 10000ms)) << int(session->GetState());

    StartFactory();
    // The light gives one accessory for each mood in its list and none for itself: its aid plus 1
    // for Evening and plus 2 for Night.
    EXPECT_EQ(ListAids(), (std::vector<uint64_t>{AidOf(U(10, 1)), AidOf(U(10, 2)), AidOf(U(10, 3)),
                                                 AidOf(U(20, 1), 1), AidOf(U(20, 1), 2)}));
    auto moods = [&] {
        std::vector<TestMoodAccessory*> out;
        for (auto* a : Accessories())
            if (auto* m = dynamic_cast<TestMoodAccessory*>(a)) out.push_back(m);
        return out;
    };
    ASSERT_EQ(moods().size(), 2u);
    auto* lamp = Factory()->GetControlAccessory(AidOf(U(10, 1)));
    EXPECT_FALSE(lamp->IsOffline());

    // Taken before the drop, so that a quick reconnect still counts as new. IsReady alone would
    // not do, since it can still be true from the old connection.
    const int handshakes = fake.Handshakes();
    ASSERT_TRUE(fake.PushDrop());
    ASSERT_TRUE(WaitUntil([&] { return fake.Handshakes() > handshakes && session->IsReady(); }, 10000ms));
    ASSERT_TRUE(WaitIdle());
    // Exactly one mark each way: a repeated offline or online call for the same drop would fail
    // here.
    for (auto* m : moods()) {
        EXPECT_EQ(m->OfflineCalls(), 1) << m->GetName();
        EXPECT_EQ(m->OnlineCalls(), 1) << m->GetName();
        EXPECT_FALSE(m->IsOffline());
    }
    // The same accessories, bound again to the reloaded structure.
    EXPECT_EQ(Factory()->GetControlAccessory(AidOf(U(10, 1))), lamp);
    EXPECT_FALSE(lamp->IsOffline());
    EXPECT_TRUE(lamp->IsBound());
    // The one event comes from the first build, so the reconnect did not take the accessory list
    // down again.
    EXPECT_EQ(events.Count("unavailable"), 1u);
}
