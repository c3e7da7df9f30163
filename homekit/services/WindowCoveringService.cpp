/*
 * Builds a window covering service with position state, current and target position, a hold
 * command and, on request, horizontal tilt. The withTilt flag is fixed at construction and decides
 * whether InitializeService goes on to create the two angle characteristics. Each characteristic
 * is configured, then stored, and the order of storing becomes the order of the record array,
 * which does not follow the IIDs.
 */
#include "homekit/services/WindowCoveringService.h"

#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/BoolCharacteristic.h"
#include "homekit/characteristics/IntCharacteristic.h"
#include "homekit/characteristics/PositionStateCharacteristic.h"
#include "homekit/services/ServiceConfig.h"

namespace zk::homekit {

CWindowCoveringService::CWindowCoveringService(std::string name, bool primary, bool withTilt)
    : CServiceBase(std::move(name), &kHAPServiceType_WindowCovering, 80, 82, primary), withTilt(withTilt) {}

void CWindowCoveringService::InitializeService() {
    CServiceBase::InitializeService();
    positionState =
        Configured(new CPositionStateCharacteristic("Position", 85), "position.state", kPermsReadEvents);
    StoreCharacteristic(positionState);
    // Current and target are both percentages from 0 to 100; clients may write only the target.
    currentPosition =
        Configured(new CUInt8Characteristic("CurrPos", &kHAPCharacteristicType_CurrentPosition, 84, 0, 100),
                   "position.current", kPermsReadEvents, kHAPCharacteristicUnits_Percentage);
    StoreCharacteristic(currentPosition);
    targetPosition =
        Configured(new CUInt8Characteristic("TarPos", &kHAPCharacteristicType_TargetPosition, 83, 0, 100),
                   "position.target", kPermsReadWriteEvents, kHAPCharacteristicUnits_Percentage);
    StoreCharacteristic(targetPosition);
    // Hold is a command without a state to report, so it can be written but neither read nor
    // subscribed to.
    holdPosition = Configured(new CBoolCharacteristic("HoldPos", &kHAPCharacteristicType_HoldPosition, 86),
                              "undefined.bool", kPermsWrite);
    StoreCharacteristic(holdPosition);
    // Without tilt the two angle pointers stay null, and the record array holds the Name and four
    // characteristics.
    if (!withTilt) return;
    // The Int format advertises events by itself; notify stays off here.
    currentTilt =
        Configured(new CIntCharacteristic("CurrHorTiltAngle",
                                          &kHAPCharacteristicType_CurrentHorizontalTiltAngle, 87, -90, 0),
                   "horizontal-tilt.current", {true, false, false}, kHAPCharacteristicUnits_ArcDegrees);
    StoreCharacteristic(currentTilt);
    // Same range as the current angle, but writable.
    targetTilt =
        Configured(new CIntCharacteristic("TarHorTiltAngle",
                                          &kHAPCharacteristicType_TargetHorizontalTiltAngle, 88, -90, 0),
                   "horizontal-tilt.target", {true, true, false}, kHAPCharacteristicUnits_ArcDegrees);
    StoreCharacteristic(targetTilt);
}

void CWindowCoveringService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    // Set after the base call, which resets the record and puts in its own description.
    setServiceDebugDesc("window-covering");
}

}  // namespace zk::homekit
