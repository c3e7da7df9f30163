#include "utils/CompactMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/WaitUntil.h"
#include "utils/CompactRecursiveMutex.h"

using zk::utils::CCompactMutex;
using zk::utils::CCompactRecursiveMutex;

namespace {
// Threads that take the lock (twice nested when `nested`) and add to a plain
// counter: any overlap loses increments.
template <typename M>
long Hammer(M& mtx, bool nested) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<M> outer(mtx);
                if (nested) {
                    std::lock_guard<M> inner(mtx);
                    ++counter;
                } else {
                    ++counter;
                }
            }
        });
    for (auto& t : threads) t.join();
    return counter;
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
