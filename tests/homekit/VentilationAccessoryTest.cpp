// The fan accessory on the control harness: speed, reason and indoor
// humidity as HomeKit sees them, the manual timers that writes start, the
// identify sequence (a NaN speed included) and the rebuild on a changed
// humidity sensor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "homekit/accessories/VentilationAccessory.h"
#include "tests/homekit/TypeAccessoryFixture.h"

using namespace zk::homekit;
using namespace hk::test;
namespace ws = zk::wscommunicator;

namespace {

// A ventilation V with indoor humidity ("speed" SP, "ventReason" VR, "mode"
// MO, "humidityIndoor" HU) and one D without (its own four states).
class VentilationAccessoryTest : public TypeAccessoryTest {
protected:
    const std::string V = U(30, 1), D = U(30, 2);
    enum { kSpeed = 1, kReason, kMode, kHumidity };
    // Gives each control its own group of state ids, 31 for V and 32 for D, so that a value pushed
    // to one can't reach the other.
    std::string S(const std::string& control, int i) const { return U(control == V ? 31 : 32, uint32_t(i)); }

    void SetUp() override {
        TypeAccessoryTest::SetUp();
        auto b = NewStructure();
        // Both controls get the same four states, humidity included, and differ only in the detail
        // flag. If D has no humidity service, that is due to the flag and not to a missing state.
        for (const std::string& c : {V, D}) {
            AddControl(b, c, c == V ? "Vent" : "Dry", "Ventilation")
                .SetDetails(c == V ? R"({"hasIndoorHumidity":true})" : R"({"hasIndoorHumidity":false})")
                .AddState("speed", S(c, kSpeed))
                .AddState("ventReason", S(c, kReason))
                .AddState("mode", S(c, kMode))
                .AddState("humidityIndoor", S(c, kHumidity));
        }
        Load(b.Build());
        // Pushed before the accessories start: Started() counts the ready states of its control
        // and waits for one post each, so these values are processed when it returns.
        for (const std::string& c : {V, D}) {
            Push(S(c, kSpeed), 0);
            Push(S(c, kReason), 0);
            Push(S(c, kMode), 2);
            Push(S(c, kHumidity), 40);
        }
        vent = Started(BuildAccessory<CVentilationAccessory>(Get<ws::CVentilationControl>(V)));
        dry = Started(BuildAccessory<CVentilationAccessory>(Get<ws::CVentilationControl>(D)));
        // Discards anything queued during the setup, since the tests compare the complete list of
        // commands.
        Commands();
    }
    // Returns once the accessory has processed the value, so a test can read the characteristics
    // right away. Pushing the value a state already has is not waited for, as it causes no post.
    void Set(const std::string& control, int i, double v) {
        Push(S(control, i), v);
        Settle();
    }
    CFanService* Fan() { return vent->GetFanService(); }
    std::string Timer(const std::string& rest) { return Cmd(V, "setTimer/" + rest); }

    CVentilationAccessory* vent = nullptr;
    CVentilationAccessory* dry = nullptr;
};

TEST_F(VentilationAccessoryTest, ServicesFollowTheHumiditySensor) {
    EXPECT_EQ(vent->GetModel(), "Ventilation");
    EXPECT_EQ(vent->GetService(128), Fan());
    EXPECT_TRUE(Fan()->IsPrimary());
    ASSERT_NE(vent->GetHumidityService(), nullptr);
    EXPECT_EQ(vent->GetService(96), vent->GetHumidityService());
    EXPECT_FALSE(vent->GetHumidityService()->IsPrimary());
    EXPECT_EQ(dry->GetHumidityService(), nullptr);
    EXPECT_EQ(dry->GetService(96), nullptr);
    // The flag has to be in the JSON, because an accessory rebuilt from the stored list decides by
    // it whether to create the humidity service.
    picojson::object json;
    vent->GetJson(json);
    EXPECT_TRUE(json["hasIndoorHumidity"].get<bool>());
}

// The order of the speed rows matters. NaN keeps the rotation of 100 from the row before but
// switches the fan to inactive. 0.4 is shown as a rotation of 0 and still counts as active, so
// activity is judged by the raw speed, not by the rounded one.
TEST_F(VentilationAccessoryTest, SpeedReasonAndHumidity) {
    struct {
        double speed;
        float rotation;
        uint8_t active, current;
    } speeds[] = {{40, 40, 1, 2}, {0, 0, 0, 1}, {100, 100, 1, 2}, {std::nan(""), 100, 0, 1}, {0.4, 0, 1, 2}};
    for (const auto& c : speeds) {
        SCOPED_TRACE(c.speed);
        Set(V, kSpeed, c.speed);
        EXPECT_EQ(Fan()->RotationSpeed()->readValue(), c.rotation);
        EXPECT_EQ(Fan()->Active()->readValue(), c.active);
        EXPECT_EQ(Fan()->CurrentFanState()->readValue(), c.current);
    }
    // Only reason 7 gives target 0; 0 and 3 both give 1. The rows alternate so that every push
    // changes the target and a value left over from the previous row can't pass.
    for (auto [reason, target] : {std::pair{7, 0}, {0, 1}, {7, 0}, {3, 1}}) {
        Set(V, kReason, reason);
        EXPECT_EQ(Fan()->TargetFanState()->readValue(), target) << reason;
    }
    // Humidity is shown in whole steps, so 45.6 is read as 46.
    Set(V, kHumidity, 45.6);
    EXPECT_EQ(vent->GetHumidityService()->Humidity()->readValue(), 46.0f);
    Set(D, kHumidity, 55.0);  // no sensor: ignored
    EXPECT_EQ(dry->GetFanService()->RotationSpeed()->readValue(), 0.0f);
}

TEST_F(VentilationAccessoryTest, WritesStartManualTimers) {
    Set(V, kSpeed, 40);
    // Sets the shown speed apart from the control's own, 0 against 40, so that the commands reveal
    // which of the two a write uses.
    OnLoop([&] { Fan()->RotationSpeed()->updateValue(0, true); });  // HomeKit shows 0
    // The rows build on each other. Switching on uses the shown speed: 100 while it is 0, then 35
    // after the second row has written it. The last row sends 40, the speed state of the control,
    // although 35 was the last speed written.
    struct {
        std::function<HAPError()> write;
        std::string sent;
    } cases[] = {
        {[&] { return Write(Fan()->Active(), uint8_t(1)); }, "14400/100/2/-1"},  // 0 shown: full speed
        {[&] { return Write(Fan()->RotationSpeed(), 35.0f); }, "3600/35/2/-1"},
        {[&] { return Write(Fan()->Active(), uint8_t(1)); }, "14400/35/2/-1"},
        {[&] { return Write(Fan()->Active(), uint8_t(0)); }, "14400/0/2/-1"},  // held off, not automatic
        {[&] { return Write(Fan()->TargetFanState(), uint8_t(1)); }, "0"},
        {[&] { return Write(Fan()->TargetFanState(), uint8_t(0)); }, "14400/40/2/-1"},  // the current speed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        EXPECT_EQ(c.write(), kHAPError_None);
        // Reading the commands also empties the queue, so each row is compared with its own
        // command only, and a second command would fail it.
        EXPECT_EQ(Commands(), std::vector<std::string>{Timer(c.sent)});
    }
}

// Steps 1, 3, 5 and 7 alternate between full speed and stop, starting with the one further from
// the current speed: 30 starts with 100, 80 starts with 0. Step 8 sends "0", which ends the manual
// timer, and the other steps must send nothing.
TEST_F(VentilationAccessoryTest, IdentifyRunsFullOrStoppedThenAutomatic) {
    struct {
        double speed;
        int32_t saved;
        std::vector<std::string> sent;  // steps 1, 3, 5, 7, 8
    } cases[] = {
        {30, 30, {"3600/100/2/-1", "3600/0/2/-1", "3600/100/2/-1", "3600/0/2/-1", "0"}},
        {80, 80, {"3600/0/2/-1", "3600/100/2/-1", "3600/0/2/-1", "3600/100/2/-1", "0"}},
        {std::nan(""), 0, {"3600/100/2/-1", "3600/0/2/-1", "3600/100/2/-1", "3600/0/2/-1", "0"}},
        {1e12, INT32_MAX, {"3600/0/2/-1", "3600/100/2/-1", "3600/0/2/-1", "3600/100/2/-1", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        Set(V, kSpeed, c.speed);
        int32_t saved = -1;
        std::vector<std::string> sent = IdentifyCommands(vent, &saved), expected;
        EXPECT_EQ(saved, c.saved);
        int steps[] = {1, 3, 5, 7, 8};
        for (int i = 0; i < 5; ++i) expected.push_back(std::to_string(steps[i]) + " " + Timer(c.sent[i]));
        EXPECT_EQ(sent, expected);
    }
}

TEST_F(VentilationAccessoryTest, AChangedHumiditySensorMeansARebuild) {
    picojson::object json;
    vent->GetJson(json);
    for (bool stored : {true, false}) {
        json["hasIndoorHumidity"] = picojson::value(stored);
        auto a = BuildAccessory<CVentilationAccessory>(json);
        EXPECT_EQ(a->GetHumidityService() != nullptr, stored);
        // Reset for each round, so a true can only come from this SetControl() call. V has a
        // sensor: an accessory stored with one fits, and one stored without reports the change.
        bool changed = false;
        a->SetControl(Get<ws::CVentilationControl>(V), changed);
        EXPECT_EQ(changed, !stored);
    }
}

TEST_F(VentilationAccessoryTest, UnboundReadsZeroAndSendsNothing) {
    // This deletes the accessory behind vent, so neither vent nor Fan() may be used from here on.
    auto* stored = StoredInstead(vent);
    Write(stored->GetFanService()->Active(), uint8_t(1));
    Write(stored->GetFanService()->RotationSpeed(), 50.0f);
    Write(stored->GetFanService()->TargetFanState(), uint8_t(1));
    EXPECT_EQ(Commands(), std::vector<std::string>{});
    EXPECT_EQ(IdentifyCommands(stored), std::vector<std::string>{});
    // Without a control there is no state to read, and the getters fall back to zero.
    EXPECT_EQ(stored->Speed(), 0.0f);
    EXPECT_EQ(stored->VentReason(), 0);
}

}  // namespace
