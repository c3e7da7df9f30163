#include "utils/CompactMutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/WaitUntil.h"
#include "utils/CompactRecursiveMutex.h"

using zk::utils::CCompactMutex;
using zk::utils::CCompactRecursiveMutex;

namespace {
// A lost wake-up leaves a thread asleep in lock() for good: joining it would
// hang the test. The workers run on threads of their own and report their
// progress; when none is made for kStall the test says so and ends the
// process (the sleepers cannot be joined).
constexpr auto kStall = std::chrono::seconds(10);

void RunWatched(const char* what, int threads, const std::function<void(int, std::atomic<long>&)>& work) {
    std::atomic<long> progress{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            work(t, progress);
            finished.fetch_add(1);
        });
    long seen = -1;
    auto lastMove = std::chrono::steady_clock::now();
    while (finished.load() < threads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const long now = progress.load();
        if (now != seen) {
            seen = now;
            lastMove = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastMove > kStall) {
            std::fprintf(stderr,
                         "FAILED: %s: no progress for %lld s (%ld steps done, %d of %d threads finished): "
                         "a thread waits for a lock that nobody holds (lost wake-up)\n",
                         what, static_cast<long long>(kStall.count()), now, finished.load(), threads);
            std::fflush(stderr);
            _exit(1);
        }
    }
    for (auto& t : workers) t.join();
}

// Threads that take the lock (twice nested when `nested`) and add to a plain
// counter: any overlap loses increments.
template <typename M>
long Hammer(M& mtx, bool nested) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    long counter = 0;
    RunWatched("hammer", kThreads, [&](int, std::atomic<long>& progress) {
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard<M> outer(mtx);
            if (nested) {
                std::lock_guard<M> inner(mtx);
                ++counter;
            } else {
                ++counter;
            }
            progress.fetch_add(1, std::memory_order_relaxed);
        }
    });
    return counter;
}

// Rounds in which every thread asks for the lock at once and the holder keeps
// it a while, so that the others park in the kernel; a round ends only when
// each thread has had the lock once. A wake-up lost at any unlock stalls the
// round. Returns the number of times the lock was held.
template <typename M>
long ParkedRounds(M& mtx, bool nested) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    long held = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::mutex gate;
    std::condition_variable gateCv;
    int arrived = 0;
    long round = 0;
    RunWatched(nested ? "parked waiters, nested" : "parked waiters", kThreads,
               [&](int, std::atomic<long>& progress) {
                   for (long r = 0; r < kRounds; ++r) {
                       {
                           // Everyone starts the round together.
                           std::unique_lock<std::mutex> lock(gate);
                           if (++arrived == kThreads) {
                               arrived = 0;
                               ++round;
                               gateCv.notify_all();
                           } else {
                               gateCv.wait(lock, [&] { return round > r; });
                           }
                       }
                       mtx.lock();
                       if (nested) mtx.lock();
                       if (inside.fetch_add(1) != 0) overlap.store(true);
                       std::this_thread::sleep_for(std::chrono::microseconds(100));
                       ++held;
                       inside.fetch_sub(1);
                       if (nested) mtx.unlock();
                       mtx.unlock();
                       progress.fetch_add(1);
                   }
               });
    EXPECT_FALSE(overlap.load()) << "two threads held the lock at once";
    return held;
}

// A thread that blocks in lock() until the test unlocks: it must be woken.
template <typename M>
bool WaiterIsWokenByUnlock(M& mtx) {
    mtx.lock();
    std::atomic<bool> started{false}, acquired{false};
    std::thread waiter([&] {
        started.store(true);
        std::lock_guard<M> lock(mtx);
        acquired.store(true);
    });
    EXPECT_TRUE(hk::test::WaitUntil([&] { return started.load(); }));
    EXPECT_FALSE(acquired.load());
    mtx.unlock();
    const bool woken = hk::test::WaitUntil([&] { return acquired.load(); });
    if (woken)
        waiter.join();
    else
        waiter.detach();  // asleep for good: the failure is reported
    return woken;
}
}  // namespace

TEST(CompactMutex, ExcludesAndWakesTheThreadsThatWait) {
    CCompactMutex mtx;
    ASSERT_TRUE(WaiterIsWokenByUnlock(mtx));
    EXPECT_TRUE(mtx.try_lock()) << "free after the waiter left";
    EXPECT_FALSE(mtx.try_lock()) << "not recursive";
    mtx.unlock();
    EXPECT_EQ(Hammer(mtx, false), 8 * 20000);
}

TEST(CompactRecursiveMutex, TheHolderReentersAndOthersWaitForTheLastUnlock) {
    CCompactRecursiveMutex mtx;
    EXPECT_EQ(Hammer(mtx, true), 8 * 20000);

    mtx.lock();
    mtx.lock();
    EXPECT_TRUE(mtx.try_lock());
    auto otherTries = [&] {
        bool got = false;
        std::thread([&] {
            got = mtx.try_lock();
            if (got) mtx.unlock();
        }).join();
        return got;
    };
    mtx.unlock();
    mtx.unlock();
    EXPECT_FALSE(otherTries()) << "still held once";
    mtx.unlock();
    EXPECT_TRUE(otherTries());
    EXPECT_TRUE(WaiterIsWokenByUnlock(mtx));
}

TEST(CompactMutex, ParkedWaitersAreAllWoken) {
    CCompactMutex mtx;
    EXPECT_EQ(ParkedRounds(mtx, false), 8 * 150);
}

TEST(CompactRecursiveMutex, ParkedWaitersAreAllWoken) {
    CCompactRecursiveMutex mtx;
    EXPECT_EQ(ParkedRounds(mtx, true), 8 * 150);
}
