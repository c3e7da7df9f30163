/*
 * Builds a fan service from target state, current state, active and rotation speed.
 * InitializeService creates each characteristic, configures it, sets its names or range and only
 * then stores it, since setters belong before storing. The pointers are also kept in members for
 * the accessors.
 */
#include "homekit/services/FanService.h"

#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/FloatCharacteristic.h"
#include "homekit/characteristics/UInt8Characteristic.h"
#include "homekit/services/ServiceConfig.h"

namespace zk::homekit {

CFanService::CFanService(std::string name, bool primary)
    : CServiceBase(std::move(name), &kHAPServiceType_Fan, 128, 129, primary) {}

void CFanService::InitializeService() {
    CServiceBase::InitializeService();
    targetFanState = Configured(
        new CUInt8Characteristic("TargFanState", &kHAPCharacteristicType_TargetFanState, 133, 0, 1),
        "fan.state.target", kPermsReadWriteEvents);
    // Names go by position, so 0 is "manual" and 1 is "auto"; the list must keep step with the
    // range 0 to 1.
    targetFanState->SetValueNames({"manual", "auto"});
    StoreCharacteristic(targetFanState);
    // Controllers can read this and get events but not write it, unlike the target state.
    currentFanState = Configured(
        new CUInt8Characteristic("CurrFanState", &kHAPCharacteristicType_CurrentFanState, 132, 0, 2),
        "fan.state.current", kPermsReadEvents);
    currentFanState->SetValueNames({"inactive", "idle", "blowing"});
    StoreCharacteristic(currentFanState);
    active = Configured(new CUInt8Characteristic("Active", &kHAPCharacteristicType_Active, 130, 0, 1),
                        "active", kPermsReadWriteEvents);
    active->SetValueNames({"inactive", "active"});
    StoreCharacteristic(active);
    rotationSpeed =
        Configured(new CFloatCharacteristic("RotationSpd", &kHAPCharacteristicType_RotationSpeed, 131),
                   "rotation.speed", kPermsReadWriteEvents, kHAPCharacteristicUnits_Percentage);
    // Whole percents from 0 to 100, matching the unit given above.
    rotationSpeed->SetValueRange(0, 100, 1);
    StoreCharacteristic(rotationSpeed);
}

void CFanService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    setServiceDebugDesc("fanv2");
}

}  // namespace zk::homekit
