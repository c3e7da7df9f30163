#pragma once
// Batches HomeKit events: characteristics whose value changed after their
// first event are collected and raised together on the run loop, one window
// (2000 ms) after the first change of the batch. While the accessory server
// is not active the window looks again every window length.
//
// Locks: the mutex guards the pending map, the count, the window flag and the
// settings. The timer runs the window's callback with its table locked and the
// callback takes the mutex, so the timer entry is never set or removed with
// the mutex held. The raise holds the mutex while the characteristics raise
// (their own mutexes come after it), so a characteristic that is being
// destroyed waits in Remove until a raise in progress has finished.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zk::homekit {

class CCharacteristicBase;

class CNotificationScheduler {
public:
    struct xSettings_t {
        uint32_t windowMs = 2000;
        // Raises one characteristic's event; empty: its RaiseHAPNotification().
        std::function<void(CCharacteristicBase*)> raise;
        // Whether events can go out; empty: CHomeKitApp::IsAccessoryServerActive().
        std::function<bool()> serverActive;
    };

    CNotificationScheduler() = default;
    virtual ~CNotificationScheduler();
    CNotificationScheduler(const CNotificationScheduler&) = delete;
    CNotificationScheduler& operator=(const CNotificationScheduler&) = delete;

    // Any thread: the characteristic's event is due with the next raise.
    void Add(CCharacteristicBase* characteristic);
    // Any thread: nothing is raised for it any more (until it is added again).
    void Remove(CCharacteristicBase* characteristic);
    // Drops every pending event and stops the window.
    void Clear();

    // The window's timer callback: the next interval, 0 when the window ends.
    uint32_t ScheduleRaiseNotificationsOnHomeKitLoop();
    // Run loop callback: raises through the application's scheduler.
    static void RaiseNotificationsOnHomeKitLoop(void* context, size_t size);
    // Run loop thread: raises every due event, in map order.
    void RaiseNotifications();

    void StartTimer();
    void StopTimer();

    void SetSettings(const xSettings_t& settings);
    xSettings_t GetSettings();

private:
    std::map<CCharacteristicBase*, bool> pending;  // true: an event is due
    unsigned count = 0;                            // non-zero: a raise is needed
    std::mutex mtx;
    bool timerActive = false;
    xSettings_t settings;
};

}  // namespace zk::homekit
