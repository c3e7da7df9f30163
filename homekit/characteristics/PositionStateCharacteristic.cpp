/*
 * Reports a movement as a number from 0 to 2, with events enabled and a readable text form.
 */
#include "homekit/characteristics/PositionStateCharacteristic.h"

#include "hap/api/HAPTypes.h"

namespace zk::homekit {

CPositionStateCharacteristic::CPositionStateCharacteristic(std::string name, uint64_t iid)
    : CUInt8Characteristic(std::move(name), &kHAPCharacteristicType_PositionState, iid, 0, 2) {
    setHAPDebugDesc("position.state");
    setHAPNotifyEnabled(true);
}

std::string CPositionStateCharacteristic::getValueString(uint8_t value) {
    static const char* const kNames[] = {"Going to Minimum", "Going to Maximum", "Stopped"};
    std::string number = std::to_string(value);
    // Values past the table keep their number: 1 gives "[1 - Going to Maximum]", 3 gives "[3 -
    // unknown]".
    if (value < sizeof kNames / sizeof kNames[0]) return "[" + number + " - " + kNames[value] + "]";
    return "[" + number + " - unknown]";
}

}  // namespace zk::homekit
