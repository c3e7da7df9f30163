#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zk::utils {

class ITimerReceiver {
public:
    virtual ~ITimerReceiver() = default;
    // Milliseconds until the next call; 0 ends the entry.
    virtual uint32_t timerFired() = 0;
};

// Process-wide timer: one thread "Timer" runs due receivers, then due keyed
// callbacks. Each entry answers its next interval (0 ends it). Entries run with
// their table's mutex held, so an entry never calls the timer on its own table.
//
// The loop sleeps until the earliest due time (or until an entry is added or
// removed) instead of waking every millisecond; what runs when stays the same.
class CTimer {
public:
    using Clock = std::chrono::steady_clock;
    using Callback = std::function<uint32_t()>;

    // The first call creates and starts the timer. It is never destroyed:
    // threads may still reach it while the process ends.
    static CTimer* Instance();
    // True when Instance() has created the timer; creates nothing.
    static bool Exists();

    // Tests create their own timers; the destructor stops the loop and waits
    // until it has left before the tables go.
    CTimer();
    virtual ~CTimer();

    void Start();
    // Clears the running flag; the loop ends after its current pass.
    void Stop();
    // Stop() and wait until the loop thread has left the loop.
    void StopAndWait();

    void RequestTickAt(ITimerReceiver* receiver, Clock::time_point at);
    void RequestTickIn(ITimerReceiver* receiver, uint32_t intervalMs);
    void Remove(ITimerReceiver* receiver);
    void ScheduleCallbackIn(void* key, Callback callback, uint32_t intervalMs, bool replace);
    void RemoveFromCallback(void* key);

    // Number of loop passes so far (how often the loop woke up).
    uint64_t GetPassCount() const;

private:
    void Loop();
    void Wake();
    // One pass; returns the earliest due time left, or max() when none.
    Clock::time_point RunPass();

    std::map<ITimerReceiver*, Clock::time_point> receivers;
    std::map<void*, Callback> callbacks;
    std::map<void*, Clock::time_point> dueTimes;
    std::mutex receiverMutex;
    std::mutex callbackMutex;
    bool running = false;
    std::mutex startMutex;

    // Sleep and wake-up of the loop.
    mutable std::mutex wakeMutex;
    std::condition_variable wakeCv;
    uint64_t changes = 0;     // bumped by every change of a table
    bool loopActive = false;  // the loop thread is inside Loop()
    std::condition_variable leftCv;
    uint64_t passes = 0;
};

}  // namespace zk::utils
