// Binding under load, for AddressSanitizer and ThreadSanitizer: structure
// loads that delete the switch, bring it back as a new object and give its
// state a new uuid, while the factory's part rebinds, the run loop handles
// posts and writes, identify steps run on the timer, and another thread
// deletes accessories that posts are on their way to.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "homekit/accessories/SwitchAccessory.h"
#include "tests/homekit/AccessoryFixture.h"
#include "wscommunicator/QbWebsocketCommunicator.h"
#include "wscommunicator/SwitchControl.h"

using namespace zk::homekit;
using namespace hk::test;
namespace ws = zk::wscommunicator;

namespace {

class ControlAccessoryStress : public AccessoryTest {
protected:
    const std::string SW = U(16, 1), A = U(4, 1), A2 = U(4, 2), S = U(4, 3);

    // 0: the switch; 1: no switch; 2: the switch with "active" renumbered.
    std::string Structure(int variant) {
        auto b = NewStructure();
        if (variant != 1)
            AddControl(b, SW, "Lamp", "Switch").AddState("active", variant ? A2 : A).AddState("s", S);
        b.AddMessageCenter(U(5, 1), "Status", U(4, 9));
        return b.Build();
    }
    // What the factory does after a load: look the control up and bind it,
    // holding the structure mutex from the lookup to SetControl.
    void Rebind(CControlAccessoryBase* a) {
        std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
        bool changed = false;
        ws::CControl* c = session->GetControl(SW);
        if (c) a->SetControl(c, changed);
        a->Start();
    }
};

TEST_F(ControlAccessoryStress, LoadsRebindsPostsWritesIdentifyAndDeletions) {
    CAccessoryBase::SetTimings({1});
    CControlAccessoryBase::SetTimings({1});
    Load(Structure(0));
    auto* sw = Keep(BuildAccessory<CSwitchAccessory>(Get<ws::CSwitchControl>(SW)));
    sw->Start();

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // The factory's part.
    threads.emplace_back([&] {
        while (!done.load()) {
            Rebind(sw);
            std::this_thread::yield();
        }
    });
    // HomeKit writes and identify requests on the run loop.
    threads.emplace_back([&] {
        for (int i = 0; !done.load(); i++) {
            loop->RunOnLoop([&] {
                sw->On()->writeValue(i % 2 == 0, session0.get());
                if (i % 16 == 0) sw->Identify();
            });
        }
    });
    // Accessories created, listed, then removed from the directory and
    // deleted while their posts are on the way.
    threads.emplace_back([&] {
        while (!done.load()) {
            std::unique_ptr<ProbeAccessory> probe;
            {
                std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
                ws::CControl* c = session->GetControl(SW);
                if (!c) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                probe = BuildAccessory<ProbeAccessory>(c, directory.get());
                probe->Start();
            }
            directory->Add(probe.get());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            directory->Remove(probe.get());
            probe.reset();
        }
    });

    // The controller client's thread: loads and values.
    for (int i = 0; i < 300; i++) {
        Load(Structure(i % 3));
        for (int v = 0; v < 4; v++) {
            for (const std::string& uuid : {A, A2, S}) {
                if (session->GetState(uuid)) Value(uuid, (i + v) % 2);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        Sent();
    }
    done.store(true);
    for (auto& t : threads) t.join();
    loop->RunOnLoop([] {});

    // Still bound and heard after it all.
    Load(Structure(0));
    Rebind(sw);
    EXPECT_TRUE(sw->IsListening());
    Value(A, 0);
    EXPECT_TRUE(WaitUntil([&] { return !sw->On()->readValue(); }));  // after the last write's window too
    Value(A, 1);
    EXPECT_TRUE(WaitUntil([&] { return sw->On()->readValue(); }));
    EXPECT_GT(directory->Hits(), 0);
}

}  // namespace
