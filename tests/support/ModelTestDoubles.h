#pragma once
// Test doubles for the HomeKit accessory model (characteristics, services,
// accessories), header-only. Link the CMake target `hk_model_test_support`
// (tests/support/CMakeLists.txt), which brings hk_homekit and the server.
//
// What is here, and how tests use it:
//
// - HomeKitAppTestAccess: sets CHomeKitApp's session table, paired flag and
//   accessory server pointer (the application issues keep them for real). The
//   characteristics read the table on the run loop, so change it there
//   (RunLoopThread::RunOnLoop) while a loop runs. Reset() clears everything
//   and uninstalls the lookup and the notification sink.
//
// - MakeFakeSession(pairingId): a real HAPSession record with that pairing ID
//   (HAPSessionGetPairingID reads it). Two sessions with one pairing ID are two
//   connections of the same HomeKit controller.
//
// - RunLoopThread: the HAP run loop (process-wide) on a helper thread.
//   RunOnLoop(fn) runs fn there and waits; HoldLoop() blocks the loop until the
//   returned latch is released (or destroyed). The destructor stops the loop,
//   joins the thread and releases the loop (queued callbacks are dropped).
//   Only one may exist at a time.
//
// - RaiseRecorder: replaces the raise indirection (SetHAPRaiseFunctions) for
//   its lifetime and records every raise (function, records, session, thread).
//   It never reads inside a raise. DeliverPending(loop) later calls the read
//   callback of every raise on a session not delivered yet, on the loop with
//   that session, as a real server does, and returns what was read.
//   EnableLockProbe(true): during each raise a helper thread asks the
//   characteristic ShouldRaiseHAPEventForSession (which takes its last-sent
//   mutex); the raise's record says whether that finished while the raise was
//   still running (Raise::lockFree).
//
// - RecordingSink: installed as the application's notification sink for its
//   lifetime; records Add and Remove (with thread and time). With raiseAtOnce
//   an Add raises the characteristic at once on the loop (inline when Add
//   runs there, else posted; a posted raise of a removed characteristic is
//   dropped). SetRaiseScope(fn) is called with true before and false after
//   each such raise.
//
// - TestLookup: installed as the application's lookup for its lifetime; finds
//   characteristics the way the accessory factory does (the accessory by the
//   record's aid, the service by iid, the characteristic by record).
//   SetOnLookup(fn) runs fn at every lookup (the model bridge fixture checks
//   that none happens inside a raise).
//
// - TestAccessory: a bridged accessory with the information and pairing
//   services plus the services its factories make; Build() initialises it and
//   prepares its HAP data. TestBridgeAccessory: aid 1, category 2, product data
//   "5d1e0b7a3c92f468", with the protocol information service (a stand-in
//   where the real CQbBridgeAccessory's identify is not wanted; the model
//   bridge fixture serves the real one).
//
// For control accessories see ControlAccessoryDirectory.h (the directory
// that stands in for the accessory factory), PluginSeamRecorder.h and
// FixtureUuids.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hap/api/HAPPlatformRunLoop.h"
#include "hap/platform/HAPPlatformRunLoopSources.h"
#include "hap/server/HAPServer.h"
#include "homekit/HomeKitApp.h"
#include "homekit/IAccessoryLookup.h"
#include "homekit/INotificationSink.h"
#include "homekit/accessories/AccessoryBase.h"
#include "homekit/characteristics/CharacteristicBase.h"
#include "homekit/characteristics/EventRaise.h"
#include "homekit/services/ProtocolInformationService.h"
#include "homekit/services/ServiceBase.h"

namespace hk::test {

// ---------------------------------------------------------------------------
class HomeKitAppTestAccess {
public:
    static zk::homekit::CHomeKitApp* App() { return zk::homekit::CHomeKitApp::Instance(); }
    static void AddSession(HAPSession* session, int pairingId = -1) { App()->sessions[session] = pairingId; }
    static void RemoveSession(HAPSession* session) { App()->sessions.erase(session); }
    static void ClearSessions() { App()->sessions.clear(); }
    static void SetPaired(bool paired) { App()->paired.store(paired); }
    static void SetAccessoryServer(HAPAccessoryServer* server) {
        App()->accessoryServer.store(server);
        App()->serverState.store(server ? static_cast<int>(kHAPAccessoryServerState_Idle)
                                        : zk::homekit::CHomeKitApp::kNoServer);
    }
    // How many attributes the server's IP storage is sized for (0: none).
    static size_t StorageAttributes() { return App()->ipStorage.numReadContexts; }
    static size_t SessionCount() { return App()->sessions.size(); }
    // Forgets the setup ID and token UUID the host gave, as a fresh process.
    static void ForgetSetupData() {
        zk::homekit::CHomeKitApp* app = App();
        std::lock_guard<std::mutex> lock(app->mtx);
        delete[] app->setupId;
        app->setupId = nullptr;
        app->setupIdSize = 5;
        delete[] app->mfiTokenUuid;
        app->mfiTokenUuid = nullptr;
        app->mfiTokenUuidSize = 16;
    }
    static void Reset() {
        ClearSessions();
        SetPaired(false);
        SetAccessoryServer(nullptr);
        App()->SetAccessoryLookup(nullptr);
        App()->SetNotificationSink(nullptr);
    }
};

// ---------------------------------------------------------------------------
inline std::unique_ptr<HAPSession> MakeFakeSession(int pairingId) {
    auto session = std::make_unique<HAPSession>();
    session->pairingId = pairingId;
    return session;
}

// ---------------------------------------------------------------------------
class RunLoopThread {
public:
    RunLoopThread() {
        HAPPlatformRunLoopCreate(nullptr);
        std::promise<std::thread::id> started;
        auto id = started.get_future();
        thread = std::thread([&started] {
            started.set_value(std::this_thread::get_id());
            HAPPlatformRunLoopRun();
        });
        loopThread = id.get();
        RunOnLoop([] {});  // the loop runs from here on
    }
    ~RunLoopThread() {
        HAPPlatformRunLoopStop();
        thread.join();
        HAPPlatformRunLoopRelease();
    }
    RunLoopThread(const RunLoopThread&) = delete;
    RunLoopThread& operator=(const RunLoopThread&) = delete;

    std::thread::id ThreadId() const { return loopThread; }

    // Runs fn on the loop and waits for it (inline when called there).
    void RunOnLoop(const std::function<void()>& fn) {
        if (HAPPlatformRunLoopIsLoopThread()) {
            fn();
            return;
        }
        auto job = std::make_shared<Job>();
        job->fn = fn;
        auto* held = new std::shared_ptr<Job>(job);
        if (HAPPlatformRunLoopScheduleCallback(RunJob, &held, sizeof held) != kHAPError_None) {
            delete held;
            ADD_FAILURE() << "the run loop refused a callback";
            return;
        }
        if (job->done.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the run loop did not run a callback within 60 s";
        }
    }

    // Blocks the loop until Release() (or the latch's destruction).
    class Latch {
    public:
        ~Latch() { Release(); }
        void Release() {
            std::lock_guard<std::mutex> lock(state->mtx);
            state->released = true;
            state->cv.notify_all();
        }

    private:
        friend class RunLoopThread;
        struct State {
            std::mutex mtx;
            std::condition_variable cv;
            bool released = false;
            std::promise<void> entered;
        };
        std::shared_ptr<State> state = std::make_shared<State>();
    };
    std::unique_ptr<Latch> HoldLoop() {
        auto latch = std::make_unique<Latch>();
        auto* held = new std::shared_ptr<Latch::State>(latch->state);
        auto entered = latch->state->entered.get_future();
        EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(WaitOnLatch, &held, sizeof held), kHAPError_None);
        EXPECT_EQ(entered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return latch;
    }

private:
    struct Job {
        std::function<void()> fn;
        std::promise<void> done;
    };
    static void RunJob(void* context, size_t) {
        std::unique_ptr<std::shared_ptr<Job>> held(*static_cast<std::shared_ptr<Job>**>(context));
        (*held)->fn();
        (*held)->done.set_value();
    }
    static void WaitOnLatch(void* context, size_t) {
        std::unique_ptr<std::shared_ptr<Latch::State>> held(
            *static_cast<std::shared_ptr<Latch::State>**>(context));
        Latch::State& s = **held;
        s.entered.set_value();
        std::unique_lock<std::mutex> lock(s.mtx);
        s.cv.wait(lock, [&s] { return s.released; });
    }

    std::thread thread;
    std::thread::id loopThread;
};

// ---------------------------------------------------------------------------
class RaiseRecorder {
public:
    enum class Kind { Event, EventOnSession };
    struct Raise {
        Kind kind;
        const HAPCharacteristic* characteristic;
        const HAPService* service;
        const HAPAccessory* accessory;
        const HAPSession* session;  // null for a server-wide raise
        std::thread::id thread;
        bool lockFree;  // with the lock probe: the last-sent mutex was free
    };
    struct Delivery {
        const HAPSession* session;
        const HAPCharacteristic* characteristic;
        HAPError error;
        std::string value;  // "true"/"false", a number, or the text
    };

    RaiseRecorder() {
        Current() = this;
        zk::homekit::SetHAPRaiseFunctions(OnEvent, OnEventOnSession);
    }
    ~RaiseRecorder() {
        zk::homekit::SetHAPRaiseFunctions(nullptr, nullptr);
        Current() = nullptr;
        JoinProbes();
    }
    RaiseRecorder(const RaiseRecorder&) = delete;
    RaiseRecorder& operator=(const RaiseRecorder&) = delete;

    void EnableLockProbe(bool on) { probe = on; }

    std::vector<Raise> Raises() {
        JoinProbes();
        std::lock_guard<std::mutex> lock(mtx);
        return raises;
    }
    // The sessions raised on, in order.
    std::vector<const HAPSession*> Sessions() {
        std::vector<const HAPSession*> out;
        for (const Raise& r : Raises()) out.push_back(r.session);
        return out;
    }
    void Clear() {
        JoinProbes();
        std::lock_guard<std::mutex> lock(mtx);
        raises.clear();
        delivered = 0;
    }

    std::vector<Delivery> DeliverPending(RunLoopThread& loop) {
        std::vector<Raise> todo;
        {
            std::lock_guard<std::mutex> lock(mtx);
            todo.assign(raises.begin() + static_cast<std::ptrdiff_t>(delivered), raises.end());
            delivered = raises.size();
        }
        std::vector<Delivery> out;
        loop.RunOnLoop([&] {
            for (const Raise& r : todo) {
                if (r.kind == Kind::EventOnSession) out.push_back(Read(r));
            }
        });
        return out;
    }

private:
    static RaiseRecorder*& Current() {
        static RaiseRecorder* current = nullptr;
        return current;
    }
    static void OnEvent(HAPAccessoryServer*, const HAPCharacteristic* c, const HAPService* s,
                        const HAPAccessory* a) {
        if (RaiseRecorder* r = Current()) r->Record(Kind::Event, c, s, a, nullptr);
    }
    static void OnEventOnSession(HAPAccessoryServer*, const HAPCharacteristic* c, const HAPService* s,
                                 const HAPAccessory* a, const HAPSession* session) {
        if (RaiseRecorder* r = Current()) r->Record(Kind::EventOnSession, c, s, a, session);
    }

    void Record(Kind kind, const HAPCharacteristic* c, const HAPService* s, const HAPAccessory* a,
                const HAPSession* session) {
        Raise raise{kind, c, s, a, session, std::this_thread::get_id(), true};
        if (probe) raise.lockFree = ProbeLastSentLock(raise);
        std::lock_guard<std::mutex> lock(mtx);
        raises.push_back(raise);
    }

    // Runs ShouldRaiseHAPEventForSession on a helper thread while this raise
    // is in progress: it finishes only if the last-sent mutex is free.
    bool ProbeLastSentLock(const Raise& r) {
        zk::homekit::CCharacteristicBase* c =
            zk::homekit::CHomeKitApp::Instance()->GetCharacteristic(r.characteristic, r.service, r.accessory);
        if (!c) return true;
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        HAPSession* session = const_cast<HAPSession*>(r.session);
        std::thread helper([c, session, done] {
            c->ShouldRaiseHAPEventForSession(session);
            done->set_value();
        });
        bool free = finished.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        std::lock_guard<std::mutex> lock(mtx);
        probes.push_back(std::move(helper));  // joined once the raise has returned
        return free;
    }
    void JoinProbes() {
        std::vector<std::thread> waiting;
        {
            std::lock_guard<std::mutex> lock(mtx);
            waiting.swap(probes);
        }
        for (std::thread& t : waiting) t.join();
    }

    static Delivery Read(const Raise& r) {
        Delivery d{r.session, r.characteristic, kHAPError_Unknown, ""};
        HAPSession* session = const_cast<HAPSession*>(r.session);
        switch (r.characteristic->format) {
            case kHAPCharacteristicFormat_Bool: {
                bool v = false;
                d.error =
                    ReadThrough<HAPBoolCharacteristic, HAPBoolCharacteristicReadRequest>(r, session, &v);
                d.value = v ? "true" : "false";
                break;
            }
            case kHAPCharacteristicFormat_UInt8: {
                uint8_t v = 0;
                d.error =
                    ReadThrough<HAPUInt8Characteristic, HAPUInt8CharacteristicReadRequest>(r, session, &v);
                d.value = std::to_string(v);
                break;
            }
            case kHAPCharacteristicFormat_Int: {
                int32_t v = 0;
                d.error = ReadThrough<HAPIntCharacteristic, HAPIntCharacteristicReadRequest>(r, session, &v);
                d.value = std::to_string(v);
                break;
            }
            case kHAPCharacteristicFormat_Float: {
                float v = 0;
                d.error =
                    ReadThrough<HAPFloatCharacteristic, HAPFloatCharacteristicReadRequest>(r, session, &v);
                char text[64];
                std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
                d.value = text;
                break;
            }
            case kHAPCharacteristicFormat_String: {
                auto* c = reinterpret_cast<const HAPStringCharacteristic*>(r.characteristic);
                HAPStringCharacteristicReadRequest req{kHAPTransportType_IP, session, c, r.service,
                                                       r.accessory};
                char v[257] = {};
                if (c->callbacks.handleRead)
                    d.error = c->callbacks.handleRead(nullptr, &req, v, sizeof v, nullptr);
                d.value = v;
                break;
            }
            default: break;  // Data and TLV8 are served by the HAP layer
        }
        return d;
    }
    template <typename Record, typename Request, typename T>
    static HAPError ReadThrough(const Raise& r, HAPSession* session, T* value) {
        auto* c = reinterpret_cast<const Record*>(r.characteristic);
        Request req{kHAPTransportType_IP, session, c, r.service, r.accessory};
        return c->callbacks.handleRead ? c->callbacks.handleRead(nullptr, &req, value, nullptr)
                                       : kHAPError_Unknown;
    }

    std::mutex mtx;
    std::vector<Raise> raises;
    size_t delivered = 0;
    std::vector<std::thread> probes;
    bool probe = false;
};

// ---------------------------------------------------------------------------
class RecordingSink : public zk::homekit::INotificationSink {
public:
    struct Call {
        bool add;  // false: Remove
        zk::homekit::CCharacteristicBase* characteristic;
        std::thread::id thread;
        std::chrono::steady_clock::time_point at;
    };

    explicit RecordingSink(bool raiseAtOnce = false) : raiseAtOnce(raiseAtOnce) {
        std::lock_guard<std::mutex> lock(Mutex());
        Current() = this;
        zk::homekit::CHomeKitApp::Instance()->SetNotificationSink(this);
    }
    ~RecordingSink() override {
        zk::homekit::CHomeKitApp::Instance()->SetNotificationSink(nullptr);
        std::lock_guard<std::mutex> lock(Mutex());
        Current() = nullptr;
    }

    void SetRaiseScope(std::function<void(bool raising)> scope) {
        std::lock_guard<std::mutex> lock(Mutex());
        raiseScope = std::move(scope);
    }

    void Add(zk::homekit::CCharacteristicBase* c) override {
        std::unique_lock<std::mutex> lock(Mutex());
        calls.push_back({true, c, std::this_thread::get_id(), std::chrono::steady_clock::now()});
        known.insert(c);
        if (!raiseAtOnce) return;
        if (HAPPlatformRunLoopIsLoopThread()) {
            RaiseLocked(c);
            return;
        }
        Posted post{this, c};
        lock.unlock();
        HAPPlatformRunLoopScheduleCallback(RunPosted, &post, sizeof post);
    }
    void Remove(zk::homekit::CCharacteristicBase* c) override {
        std::lock_guard<std::mutex> lock(Mutex());
        calls.push_back({false, c, std::this_thread::get_id(), std::chrono::steady_clock::now()});
        known.erase(c);
    }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(Mutex());
        return calls;
    }
    std::vector<Call> Adds(const zk::homekit::CCharacteristicBase* c) { return Filter(c, true); }
    std::vector<Call> Removes(const zk::homekit::CCharacteristicBase* c) { return Filter(c, false); }
    void Clear() {
        std::lock_guard<std::mutex> lock(Mutex());
        calls.clear();
    }

private:
    struct Posted {
        RecordingSink* sink;
        zk::homekit::CCharacteristicBase* characteristic;
    };
    // One sink at a time; this mutex is also held while it raises, so that
    // Remove (from a characteristic's destructor) waits for that raise.
    static std::mutex& Mutex() {
        static std::mutex mtx;
        return mtx;
    }
    static RecordingSink*& Current() {
        static RecordingSink* current = nullptr;
        return current;
    }
    static void RunPosted(void* context, size_t) {
        Posted post = *static_cast<Posted*>(context);
        std::lock_guard<std::mutex> lock(Mutex());
        if (Current() != post.sink || !post.sink->known.count(post.characteristic)) return;
        post.sink->RaiseLocked(post.characteristic);
    }
    void RaiseLocked(zk::homekit::CCharacteristicBase* c) {
        if (raiseScope) raiseScope(true);
        c->RaiseHAPNotification();
        if (raiseScope) raiseScope(false);
    }
    std::vector<Call> Filter(const zk::homekit::CCharacteristicBase* c, bool add) {
        std::vector<Call> out;
        for (const Call& call : Calls()) {
            if (call.characteristic == c && call.add == add) out.push_back(call);
        }
        return out;
    }

    const bool raiseAtOnce;
    std::vector<Call> calls;
    std::set<zk::homekit::CCharacteristicBase*> known;
    std::function<void(bool)> raiseScope;
};

// ---------------------------------------------------------------------------
class TestLookup : public zk::homekit::IAccessoryLookup {
public:
    TestLookup() { zk::homekit::CHomeKitApp::Instance()->SetAccessoryLookup(this); }
    ~TestLookup() override { zk::homekit::CHomeKitApp::Instance()->SetAccessoryLookup(nullptr); }

    void AddAccessory(zk::homekit::CAccessoryBase* accessory) {
        std::lock_guard<std::mutex> lock(mtx);
        accessories.push_back(accessory);
    }
    void RemoveAccessory(zk::homekit::CAccessoryBase* accessory) {
        std::lock_guard<std::mutex> lock(mtx);
        accessories.erase(std::remove(accessories.begin(), accessories.end(), accessory), accessories.end());
    }
    void SetOnLookup(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mtx);
        onLookup = std::move(fn);
    }

    zk::homekit::CCharacteristicBase* GetCharacteristic(const HAPCharacteristic* characteristic,
                                                        const HAPService* service,
                                                        const HAPAccessory* accessory) override {
        zk::homekit::CAccessoryBase* a = GetAccessory(accessory);
        if (!a || !service) return nullptr;
        zk::homekit::CServiceBase* s = a->GetService(service->iid);
        return s ? s->GetCharacteristic(characteristic) : nullptr;
    }
    zk::homekit::CAccessoryBase* GetAccessory(const HAPAccessory* accessory) override {
        std::lock_guard<std::mutex> lock(mtx);
        if (onLookup) onLookup();
        if (!accessory) return nullptr;
        for (zk::homekit::CAccessoryBase* a : accessories) {
            if (a->GetAid() == accessory->aid) return a;
        }
        return nullptr;
    }

protected:
    // The control-accessory directory (ControlAccessoryDirectory.h) looks
    // accessories up under the same mutex.
    std::mutex mtx;
    std::vector<zk::homekit::CAccessoryBase*> accessories;

private:
    std::function<void()> onLookup;
};

// ---------------------------------------------------------------------------
class TestAccessory : public zk::homekit::CAccessoryBase {
public:
    using ServiceFactory = std::function<zk::homekit::CServiceBase*()>;

    TestAccessory(std::string name, uint64_t aid, std::vector<ServiceFactory> factories,
                  std::string model = "Test")
        : CAccessoryBase(std::move(name), std::move(model), "SN-" + std::to_string(aid), aid),
          factories(std::move(factories)) {}

    // Constructed, initialised and with its HAP data prepared.
    static std::unique_ptr<TestAccessory> Build(std::string name, uint64_t aid,
                                                std::vector<ServiceFactory> factories) {
        auto accessory = std::make_unique<TestAccessory>(std::move(name), aid, std::move(factories));
        accessory->InitializeAccessory();
        accessory->PrepareHapData();
        return accessory;
    }

    void InitializeAccessory() override {
        CAccessoryBase::InitializeAccessory();
        for (const ServiceFactory& make : factories) StoreService(make());
    }

    template <typename S>
    S* Service(uint64_t iid) const {
        return dynamic_cast<S*>(GetService(iid));
    }

private:
    std::vector<ServiceFactory> factories;
};

class TestBridgeAccessory : public zk::homekit::CAccessoryBase {
public:
    explicit TestBridgeAccessory(std::string name = "Model Bridge")
        : CAccessoryBase(std::move(name), "Bridge", "SN-BRIDGE", 1) {}
    void InitializeAccessory() override {
        CAccessoryBase::InitializeAccessory();
        StoreService(new zk::homekit::CProtocolInformationService());
    }
    HAPAccessoryCategory GetHAPAccessoryCategory() const override { return kHAPAccessoryCategory_Bridges; }
    const char* GetHAPAccessoryProductData() const override { return "5d1e0b7a3c92f468"; }
};

}  // namespace hk::test
