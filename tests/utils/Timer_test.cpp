/*
 * Runs CTimer on its own thread and watches, through atomic counters, when callables and receivers
 * are called. A callable is scheduled under the address of a key and a receiver under its own
 * address; both answer with the milliseconds until the next call, where 0 ends the series. Tests
 * wait for an expected call with WaitUntil, then sleep a little longer to catch calls that should
 * not come. The timing bounds are wide so that a busy machine does not break them.
 */
#include "utils/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/TestRoot.h"
#include "support/WaitUntil.h"

namespace {

using zk::utils::CTimer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using hk::test::WaitUntil;

// Called by the timer while the test reads its records from another thread, hence the atomic
// counter and the mutex around the vector.
struct Receiver : zk::utils::ITimerReceiver {
    std::atomic<int> fired{0};
    std::vector<Clock::time_point> times;  // when each call began
    std::mutex m;
    uint32_t next = 0;
    std::chrono::milliseconds busy{0};  // how long each call takes
    uint32_t timerFired() override {
        {
            // The lock ends before the sleep, so a test can read the times while a call is still
            // busy.
            std::lock_guard<std::mutex> l(m);
            times.push_back(Clock::now());
        }
        std::this_thread::sleep_for(busy);
        // Raised only after the time was stored: once a test sees a count of 2, times[1] exists.
        fired++;
        return next;
    }
};

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { timer.Start(); }
    // Lives longer than the local variables of a test body, so nothing that refers to them may
    // still be scheduled when the body ends.
    CTimer timer;
};

TEST_F(TimerTest, ReplaceFlagOfKeyedCallbacks) {
    // The first callable of each key adds to f and the second to g, by 1 for the first key and 100
    // for the other, so the sums tell which of the four ran.
    std::atomic<int> f{0}, g{0};
    int key = 0, key2 = 0;
    timer.ScheduleCallbackIn(
        &key,
        [&] {
            f++;
            return 0u;
        },
        300, false);
    timer.ScheduleCallbackIn(
        &key,
        [&] {
            g++;
            return 0u;
        },
        10, false);  // ignored
    timer.ScheduleCallbackIn(
        &key2,
        [&] {
            f += 100;
            return 0u;
        },
        300, false);
    timer.ScheduleCallbackIn(
        &key2,
        [&] {
            g += 100;
            return 0u;
        },
        10, true);  // replaces
    ASSERT_TRUE(WaitUntil([&] { return g.load() == 100; }));
    EXPECT_EQ(f.load(), 0);  // the first key's callable still waits its 300 ms
    ASSERT_TRUE(WaitUntil([&] { return f.load() == 1; }));
    // Outlasts both 300 ms delays, so a callable that was wrongly kept would have run by now.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(f.load(), 1);
    EXPECT_EQ(g.load(), 100);
}

TEST_F(TimerTest, CallbackRepeatsUntilZeroAndCanBeRemoved) {
    std::atomic<int> n{0};
    int key = 0, other = 0;
    // Counts 1 and 2 answer 20 and are called again; count 3 answers 0 and ends the series.
    timer.ScheduleCallbackIn(
        &key, [&] { return ++n < 3 ? 20u : 0u; }, 0, false);
    ASSERT_TRUE(WaitUntil([&] { return n.load() == 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(n.load(), 3);

    std::atomic<int> m{0};
    // The same key is accepted again without the replace flag, because its earlier series ended
    // with 0.
    timer.ScheduleCallbackIn(
        &key,
        [&] {
            m++;
            return 10u;
        },
        10, false);
    ASSERT_TRUE(WaitUntil([&] { return m.load() >= 2; }));
    timer.RemoveFromCallback(&key);
    timer.RemoveFromCallback(&other);  // never scheduled: nothing happens
    int after = m.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(m.load(), after + 1);  // at most a pass that was already running
}

TEST_F(TimerTest, RefireMeasuredFromThePass) {
    // A call of 400 ms that answers 500: due again 500 ms after the pass
    // began, not 500 ms after the call ended (which would be 900 ms apart).
    // The wide margin between the two keeps a loaded machine from blurring them.
    Receiver r;
    r.next = 500;
    r.busy = 400ms;
    auto start = Clock::now();
    timer.RequestTickIn(&r, 0);
    ASSERT_TRUE(WaitUntil([&] { return r.fired.load() >= 2; }));
    timer.Remove(&r);
    std::lock_guard<std::mutex> l(r.m);
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(r.times[1] - r.times[0]).count();
    // The cast cuts off fractions of a millisecond, so a gap of 499.9 counts as 499.
    EXPECT_GE(gap, 499);
    EXPECT_LT(gap, 850);
    EXPECT_GE(r.times[0], start);
}

TEST_F(TimerTest, RequestTickAtReplacesEarlierAndLater) {
    Receiver a, b;
    timer.RequestTickIn(&a, 5000);
    timer.RequestTickIn(&a, 20);  // earlier replaces
    timer.RequestTickIn(&b, 20);
    timer.RequestTickIn(&b, 600);  // later replaces
    // The limit of 2 seconds is shorter than the first request's 5, so only the replacement can
    // satisfy it.
    ASSERT_TRUE(WaitUntil([&] { return a.fired.load() == 1; }, 2000ms));
    // If the request of 20 ms had survived beside the later one, b would fire at about the same
    // time as a.
    EXPECT_EQ(b.fired.load(), 0);
    ASSERT_TRUE(WaitUntil([&] { return b.fired.load() == 1; }, 3000ms));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a.fired.load(), 1);  // answered 0: gone
}

TEST_F(TimerTest, ReceiverRemovedBeforeDueNeverFires) {
    Receiver r;
    timer.RequestTickIn(&r, 50);
    timer.Remove(&r);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(r.fired.load(), 0);
}

TEST_F(TimerTest, DueKeyWithoutCallableLogsOnce) {
    hk::test::ClearLogFile();
    int key = 0;
    timer.ScheduleCallbackIn(&key, CTimer::Callback(), 0, false);
    ASSERT_TRUE(WaitUntil([] { return !hk::test::ReadLogFile().empty(); }));
    std::this_thread::sleep_for(100ms);
    std::string log = hk::test::ReadLogFile();
    const std::string line = "Timer has no callback! Removing callbacks";
    ASSERT_NE(log.find(line), std::string::npos);
    // The first and the last match are at the same place, so the line occurs once.
    EXPECT_EQ(log.find(line), log.rfind(line));
}

TEST(Timer, DestructorWaitsForRunningPass) {
    // Declared outside the block so that they outlive the timer, whose callback writes to them.
    std::atomic<bool> inside{false}, finished{false};
    int key = 0;
    {
        CTimer timer;
        timer.Start();
        timer.ScheduleCallbackIn(
            &key,
            [&] {
                inside = true;
                std::this_thread::sleep_for(200ms);
                finished = true;
                return 0u;
            },
            0, false);
        // Leaves the block only once the callback is running. The destructor then meets it during
        // its 200 ms sleep, and the flag is set afterwards only if it waited.
        ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
    }
    EXPECT_TRUE(finished.load());
}

TEST(Timer, IdleTimerSleeps) {
    CTimer timer;
    timer.Start();
    // Lets the passes made at the start go by before counting.
    std::this_thread::sleep_for(20ms);
    uint64_t before = timer.GetPassCount();
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(timer.GetPassCount() - before, 2u);

    // A 100 ms period wakes a handful of times, not every millisecond.
    int key = 0;
    std::atomic<int> n{0};
    timer.ScheduleCallbackIn(
        &key,
        [&] {
            n++;
            return 100u;
        },
        100, false);
    before = timer.GetPassCount();
    std::this_thread::sleep_for(500ms);
    // A 100 ms period needs about 5 passes in 500 ms, while waking every millisecond would take
    // about 500; 20 separates the two clearly.
    EXPECT_LE(timer.GetPassCount() - before, 20u);
    EXPECT_GE(n.load(), 2);
}

TEST(Timer, InstanceIsCreatedOnceAndStarted) {
    // Holds only as long as nothing earlier in the same process has asked for the shared instance.
    EXPECT_FALSE(CTimer::Exists());
    CTimer* t = CTimer::Instance();
    EXPECT_TRUE(CTimer::Exists());
    EXPECT_EQ(CTimer::Instance(), t);
    std::atomic<int> n{0};
    int key = 0;
    t->ScheduleCallbackIn(
        &key,
        [&] {
            n++;
            return 0u;
        },
        0, false);
    EXPECT_TRUE(WaitUntil([&] { return n.load() == 1; }));
    t->StopAndWait();
}

}  // namespace
