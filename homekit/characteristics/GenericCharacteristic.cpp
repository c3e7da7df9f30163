#include "homekit/characteristics/GenericCharacteristic.h"

#include <cmath>
#include <type_traits>

#include "homekit/HomeKitApp.h"
#include "homekit/characteristics/SentValueIndex.h"

namespace zk::homekit {

namespace {
// HAP's JSON cannot carry NaN, and a NaN never equals anything: it would be
// a change at every update.
template <typename T>
bool IsStorable(const T&) {
    return true;
}
template <>
bool IsStorable<float>(const float& value) {
    return !std::isnan(value);
}

template <typename T>
bool Same(const T& a, const T& b) {
    return a == b;  // exact, also for floats
}

int64_t ToTicks(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

template <typename T>
CGenericCharacteristic<T>::CGenericCharacteristic(std::string name, const HAPUUID* type, uint64_t iid,
                                                  T initial)
    : CCharacteristicBase(std::move(name), type, iid),
      value(initial),
      // Read only while a window is open, and every write stores it first:
      // no copy of the initial value (a text would be a second heap copy).
      writtenValue(T{}),
      antiGhostMs(kAntiGhostSeconds * 1000) {}

template <typename T>
CGenericCharacteristic<T>::~CGenericCharacteristic() {
    CGenericCharacteristic<T>::Retire();
    delete sentTable.load();
}

template <typename T>
typename CGenericCharacteristic<T>::xSentTable* CGenericCharacteristic<T>::SentTable(bool create) {
    xSentTable* table = sentTable.load(std::memory_order_acquire);
    if (table || !create) return table;
    // Two first sends at once: one table wins, the other is dropped unused.
    auto* fresh = new xSentTable();
    if (sentTable.compare_exchange_strong(table, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    return table;
}

template <typename T>
void CGenericCharacteristic<T>::Retire() {
    if (!BeginRetire()) return;
    // In this order: no posted raise, no window end, no scheduled notification.
    ForgetPostedRaises();
    if (indexed.load()) CSentValueIndex::Instance()->Remove(this);
    if (zk::utils::CTimer::Exists()) zk::utils::CTimer::Instance()->Remove(this);
    CHomeKitApp::Instance()->RemoveCharacteristicFromNotificationSchedule(this);
}

template <typename T>
void CGenericCharacteristic<T>::writeValue(T v, HAPSession* session) {
    if (!IsStorable(v)) return;
    T written = validateValue(v);
    writtenValue.store(written);
    storeValueForSession(session, written);
    launchAntiGhostTimer();
    // Compared with the stored value: the writer's controller is skipped by
    // its last-sent entry, every other one hears of the change.
    updateValue(written, false);
    if (ICharacteristicWriteHandler* handler = getWriteHandler()) handler->handleCharacteristicWrite(this);
}

template <typename T>
T CGenericCharacteristic<T>::readValue() {
    return windowEnd.load() != 0 ? writtenValue.load() : value.load();
}

template <typename T>
T CGenericCharacteristic<T>::readValue(HAPSession* session) {
    T reported = readValue();
    storeValueForSession(session, reported);
    return reported;
}

template <typename T>
void CGenericCharacteristic<T>::storeValueForSession(HAPSession* session, T v) {
    int32_t controller = GetControllerID(session);
    bool first;
    {
        xSentTable* table = SentTable(true);
        std::lock_guard<std::mutex> lock(table->mtx);
        first = table->values.insert_or_assign(controller, std::move(v)).second;
    }
    // A session's end of that controller visits this characteristic.
    if (first) {
        indexed.store(true);
        CSentValueIndex::Instance()->Add(controller, this);
    }
}

template <typename T>
void CGenericCharacteristic<T>::launchAntiGhostTimer() {
    int32_t ms = antiGhostMs.load();
    if (ms <= 0) return;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    int64_t ticks = ToTicks(end);
    windowEnd.store(ticks != 0 ? ticks : 1);
    // A later request replaces the earlier time: a new write moves the end.
    zk::utils::CTimer::Instance()->RequestTickAt(this, end);
}

template <typename T>
uint32_t CGenericCharacteristic<T>::timerFired() {
    int64_t end = windowEnd.load();
    if (end == 0) return 0;
    int64_t now = ToTicks(Clock::now());
    if (now <= end) {
        // A write moved the end after the timer took this entry as due.
        int64_t remainingMs = (end - now + 999999) / 1000000;
        return static_cast<uint32_t>(remainingMs > 0 ? remainingMs : 1);
    }
    T before = readValue();
    if (!windowEnd.compare_exchange_strong(end, 0)) {
        // A new write opened the window again meanwhile; its end is ahead.
        int64_t moved = windowEnd.load();
        if (moved == 0) return 0;
        int64_t remainingMs = (moved - ToTicks(Clock::now()) + 999999) / 1000000;
        return static_cast<uint32_t>(remainingMs > 0 ? remainingMs : 1);
    }
    if (!Same(readValue(), before)) ScheduleHAPNotification();
    return 0;
}

template <typename T>
bool CGenericCharacteristic<T>::updateValue(T v, bool compareWithReported) {
    if (!IsStorable(v)) return false;
    T next = validateValue(v);
    T old = compareWithReported ? readValue() : value.load();
    bool changed = !Same(next, old);
    value.store(next);
    if (changed) ScheduleHAPNotification();
    return changed;
}

template <typename T>
std::string CGenericCharacteristic<T>::getValueString(T v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return "'" + v + "'";
    } else if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else {
        return std::to_string(v);
    }
}

template <typename T>
bool CGenericCharacteristic<T>::ShouldRaiseHAPEventForSession(HAPSession* session) {
    int32_t controller = GetControllerID(session);
    xSentTable* table = SentTable(false);
    if (!table) return true;  // nothing sent to anyone yet
    std::lock_guard<std::mutex> lock(table->mtx);
    T reported = readValue();
    auto it = table->values.find(controller);
    return it == table->values.end() || !Same(reported, it->second);
}

template <typename T>
void CGenericCharacteristic<T>::RemoveDataForSession(HAPSession* session) {
    int32_t controller = GetControllerID(session);
    xSentTable* table = SentTable(false);
    if (!table) return;
    std::lock_guard<std::mutex> lock(table->mtx);
    table->values.erase(controller);
}

template class CGenericCharacteristic<bool>;
template class CGenericCharacteristic<uint8_t>;
template class CGenericCharacteristic<int32_t>;
template class CGenericCharacteristic<float>;
template class CGenericCharacteristic<std::string>;

}  // namespace zk::homekit
