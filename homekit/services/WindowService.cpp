/*
 * Builds a window service with a position state and a current and target position. It resembles
 * the window covering service without hold and tilt, and uses its own IIDs from 272 to 276.
 * InitializeService creates and stores the characteristics, and PrepareHAPService labels the
 * record.
 */
#include "homekit/services/WindowService.h"

#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/PositionStateCharacteristic.h"
#include "homekit/services/ServiceConfig.h"

namespace zk::homekit {

CWindowService::CWindowService(std::string name, bool primary)
    : CServiceBase(std::move(name), &kHAPServiceType_Window, 272, 273, primary) {}

void CWindowService::InitializeService() {
    CServiceBase::InitializeService();
    // Kept in the typed member as well as the base list, so callers can reach it without a search.
    positionState =
        Configured(new CPositionStateCharacteristic("Position", 274), "position.state", kPermsReadEvents);
    StoreCharacteristic(positionState);
    currentPosition =
        Configured(new CUInt8Characteristic("CurrPos", &kHAPCharacteristicType_CurrentPosition, 275, 0, 100),
                   "position.current", kPermsReadEvents, kHAPCharacteristicUnits_Percentage);
    StoreCharacteristic(currentPosition);
    // The one characteristic set up here that clients can write; the other two report through
    // reads and events.
    targetPosition =
        Configured(new CUInt8Characteristic("TargPos", &kHAPCharacteristicType_TargetPosition, 276, 0, 100),
                   "position.target", kPermsReadWriteEvents, kHAPCharacteristicUnits_Percentage);
    StoreCharacteristic(targetPosition);
}

void CWindowService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    // Comes last, as the base call overwrites the description.
    setServiceDebugDesc("window");
}

}  // namespace zk::homekit
