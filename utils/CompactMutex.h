#pragma once
#include <atomic>
#include <cstdint>

namespace zk::utils {

// A mutex of four bytes for the objects that a large controller structure
// makes by the thousand (std::mutex takes 40 bytes on x86-64, 48 on 64-bit
// ARM). It blocks in the kernel (a futex) like std::mutex and serves
// std::lock_guard and std::unique_lock; not std::condition_variable.
// States: 0 free, 1 held, 2 held and someone may sleep on it.
class CCompactMutex {
public:
    CCompactMutex() = default;
    CCompactMutex(const CCompactMutex&) = delete;
    CCompactMutex& operator=(const CCompactMutex&) = delete;

    void lock() {
        uint32_t seen = 0;
        if (!state.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed))
            LockContended(seen);
    }
    bool try_lock() {
        uint32_t seen = 0;
        return state.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() {
        if (state.exchange(0, std::memory_order_release) == 2) WakeOne();
    }

private:
    void LockContended(uint32_t seen);
    void WakeOne();

    std::atomic<uint32_t> state{0};
};

}  // namespace zk::utils
