/*
 * Extends the common service base with typed access to a window's position characteristics, so
 * callers reach them without a lookup by IID.
 */
#pragma once
#include "homekit/characteristics/PositionStateCharacteristic.h"
#include "homekit/characteristics/UInt8Characteristic.h"
#include "homekit/services/ServiceBase.h"

namespace zk::homekit {

// Window (IID 272, Name 273): position state 274, current 275 and target 276
// position.
class CWindowService : public CServiceBase {
public:
    CWindowService(std::string name, bool primary);
    void InitializeService() override;
    void PrepareHAPService(const HAPUUID* type, uint64_t iid) override;

    // The getters return the field as it stands, null included; none of them creates a
    // characteristic.
    CUInt8Characteristic* CurrentPosition() const { return currentPosition; }
    CUInt8Characteristic* TargetPosition() const { return targetPosition; }
    CPositionStateCharacteristic* PositionState() const { return positionState; }

private:
    // Starting at null makes a getter called before assignment yield null instead of an
    // indeterminate pointer.
    CUInt8Characteristic* currentPosition = nullptr;
    CUInt8Characteristic* targetPosition = nullptr;
    CPositionStateCharacteristic* positionState = nullptr;
};

}  // namespace zk::homekit
