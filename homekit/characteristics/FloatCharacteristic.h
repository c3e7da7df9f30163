#pragma once
#include "homekit/characteristics/GenericCharacteristic.h"

namespace zk::homekit {

// HAP format Float; values are clamped to [minimum, maximum] and snapped to
// the nearest multiple of the step (ties to even). NaN is never stored;
// ±infinity is clamped like any other value.
class CFloatCharacteristic : public CGenericCharacteristic<float> {
public:
    CFloatCharacteristic(std::string name, const HAPUUID* type, uint64_t iid);
    void PrepareHAPCharacteristic() override;
    float validateValue(float value) override;
    std::string getValueString(float value) override;

    // Stores the constraints and brings the current value within them.
    void SetValueRange(float minimum, float maximum, float step);

private:
    std::atomic<float> minimum{0};
    std::atomic<float> maximum{100};
    std::atomic<float> step{0.1f};
};

}  // namespace zk::homekit
