#pragma once
#include "homekit/characteristics/GenericCharacteristic.h"

namespace zk::homekit {

// HAP format Int; values are clamped to [minimum, maximum]. Its record always
// advertises event notification.
class CIntCharacteristic : public CGenericCharacteristic<int32_t> {
public:
    CIntCharacteristic(std::string name, const HAPUUID* type, uint64_t iid, int32_t minimum, int32_t maximum);
    void PrepareHAPCharacteristic() override;
    int32_t validateValue(int32_t value) override;

private:
    const int32_t minimum;
    const int32_t maximum;
};

}  // namespace zk::homekit
