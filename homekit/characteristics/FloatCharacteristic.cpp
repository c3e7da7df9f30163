/*
 * Holds a float within a range and on a step grid, and copies those constraints into the HAP
 * record. The base class passes written and updated values through validateValue before storing
 * them. The record takes the constraints once, so SetValueRange belongs before
 * PrepareHAPCharacteristic.
 */
#include "homekit/characteristics/FloatCharacteristic.h"

#include <cmath>
#include <cstdio>

#include "homekit/characteristics/CharacteristicCallbacks.h"

namespace zk::homekit {

CFloatCharacteristic::CFloatCharacteristic(std::string name, const HAPUUID* type, uint64_t iid)
    : CGenericCharacteristic<float>(std::move(name), type, iid, 0.0f) {
    setHAPDebugDesc("undefined.float");
    setHAPReadCallback(ToHAPCallback(HandleFloatRead));
    setHAPWriteCallback(ToHAPCallback(HandleFloatWrite));
}

void CFloatCharacteristic::SetValueRange(float min, float max, float stepValue) {
    minimum.store(min);
    maximum.store(max);
    step.store(stepValue);
    // With 50 stored, a new range of 0 to 30 and a step of 1 leave 30.
    restoreValue(validateValue(storedValue()));
}

float CFloatCharacteristic::validateValue(float value) {
    const float min = minimum.load(), max = maximum.load(), s = step.load();
    float x = value;
    if (std::isnan(x)) x = min;  // never yields NaN; callers refuse NaN before this
    // Clamping precedes snapping because the remainder of an infinity is NaN.
    if (x > max) {
        x = max;
    } else if (x < min) {
        x = min;
    }
    // A step of 0 or less snaps nothing (remainderf would give NaN).
    if (s > 0) {
        // The remainder is the signed distance to the nearest multiple, so subtracting it rounds
        // either way: 7.4 with step 0.5 gives about -0.1 and becomes 7.5. With step 3 and maximum
        // 11, 11 becomes 12 and is cut back to 11.
        float r = std::remainder(x, s);
        if (r != 0) x -= r;
        // A range end that is not a multiple of the step stays the limit.
        if (x > max) x = max;
        if (x < min) x = min;
    }
    return x;
}

std::string CFloatCharacteristic::getValueString(float value) {
    // The largest float prints 39 digits, a point and 6 decimals, which fits with sign and zero
    // byte.
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

void CFloatCharacteristic::PrepareHAPCharacteristic() {
    auto* r = NewHAPRecord<HAPFloatCharacteristic>();
    FillHAPRecordPrefix(r, kHAPCharacteristicFormat_Float);
    r->units = GetUnit();
    r->constraints.minimumValue = minimum.load();
    r->constraints.maximumValue = maximum.load();
    r->constraints.stepValue = step.load();
    r->callbacks.handleRead = reinterpret_cast<decltype(r->callbacks.handleRead)>(getHAPReadCallback());
    r->callbacks.handleWrite = reinterpret_cast<decltype(r->callbacks.handleWrite)>(getHAPWriteCallback());
}

}  // namespace zk::homekit
