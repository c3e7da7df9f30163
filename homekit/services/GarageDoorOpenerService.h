/*
 * Declares the garage door service on top of CServiceBase, with typed access to its current state,
 * target state and obstruction flag. The base keeps the general list of characteristics, while
 * this class adds direct pointers to three of them.
 */
#pragma once
#include "homekit/characteristics/BoolCharacteristic.h"
#include "homekit/characteristics/UInt8Characteristic.h"
#include "homekit/services/ServiceBase.h"

namespace zk::homekit {

// Garage door opener (IID 112, Name 114): current door state 116, target door
// state 115, obstruction detected 117.
class CGarageDoorOpenerService : public CServiceBase {
public:
    CGarageDoorOpenerService(std::string name, bool primary);
    void InitializeService() override;
    void PrepareHAPService(const HAPUUID* type, uint64_t iid) override;

    CUInt8Characteristic* CurrentDoorState() const { return currentDoorState; }
    CUInt8Characteristic* TargetDoorState() const { return targetDoorState; }
    CBoolCharacteristic* ObstructionDetected() const { return obstructionDetected; }

private:
    // These start null, so a getter called before they are assigned returns null. The class
    // declares no destructor and does not delete them itself.
    CUInt8Characteristic* currentDoorState = nullptr;
    CUInt8Characteristic* targetDoorState = nullptr;
    CBoolCharacteristic* obstructionDetected = nullptr;
};

}  // namespace zk::homekit
