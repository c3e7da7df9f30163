/*
 * Runs timed entries from two tables, receivers and keyed callbacks, on one detached thread. A
 * caller changes a table under that table's mutex and then calls Wake(), which bumps a counter
 * under wakeMutex. Loop() notes the counter before a pass and sleeps only while it is unchanged,
 * so an entry added during the pass is not slept over. wakeMutex is released before RunPass()
 * takes a table mutex, which lets an entry change the other table and wake the loop.
 */
#include "utils/Timer.h"

#include <pthread.h>

#include <atomic>
#include <thread>

#include "utils/Debugging.h"
#include "utils/Log.h"

namespace zk::utils {

namespace {
std::atomic<CTimer*> g_instance{nullptr};
std::mutex g_instanceMutex;
}  // namespace

// The acquire load pairs with the release store below: whoever sees the pointer also sees a built
// and started timer. The second load, under the mutex, stops two first callers from creating two
// timers.
CTimer* CTimer::Instance() {
    CTimer* t = g_instance.load(std::memory_order_acquire);
    if (t) return t;
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    t = g_instance.load(std::memory_order_relaxed);
    if (!t) {
        t = new CTimer();
        t->Start();
        g_instance.store(t, std::memory_order_release);
    }
    return t;
}

bool CTimer::Exists() { return g_instance.load(std::memory_order_acquire) != nullptr; }

CTimer::CTimer() = default;

CTimer::~CTimer() { StopAndWait(); }

void CTimer::Start() {
    std::lock_guard<std::mutex> lock(startMutex);
    std::lock_guard<std::mutex> wl(wakeMutex);
    if (running || loopActive) {
        running = true;
        return;
    }
    running = true;
    // Set before the thread exists, so a StopAndWait() right after Start() also waits for a thread
    // that has not run yet.
    loopActive = true;
    std::thread th([this] {
        Debugging::UseAltSignalStack();
        Loop();
    });
    pthread_setname_np(th.native_handle(), "Timer");
    th.detach();
}

void CTimer::Stop() {
    std::lock_guard<std::mutex> lock(startMutex);
    std::lock_guard<std::mutex> wl(wakeMutex);
    running = false;
    wakeCv.notify_all();
}

// The thread is detached and cannot be joined, so loopActive stands in for the join. Calling this
// from a timer entry would block for good, as the loop would wait for itself.
void CTimer::StopAndWait() {
    Stop();
    std::unique_lock<std::mutex> wl(wakeMutex);
    leftCv.wait(wl, [this] { return !loopActive; });
}

void CTimer::Wake() {
    std::lock_guard<std::mutex> wl(wakeMutex);
    ++changes;
    wakeCv.notify_all();
}

void CTimer::RequestTickAt(ITimerReceiver* receiver, Clock::time_point at) {
    {
        std::lock_guard<std::mutex> lock(receiverMutex);
        receivers[receiver] = at;
    }
    Wake();
}

void CTimer::RequestTickIn(ITimerReceiver* receiver, uint32_t intervalMs) {
    RequestTickAt(receiver, Clock::now() + std::chrono::milliseconds(intervalMs));
}

// Waits for a timerFired() in progress, because RunPass() holds the same mutex during the call.
// Afterwards the receiver is not called unless it is requested again.
void CTimer::Remove(ITimerReceiver* receiver) {
    {
        std::lock_guard<std::mutex> lock(receiverMutex);
        receivers.erase(receiver);
    }
    Wake();
}

void CTimer::ScheduleCallbackIn(void* key, Callback callback, uint32_t intervalMs, bool replace) {
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(intervalMs);
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        // An existing entry keeps both its callback and its due time.
        if (!replace && callbacks.count(key)) return;
        callbacks[key] = std::move(callback);
        dueTimes[key] = due;
    }
    Wake();
}

void CTimer::RemoveFromCallback(void* key) {
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callbacks.erase(key);
        dueTimes.erase(key);
    }
    Wake();
}

uint64_t CTimer::GetPassCount() const {
    std::lock_guard<std::mutex> wl(wakeMutex);
    return passes;
}

CTimer::Clock::time_point CTimer::RunPass() {
    Clock::time_point earliest = Clock::time_point::max();
    Clock::time_point now;
    {
        std::lock_guard<std::mutex> lock(receiverMutex);
        // Read once for both tables, so callbacks that fall due while the receivers run wait for
        // the next pass.
        now = Clock::now();
        for (auto it = receivers.begin(); it != receivers.end();) {
            if (it->first && now > it->second) {
                uint32_t r = it->first->timerFired();
                if (r == 0) {
                    it = receivers.erase(it);
                    continue;
                }
                // Counted from this pass, not from the old due time: due at 1000 ms, served at
                // 1003 and answering 50 gives 1053. Missed intervals are not made up.
                it->second = now + std::chrono::milliseconds(r);
            }
            if (it->first && it->second < earliest) earliest = it->second;
            ++it;
        }
    }
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        for (auto it = dueTimes.begin(); it != dueTimes.end();) {
            if (now > it->second) {
                uint32_t r = 0;
                auto cb = callbacks.find(it->first);
                // An empty function leaves r at 0, so the entry is dropped from both tables below.
                if (cb == callbacks.end() || !cb->second) {
                    zk::homekit::CLog::Instance()->e("Timer", "Timer has no callback! Removing callbacks");
                } else {
                    r = cb->second();
                }
                if (r == 0) {
                    callbacks.erase(it->first);
                    it = dueTimes.erase(it);
                    continue;
                }
                it->second = now + std::chrono::milliseconds(r);
            }
            if (it->second < earliest) earliest = it->second;
            ++it;
        }
    }
    return earliest;
}

void CTimer::Loop() {
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> wl(wakeMutex);
            if (!running) break;
            seen = changes;
            ++passes;
        }
        Clock::time_point earliest = RunPass();
        std::unique_lock<std::mutex> wl(wakeMutex);
        auto woken = [&] { return !running || changes != seen; };
        // With no entry left, max() plus a microsecond would overflow, hence the wait without a
        // time limit.
        if (earliest == Clock::time_point::max()) {
            wakeCv.wait(wl, woken);
        } else {
            // "Due" means strictly later than the due time.
            wakeCv.wait_until(wl, earliest + std::chrono::microseconds(1), woken);
        }
    }
    std::lock_guard<std::mutex> wl(wakeMutex);
    loopActive = false;
    // Notified with wakeMutex held, so StopAndWait() cannot return and let the destructor destroy
    // leftCv during this call.
    leftCv.notify_all();
}

}  // namespace zk::utils
