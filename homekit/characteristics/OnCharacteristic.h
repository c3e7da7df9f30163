#pragma once
#include "homekit/characteristics/BoolCharacteristic.h"

namespace zk::homekit {

// "On" of type On.
class COnCharacteristic : public CBoolCharacteristic {
public:
    explicit COnCharacteristic(uint64_t iid);
};

}  // namespace zk::homekit
