#pragma once
// Test support for control accessories (header-only). Link the CMake target
// `hk_accessory_test_support`: the accessory model, its doubles
// (ModelTestDoubles.h, ModelBridge.h, PluginSeamRecorder.h) and the control
// harness of WsControlHarness.h with FixtureUuids.h.
//
// - ControlAccessoryDirectory: what the accessory factory is to the model,
//   for tests. Accessories by aid under one mutex. For its
//   lifetime it is installed as
//     * the control-accessory owner (IControlAccessoryOwner.h): posted state
//       changes reach the accessory inside WithControlAccessory, with the
//       mutex held for the whole call (HeldByThisThread() tells a
//       processState that it runs under it), and
//     * CHomeKitApp's lookup (IAccessoryLookup): records -> accessory by aid,
//       service by IID, characteristic by record address (identify and the
//       characteristic callbacks find their objects through it).
//   It is a TestLookup (ModelTestDoubles.h) with the owner's side added, one
//   mutex for both. Remove(a) takes the mutex, so once it returns no
//   run-loop call can reach `a` any more and the test may delete it. The
//   directory owns nothing. SetOnLookup(fn) runs fn at every record lookup
//   (the model bridge fixture counts lookups made inside a raise). Destroy
//   it only after the run loop has stopped, or after every post has run.
//
// - BuildAccessory<A>(args...): an accessory constructed from args (a typed
//   control of the control harness, or a stored record), initialised and with its
//   HAP data prepared, as the factory makes it. Not started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "homekit/accessories/ControlAccessoryBase.h"
#include "homekit/accessories/IControlAccessoryOwner.h"
#include "support/ModelTestDoubles.h"

namespace hk::test {

class ControlAccessoryDirectory : public TestLookup, public zk::homekit::IControlAccessoryOwner {
public:
    ControlAccessoryDirectory() { zk::homekit::SetControlAccessoryOwner(this); }
    ~ControlAccessoryDirectory() override {
        zk::homekit::SetControlAccessoryOwner(nullptr);  // waits for a call that runs
    }
    ControlAccessoryDirectory(const ControlAccessoryDirectory&) = delete;
    ControlAccessoryDirectory& operator=(const ControlAccessoryDirectory&) = delete;

    void Add(zk::homekit::CAccessoryBase* accessory) { AddAccessory(accessory); }
    // Once this returns, no call through the directory reaches `accessory`.
    void Remove(zk::homekit::CAccessoryBase* accessory) { RemoveAccessory(accessory); }
    // True inside WithControlAccessory on the calling thread.
    bool HeldByThisThread() const { return holder.load() == std::this_thread::get_id(); }
    // Calls of WithControlAccessory, and those that found an accessory.
    int Calls() const { return calls.load(); }
    int Hits() const { return hits.load(); }

    bool WithControlAccessory(uint64_t aid,
                              const std::function<void(zk::homekit::CControlAccessoryBase&)>& fn) override {
        std::lock_guard<std::mutex> lock(mtx);
        calls++;
        for (zk::homekit::CAccessoryBase* a : accessories) {
            auto* control = dynamic_cast<zk::homekit::CControlAccessoryBase*>(a);
            if (!control || control->GetAid() != aid) continue;
            hits++;
            holder.store(std::this_thread::get_id());
            fn(*control);
            holder.store(std::thread::id());
            return true;
        }
        return false;
    }

private:
    std::atomic<std::thread::id> holder{};
    std::atomic<int> calls{0};
    std::atomic<int> hits{0};
};

// Constructed, initialised and prepared, as the factory makes accessories.
template <typename A, typename... Args>
std::unique_ptr<A> BuildAccessory(Args&&... args) {
    auto accessory = std::make_unique<A>(std::forward<Args>(args)...);
    accessory->InitializeAccessory();
    accessory->PrepareHapData();
    return accessory;
}

}  // namespace hk::test
