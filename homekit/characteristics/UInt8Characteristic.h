#pragma once
#include <vector>

#include "homekit/characteristics/GenericCharacteristic.h"

namespace zk::homekit {

// HAP format UInt8; values are clamped to [minimum, maximum], and a value
// outside the valid values (when set) is logged and replaced by the first one.
class CUInt8Characteristic : public CGenericCharacteristic<uint8_t> {
public:
    CUInt8Characteristic(std::string name, const HAPUUID* type, uint64_t iid, uint8_t minimum,
                         uint8_t maximum);
    void PrepareHAPCharacteristic() override;
    uint8_t validateValue(uint8_t value) override;
    std::string getValueString(uint8_t value) override;

    // Entry i names value i in log lines.
    virtual void SetValueNames(const std::vector<std::string>& names);
    // A non-empty list (an empty one is ignored); before the service stores
    // the characteristic, like every setter.
    virtual void SetValidValuesVector(const std::vector<uint8_t>& values);

    uint8_t GetMaximum() const { return maximum; }
    const std::vector<uint8_t>& GetValidValues() const { return validValues; }
    const std::vector<std::string>& GetValueNames() const { return *valueNames; }

private:
    const uint8_t minimum;
    const uint8_t maximum;
    bool hasValidValues = false;
    std::vector<uint8_t> validValues;
    // One pointer per entry of validValues and a final null: the record's form.
    std::vector<const uint8_t*> validValuePointers;
    // One list per distinct set of names, shared by every characteristic
    // that names its values alike, kept for the process's life.
    const std::vector<std::string>* valueNames;
};

}  // namespace zk::homekit
