#pragma once
// The one way tests wait: poll a condition until it holds or a deadline
// passes. A test waits for what it checks, never for a guessed time.
#include <chrono>
#include <functional>
#include <thread>

namespace hk::test {

// True once `condition` holds; false if it still fails after `timeout`
// (checked once more at the deadline so a late success is not missed).
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                      std::chrono::milliseconds interval = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace hk::test
