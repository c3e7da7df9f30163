/*
 * Gathers changed characteristics in a map and raises their events together. Add marks an entry as
 * due and starts the timer if no window is open. When the timer fires and the server is active,
 * the callback closes the window and posts a run loop callback, and RaiseNotifications then walks
 * the map and clears the marks.
 */
#include "homekit/NotificationScheduler.h"

#include "hap/api/HAPPlatformRunLoop.h"
#include "homekit/HomeKitApp.h"
#include "homekit/characteristics/CharacteristicBase.h"
#include "utils/Log.h"
#include "utils/Timer.h"

namespace zk::homekit {

namespace {
const char kTag[] = "NScheduler";
}  // namespace

CNotificationScheduler::~CNotificationScheduler() { Clear(); }

void CNotificationScheduler::Add(CCharacteristicBase* characteristic) {
    // The choice is made under the mutex but acted on after its release, because StartTimer locks
    // the same non-recursive mutex.
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(mtx);
        count++;
        pending[characteristic] = true;
        if (!timerActive) {
            // Set before the lock is released, so a second thread adding now finds the window open
            // and starts no other timer.
            timerActive = true;
            start = true;
        }
    }
    if (start) StartTimer();
}

void CNotificationScheduler::Remove(CCharacteristicBase* characteristic) {
    std::lock_guard<std::mutex> lock(mtx);
    auto it = pending.find(characteristic);
    if (it == pending.end()) return;
    // An entry already raised is no longer counted, so only a due one lowers the count; the test
    // for zero keeps the unsigned value from wrapping.
    if (it->second && count > 0) count--;
    // The characteristic goes away: its address must not stay behind as a key.
    pending.erase(it);
}

void CNotificationScheduler::Clear() {
    // Comes before the lock because StopTimer takes the mutex itself.
    StopTimer();
    std::lock_guard<std::mutex> lock(mtx);
    count = 0;
    pending.clear();
}

uint32_t CNotificationScheduler::ScheduleRaiseNotificationsOnHomeKitLoop() {
    std::lock_guard<std::mutex> lock(mtx);
    bool active =
        settings.serverActive ? settings.serverActive() : CHomeKitApp::Instance()->IsAccessoryServerActive();
    // A window length of 0 becomes 1 here, since returning 0 would end the window with events
    // still pending.
    if (!active) return settings.windowMs ? settings.windowMs : 1;  // look again; the window stays open
    timerActive = false;
    if (count != 0 &&
        HAPPlatformRunLoopScheduleCallback(RaiseNotificationsOnHomeKitLoop, nullptr, 0) != kHAPError_None) {
        CLog::Instance()->e(kTag, "Failed to schedule notificaitons on HAPPlatformRunLoop");
    }
    return 0;
}

void CNotificationScheduler::RaiseNotificationsOnHomeKitLoop(void*, size_t) {
    CHomeKitApp::Instance()->GetNotificationScheduler()->RaiseNotifications();
}

void CNotificationScheduler::RaiseNotifications() {
    std::lock_guard<std::mutex> lock(mtx);
    for (auto& [characteristic, due] : pending) {
        if (!due) continue;
        // The entry stays in the map with its mark cleared, so the next raise skips it unless Add
        // sets it again.
        due = false;
        if (settings.raise) {
            settings.raise(characteristic);
        } else {
            characteristic->RaiseHAPNotification();
        }
    }
    timerActive = false;
    count = 0;
}

void CNotificationScheduler::StartTimer() {
    uint32_t windowMs;
    {
        std::lock_guard<std::mutex> lock(mtx);
        timerActive = true;
        windowMs = settings.windowMs;
    }
    zk::utils::CTimer::Instance()->ScheduleCallbackIn(
        this, [this] { return ScheduleRaiseNotificationsOnHomeKitLoop(); }, windowMs, true);
}

void CNotificationScheduler::StopTimer() {
    zk::utils::CTimer::Instance()->RemoveFromCallback(this);
    std::lock_guard<std::mutex> lock(mtx);
    timerActive = false;
}

void CNotificationScheduler::SetSettings(const xSettings_t& newSettings) {
    std::lock_guard<std::mutex> lock(mtx);
    settings = newSettings;
}

CNotificationScheduler::xSettings_t CNotificationScheduler::GetSettings() {
    std::lock_guard<std::mutex> lock(mtx);
    return settings;
}

}  // namespace zk::homekit
