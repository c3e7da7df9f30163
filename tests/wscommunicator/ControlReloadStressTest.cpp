// Reloads that drop and replace states while other threads call getters:
// run under ASan and TSan to show that no getter reads a freed state and the
// state members and name maps are never read while they are rewritten.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/WsControlHarness.h"
#include "wscommunicator/AudioPlayerControl.h"
#include "wscommunicator/GateControl.h"
#include "wscommunicator/IRoomControl.h"
#include "wscommunicator/JalousieControl.h"
#include "wscommunicator/LightControl.h"
#include "wscommunicator/SwitchControl.h"

using namespace hk::test;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
std::string C(uint32_t i) { return CStructureBuilder::Uuid(30, i); }
std::string S(uint32_t i) { return CStructureBuilder::Uuid(31, i); }
}  // namespace

// Counts the lines instead of keeping them: the readers log on every call
// while the audio zone lacks its play state.
class CCountingLogger : public ws::IRemoteLogger {
public:
    void w(std::string, std::string) override { ++lines; }
    void e(std::string, std::string) override { ++lines; }
    std::atomic<long> lines{0};
};

class WsControlReloadStressTest : public WsControlTest {
protected:
    // Variant 0 has every state; variant 1 drops some and gives others new
    // uuids under the same names. The controls stay.
    static std::string Structure(int variant) {
        CStructureBuilder b = NewStructure();
        uint32_t off = variant ? 100 : 0;
        auto& sw = AddControl(b, C(1), "Switch", "Switch");
        if (!variant) sw.AddState("active", S(1));
        AddControl(b, C(2), "Gate", "Gate")
            .AddState("active", S(2 + off))
            .AddState("position", S(3))
            .AddState("preventOpen", S(4 + off));
        auto& audio = AddControl(b, C(3), "Audio", "AudioZoneV2").AddState("defaultVolume", S(6 + off));
        if (!variant) audio.AddState("playState", S(5));
        auto& blind = AddControl(b, C(4), "Blind", "Jalousie")
                          .AddState("up", S(7 + off))
                          .AddState("down", S(8))
                          .AddState("infoText", S(9 + off), true);
        if (!variant) blind.AddState("targetPosition", S(10));
        AddControl(b, C(5), "Light", "LightControllerV2")
            .AddState("activeMoods", S(11), true)
            .AddState("moodList", S(12 + off), true);
        auto& room = AddControl(b, C(6), "Climate", "IRoomControllerV2")
                         .AddState("currentMode", S(13 + off))
                         .AddState("tempActual", S(14))
                         .AddState("overrideReason", S(15 + off), true);
        if (!variant) room.AddState("operatingMode", S(16));
        return b.Build();
    }
};

TEST_F(WsControlReloadStressTest, GettersDuringReloads) {
    CCountingLogger logger;
    ws::IRemoteLogger* previous = ws::CLog::Instance()->GetRemoteLogger();
    ws::CLog::Instance()->SetRemoteLogger(&logger);
    Load(Structure(0));
    auto* sw = Get<ws::CSwitchControl>(C(1));
    auto* gate = Get<ws::CGateControl>(C(2));
    auto* audio = Get<ws::CAudioPlayerControl>(C(3));
    auto* blind = Get<ws::CJalousieControl>(C(4));
    auto* light = Get<ws::CLightControl>(C(5));
    auto* room = Get<ws::CIRoomControl>(C(6));
    ASSERT_TRUE(sw && gate && audio && blind && light && room);
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                long n = sw->StateActive() + gate->StateActive() + gate->IsClosing() +
                         int(gate->StatePosition()) + gate->StatePreventOpen() + audio->Play() +
                         audio->Volume();
                n += blind->StateDirection() + int(blind->StateTargetPosition()) +
                     long(blind->StateInfoText().size()) + blind->IsJalousie();
                n += long(light->GetMoods().size()) + light->StateMoodActive(1) +
                     (light->GetAllMoodsState() != nullptr);
                n += room->IsHeating() + room->OperatingMode() + int(room->CurrentTemp()) +
                     long(room->OverrideSource().size());
                reads.fetch_add(1 + (n & 0));
            }
        });
    CCerrCapture err;  // a light whose active list is not there yet
    const std::string lists[] = {R"([{"id":1,"name":"Evening"},{"id":2,"name":"Bright"}])",
                                 R"([{"id":1,"name":"Night"}])"};
    for (int i = 0; i < 2000; ++i) {
        Load(Structure(i % 2));
        // Values as the tables would bring them, on the loader's thread.
        for (uint32_t n = 1; n <= 16; ++n)
            for (uint32_t id : {n, n + 100}) {
                ws::CState* st = session->GetState(S(id));
                if (!st) continue;
                if (id == 12 || id == 112)
                    st->SetTextValue(lists[(i / 2) % 2]);
                else if (id == 11)
                    st->SetTextValue(i % 3 ? "[1]" : "[2]");
                else if (id % 100 == 9 || id % 100 == 15)
                    st->SetTextValue(i % 2 ? "text" : "");
                else
                    st->SetNumericValue(i % 3 - 1);
            }
        Sent();
    }
    done.store(true);
    for (auto& r : readers) r.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(Get<ws::CSwitchControl>(C(1)), sw);
    ws::CLog::Instance()->SetRemoteLogger(previous);
}
