#pragma once
// The bed of the control accessory tests: the control harness (a session fed
// by hand, with a message center), the real run loop on a helper thread, the
// raise recorder, a recording sink, a fake HomeKit session, and the
// control-accessory directory as the accessories' owner and lookup. Plus a
// probe accessory that records what the base hands it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "homekit/accessories/ControlAccessoryBase.h"
#include "support/ControlAccessoryDirectory.h"
#include "support/FixtureUuids.h"
#include "support/LogLines.h"
#include "support/ModelTestDoubles.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"
#include "support/WsSystemStatusHarness.h"

namespace hk::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A control accessory that records processState and the binding hook's calls.
class ProbeAccessory final : public zk::homekit::CControlAccessoryBase {
public:
    struct Processed {
        std::string name;
        std::string uuid;
        double value;
        std::thread::id thread;
        bool ownerHeld;  // the directory's mutex was held
    };

    ProbeAccessory(zk::wscommunicator::CControl* control, ControlAccessoryDirectory* directory)
        : CControlAccessoryBase(control), directory(directory) {}
    ProbeAccessory(const picojson::object& stored, ControlAccessoryDirectory* directory)
        : CControlAccessoryBase(stored), directory(directory) {}
    ~ProbeAccessory() override { Shutdown(); }

    std::string GetModel() const override { return "Probe"; }
    void processState(CState* state) override {
        std::lock_guard<std::mutex> lock(mtx);
        processed.push_back({state->Name(), state->Uuid(), state->GetDoubleValue(),
                             std::this_thread::get_id(), directory && directory->HeldByThisThread()});
    }

    std::vector<Processed> Processes() {
        std::lock_guard<std::mutex> lock(mtx);
        return processed;
    }
    std::vector<std::string> ProcessedNames() {
        std::vector<std::string> out;
        for (const auto& p : Processes()) out.push_back(p.name);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mtx);
        processed.clear();
    }
    std::vector<zk::wscommunicator::CControl*> BoundCalls() {
        std::lock_guard<std::mutex> lock(mtx);
        return bound;
    }

protected:
    void OnControlBound(zk::wscommunicator::CControl* control) override {
        std::lock_guard<std::mutex> lock(mtx);
        bound.push_back(control);
    }

private:
    ControlAccessoryDirectory* const directory;
    std::mutex mtx;
    std::vector<Processed> processed;
    std::vector<zk::wscommunicator::CControl*> bound;
};

class AccessoryTest : public WsSystemStatusTest {
protected:
    void SetUp() override {
        WsSystemStatusTest::SetUp();
        ClearLogFile();
        HomeKitAppTestAccess::Reset();
        HomeKitAppTestAccess::SetAccessoryServer(&fakeServer);
        zk::homekit::CAccessoryBase::SetTimings({20});
        zk::homekit::CControlAccessoryBase::SetTimings({});
        loop = std::make_unique<RunLoopThread>();
        recorder = std::make_unique<RaiseRecorder>();
        sink = std::make_unique<RecordingSink>();
        directory = std::make_unique<ControlAccessoryDirectory>();
        // One HomeKit controller connected: the first event of a
        // characteristic is raised on it, later ones reach the sink.
        loop->RunOnLoop([&] { HomeKitAppTestAccess::AddSession(session0.get(), 1); });
    }
    void TearDown() override {
        // Out of the directory before they are deleted: a test may end with a
        // post still queued on the loop, which must find no freed accessory.
        for (const auto& accessory : owned) directory->Remove(accessory.get());
        owned.clear();  // before the session, whose controls they are bound to
        directory.reset();
        sink.reset();
        recorder.reset();
        loop.reset();
        HomeKitAppTestAccess::Reset();
        zk::homekit::CAccessoryBase::SetTimings({});
        zk::homekit::CControlAccessoryBase::SetTimings({});
        WsSystemStatusTest::TearDown();
    }

    // Keeps the accessory until the end of the test and lists it in the
    // directory.
    template <typename A>
    A* Keep(std::unique_ptr<A> accessory) {
        A* raw = accessory.get();
        directory->Add(raw);
        owned.push_back(std::move(accessory));
        return raw;
    }
    // Removes it from the directory and deletes it.
    void Drop(zk::homekit::CAccessoryBase* accessory) {
        directory->Remove(accessory);
        for (auto it = owned.begin(); it != owned.end(); ++it) {
            if (it->get() == accessory) {
                owned.erase(it);
                return;
            }
        }
    }
    // Waits until the directory has handled `calls` posts in all, then lets
    // the loop finish what it runs.
    void SettlePosts(int calls) {
        EXPECT_TRUE(WaitUntil([&] { return directory->Calls() >= calls; }))
            << directory->Calls() << " of " << calls;
        loop->RunOnLoop([] {});
    }
    // Holds the loop while `uuid` changes to `v` and the window ends, so that
    // the post waits in the loop's queue while `meanwhile` runs.
    void WithAPostWaiting(const std::string& uuid, double v, const std::function<void()>& meanwhile) {
        auto held = loop->HoldLoop();
        const uint64_t handed = zk::homekit::CControlAccessoryBase::PostsHanded();
        Value(uuid, v);
        ASSERT_TRUE(WaitUntil([&] { return zk::homekit::CControlAccessoryBase::PostsHanded() > handed; }))
            << "the change was never posted";
        meanwhile();
    }
    // Time for a window to pass without any post (negative checks).
    void QuietWindow() {
        std::this_thread::sleep_for(
            milliseconds(3 * zk::homekit::CControlAccessoryBase::GetTimings().coalesceWindowMs));
        loop->RunOnLoop([] {});
    }
    // Raises and sink additions for `c` so far.
    size_t Notifications(zk::homekit::CCharacteristicBase* c) {
        size_t n = sink->Adds(c).size();
        for (const auto& r : recorder->Raises()) n += r.characteristic == c->GetHAPCharacteristic();
        return n;
    }
    // A value table entry through the transport, as the controller sends it.
    void Value(const std::string& uuid, double v) { PushValue(uuid, v); }

    HAPAccessoryServer fakeServer{};
    std::unique_ptr<HAPSession> session0 = MakeFakeSession(1);
    std::unique_ptr<RunLoopThread> loop;
    std::unique_ptr<RaiseRecorder> recorder;
    std::unique_ptr<RecordingSink> sink;
    std::unique_ptr<ControlAccessoryDirectory> directory;
    std::vector<std::unique_ptr<zk::homekit::CAccessoryBase>> owned;
};

}  // namespace hk::test
