/*
 * Failed returns the current wait and doubles it for next time, Succeeded resets it: the defaults
 * give 1000, 2000, 4000, 8000, 16000, then 30000 ms.
 */
#include "hap/platform/HAPRetryBackoff.h"

#include <algorithm>

namespace hap {

// A first wait of 0 becomes 1, since doubling 0 would never grow.
RetryBackoff::RetryBackoff(uint64_t firstMs, uint64_t maxMs)
    : firstMs_(firstMs ? firstMs : 1), maxMs_(std::max(maxMs, firstMs ? firstMs : 1)), nextMs_(firstMs_) {}

uint64_t RetryBackoff::Failed(bool* streakStarts) {
    if (streakStarts) *streakStarts = !inStreak_;
    inStreak_ = true;
    uint64_t wait = nextMs_;
    nextMs_ = std::min(maxMs_, nextMs_ * 2);
    return wait;
}

void RetryBackoff::Succeeded() {
    inStreak_ = false;
    nextMs_ = firstMs_;
}

}  // namespace hap
