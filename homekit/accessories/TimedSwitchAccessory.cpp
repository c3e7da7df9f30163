/*
 * Constructs the timed switch from its control or from a stored record, and calls Shutdown while
 * the object is still whole.
 */
#include "homekit/accessories/TimedSwitchAccessory.h"

namespace zk::homekit {

CTimedSwitchAccessory::CTimedSwitchAccessory(zk::wscommunicator::CTimedSwitchControl* control)
    : CTypedSwitchAccessory(control) {}

CTimedSwitchAccessory::CTimedSwitchAccessory(const picojson::object& stored)
    : CTypedSwitchAccessory(stored) {}

CTimedSwitchAccessory::~CTimedSwitchAccessory() { Shutdown(); }

}  // namespace zk::homekit
