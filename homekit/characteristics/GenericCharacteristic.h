#pragma once
// The value logic shared by the Bool, UInt8, Int, Float and String formats:
// the one-second window after a HomeKit write in which reads report the
// written value, the value last sent to each HomeKit controller, and the
// events that only reach controllers that have not seen the value yet.
//
// Threads: HAP callbacks, raises and most updates run on the run loop; the
// window ends on the timer thread; updateValue may come from any thread. The
// value, the written value and the window are atomic (a text under a lock of
// its own); the last-sent table has its own mutex, never held across a call
// into the HAP layer. Most characteristics are never read by a controller (the
// hidden ones are never served): the table is made at the first value sent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "homekit/characteristics/CharacteristicBase.h"
#include "utils/CompactMutex.h"
#include "utils/Timer.h"

namespace zk::homekit {

// The anti-ghost window of a new characteristic.
constexpr int32_t kAntiGhostSeconds = 1;

// One value shared between threads: atomic for numbers, locked for text.
template <typename T>
class CSharedValue {
public:
    explicit CSharedValue(T initial) : value(initial) {}
    T load() const { return value.load(); }
    void store(T v) { value.store(v); }

private:
    std::atomic<T> value;
};

template <>
class CSharedValue<std::string> {
public:
    explicit CSharedValue(std::string initial) : value(std::move(initial)) {}
    std::string load() const {
        std::lock_guard<zk::utils::CCompactMutex> lock(mtx);
        return value;
    }
    void store(std::string v) {
        std::lock_guard<zk::utils::CCompactMutex> lock(mtx);
        value = std::move(v);
    }

private:
    mutable zk::utils::CCompactMutex mtx;
    std::string value;
};

template <typename T>
class CGenericCharacteristic : public CCharacteristicBase, public zk::utils::ITimerReceiver {
public:
    using Clock = std::chrono::steady_clock;

    ~CGenericCharacteristic() override;

    // A HomeKit write from the session's controller.
    virtual void writeValue(T value, HAPSession* session);
    // What HomeKit is told: the written value while the window is open.
    virtual T readValue();
    // The same, recorded as sent to the session's controller.
    virtual T readValue(HAPSession* session);
    // A value from the controller side; true when it changed (compared with
    // what HomeKit is told when compareWithReported is set, else with the
    // stored value). A value that cannot be stored (NaN) changes nothing.
    virtual bool updateValue(T value, bool compareWithReported);
    virtual std::string getValueString(T value);
    // The value brought within the format's constraints (never NaN).
    virtual T validateValue(T value) { return value; }
    // The end of the window (timer thread).
    uint32_t timerFired() override;

    void RemoveDataForSession(HAPSession* session) override;
    bool ShouldRaiseHAPEventForSession(HAPSession* session) override;
    void Retire() override;

    // The window's length, kAntiGhostSeconds to begin with (in ms);
    // 0 or less disables it.
    void SetAntiGhostMilliseconds(int32_t ms) { antiGhostMs.store(ms); }
    bool IsAntiGhostActive() const { return windowEnd.load() != 0; }

protected:
    CGenericCharacteristic(std::string name, const HAPUUID* type, uint64_t iid, T initial);

    void storeValueForSession(HAPSession* session, T value);
    void launchAntiGhostTimer();
    // The stored value itself, ignoring the window.
    T storedValue() const { return value.load(); }
    // Replaces the stored value without notifying (constraints changed before
    // the characteristic is served).
    void restoreValue(T v) { value.store(v); }

private:
    CSharedValue<T> value;
    CSharedValue<T> writtenValue;
    std::atomic<int32_t> antiGhostMs;
    // The window's end on the steady clock, in nanoseconds since its epoch;
    // 0 while the window is closed. One atomic holds both, so that a window
    // ending on the timer thread can never close a window that a new write
    // has just opened or moved.
    std::atomic<int64_t> windowEnd{0};
    // The value last sent to each HomeKit controller, by pairing ID.
    struct xSentTable {
        std::mutex mtx;
        std::map<int32_t, T> values;
    };
    // Null until a value is first sent; then kept until the destructor.
    xSentTable* SentTable(bool create);
    std::atomic<xSentTable*> sentTable{nullptr};
    std::atomic<bool> indexed{false};  // in the sent-value index
};

extern template class CGenericCharacteristic<bool>;
extern template class CGenericCharacteristic<uint8_t>;
extern template class CGenericCharacteristic<int32_t>;
extern template class CGenericCharacteristic<float>;
extern template class CGenericCharacteristic<std::string>;

}  // namespace zk::homekit
