#pragma once
#include "homekit/characteristics/UInt8Characteristic.h"

namespace zk::homekit {

// A position state (0 going to minimum, 1 going to maximum, 2 stopped) of
// type PositionState, with event notification.
class CPositionStateCharacteristic : public CUInt8Characteristic {
public:
    CPositionStateCharacteristic(std::string name, uint64_t iid);
    std::string getValueString(uint8_t value) override;
};

}  // namespace zk::homekit
