// The accessory factory's rebuilds against each other, against Stop and
// against the run loop's state processing. Also run under ThreadSanitizer
// (scripts/ci.d/factory-tsan.sh); the freed-memory checks need ASan.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "homekit/services/SwitchService.h"
#include "support/AccessoryFactoryHarness.h"
#include "utils/FSHandler.h"

using namespace hk::test;
using namespace std::chrono_literals;
using zk::homekit::CControlAccessoryBase;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
using Lines = std::vector<std::string>;

// Opens once; waiters pass from then on.
class Latch {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mtx);
        open = true;
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mtx);
        cv.wait(lock, [this] { return open; });
    }

private:
    std::mutex mtx;
    std::condition_variable cv;
    bool open = false;
};

// A switch-like accessory whose processState waits for a latch.
class BlockingAccessory final : public CControlAccessoryBase {
public:
    static inline Latch* gate = nullptr;
    static inline std::atomic<int> entered{0};
    static inline std::atomic<int> left{0};
    static inline std::atomic<int> destroying{0};  // destructor entered
    static inline std::atomic<int> destroyed{0};

    explicit BlockingAccessory(ws::CControl* control) : CControlAccessoryBase(control) {}
    ~BlockingAccessory() override {
        destroying++;
        Shutdown();
        destroyed++;
    }
    std::string GetModel() const override { return "Blocking"; }
    void InitializeAccessory() override {
        CControlAccessoryBase::InitializeAccessory();
        StoreService(new zk::homekit::CSwitchService(GetName(), true));
    }
    void processState(CState*) override {
        entered++;
        if (gate) gate->Wait();
        left++;
    }
};
}  // namespace

class AccessoryFactoryRaceTest : public AccessoryHarnessTest {
protected:
    static std::string MoodList() { return U(21, 2); }
    // Switches U(10, 1..n) with "active" U(11, i), and light U(20, 1) with three moods.
    void LoadAll(uint32_t switches) {
        CStructureBuilder b = NewStructure();
        for (uint32_t i = 1; i <= switches; ++i)
            AddControl(b, U(10, i), "Switch " + std::to_string(i), "Switch").AddState("active", U(11, i));
        AddControl(b, U(20, 1), "Light", "LightControllerV2")
            .AddState("activeMoods", U(21, 1), true)
            .AddState("moodList", MoodList(), true);
        Load(b.Build());
        for (uint32_t i = 1; i <= switches; ++i) PushValue(U(11, i), 0);
        PushText(MoodList(), R"([{"id":1,"name":"A"},{"id":2,"name":"B"},{"id":3,"name":"C"}])");
        PushText(U(21, 1), "[]");
    }
    static bool Alternates(const Lines& events) {
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i] != (i % 2 ? "ready" : "unavailable")) return false;
        return events.size() % 2 == 0;
    }
};

TEST_F(AccessoryFactoryRaceTest, BurstWhileTheListenerIsBusyGivesAlternatingCallsAndFewRebuilds) {
    LoadAll(3);
    listener.ServeRecords(true);
    StartFactory();
    ASSERT_EQ(events.Events(), (Lines{"unavailable", "ready"}));
    ASSERT_TRUE(WaitUntil([&] { return listener.Reads() > 0; }));

    listener.BlockNextUnavailable();
    Factory()->AccessoryReportsChange(nullptr);
    ASSERT_TRUE(listener.WaitBlocked());
    // Meanwhile: a structure with a new control, a new mood list, two
    // reports from the run loop and a visibility change.
    CStructureBuilder b = NewStructure();
    for (uint32_t i = 1; i <= 4; ++i)
        AddControl(b, U(10, i), "Switch " + std::to_string(i), "Switch").AddState("active", U(11, i));
    AddControl(b, U(20, 1), "Light", "LightControllerV2")
        .AddState("activeMoods", U(21, 1), true)
        .AddState("moodList", MoodList(), true);
    Load(b.Build());
    PushText(MoodList(), R"([{"id":1,"name":"A"},{"id":2,"name":"B"}])");
    PushText(U(21, 1), "[]");  // the mood map is rebuilt once both texts are in
    loop->RunOnLoop([] {
        Factory()->AccessoryReportsChange(nullptr);
        Factory()->AccessoryReportsChange(nullptr);
    });
    bool changed = false;
    std::string message;
    picojson::object hide;
    hide["aid"] = picojson::value(std::to_string(AidOf(U(10, 1))));
    hide["visible"] = picojson::value(false);
    std::thread host(
        [&] { EXPECT_TRUE(Factory()->HandleVisibiltyJSON({picojson::value(hide)}, changed, message)); });
    host.join();
    EXPECT_TRUE(changed);
    listener.Release();
    ASSERT_TRUE(WaitIdle());

    const Lines seen = events.Events();
    EXPECT_TRUE(Alternates(seen)) << ::testing::PrintToString(seen);
    EXPECT_LE(seen.size(), 2u + 2u * 2u) << "at most two rebuilds after the first build";
    EXPECT_EQ(ListAids(), (std::vector<uint64_t>{AidOf(U(10, 1)), AidOf(U(10, 2)), AidOf(U(10, 3)),
                                                 AidOf(U(10, 4)), AidOf(U(20, 1), 1), AidOf(U(20, 1), 2)}));
    EXPECT_EQ(Factory()->GetControlAccessory(AidOf(U(10, 1)))->IsVisibleInHomeKit(), false);
    // The server reads the new records from here on.
    long reads = listener.Reads();
    EXPECT_TRUE(WaitUntil([&] { return listener.Reads() > reads; }));
}

TEST_F(AccessoryFactoryRaceTest, StopWaitsForABusyWorkerAndTheSessionMayGoRightAfter) {
    LoadAll(2);
    StartFactory();
    const std::vector<uint64_t> stored = StoredList("accessories.json");
    ASSERT_EQ(stored.size(), 5u);

    // The worker's last act waits a while for Stop to return: Stop must not,
    // since it waits for the worker to end (not only for the rebuild lock).
    std::atomic<bool> stopped{false};
    std::atomic<int> workerEnds{0};
    std::atomic<bool> stopReturnedFirst{false};
    Factory()->SetWorkerEndHookForTests([&] {
        stopReturnedFirst = WaitUntil([&] { return stopped.load(); }, 200ms);
        workerEnds++;
    });
    listener.BlockNextUnavailable();
    Factory()->AccessoryReportsChange(nullptr);
    ASSERT_TRUE(listener.WaitBlocked());
    std::atomic<bool> stopping{false};
    std::thread stopper([&] {
        stopping = true;
        Factory()->Stop();
        stopped = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return stopping.load(); }));
    EXPECT_FALSE(WaitUntil([&] { return stopped.load(); }, 50ms)) << "Stop returned during a rebuild";
    listener.Release();
    stopper.join();
    // (A worker left running would still be in its hook: wait for it, the
    // hook uses this test's variables.)
    EXPECT_TRUE(WaitUntil([&] { return workerEnds.load() == 1; }));
    Factory()->SetWorkerEndHookForTests(nullptr);
    EXPECT_FALSE(stopReturnedFirst.load()) << "Stop returned while its worker was still running";
    // The pass deletes its session at once; nothing may touch it (ASan).
    session.reset();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Factory()->GetNumAvailableAccessories(), 0u);
    // The interrupted rebuild neither emptied nor stored the list.
    EXPECT_EQ(StoredList("accessories.json"), stored);
}

TEST_F(AccessoryFactoryRaceTest, RebuildWaitsForARunningProcessStateAndLaterPostsAreDropped) {
    Latch gate;
    BlockingAccessory::gate = nullptr;
    BlockingAccessory::entered = 0;
    BlockingAccessory::left = 0;
    BlockingAccessory::destroying = 0;
    BlockingAccessory::destroyed = 0;
    zk::homekit::xAccessoryMaker_t row;
    row.fromControl = [](ws::CControl* c) -> CControlAccessoryBase* { return new BlockingAccessory(c); };
    Factory()->SetCreationRowForTests(ws::ControlType::Switch, row);
    CStructureBuilder b = NewStructure();
    AddControl(b, U(10, 1), "Blocker", "Switch").AddState("active", U(11, 1));
    Load(b.Build());
    PushValue(U(11, 1), 0);
    StartFactory();  // the listener starts the accessory: its state reports at once
    ASSERT_TRUE(WaitUntil([] { return BlockingAccessory::left.load() == 1; }));
    const uint64_t aid = AidOf(U(10, 1));
    // The rebuild below makes no accessory for the control.
    Factory()->SetCreationRowForTests(ws::ControlType::Switch, {});
    BlockingAccessory::gate = &gate;
    PushValue(U(11, 1), 1);
    ASSERT_TRUE(WaitUntil([] { return BlockingAccessory::entered.load() == 2; }));

    // processState is blocked on the run loop; the rebuild must wait for it
    // before it deletes the accessory.
    std::atomic<int> destroyedWhileRunning{-1};
    std::atomic<bool> rebuilding{false};
    std::thread rebuild([&] {
        rebuilding = true;
        Factory()->CreateAccessoriesFromControls();
    });
    ASSERT_TRUE(WaitUntil([&] { return rebuilding.load(); }));
    std::this_thread::sleep_for(50ms);  // the rebuild is in its wait for the running state
    destroyedWhileRunning = BlockingAccessory::destroying.load();
    EXPECT_EQ(BlockingAccessory::left.load(), 1);
    gate.Open();
    rebuild.join();
    EXPECT_EQ(destroyedWhileRunning.load(), 0)
        << "the accessory was being deleted under a running processState";
    EXPECT_EQ(BlockingAccessory::destroyed.load(), 1);
    EXPECT_EQ(BlockingAccessory::left.load(), 2);

    // A post for the deleted accessory finds nothing.
    uint8_t context[CControlAccessoryBase::kPostBytes] = {};
    std::memcpy(context, &aid, sizeof aid);
    const std::string uuid = U(11, 1);
    std::memcpy(context + sizeof aid, uuid.data(), uuid.size());
    ASSERT_EQ(HAPPlatformRunLoopScheduleCallback(CControlAccessoryBase::ProcessStateOnHkLoop, context,
                                                 sizeof context),
              kHAPError_None);
    loop->RunOnLoop([] {});
    EXPECT_EQ(BlockingAccessory::entered.load(), 2);
    EXPECT_FALSE(Factory()->WithControlAccessory(aid, [](CControlAccessoryBase&) {}));
    BlockingAccessory::gate = nullptr;
}

// Every answered visibility request is in the stored record from its answer
// on, while rebuilds and visibility passes store the lists around it: no
// store may write flags older than a save already made. Request i shows
// switch b exactly when bit b of i is set, so the stored record names the
// request it holds (modulo 256); a reader on its own thread checks the file
// (what a killed process leaves) against the requests answered before and
// after its read.
TEST_F(AccessoryFactoryRaceTest, StoredVisibilityNeverGoesBackBehindAnAnsweredRequest) {
    constexpr uint32_t kBits = 8;
    constexpr int kRequests = 200;
    LoadAll(kBits);
    StartFactory();
    ASSERT_TRUE(WaitIdle());
    std::vector<uint64_t> aids;
    for (uint32_t b = 1; b <= kBits; ++b) aids.push_back(AidOf(U(10, b)));
    const std::string file = zk::utils::FSHandler::GetPath("pluginStoreOther.json");
    // The request number (0..255) that the stored record holds, -1 when it
    // cannot be read.
    auto stored = [&]() -> int {
        picojson::value root, list;
        if (!picojson::parse(root, ReadWholeFile(file)).empty() || !root.is<picojson::object>()) return -1;
        const auto& top = root.get<picojson::object>();
        auto it = top.find("accessories.json");
        if (it == top.end() || !it->second.is<std::string>()) return -1;
        if (!picojson::parse(list, it->second.get<std::string>()).empty() || !list.is<picojson::array>())
            return -1;
        int bits = 0, found = 0;
        for (const picojson::value& record : list.get<picojson::array>()) {
            const auto& o = record.get<picojson::object>();
            const uint64_t aid = std::stoull(o.at("aid").get<std::string>());
            auto at = std::find(aids.begin(), aids.end(), aid);
            if (at == aids.end()) continue;
            ++found;
            if (o.at("visible").get<bool>()) bits |= 1 << (at - aids.begin());
        }
        return found == static_cast<int>(kBits) ? bits : -1;
    };

    std::atomic<int> answered{-1};
    std::atomic<bool> done{false};
    std::atomic<long> checks{0};
    std::mutex faultMutex;
    std::string fault;
    std::thread rebuilds([&] {
        while (!done.load()) {
            Factory()->AccessoryReportsChange(nullptr);
            std::this_thread::sleep_for(200us);  // pacing only
        }
    });
    std::thread reader([&] {
        while (!done.load()) {
            const int before = answered.load();
            if (before < 1) {
                std::this_thread::yield();
                continue;
            }
            const int holds = stored();
            const int after = answered.load();
            checks++;
            // At the read the record holds an answered request or the one
            // being answered: from `before` up to `after` + 1.
            const int ahead = (holds - before) & 255;
            if (holds < 0 || ahead > after + 1 - before) {
                std::lock_guard<std::mutex> lock(faultMutex);
                if (fault.empty())
                    fault = "stored request " + std::to_string(holds) + " after request " +
                            std::to_string(before) + " was answered";
            }
        }
    });
    for (int i = 1; i <= kRequests && !HasFailure(); ++i) {
        picojson::array items;
        for (uint32_t b = 0; b < kBits; ++b) {
            picojson::object item;
            item["aid"] = picojson::value(std::to_string(aids[b]));
            item["visible"] = picojson::value(((i & 255) >> b & 1) != 0);
            items.emplace_back(item);
        }
        bool changed = false;
        std::string message;
        ASSERT_TRUE(Factory()->HandleVisibiltyJSON(items, changed, message)) << message;
        EXPECT_TRUE(changed);
        answered = i;
        EXPECT_EQ(stored(), i & 255) << "right after the answer to request " << i;
    }
    done = true;
    rebuilds.join();
    reader.join();
    EXPECT_EQ(fault, "");
    EXPECT_GT(checks.load(), 0);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(stored(), kRequests & 255);
    std::vector<uint64_t> shown;
    for (uint32_t b = 0; b < kBits; ++b)
        if ((kRequests & 255) >> b & 1) shown.push_back(aids[b]);
    std::vector<uint64_t> visibleSwitches;
    for (uint64_t aid : Visible())
        if (std::find(aids.begin(), aids.end(), aid) != aids.end()) visibleSwitches.push_back(aid);
    EXPECT_EQ(visibleSwitches, shown);
}
