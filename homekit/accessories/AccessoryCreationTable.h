#pragma once
// Which accessory class a controller control becomes: one row per control
// type, with up to three makers. The accessory factory asks only this table,
// so a new accessory class is one row in AccessoryCreationTable.cpp.
//
// - fromControl(control): the accessory of a control (every type but Light);
//   null when this control makes none.
// - fromMood(control, mood id, mood name): one accessory per mood of a light
//   controller (type Light only).
// - fromRecord(record): the accessory of an entry of the stored list, not
//   bound to a control.
// - makes(control): false when the control, though of this type, makes no
//   accessory (a push button that is no scene). Empty: always true.
//
// A type without a row, or a row without the maker needed, makes nothing:
// the factory logs it as a supported control it has no handling for, and
// skips a stored record of that type like one of an unsupported type.
#include <picojson.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "wscommunicator/Control.h"

namespace zk::homekit {

class CControlAccessoryBase;

struct xAccessoryMaker_t {
    std::function<bool(zk::wscommunicator::CControl*)> makes;
    std::function<CControlAccessoryBase*(zk::wscommunicator::CControl*)> fromControl;
    std::function<CControlAccessoryBase*(zk::wscommunicator::CControl*, int16_t, const std::string&)>
        fromMood;
    std::function<CControlAccessoryBase*(const picojson::object&)> fromRecord;
};

using AccessoryCreationTable = std::map<zk::wscommunicator::ControlType, xAccessoryMaker_t>;

// The rows of the accessory classes that exist.
AccessoryCreationTable DefaultAccessoryCreationTable();

}  // namespace zk::homekit
