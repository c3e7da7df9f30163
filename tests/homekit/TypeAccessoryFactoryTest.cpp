// The factory's rows for the accessories per control type: each supported
// type becomes its class, from a control and again from the stored list,
// which binds without a rebuild; the alarm never becomes an accessory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "homekit/accessories/GateAccessory.h"
#include "homekit/accessories/IRCAccessory.h"
#include "homekit/accessories/JalousieAccessory.h"
#include "homekit/accessories/LightMoodAccessory.h"
#include "homekit/accessories/VentilationAccessory.h"
#include "homekit/accessories/WindowAccessory.h"
#include "support/AccessoryFactoryHarness.h"

using namespace zk::homekit;
using namespace hk::test;
namespace ws = zk::wscommunicator;

namespace {

class TypeAccessoryFactoryTest : public AccessoryHarnessTest {
protected:
    // Must run before StartFactory, which works from the loaded session. The states are U(41, 1)
    // to U(41, 8), numbered in the order of the controls, so the pushes at the end can address
    // them by number.
    void LoadAll() {
        auto b = NewStructure();
        // The animation value 0 is what the tests later see as IsJalousie() being true.
        AddControl(b, U(40, 1), "Blind", "Jalousie")
            .SetDetails(R"({"animation":0})")
            .AddState("position", U(41, 1));
        AddControl(b, U(42, 1), "Lights", "LightControllerV2")
            .AddState("activeMoods", U(41, 2), true)
            .AddState("moodList", U(41, 3), true);
        AddControl(b, U(43, 1), "Door", "Gate").AddState("position", U(41, 4));
        // With the value 3 the accessory can both cool and heat; the first test checks one before
        // the restart and the other after it.
        AddControl(b, U(44, 1), "Climate", "IRoomControllerV2")
            .SetDetails(R"({"possibleCapabilities":3})")
            .AddState("tempTarget", U(41, 5));
        AddControl(b, U(45, 1), "Vent", "Ventilation")
            .SetDetails(R"({"hasIndoorHumidity":true})")
            .AddState("speed", U(41, 6));
        AddControl(b, U(46, 1), "Skylight", "Window").AddState("position", U(41, 7));
        AddControl(b, U(47, 1), "Burglar", "Alarm").AddState("armed", U(41, 8));
        Load(b.Build());
        // 2 and 3 are left out because they are the mood states, which take text and get it just
        // below.
        for (uint32_t i : {1, 4, 5, 6, 7, 8}) PushValue(U(41, i), 0);
        PushText(U(41, 2), "[]");
        // Three moods but only two accessories: 778 gets none.
        PushText(U(41, 3), R"([{"id":1,"name":"Evening"},{"id":2,"name":"Bright"},{"id":778,"name":"Off"}])");
    }
    // Keeps the accessories' order and repeats a model that occurs twice, so a comparison also
    // checks order and count.
    std::vector<std::string> Models() {
        std::vector<std::string> out;
        for (auto* a : Accessories()) out.push_back(a->GetModel());
        return out;
    }
};

TEST_F(TypeAccessoryFactoryTest, EveryTypeFromItsControlAndFromTheStoredList) {
    LoadAll();
    ASSERT_EQ(session->GetState(), ws::ready);
    StartFactory();
    ASSERT_TRUE(WaitIdle());
    const std::vector<std::string> models = {"Shading", "Light",       "Light", "Gate",
                                             "IRC",     "Ventilation", "Window"};
    // Seven controls give seven accessories only by coincidence: the light controller adds two,
    // one per mood, and the alarm adds none.
    EXPECT_EQ(Models(), models) << "no security system";
    // A mood's id is made from the control's UUID and the mood number, which keeps the two lights
    // of one control apart. The other accessories need the UUID alone.
    EXPECT_EQ(ListAids(),
              (std::vector<uint64_t>{AidOf(U(40, 1)), AidOf(U(42, 1), 1), AidOf(U(42, 1), 2), AidOf(U(43, 1)),
                                     AidOf(U(44, 1)), AidOf(U(45, 1)), AidOf(U(46, 1))}));
    EXPECT_TRUE(Accessory<CJalousieAccessory>(AidOf(U(40, 1)))->IsJalousie());
    EXPECT_EQ(Accessory<CLightMoodAccessory>(AidOf(U(42, 1), 2))->GetName(), "Bright");
    EXPECT_TRUE(Accessory<CIRCAccessory>(AidOf(U(44, 1)))->CanCool());
    EXPECT_TRUE(Accessory<CVentilationAccessory>(AidOf(U(45, 1)))->HasIndoorHumidity());
    // The first start may itself have announced the list as unavailable, so the restart is
    // compared with this count and not with zero.
    const size_t rebuilds = events.Count("unavailable");

    // Again from the stored list: the same classes, bound, and no rebuild.
    Factory()->Stop();
    // Nothing is loaded or pushed between stop and start, so any difference from the first run
    // comes from the stored list.
    StartFactory();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(events.Count("unavailable"), rebuilds);
    EXPECT_EQ(Models(), models);
    for (auto* a : Accessories()) EXPECT_TRUE(a->IsBound()) << a->GetName();
    EXPECT_TRUE(Accessory<CJalousieAccessory>(AidOf(U(40, 1)))->IsJalousie());
    // The mood number has to survive storage, or the accessory could not find its mood again.
    EXPECT_EQ(Accessory<CLightMoodAccessory>(AidOf(U(42, 1), 2))->GetMoodId(), 2);
    EXPECT_NE(Accessory<CGateAccessory>(AidOf(U(43, 1))), nullptr);
    EXPECT_TRUE(Accessory<CIRCAccessory>(AidOf(U(44, 1)))->CanHeat());
    EXPECT_NE(Accessory<CVentilationAccessory>(AidOf(U(45, 1)))->GetHumidityService(), nullptr);
    EXPECT_NE(Accessory<CWindowAccessory>(AidOf(U(46, 1))), nullptr);
}

// A renamed mood: the accessory's "moodList" processing asks for the
// rebuild (beside the factory's own mood-list tracking), and the list
// follows the new name; a removed mood loses its accessory.
TEST_F(TypeAccessoryFactoryTest, RenamedAndRemovedMoodsRebuildTheList) {
    LoadAll();
    StartFactory();
    ASSERT_TRUE(WaitIdle());
    // Lets work left over from the start finish first, so that it is not counted as a rebuild
    // caused by the rename.
    Settle();
    const size_t rebuilds = events.Count("unavailable");
    // Mood 1 stays the same and mood 2 gets a new name. 778 also drops out, but it had no
    // accessory to lose.
    PushText(U(41, 3), R"([{"id":1,"name":"Evening"},{"id":2,"name":"Party"}])");
    Settle();
    Settle();
    EXPECT_GE(events.Count("unavailable"), rebuilds + 1);
    EXPECT_LE(events.Count("unavailable"), rebuilds + 2) << "at most two rebuilds for one change";
    // Found under the same id as before, because the name is not part of it; only the name has
    // changed.
    EXPECT_EQ(Accessory<CLightMoodAccessory>(AidOf(U(42, 1), 2))->GetName(), "Party");

    PushText(U(41, 3), R"([{"id":1,"name":"Evening"}])");
    Settle();
    Settle();
    // The removed mood's id must find nothing, while mood 1 of the same control keeps its
    // accessory.
    EXPECT_EQ(Accessory<CLightMoodAccessory>(AidOf(U(42, 1), 2)), nullptr);
    EXPECT_NE(Accessory<CLightMoodAccessory>(AidOf(U(42, 1), 1)), nullptr);
    // Strictly alternating listener calls: rebuilds never overlap.
    auto all = events.Events();
    // Starts at 1 because each event is compared with the one before it. Two equal neighbours
    // would mean a second rebuild began, or ended, without the other call in between.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i], all[i - 1]) << i;
}

}  // namespace
