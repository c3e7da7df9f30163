/*
 * Limits a heating or cooling state to the range from 0 to maximum and adds its mode name to the
 * number in its text form.
 */
#include "homekit/characteristics/HeatCoolStateCharacteristic.h"

namespace zk::homekit {

CHeatCoolStateCharacteristic::CHeatCoolStateCharacteristic(std::string name, const HAPUUID* type,
                                                           uint64_t iid, uint8_t maximum)
    : CUInt8Characteristic(std::move(name), type, iid, 0, maximum) {}

std::string CHeatCoolStateCharacteristic::getValueString(uint8_t value) {
    static const char* const kNames[] = {"Off", "Heat", "Cool", "Auto"};
    std::string number = std::to_string(value);
    // The table's length is the bound, not maximum: 3 gives "[3 - Auto]", 4 gives "[4 - unknown]".
    if (value < sizeof kNames / sizeof kNames[0]) return "[" + number + " - " + kNames[value] + "]";
    return "[" + number + " - unknown]";
}

}  // namespace zk::homekit
