/*
 * Builds a garage door service from current door state, target door state and an obstruction flag.
 * InitializeService runs the base's setup, then configures, names and stores each characteristic
 * in turn, keeping a pointer to it in a member.
 */
#include "homekit/services/GarageDoorOpenerService.h"

#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/BoolCharacteristic.h"
#include "homekit/characteristics/UInt8Characteristic.h"
#include "homekit/services/ServiceConfig.h"

namespace zk::homekit {

CGarageDoorOpenerService::CGarageDoorOpenerService(std::string name, bool primary)
    : CServiceBase(std::move(name), &kHAPServiceType_GarageDoorOpener, 112, 114, primary) {}

void CGarageDoorOpenerService::InitializeService() {
    CServiceBase::InitializeService();
    currentDoorState = Configured(
        new CUInt8Characteristic("CurrDoorState", &kHAPCharacteristicType_CurrentDoorState, 116, 0, 4),
        "door-state.current", kPermsReadEvents);
    // Position gives the value: 0 is open, 1 closed and 4 stopped, so five names cover the range 0
    // to 4.
    currentDoorState->SetValueNames(
        {"Open. The door is fully open", "Closed. The door is fully closed",
         "Opening. The door is actively opening", "Closing. The door is actively closing",
         "Stopped. The door is not moving, and its not fully open nor fully closed"});
    StoreCharacteristic(currentDoorState);
    // A target can only be open (0) or closed (1), numbered as in the current state; controllers
    // may write it.
    targetDoorState = Configured(
        new CUInt8Characteristic("TargDoorState", &kHAPCharacteristicType_TargetDoorState, 115, 0, 1),
        "door-state.target", kPermsReadWriteEvents);
    targetDoorState->SetValueNames({"Opened.", "Closed."});
    StoreCharacteristic(targetDoorState);
    // Read and events only: controllers cannot clear an obstruction.
    obstructionDetected =
        Configured(new CBoolCharacteristic("Obstruction", &kHAPCharacteristicType_ObstructionDetected, 117),
                   "obstruction-detected", kPermsReadEvents);
    StoreCharacteristic(obstructionDetected);
}

// Adds the debug description once the base has prepared the service.
void CGarageDoorOpenerService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    setServiceDebugDesc("garage-door-opener");
}

}  // namespace zk::homekit
