/*
 * Builds a security system service with a current state that clients read and a target state that
 * they can also write. Both are small integers sharing one list of value names, and each is
 * narrowed to the modes offered here.
 */
#include "homekit/services/SecuritySystemService.h"

#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/UInt8Characteristic.h"
#include "homekit/services/ServiceConfig.h"

namespace zk::homekit {

CSecuritySystemService::CSecuritySystemService(std::string name, bool primary)
    : CServiceBase(std::move(name), &kHAPServiceType_SecuritySystem, 288, 289, primary) {}

void CSecuritySystemService::InitializeService() {
    CServiceBase::InitializeService();
    // Names go by position, so value 3 is Disarmed. NightArm must stay in the list although value
    // 2 is not offered, or the later names would shift.
    const std::vector<std::string> names{"StayArm", "AwayArm", "NightArm", "Disarmed", "AlarmTriggered"};
    currentState = Configured(
        new CUInt8Characteristic("CurrState", &kHAPCharacteristicType_SecuritySystemCurrentState, 290, 0, 4),
        "security-system-state.current", kPermsReadEvents);
    currentState->SetValueNames(names);
    // The range 0 to 4 alone would admit 2, so the valid values leave it out.
    currentState->SetValidValuesVector({0, 1, 3, 4});
    StoreCharacteristic(currentState);
    targetState = Configured(
        new CUInt8Characteristic("TargState", &kHAPCharacteristicType_SecuritySystemTargetState, 291, 0, 3),
        "security-system-state.target", kPermsReadWriteEvents);
    targetState->SetValueNames(names);
    // Value 4, AlarmTriggered, is a condition to report and not a mode to request, so the target
    // stops at 3.
    targetState->SetValidValuesVector({0, 1, 3});
    StoreCharacteristic(targetState);
}

void CSecuritySystemService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    setServiceDebugDesc("security-system");
}

}  // namespace zk::homekit
