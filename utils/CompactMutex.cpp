#include "utils/CompactMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zk::utils {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic itself");

namespace {
uint32_t* Word(std::atomic<uint32_t>& state) { return reinterpret_cast<uint32_t*>(&state); }
}  // namespace

void CCompactMutex::LockContended(uint32_t seen) {
    // The word is set to 2 before every sleep, so that the holder's unlock
    // knows to wake a sleeper; a thread that takes the lock this way leaves
    // it at 2, which at worst costs one needless wake.
    if (seen != 2) seen = state.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
        // Returns at once when the word is no longer 2 (or on a signal).
        syscall(SYS_futex, Word(state), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        seen = state.exchange(2, std::memory_order_acquire);
    }
}

void CCompactMutex::WakeOne() { syscall(SYS_futex, Word(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace zk::utils
