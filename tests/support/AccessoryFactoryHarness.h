#pragma once
// The accessory harness: the real accessory factory on the control harness's
// session, the real run loop on a helper thread, a recording accessory
// listener and a test-only light mood accessory. Header-only; link the CMake
// target `hk_accessory_factory_harness`.
//
// Use:
//   class MyTest : public hk::test::AccessoryHarnessTest {};
//   TEST_F(MyTest, X) {
//       auto b = NewStructure();                       // one room, one category
//       AddControl(b, U(10, 1), "Lamp", "Switch").AddState("active", U(11, 1));
//       Load(b.Build());                               // session at 8
//       PushValue(U(11, 1), 1);                        // every state has a value: 9
//       StartFactory();                                // Start(session, listener)
//       EXPECT_EQ(ListAids(), (std::vector<uint64_t>{AidOf(U(10, 1))}));
//       Settle();                                      // windows fired, posts run
//   }
//
// What the fixture gives (see the members below):
//  - Everything of WsControlTest (WsControlHarness.h): Load, PushValue,
//    PushText, PushVersion, SetValue, SetText, Commands(), Cmd(), U(g, i),
//    NewStructure(), AddControl(). The session is never connected; it is at
//    -1 before any load, 8 after a load, 9 once every state has a value (then
//    OnAllStatesReady), 6 after PushVersion (which the factory takes as
//    offline). Other transitions: call Factory()->OnCommunicatorStateChanged.
//  - Each test has its own plugin id (so its own configuration files), an
//    empty configuration store, an empty plugin log, the coalescing window
//    shortened to kWindowMs, a run loop (`loop`, RunLoopThread of
//    ModelTestDoubles.h) and the factory reset with its own creation table
//    (light moods are CLightMoodAccessory). A test that counts offline marks
//    installs MoodRow() (TestMoodAccessory) for type 3 itself. TearDown stops
//    the factory before the session goes.
//  - StartFactory(): Start with `listener`; WaitIdle(): the worker has no
//    request and runs nothing; Settle(): WaitIdle, the coalescing windows
//    fired, then a marker posted through the run loop has run (posts are
//    FIFO, so every earlier post has run).
//  - Accessories(), ListAids(), Visible(): the factory's list; AidOf(uuid, mood);
//    StoredList(key) parses a stored list; Errors() the factory's log lines
//    ("AccFactory"), LogTexts(tag) any tag's.
//
// RecordingAccessoryListener: records "unavailable" and "ready" (with their
// threads) in an CEventLog, calls StartAccessories() from OnAccessoriesReady
// as the HomeKit application does, can block the next OnAccessoriesUnavailable
// until Release() (BlockNextUnavailable / WaitBlocked), and with
// ServeRecords(true) acts as a fake server: at Ready it keeps the array of
// GetVisibleAccessoryData() and reads every record's aid on a thread of its
// own until the next Unavailable, which stops that thread before returning
// (the listener contract). Reads() counts the passes; StopServing() ends
// them (TearDown does, before it stops the factory, as the plugin stops the
// server before the factory).
//
// TestMoodAccessory (not installed by default): a control accessory with a light bulb service and model
// "Light", name = mood name, aid and serial from HkHelper (control uuid,
// mood id), "moodId" in its record; a changed or missing mood reports a
// change when bound. Counts SetWebsocketOffline calls per value.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hap/api/HAPPlatformRunLoop.h"
#include "homekit/ConfigHandler.h"
#include "homekit/accessories/AccessoryFactory.h"
#include "homekit/accessories/ControlAccessoryBase.h"
#include "homekit/accessories/HkHelper.h"
#include "homekit/services/LightBulbService.h"
#include "support/LogLines.h"
#include "support/ModelTestDoubles.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"
#include "support/WsControlHarness.h"
#include "utils/FSHandler.h"
#include "utils/Fnv1a.h"
#include "wscommunicator/LightControl.h"
#include "wscommunicator/WsUtils.h"

namespace hk::test {

// ---------------------------------------------------------------------------
class TestMoodAccessory final : public zk::homekit::CControlAccessoryBase {
public:
    TestMoodAccessory(zk::wscommunicator::CControl* control, int16_t moodId, const std::string& moodName)
        : CControlAccessoryBase(control, moodName, "Light",
                                zk::utils::HkHelper::SerialForMood(control->Uuid(), moodId),
                                zk::utils::HkHelper::AidFromUuid(control->Uuid(), moodId)),
          moodId(moodId) {}
    explicit TestMoodAccessory(const picojson::object& stored) : CControlAccessoryBase(stored) {
        auto it = stored.find("moodId");
        int id = 0;
        if (it != stored.end()) zk::wscommunicator::GetInteger(it->second, id);
        moodId = static_cast<int16_t>(id);
    }
    ~TestMoodAccessory() override { Shutdown(); }

    std::string GetModel() const override { return "Light"; }
    void InitializeAccessory() override {
        CControlAccessoryBase::InitializeAccessory();
        StoreService(new zk::homekit::CLightBulbService(GetName(), true));
    }
    void GetJson(picojson::object& object) const override {
        CControlAccessoryBase::GetJson(object);
        object["moodId"] = picojson::value(static_cast<double>(moodId));
    }
    std::string GetNameFromControl(CControl* control) override {
        auto* light = dynamic_cast<zk::wscommunicator::CLightControl*>(control);
        if (!light) return "";
        auto moods = light->GetMoods();
        auto it = moods.find(moodId);
        return it == moods.end() ? "" : it->second;
    }
    uint64_t GetAidFromControl(CControl* control) override {
        return zk::utils::HkHelper::AidFromUuid(control->Uuid(), moodId);
    }
    std::string GetSerialNumberFromControl(CControl* control) override {
        return zk::utils::HkHelper::SerialForMood(control->Uuid(), moodId);
    }
    void processState(CState*) override { processed++; }
    void SetWebsocketOffline(bool offline) override {
        (offline ? offlineCalls : onlineCalls)++;
        CControlAccessoryBase::SetWebsocketOffline(offline);
    }

    int16_t MoodId() const { return moodId; }
    int OfflineCalls() const { return offlineCalls.load(); }
    int OnlineCalls() const { return onlineCalls.load(); }
    int Processed() const { return processed.load(); }

private:
    int16_t moodId = 0;
    std::atomic<int> offlineCalls{0};
    std::atomic<int> onlineCalls{0};
    std::atomic<int> processed{0};
};

// The creation row that makes TestMoodAccessory for light controllers.
inline zk::homekit::xAccessoryMaker_t MoodRow() {
    zk::homekit::xAccessoryMaker_t row;
    row.fromMood = [](zk::wscommunicator::CControl* control, int16_t id,
                      const std::string& name) -> zk::homekit::CControlAccessoryBase* {
        return new TestMoodAccessory(control, id, name);
    };
    row.fromRecord = [](const picojson::object& record) -> zk::homekit::CControlAccessoryBase* {
        return new TestMoodAccessory(record);
    };
    return row;
}

// ---------------------------------------------------------------------------
class RecordingAccessoryListener : public zk::homekit::IAccessoryListener {
public:
    explicit RecordingAccessoryListener(CEventLog& log) : log(log) {}
    ~RecordingAccessoryListener() override { StopServing(); }

    void OnAccessoriesUnavailable() override {
        log.Add("unavailable");
        StopServing();
        std::unique_lock<std::mutex> lock(mtx);
        if (!blockNext) return;
        blockNext = false;
        blocked = true;
        cv.notify_all();
        cv.wait(lock, [this] { return released; });
        blocked = false;
        released = false;
    }
    void OnAccessoriesReady() override {
        log.Add("ready");
        if (startAccessories) zk::homekit::CAccessoryFactory::Instance()->StartAccessories();
        if (serve) StartServing(zk::homekit::CAccessoryFactory::Instance()->GetVisibleAccessoryData());
    }

    // The next OnAccessoriesUnavailable waits until Release().
    void BlockNextUnavailable() {
        std::lock_guard<std::mutex> lock(mtx);
        blockNext = true;
    }
    bool WaitBlocked(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, timeout, [this] { return blocked; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mtx);
        released = true;
        cv.notify_all();
    }
    void SetStartAccessories(bool value) { startAccessories = value; }
    void ServeRecords(bool value) { serve = value; }
    // Passes of the fake server over its records.
    long Reads() const { return reads.load(); }
    // Ends the fake server's reading, as the plugin stops the accessory
    // server before it stops the factory.
    void StopServing() {
        serving.store(false);
        if (server.joinable()) server.join();
    }

private:
    void StartServing(const HAPAccessory* const* records) {
        StopServing();
        serving.store(true);
        server = std::thread([this, records] {
            while (serving.load()) {
                uint64_t sum = 0;
                for (size_t i = 0; records[i]; ++i) sum += records[i]->aid;
                lastSum.store(sum);
                reads++;
                std::this_thread::yield();
            }
        });
    }
    CEventLog& log;
    std::mutex mtx;
    std::condition_variable cv;
    bool blockNext = false;
    bool blocked = false;
    bool released = false;
    std::atomic<bool> startAccessories{true};
    std::atomic<bool> serve{false};
    std::atomic<bool> serving{false};
    std::atomic<long> reads{0};
    std::atomic<uint64_t> lastSum{0};
    std::thread server;
};

// ---------------------------------------------------------------------------
class AccessoryHarnessTest : public WsControlTest {
protected:
    static constexpr uint32_t kWindowMs = 10;

    void SetUp() override {
        WsControlTest::SetUp();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(info->test_suite_name()) + "." + info->name();
        char id[32];
        snprintf(id, sizeof id, "t%016llx", static_cast<unsigned long long>(zk::utils::Fnv1a64(name)));
        ASSERT_TRUE(zk::utils::FSHandler::SetPluginId(id));
        zk::homekit::CConfigHandler::ResetForTests();
        ClearLogFile();
        HomeKitAppTestAccess::Reset();
        zk::homekit::CControlAccessoryBase::SetTimings({kWindowMs});
        loop = std::make_unique<RunLoopThread>();
        Factory()->ResetForTests();
    }
    void TearDown() override {
        listener.StopServing();
        Factory()->Stop();  // before the session, whose controls the accessories are bound to
        Factory()->ResetForTests();
        loop.reset();
        HomeKitAppTestAccess::Reset();
        zk::homekit::CControlAccessoryBase::SetTimings({});
        zk::homekit::CConfigHandler::ResetForTests();
        WsControlTest::TearDown();
    }

    static zk::homekit::CAccessoryFactory* Factory() { return zk::homekit::CAccessoryFactory::Instance(); }
    void StartFactory() { Factory()->Start(session.get(), &listener); }
    bool WaitIdle() { return Factory()->WaitUntilIdleForTests(std::chrono::milliseconds(10000)); }
    void Settle() {
        EXPECT_TRUE(WaitIdle());
        EXPECT_TRUE(WaitUntil([] { return zk::homekit::CControlAccessoryBase::OpenWindows() == 0; }))
            << zk::homekit::CControlAccessoryBase::OpenWindows() << " windows still open";
        loop->RunOnLoop([] {});
    }

    // The list in order (aids are unique). Good until the next rebuild.
    std::vector<zk::homekit::CControlAccessoryBase*> Accessories() {
        std::vector<zk::homekit::CControlAccessoryBase*> all;
        for (uint64_t aid : Records()) all.push_back(Factory()->GetControlAccessory(aid));
        return all;
    }
    template <typename A>
    A* Accessory(uint64_t aid) {
        return dynamic_cast<A*>(Factory()->GetControlAccessory(aid));
    }
    // The list's aids in order, from its stored form ("accessoriesList").
    std::vector<uint64_t> ListAids() { return Records(); }
    std::vector<uint64_t> Visible() {
        std::vector<zk::homekit::CControlAccessoryBase*> list;
        Factory()->GetVisibleAccessories(list);
        std::vector<uint64_t> aids;
        for (auto* a : list) aids.push_back(a->GetAid());
        return aids;
    }
    static uint64_t AidOf(const std::string& uuid, int16_t mood = 0) {
        return zk::utils::HkHelper::AidFromUuid(uuid, mood);
    }
    // A stored list ("accessories.json" or "visibleAccessories.json") as aids.
    static std::vector<uint64_t> StoredList(const std::string& key) {
        std::string text;
        std::vector<uint64_t> aids;
        if (!zk::homekit::CConfigHandler::Get(key, text)) return aids;
        picojson::value v;
        if (!picojson::parse(v, text).empty() || !v.is<picojson::array>()) return aids;
        for (const auto& e : v.get<picojson::array>()) {
            if (!e.is<picojson::object>()) continue;
            const auto& o = e.get<picojson::object>();
            auto it = o.find("aid");
            if (it != o.end() && it->second.is<std::string>())
                aids.push_back(std::stoull(it->second.get<std::string>()));
        }
        return aids;
    }
    static std::vector<std::string> Errors() { return LogTexts(zk::homekit::CAccessoryFactory::kLogTag); }
    static size_t CountOf(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
    }

    CEventLog events;
    RecordingAccessoryListener listener{events};
    std::unique_ptr<RunLoopThread> loop;

private:
    std::vector<uint64_t> Records() {
        picojson::array list;
        Factory()->GetJSONAccessoryList(list);
        std::vector<uint64_t> aids;
        for (const auto& e : list)
            aids.push_back(std::stoull(e.get<picojson::object>().at("aid").get<std::string>()));
        return aids;
    }
};

}  // namespace hk::test
