/*
 * Limits a small number to a range and, if set, to a list of valid values, gives it a readable
 * text form and describes it to the HAP layer. Names and valid values are set first;
 * PrepareHAPCharacteristic then puts a pointer to this object's own list into the record. Name
 * lists live in one process-wide set guarded by a mutex, so equal lists share one copy.
 */
#include "homekit/characteristics/UInt8Characteristic.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "homekit/characteristics/CharacteristicCallbacks.h"
#include "utils/Log.h"

namespace zk::homekit {

namespace {
// The few lists of value names, each once: accessories by the thousand name
// their values alike. Never destroyed: a characteristic may still log a
// value while the process exits.
const std::vector<std::string>* SharedValueNames(const std::vector<std::string>& names) {
    static auto* mtx = new std::mutex();
    static auto* lists = new std::set<std::vector<std::string>>();
    std::lock_guard<std::mutex> lock(*mtx);
    // Set nodes do not move on insertion and nothing is erased here, so the address stays valid
    // after the lock is released.
    return &*lists->insert(names).first;
}
}  // namespace

// The names start as the shared empty list, so the pointer is not null before SetValueNames.
CUInt8Characteristic::CUInt8Characteristic(std::string name, const HAPUUID* type, uint64_t iid,
                                           uint8_t minimum, uint8_t maximum)
    : CGenericCharacteristic<uint8_t>(std::move(name), type, iid, minimum),
      minimum(minimum),
      maximum(maximum),
      valueNames(SharedValueNames({})) {
    setHAPDebugDesc("undefined.uint8");
    setHAPReadCallback(ToHAPCallback(HandleUInt8Read));
    setHAPWriteCallback(ToHAPCallback(HandleUInt8Write));
}

void CUInt8Characteristic::SetValueNames(const std::vector<std::string>& names) {
    valueNames = SharedValueNames(names);
}

void CUInt8Characteristic::SetValidValuesVector(const std::vector<uint8_t>& values) {
    if (values.empty()) return;
    validValues = values;
    hasValidValues = true;
    // Assigning validValues may move its storage, so the pointers are rebuilt: {0, 1, 3} gives
    // three pointers and a null. A record prepared earlier would still refer to the old array.
    validValuePointers.clear();
    for (const uint8_t& v : validValues) validValuePointers.push_back(&v);
    validValuePointers.push_back(nullptr);
}

uint8_t CUInt8Characteristic::validateValue(uint8_t value) {
    uint8_t x = value;
    if (x > maximum) {
        x = maximum;
    } else if (x < minimum) {
        x = minimum;
    }
    // The range comes first, then the list: with range 0 to 3 and valid values {0, 1}, 7 is
    // clamped to 3, is not found and becomes 0.
    if (hasValidValues && std::find(validValues.begin(), validValues.end(), x) == validValues.end()) {
        const std::string logName = GetLogName();
        CLog* log = CLog::Instance();
        log->e(logName, logName + " Value provided (" + getValueString(x) + ") not part of valid values!");
        log->e(logName, logName + "    input was: " + getValueString(value));
        // The list has an entry whenever hasValidValues is true. The result is not clamped again,
        // so the first entry must lie within the range itself.
        x = validValues.front();
        log->e(logName, logName + "    defaulting to: " + getValueString(x));
    }
    return x;
}

std::string CUInt8Characteristic::getValueString(uint8_t value) {
    std::string number = std::to_string(value);
    // With names {"manual", "auto"}, 1 gives "[1 - auto]" and 2 gives just "2".
    if (value < valueNames->size()) return "[" + number + " - " + (*valueNames)[value] + "]";
    return number;
}

void CUInt8Characteristic::PrepareHAPCharacteristic() {
    auto* r = NewHAPRecord<HAPUInt8Characteristic>();
    FillHAPRecordPrefix(r, kHAPCharacteristicFormat_UInt8);
    r->units = GetUnit();
    r->constraints.minimumValue = minimum;
    r->constraints.maximumValue = maximum;
    r->constraints.stepValue = 1;
    r->constraints.validValues = hasValidValues ? validValuePointers.data() : nullptr;
    r->callbacks.handleRead = reinterpret_cast<decltype(r->callbacks.handleRead)>(getHAPReadCallback());
    r->callbacks.handleWrite = reinterpret_cast<decltype(r->callbacks.handleWrite)>(getHAPWriteCallback());
}

}  // namespace zk::homekit
