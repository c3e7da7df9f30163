/*
 * Exercises the platform run loop: callbacks queued from one or many threads, timers, a readable
 * descriptor, and the answers given when there is no loop or the queue is full. A test creates a
 * loop, schedules work, runs the loop on its own thread and then examines what the callbacks
 * recorded in the globals. Since Run returns only after a stop, each run is given one beforehand:
 * a queued callback, a timer or another thread. The globals outlive a test, so a recording that
 * several tests compare is cleared first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hap/api/HAPPlatformRunLoop.h"
#include "hap/platform/HAPPlatformRunLoopSources.h"
#include "support/TestRoot.h"

namespace {

// Runs the loop on the calling thread; fails the test instead of hanging.
void RunWithWatchdog(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::atomic<bool> done{false};
    // The run occupies the calling thread, so the time limit has to be watched from a second one.
    std::thread watchdog([&] {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!done.load()) {
            ADD_FAILURE() << "run loop did not stop in time";
            // A stuck Run never returns to the join below, so the whole process ends here with
            // status 1, without destructors; no later test runs.
            std::_Exit(1);
        }
    });
    HAPPlatformRunLoopRun();
    // Must come before the join: otherwise the watchdog would wait out the limit and end the
    // process. It polls, so the join can take about 10 ms.
    done = true;
    watchdog.join();
}

void StopCallback(void*, size_t) { HAPPlatformRunLoopStop(); }

// Ties the loop to a scope, so that it is released also when a failed ASSERT returns from the test
// early.
struct Loop {
    Loop() { HAPPlatformRunLoopCreate(nullptr); }
    ~Loop() { HAPPlatformRunLoopRelease(); }
};

struct Stamp {
    uint32_t thread;
    uint32_t sequence;
};

std::atomic<int> g_count{0};
std::vector<uint32_t> g_next;  // next expected sequence per thread (loop thread only)
std::atomic<bool> g_offLoop{false};
std::atomic<bool> g_outOfOrder{false};
// A plain int suffices: it is set before the scheduling threads start and read only on the loop
// thread, which is the test's own.
int g_total = 0;

// Checks one stamp against the next sequence expected of its thread. Failures are only flagged
// here and asserted after the run. A context of the wrong size is not counted, so the total is
// then never reached and the watchdog ends the run.
void StampCallback(void* context, size_t size) {
    if (!HAPPlatformRunLoopIsLoopThread()) g_offLoop = true;
    Stamp s;
    if (size != sizeof s) {
        g_outOfOrder = true;
        return;
    }
    std::memcpy(&s, context, sizeof s);
    if (s.thread >= g_next.size() || g_next[s.thread] != s.sequence) g_outOfOrder = true;
    // Continues from the sequence received, so the check resumes after a gap; the flag stays set.
    if (s.thread < g_next.size()) g_next[s.thread] = s.sequence + 1;
    // The last of the 8 * 2000 = 16000 callbacks stops the loop, so none is left in the queue.
    if (++g_count == g_total) HAPPlatformRunLoopStop();
}

// Order is promised per thread only: stamps of different threads may interleave freely, but each
// thread's own must arrive as 0, 1, ... 1999.
TEST(RunLoop, ManyThreadsKeepOrderAndCopyContexts) {
    constexpr int kThreads = 8, kPerThread = 2000;
    Loop loop;
    g_next.assign(kThreads, 0);
    g_total = kThreads * kPerThread;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; i++) {
                Stamp s{static_cast<uint32_t>(t), static_cast<uint32_t>(i)};
                ASSERT_EQ(HAPPlatformRunLoopScheduleCallback(StampCallback, &s, sizeof s), kHAPError_None);
                s.sequence = 0xFFFFFFFF;  // the queued copy must not see this
            }
        });
    }
    RunWithWatchdog();
    for (auto& th : threads) th.join();
    EXPECT_EQ(g_count.load(), g_total);
    EXPECT_FALSE(g_offLoop.load());
    EXPECT_FALSE(g_outOfOrder.load());
    for (uint32_t n : g_next) EXPECT_EQ(n, static_cast<uint32_t>(kPerThread));
    // The thread that ran the loop no longer counts as the loop thread once Run has returned.
    EXPECT_FALSE(HAPPlatformRunLoopIsLoopThread());
}

std::vector<size_t> g_sizes;
void RecordSize(void* context, size_t size) {
    // Aligned for any type.
    if (context) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(context) % alignof(std::max_align_t), 0u);
    }
    g_sizes.push_back(size);
}

// A context holds at most 255 bytes, and a null one goes only with size 0. Of the calls made while
// the loop exists, the refused ones leave nothing in the queue: the run records just 255 and 0.
TEST(RunLoop, ContextSizesAndNoLoopAnswers) {
    g_sizes.clear();
    char big[300] = {};
    EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(RecordSize, big, 4), kHAPError_Unknown);  // before Create
    {
        Loop loop;
        EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(RecordSize, big, 255), kHAPError_None);
        EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(RecordSize, big, 256), kHAPError_OutOfResources);
        EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(RecordSize, nullptr, 0), kHAPError_None);
        EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(nullptr, big, 4), kHAPError_Unknown);
        EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(RecordSize, nullptr, 4), kHAPError_Unknown);
        EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(StopCallback, nullptr, 0), kHAPError_None);
        RunWithWatchdog();
        EXPECT_EQ(g_sizes, (std::vector<size_t>{255, 0}));
    }
    EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(RecordSize, big, 4), kHAPError_Unknown);  // after Release
}

TEST(RunLoop, FullQueueAnswersUnknown) {
    g_sizes.clear();
    Loop loop;
    HAPPlatformRunLoopSetQueueCapacityForTests(3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(RecordSize, nullptr, 0), kHAPError_None);
    EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(RecordSize, nullptr, 0), kHAPError_Unknown);
    // Capacity 0 lifts the limit of 3, so the stop fits behind the three callbacks still queued.
    HAPPlatformRunLoopSetQueueCapacityForTests(0);
    EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(StopCallback, nullptr, 0), kHAPError_None);
    RunWithWatchdog();
    EXPECT_EQ(g_sizes.size(), 3u);
}

std::promise<void>* g_latch = nullptr;
std::atomic<int> g_counted{0};
// A promise gives out its future only once, so this may be scheduled only once per latch.
void WaitOnLatch(void*, size_t) { g_latch->get_future().wait(); }
void Count(void*, size_t) { ++g_counted; }

// If scheduling waited for the loop, the two threads would block each other: the latch opens only
// after 10000 calls have returned. The stop is queued last, so all 10000 counts run before it.
TEST(RunLoop, SchedulingNeverWaitsForTheLoop) {
    Loop loop;
    g_counted = 0;
    std::promise<void> latch;
    g_latch = &latch;
    ASSERT_EQ(HAPPlatformRunLoopScheduleCallback(WaitOnLatch, nullptr, 0), kHAPError_None);
    std::thread other([&] {
        // The loop is blocked in WaitOnLatch until all these calls returned.
        for (int i = 0; i < 10000; i++)
            ASSERT_EQ(HAPPlatformRunLoopScheduleCallback(Count, nullptr, 0), kHAPError_None);
        latch.set_value();
        ASSERT_EQ(HAPPlatformRunLoopScheduleCallback(StopCallback, nullptr, 0), kHAPError_None);
    });
    RunWithWatchdog();
    other.join();
    EXPECT_EQ(g_counted.load(), 10000);
}

std::vector<std::string> g_trace;
void TraceA(void*, size_t) { g_trace.push_back("A"); }
void TraceC(void*, size_t) { g_trace.push_back("C"); }
void TraceB(void*, size_t) {
    g_trace.push_back("B");
    HAPPlatformRunLoopScheduleCallback(TraceC, nullptr, 0);  // queued, never inline
    g_trace.push_back("B-end");
}
void StopInside(void*, size_t) {
    g_trace.push_back("stop");
    HAPPlatformRunLoopStop();
    g_trace.push_back("stop-end");
}

// B queues C behind what is already there, so the queue reads B, A, stop, A, C. The first run ends
// after the stop and leaves A and C for the second.
TEST(RunLoop, ReentrancyStopAndRelease) {
    g_trace.clear();
    {
        Loop loop;
        HAPPlatformRunLoopScheduleCallback(TraceB, nullptr, 0);
        HAPPlatformRunLoopScheduleCallback(TraceA, nullptr, 0);
        HAPPlatformRunLoopScheduleCallback(StopInside, nullptr, 0);
        HAPPlatformRunLoopScheduleCallback(TraceA, nullptr, 0);
        RunWithWatchdog();
        // Run returned after the stopping callback; the rest stays queued.
        EXPECT_EQ(g_trace, (std::vector<std::string>{"B", "B-end", "A", "stop", "stop-end"}));
        // Running again continues in order: the remaining A, then C.
        HAPPlatformRunLoopScheduleCallback(StopCallback, nullptr, 0);
        RunWithWatchdog();
        EXPECT_EQ(g_trace, (std::vector<std::string>{"B", "B-end", "A", "stop", "stop-end", "A", "C"}));
        // Release with callbacks queued: none of them runs.
        char ctx[200] = {};
        HAPPlatformRunLoopScheduleCallback(TraceA, ctx, sizeof ctx);
    }
    EXPECT_EQ(g_trace.size(), 7u);
    // A fresh loop after Release; Stop from another thread.
    Loop again;
    EXPECT_EQ(HAPPlatformRunLoopScheduleCallback(TraceC, nullptr, 0), kHAPError_None);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Nothing is queued for this stop: it must end a loop that may be idle by then.
        HAPPlatformRunLoopStop();
    });
    RunWithWatchdog();
    stopper.join();
    EXPECT_EQ(g_trace.back(), "C");
}

TEST(RunLoop, RunWithoutLoopAndSecondCreate) {
    g_trace.clear();
    hk::test::ClearLogFile();
    // Called without the watchdog, as there is no loop that could block.
    HAPPlatformRunLoopRun();  // returns at once
    EXPECT_NE(hk::test::ReadLogFile().find("no run loop"), std::string::npos);
    Loop loop;
    HAPPlatformRunLoopScheduleCallback(TraceA, nullptr, 0);
    // The A queued before this call must still run, which shows that the queue was not replaced.
    HAPPlatformRunLoopCreate(nullptr);  // keeps the first loop and its queue
    EXPECT_NE(hk::test::ReadLogFile().find("exists already"), std::string::npos);
    HAPPlatformRunLoopScheduleCallback(StopCallback, nullptr, 0);
    RunWithWatchdog();
    EXPECT_EQ(g_trace, std::vector<std::string>{"A"});
}

void StopTimer(HAPPlatformRunLoopSourceRef, void*) { HAPPlatformRunLoopStop(); }

TEST(RunLoop, CreateAndReleaseWhileOthersSchedule) {
    // Every round runs a loop whose queue is full: the others' callbacks are
    // then refused, and the loop still stops, because its stop comes from a
    // timer, which no full queue can refuse.
    HAPPlatformRunLoopSetQueueCapacityForTests(16);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            char ctx[64] = {};
            while (!stop.load()) {
                HAPError e = HAPPlatformRunLoopScheduleCallback(Count, ctx, sizeof ctx);
                // Unknown is the expected answer both for a full queue and between two rounds,
                // when no loop exists.
                ASSERT_TRUE(e == kHAPError_None || e == kHAPError_Unknown);
            }
        });
    }
    for (int i = 0; i < 300; i++) {
        HAPPlatformRunLoopCreate(nullptr);
        // Counts this thread's own successes. The other threads take places too, so it may be
        // refused before 16, but a 17th success would mean the capacity is not kept.
        int own = 0;
        while (HAPPlatformRunLoopScheduleCallback(Count, nullptr, 0) == kHAPError_None) ASSERT_LE(++own, 16);
        HAPPlatformRunLoopSourceRef timer;
        // The deadline is the current time, so the timer is due as soon as the loop runs.
        ASSERT_EQ(HAPPlatformRunLoopRegisterTimer(HAPPlatformClockGetCurrent(), StopTimer, nullptr, &timer),
                  kHAPError_None);
        RunWithWatchdog();
        HAPPlatformRunLoopRelease();
    }
    stop = true;
    for (auto& th : threads) th.join();
    // The capacity outlives the loops, so it is reset for the tests that follow.
    HAPPlatformRunLoopSetQueueCapacityForTests(0);
}

std::vector<int> g_fired;
HAPPlatformRunLoopSourceRef g_toCancel = 0;
// Timer 1 cancels the one in g_toCancel while the loop is running; timer 4, the latest, stops the
// loop.
void Fire(HAPPlatformRunLoopSourceRef, void* context) {
    int id = static_cast<int>(reinterpret_cast<intptr_t>(context));
    g_fired.push_back(id);
    if (id == 1) HAPPlatformRunLoopCancelTimer(g_toCancel);
    if (id == 4) HAPPlatformRunLoopStop();
}
// Carries the id in the pointer value itself; Fire converts it back and never dereferences it.
void* Ctx(int i) { return reinterpret_cast<void*>(static_cast<intptr_t>(i)); }

// Registered out of order on purpose: 1 is due at 10 ms, 2 at 20, 4 at 40. Timer 3 is cancelled by
// 1 ten milliseconds before it is due, and 5 before the run, which leaves 1, 2, 4.
TEST(RunLoop, TimersRunInDeadlineOrderAndCancelFromInside) {
    g_fired.clear();
    Loop loop;
    uint64_t now = HAPPlatformClockGetCurrent();
    HAPPlatformRunLoopSourceRef ref;
    ASSERT_EQ(HAPPlatformRunLoopRegisterTimer(now + 40, Fire, Ctx(4), &ref), 0);
    ASSERT_EQ(HAPPlatformRunLoopRegisterTimer(now + 20, Fire, Ctx(2), &ref), 0);
    ASSERT_EQ(HAPPlatformRunLoopRegisterTimer(now + 10, Fire, Ctx(1), &ref), 0);
    ASSERT_EQ(HAPPlatformRunLoopRegisterTimer(now + 20, Fire, Ctx(3), &g_toCancel),
              0);  // same deadline, later
    ASSERT_EQ(HAPPlatformRunLoopRegisterTimer(now + 20, Fire, Ctx(5), &ref), 0);
    // Each registration overwrites ref, so here it names timer 5.
    HAPPlatformRunLoopCancelTimer(ref);
    RunWithWatchdog();
    EXPECT_EQ(g_fired, (std::vector<int>{1, 2, 4}));
    // A timer may run late but not early.
    EXPECT_GE(HAPPlatformClockGetCurrent(), now + 40);
}

int g_reads = 0;
// Reads once, unregisters and lets a timer stop the loop 30 ms later. A second call within that
// time would raise g_reads to 2.
void OnReadable(HAPPlatformRunLoopSourceRef source, int fd, bool readable, bool, void*) {
    char buf[16];
    EXPECT_TRUE(readable);
    EXPECT_GT(read(fd, buf, sizeof buf), 0);
    g_reads++;
    HAPPlatformRunLoopUnregisterFileDescriptor(source);  // inside its own callback
    // Still readable, but unregistered: never called again.
    HAPPlatformRunLoopRegisterTimer(
        HAPPlatformClockGetCurrent() + 30,
        [](HAPPlatformRunLoopSourceRef, void*) { HAPPlatformRunLoopStop(); }, nullptr, &source);
}

TEST(RunLoop, ReadableDescriptorCallsBack) {
    g_reads = 0;
    Loop loop;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    HAPPlatformRunLoopSourceRef ref;
    ASSERT_EQ(HAPPlatformRunLoopRegisterFileDescriptor(p[0], true, false, OnReadable, nullptr, &ref), 0);
    // Written before the run, so the descriptor is readable from the start.
    ASSERT_EQ(write(p[1], "xy", 2), 2);
    ASSERT_EQ(write(p[1], "z", 1), 1);
    std::thread writer([&] { EXPECT_EQ(write(p[1], "more", 4), 4); });
    RunWithWatchdog();
    writer.join();
    EXPECT_EQ(g_reads, 1);
    // Closed only after the join, because the writer uses p[1]; the source on p[0] was
    // unregistered in its callback.
    close(p[0]);
    close(p[1]);
}

}  // namespace
