#pragma once
#include <atomic>
#include <cstdint>

// ThreadSanitizer does not take a futex word for a lock. Under it the mutex
// tells the sanitizer what it does, so that the lock order, unlocks of a free
// mutex, the destruction of a held one and the data a lock guards are checked
// as for std::mutex (the HK_TSAN build; g++ and clang name the sanitizer
// differently).
#if defined(__SANITIZE_THREAD__)
#define HK_COMPACT_MUTEX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HK_COMPACT_MUTEX_TSAN 1
#endif
#endif
#ifdef HK_COMPACT_MUTEX_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace zk::utils {

// A mutex of four bytes for the objects that a large controller structure
// makes by the thousand (std::mutex takes 40 bytes on x86-64, 48 on 64-bit
// ARM). It blocks in the kernel (a futex) like std::mutex and serves
// std::lock_guard and std::unique_lock; not std::condition_variable.
// States: 0 free, 1 held, 2 held and someone may sleep on it.
class CCompactMutex {
public:
#ifdef HK_COMPACT_MUTEX_TSAN
    // The sanitizer's record of the lock lives at the object's address; it
    // goes with the object, so that a later mutex there starts afresh.
    CCompactMutex() { __tsan_mutex_create(this, 0); }
    ~CCompactMutex() { __tsan_mutex_destroy(this, 0); }
#else
    CCompactMutex() = default;
#endif
    CCompactMutex(const CCompactMutex&) = delete;
    CCompactMutex& operator=(const CCompactMutex&) = delete;

    void lock() {
#ifdef HK_COMPACT_MUTEX_TSAN
        __tsan_mutex_pre_lock(this, 0);
#endif
        uint32_t seen = 0;
        if (!state.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed))
            LockContended(seen);
#ifdef HK_COMPACT_MUTEX_TSAN
        __tsan_mutex_post_lock(this, 0, 0);
#endif
    }
    bool try_lock() {
#ifdef HK_COMPACT_MUTEX_TSAN
        __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
#endif
        uint32_t seen = 0;
        const bool taken =
            state.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed);
#ifdef HK_COMPACT_MUTEX_TSAN
        __tsan_mutex_post_lock(
            this, taken ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
#endif
        return taken;
    }
    void unlock() {
#ifdef HK_COMPACT_MUTEX_TSAN
        __tsan_mutex_pre_unlock(this, 0);
#endif
        if (state.exchange(0, std::memory_order_release) == 2) WakeOne();
#ifdef HK_COMPACT_MUTEX_TSAN
        __tsan_mutex_post_unlock(this, 0);
#endif
    }

private:
    void LockContended(uint32_t seen);
    void WakeOne();

    std::atomic<uint32_t> state{0};
};

}  // namespace zk::utils
