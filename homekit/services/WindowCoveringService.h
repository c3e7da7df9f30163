/*
 * Declares the window covering service, which keeps typed pointers to its characteristics beside
 * the general list in CServiceBase. The choice of tilt is made once, in the constructor, and
 * shapes what InitializeService creates.
 */
#pragma once
#include "homekit/characteristics/BoolCharacteristic.h"
#include "homekit/characteristics/IntCharacteristic.h"
#include "homekit/characteristics/PositionStateCharacteristic.h"
#include "homekit/characteristics/UInt8Characteristic.h"
#include "homekit/services/ServiceBase.h"

namespace zk::homekit {

// Window covering (IID 80, Name 82): position state 85, current 84 and target
// 83 position, hold 86, and with tilt the current 87 and target 88 angle.
class CWindowCoveringService : public CServiceBase {
public:
    CWindowCoveringService(std::string name, bool primary, bool withTilt);
    void InitializeService() override;
    void PrepareHAPService(const HAPUUID* type, uint64_t iid) override;

    CPositionStateCharacteristic* PositionState() const { return positionState; }
    CUInt8Characteristic* CurrentPosition() const { return currentPosition; }
    CUInt8Characteristic* TargetPosition() const { return targetPosition; }
    CBoolCharacteristic* HoldPosition() const { return holdPosition; }
    // Both tilt getters return null for a service built with withTilt false, even after
    // InitializeService, so check the result before use.
    CIntCharacteristic* CurrentHorizontalTiltAngle() const { return currentTilt; }
    CIntCharacteristic* TargetHorizontalTiltAngle() const { return targetTilt; }

private:
    // Null until InitializeService assigns them. The base class owns the objects, so these
    // pointers must not be used once the service is destroyed.
    CPositionStateCharacteristic* positionState = nullptr;
    CUInt8Characteristic* currentPosition = nullptr;
    CUInt8Characteristic* targetPosition = nullptr;
    CBoolCharacteristic* holdPosition = nullptr;
    CIntCharacteristic* currentTilt = nullptr;
    CIntCharacteristic* targetTilt = nullptr;
    // Constant because the characteristics are created from it once; a later change would not add
    // or remove any.
    const bool withTilt;
};

}  // namespace zk::homekit
