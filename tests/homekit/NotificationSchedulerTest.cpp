// The notification scheduler: batching into one raise per window on the run
// loop, waiting for an active server, and its use from several threads while
// it is cleared.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "hap/api/HAPTypes.h"
#include "homekit/HomeKitApp.h"
#include "homekit/NotificationScheduler.h"
#include "homekit/characteristics/BoolCharacteristic.h"
#include "support/ModelTestDoubles.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"

using namespace zk::homekit;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The fixture drives the process-wide scheduler with a window of 300 ms and callbacks of its own.
// An Add opens a window; at its end the scheduler asks serverActive, and when that says yes it
// hands the raise to the run loop, where the raise callback records it. `checks` counts the
// questions, so tests use it to tell that a window has ended even when nothing was raised.
class NotificationScheduler : public ::testing::Test {
protected:
    struct Raise {
        CCharacteristicBase* characteristic;
        Clock::time_point at;
        bool onLoop;
    };

    void SetUp() override {
        hk::test::ClearLogFile();
        loop = std::make_unique<hk::test::RunLoopThread>();
        CNotificationScheduler::xSettings_t s;
        s.windowMs = kWindowMs;
        // Runs on another thread than the test's, so `raises` is touched only under `mtx`. The
        // thread is compared here because only the callback itself can tell where it runs.
        s.raise = [this](CCharacteristicBase* c) {
            std::lock_guard<std::mutex> lock(mtx);
            raises.push_back({c, Clock::now(), loop && std::this_thread::get_id() == loop->ThreadId()});
            cv.notify_all();
        };
        // `active` is read before the count goes up. A test that has seen the count rise can
        // therefore change `active` without altering the answer already given.
        s.serverActive = [this] {
            bool now = active.load();
            checks++;
            return now;
        };
        scheduler->SetSettings(s);
    }
    void TearDown() override {
        // The scheduler belongs to the application and outlives the fixture. The empty settings
        // drop the callbacks, which hold `this`, and the loop goes last.
        scheduler->Clear();
        scheduler->SetSettings({});
        loop.reset();
    }

    std::vector<Raise> Raises() {
        std::lock_guard<std::mutex> lock(mtx);
        return raises;
    }
    // Counts all raises since SetUp, including those before the call. Returns false on timeout.
    bool AwaitRaises(size_t n, milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, timeout, [&] { return raises.size() >= n; });
    }
    // Waits until the window's callback has looked at the server n times, and
    // then until the loop has run what it was handed until then.
    bool AwaitChecks(int n) {
        if (!hk::test::WaitUntil([&] { return checks.load() >= n; }, std::chrono::seconds(30))) return false;
        loop->RunOnLoop([] {});
        return true;
    }

    static constexpr uint32_t kWindowMs = 300;
    CNotificationScheduler* scheduler = CHomeKitApp::Instance()->GetNotificationScheduler();
    std::unique_ptr<hk::test::RunLoopThread> loop;
    CBoolCharacteristic first{"On", &kHAPCharacteristicType_On, 67};
    CBoolCharacteristic second{"On", &kHAPCharacteristicType_On, 68};
    std::atomic<bool> active{true};
    std::atomic<int> checks{0};
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<Raise> raises;
};

TEST_F(NotificationScheduler, OneRaisePerWindowOnTheLoop) {
    EXPECT_EQ(CNotificationScheduler::xSettings_t().windowMs, 2000u);
    // Taken before the first Add, so the measured gap can't come out shorter than the window
    // really was.
    auto added = Clock::now();
    for (int i = 0; i < 10; i++) scheduler->Add(&first);
    ASSERT_TRUE(AwaitRaises(1));
    ASSERT_TRUE(AwaitChecks(1));
    // Two further windows, 600 ms, in which a second raise or a second check would show.
    std::this_thread::sleep_for(milliseconds(2 * kWindowMs));
    std::vector<Raise> seen = Raises();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].characteristic, &first);
    EXPECT_TRUE(seen[0].onLoop);
    EXPECT_GE(seen[0].at - added, milliseconds(kWindowMs)) << "raised before the window ended";
    EXPECT_EQ(checks.load(), 1) << "one window";
}

TEST_F(NotificationScheduler, ARemovedCharacteristicIsNotRaised) {
    scheduler->Add(&first);
    scheduler->Remove(&first);
    // The window opened by the Add still ends and asks the server, although its characteristic has
    // been removed. That check marks the moment by which a raise would have happened.
    ASSERT_TRUE(AwaitChecks(1));
    EXPECT_TRUE(Raises().empty());
    // Its destructor removes it as well.
    auto gone = std::make_unique<CBoolCharacteristic>("On", &kHAPCharacteristicType_On, 69);
    scheduler->Add(gone.get());
    scheduler->Add(&second);
    gone.reset();
    ASSERT_TRUE(AwaitRaises(1));
    // The count carries on from the first window, so 2 stands for the window of this Add.
    ASSERT_TRUE(AwaitChecks(2));
    ASSERT_EQ(Raises().size(), 1u);
    EXPECT_EQ(Raises()[0].characteristic, &second);
}

TEST_F(NotificationScheduler, WaitsForAnActiveServer) {
    // While the server is not active the window looks again a window later.
    CNotificationScheduler::xSettings_t s = scheduler->GetSettings();
    auto windowMs = s.windowMs;
    active = false;
    // The direct call returns the delay until the next look. It must follow the setting, first 300
    // and then 2000.
    EXPECT_EQ(scheduler->ScheduleRaiseNotificationsOnHomeKitLoop(), windowMs);
    s.windowMs = 2000;
    scheduler->SetSettings(s);
    EXPECT_EQ(scheduler->ScheduleRaiseNotificationsOnHomeKitLoop(), 2000u);
    s.windowMs = windowMs;
    scheduler->SetSettings(s);
    // Starts the count afresh, so the three checks awaited below come from the windows of the Add
    // and not from the direct calls.
    checks = 0;

    scheduler->Add(&first);
    // Three looks at an inactive server, about 900 ms, must neither raise `first` nor lose it.
    ASSERT_TRUE(AwaitChecks(3));
    EXPECT_TRUE(Raises().empty());
    auto activeAt = Clock::now();
    active = true;
    ASSERT_TRUE(AwaitRaises(1));
    // The next look comes at most one window after the change; the 5 s are slack for a busy
    // machine.
    EXPECT_LT(Raises()[0].at - activeAt, milliseconds(kWindowMs) + std::chrono::seconds(5));
    EXPECT_EQ(Raises()[0].characteristic, &first);
}

TEST_F(NotificationScheduler, AnAddBeforeTheHandedOverRaiseJoinsIt) {
    // Holding the loop parks the raise between the window's decision and its execution, which is
    // the gap this test is about.
    auto latch = loop->HoldLoop();
    scheduler->Add(&first);
    ASSERT_TRUE(hk::test::WaitUntil([&] { return checks.load() >= 1; }, std::chrono::seconds(30)));
    ASSERT_EQ(checks.load(), 1);
    // The raise waits on the held loop. From now on no window raises, so
    // `second` goes out only with that raise.
    active = false;
    scheduler->Add(&second);
    latch->Release();
    ASSERT_TRUE(AwaitRaises(2));
    std::vector<Raise> seen = Raises();
    // The order within one raise is left open, so the entry that isn't `first` has to be `second`.
    EXPECT_EQ(seen[0].characteristic == &first ? seen[1].characteristic : seen[0].characteristic, &second);
}

// Adds and removes from three threads while a fourth clears the schedule and
// asks for the scheduler; windows and raises run all along.
TEST_F(NotificationScheduler, SurvivesClearsWhileInUse) {
    CNotificationScheduler::xSettings_t s = scheduler->GetSettings();
    // With 1 ms, windows end all through the two seconds and meet the adds, removes and clears.
    s.windowMs = 1;
    scheduler->SetSettings(s);
    std::vector<std::unique_ptr<CBoolCharacteristic>> all;
    for (uint64_t i = 0; i < 8; i++) {
        all.push_back(std::make_unique<CBoolCharacteristic>("On", &kHAPCharacteristicType_On, 67 + i));
    }
    CHomeKitApp* app = CHomeKitApp::Instance();
    std::atomic<bool> stop{false};
    std::atomic<int> otherScheduler{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([&, t] {
            // Seeded with the thread's index: each thread repeats its own sequence in every run,
            // while the interleaving still varies.
            std::mt19937 random(static_cast<unsigned>(t));
            while (!stop.load()) {
                CCharacteristicBase* c = all[random() % all.size()].get();
                // Two of three calls add on average, which keeps the schedule from running empty.
                if (random() % 3) {
                    app->ScheduleCharacteristicNotification(c);
                } else {
                    app->RemoveCharacteristicFromNotificationSchedule(c);
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            app->ClearNotificationScheduler();
            // A clear must empty the scheduler in place. A new object would leave the pointer
            // taken by the fixture stale.
            if (app->GetNotificationScheduler() != scheduler) otherScheduler++;
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(otherScheduler.load(), 0);
    // Without at least one raise the loop below would check nothing.
    EXPECT_GT(Raises().size(), 0u);
    for (const Raise& r : Raises()) EXPECT_TRUE(r.onLoop);
}

}  // namespace
