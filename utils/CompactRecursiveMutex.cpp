#include "utils/CompactRecursiveMutex.h"

namespace zk::utils {

namespace {
// The address of a thread-local byte: never 0, and different for every
// thread that lives at the same time.
uintptr_t ThreadToken() {
    static thread_local char token;
    return reinterpret_cast<uintptr_t>(&token);
}
}  // namespace

void CCompactRecursiveMutex::lock() {
    const uintptr_t self = ThreadToken();
    if (owner.load(std::memory_order_relaxed) == self) {
        ++depth;
        return;
    }
    mtx.lock();
    owner.store(self, std::memory_order_relaxed);
    depth = 1;
}

bool CCompactRecursiveMutex::try_lock() {
    const uintptr_t self = ThreadToken();
    if (owner.load(std::memory_order_relaxed) == self) {
        ++depth;
        return true;
    }
    if (!mtx.try_lock()) return false;
    owner.store(self, std::memory_order_relaxed);
    depth = 1;
    return true;
}

void CCompactRecursiveMutex::unlock() {
    if (--depth > 0) return;
    owner.store(0, std::memory_order_relaxed);
    mtx.unlock();
}

}  // namespace zk::utils
