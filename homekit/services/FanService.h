/*
 * Declares a fan service that creates its four characteristics in InitializeService and hands them
 * out through accessors, so that other code can read or update them directly.
 */
#pragma once
#include "homekit/characteristics/FloatCharacteristic.h"
#include "homekit/characteristics/UInt8Characteristic.h"
#include "homekit/services/ServiceBase.h"

namespace zk::homekit {

// Fan, second version (IID 128, Name 129): stored as target fan state 133,
// current fan state 132, active 130, rotation speed 131.
class CFanService : public CServiceBase {
public:
    CFanService(std::string name, bool primary);
    void InitializeService() override;
    void PrepareHAPService(const HAPUUID* type, uint64_t iid) override;

    // Null until InitializeService has run, as are the other three accessors.
    CUInt8Characteristic* Active() const { return active; }
    CFloatCharacteristic* RotationSpeed() const { return rotationSpeed; }
    CUInt8Characteristic* CurrentFanState() const { return currentFanState; }
    CUInt8Characteristic* TargetFanState() const { return targetFanState; }

private:
    // Further pointers to objects also passed to StoreCharacteristic; this class does not delete
    // them.
    CUInt8Characteristic* active = nullptr;
    CFloatCharacteristic* rotationSpeed = nullptr;
    CUInt8Characteristic* currentFanState = nullptr;
    CUInt8Characteristic* targetFanState = nullptr;
};

}  // namespace zk::homekit
