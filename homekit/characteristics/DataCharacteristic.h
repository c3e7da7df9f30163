#pragma once
#include "homekit/characteristics/CharacteristicBase.h"

namespace zk::homekit {

// HAP format Data: no value of its own; the service installs the HAP layer's
// read handler. Always readable, never writable, no control point.
class CDataCharacteristic : public CCharacteristicBase {
public:
    CDataCharacteristic(std::string name, const HAPUUID* type, uint64_t iid, uint32_t maxLength);
    void PrepareHAPCharacteristic() override;
};

}  // namespace zk::homekit
