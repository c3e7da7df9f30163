#pragma once

namespace zk::homekit {

class CCharacteristicBase;

// The accessory that turns HomeKit writes of its characteristics into
// controller commands; called after the written value has been stored.
class ICharacteristicWriteHandler {
public:
    virtual void handleCharacteristicWrite(CCharacteristicBase* characteristic) = 0;

protected:
    ~ICharacteristicWriteHandler() = default;
};

}  // namespace zk::homekit
