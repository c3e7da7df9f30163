#pragma once
#include <atomic>
#include <cstdint>

#include "utils/CompactMutex.h"

namespace zk::utils {

// The recursive form of CCompactMutex, in 16 bytes (std::recursive_mutex
// takes 40 on x86-64, 48 on 64-bit ARM): the thread that holds it may lock
// it again and unlocks it as often. Under ThreadSanitizer the inner mutex
// reports the first lock and the last unlock, which is all of a recursive
// lock that the lock order and the data it guards depend on; re-entries
// touch only the holder's count.
class CCompactRecursiveMutex {
public:
    CCompactRecursiveMutex() = default;
    CCompactRecursiveMutex(const CCompactRecursiveMutex&) = delete;
    CCompactRecursiveMutex& operator=(const CCompactRecursiveMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    CCompactMutex mtx;
    uint32_t depth = 0;  // the holder's count; only the holder touches it
    // The holder's token, 0 when free. Another thread may read an old value
    // but never its own token: only a thread itself writes that.
    std::atomic<uintptr_t> owner{0};
};

}  // namespace zk::utils
