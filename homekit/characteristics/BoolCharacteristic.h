#pragma once
#include "homekit/characteristics/GenericCharacteristic.h"

namespace zk::homekit {

// HAP format Bool; initial value false.
class CBoolCharacteristic : public CGenericCharacteristic<bool> {
public:
    CBoolCharacteristic(std::string name, const HAPUUID* type, uint64_t iid);
    void PrepareHAPCharacteristic() override;
};

}  // namespace zk::homekit
