#pragma once
#include "homekit/characteristics/CharacteristicBase.h"

namespace zk::homekit {

// HAP format TLV8: no value of its own; the service installs the HAP layer's
// handlers. Always readable and writable, an IP control point, no events.
class CTLV8Characteristic : public CCharacteristicBase {
public:
    CTLV8Characteristic(std::string name, const HAPUUID* type, uint64_t iid);
    void PrepareHAPCharacteristic() override;
};

}  // namespace zk::homekit
