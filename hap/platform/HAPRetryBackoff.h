#pragma once
// The waits between attempts of something that keeps failing (a listener, a
// DNS-SD registration): the first wait, then twice the last one, up to a cap;
// a success starts over. It also tells when a streak of failures begins, so
// that a streak is logged once, not once per attempt.
#include <cstdint>

namespace hap {

class RetryBackoff {
public:
    static constexpr uint64_t kDefaultFirstMs = 1000;
    static constexpr uint64_t kDefaultMaxMs = 30000;

    explicit RetryBackoff(uint64_t firstMs = kDefaultFirstMs, uint64_t maxMs = kDefaultMaxMs);

    // A failure: returns the wait before the next attempt. *streakStarts is
    // true for the first failure since the last success (or ever).
    uint64_t Failed(bool* streakStarts);
    // A success: the next failure starts a new streak with the first wait.
    void Succeeded();

private:
    uint64_t firstMs_;
    uint64_t maxMs_;
    uint64_t nextMs_;
    bool inStreak_ = false;
};

}  // namespace hap
