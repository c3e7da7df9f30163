#pragma once
#include "homekit/characteristics/UInt8Characteristic.h"

namespace zk::homekit {

// A heating/cooling state (0 Off, 1 Heat, 2 Cool, 3 Auto), from 0 to `maximum`.
class CHeatCoolStateCharacteristic : public CUInt8Characteristic {
public:
    CHeatCoolStateCharacteristic(std::string name, const HAPUUID* type, uint64_t iid, uint8_t maximum);
    std::string getValueString(uint8_t value) override;
};

}  // namespace zk::homekit
