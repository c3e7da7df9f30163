#pragma once
// The unit tests' bed for characteristics: the real run loop on a helper
// thread, the raise recorder, a recording sink, a lookup, and fake sessions
// A1 and A2 (pairing ID 1, one controller) and B (pairing ID 2).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/GenericCharacteristic.h"
#include "homekit/services/ServiceBase.h"
#include "support/ModelTestDoubles.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"

namespace hk::test {

// A service that stores the characteristics it is given, in order.
class HoldingService : public zk::homekit::CServiceBase {
public:
    HoldingService(std::string name, uint64_t iid, std::vector<zk::homekit::CCharacteristicBase*> held)
        : CServiceBase(std::move(name), &kHAPServiceType_Switch, iid, 0), held(std::move(held)) {}
    void InitializeService() override {
        CServiceBase::InitializeService();
        for (zk::homekit::CCharacteristicBase* c : held) StoreCharacteristic(c);
    }

private:
    std::vector<zk::homekit::CCharacteristicBase*> held;
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class ModelUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearLogFile();
        HomeKitAppTestAccess::Reset();
        HomeKitAppTestAccess::SetAccessoryServer(&fakeServer);  // IsPaired needs a server
        loop = std::make_unique<RunLoopThread>();
        recorder = std::make_unique<RaiseRecorder>();
        sink = std::make_unique<RecordingSink>();
        lookup = std::make_unique<TestLookup>();
    }
    void TearDown() override {
        // Out of the lookup before they are deleted: work still queued on the
        // loop must find no freed accessory.
        for (const auto& accessory : accessories) lookup->RemoveAccessory(accessory.get());
        accessories.clear();  // before the seams go: their destructors call the sink
        lookup.reset();
        sink.reset();
        recorder.reset();
        loop.reset();
        HomeKitAppTestAccess::Reset();
    }

    // An accessory (aid 5) whose service (iid 64, named `serviceName`) holds `c`.
    template <typename C>
    C* Stored(C* c, const std::string& serviceName = "Service", uint64_t aid = 5) {
        std::vector<zk::homekit::CCharacteristicBase*> held{c};
        auto accessory =
            TestAccessory::Build("Accessory " + std::to_string(aid), aid,
                                 {[serviceName, held] { return new HoldingService(serviceName, 64, held); }});
        lookup->AddAccessory(accessory.get());
        accessories.push_back(std::move(accessory));
        return c;
    }

    void Connect(std::initializer_list<HAPSession*> sessions) {
        loop->RunOnLoop([&] {
            HomeKitAppTestAccess::ClearSessions();
            for (HAPSession* s : sessions)
                HomeKitAppTestAccess::AddSession(s, -1);  // -1: accepted before verify
        });
    }
    void SetPaired(bool paired) { HomeKitAppTestAccess::SetPaired(paired); }
    void OnLoop(const std::function<void()>& fn) { loop->RunOnLoop(fn); }

    std::set<const HAPSession*> RaisedSessions() {
        std::set<const HAPSession*> out;
        for (const auto& r : recorder->Raises()) out.insert(r.session);
        return out;
    }

    HAPAccessoryServer fakeServer{};
    std::unique_ptr<RunLoopThread> loop;
    std::unique_ptr<RaiseRecorder> recorder;
    std::unique_ptr<RecordingSink> sink;
    std::unique_ptr<TestLookup> lookup;
    std::vector<std::unique_ptr<TestAccessory>> accessories;
    std::unique_ptr<HAPSession> A1 = MakeFakeSession(1), A2 = MakeFakeSession(1), B = MakeFakeSession(2);
};

}  // namespace hk::test
