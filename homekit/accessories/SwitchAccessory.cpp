/*
 * Constructs the plain switch either bound to a control or unbound from stored data; its
 * destructor calls Shutdown before the base parts go.
 */
#include "homekit/accessories/SwitchAccessory.h"

namespace zk::homekit {

CSwitchAccessory::CSwitchAccessory(zk::wscommunicator::CSwitchControl* control)
    : CTypedSwitchAccessory(control) {}

CSwitchAccessory::CSwitchAccessory(const picojson::object& stored) : CTypedSwitchAccessory(stored) {}

CSwitchAccessory::~CSwitchAccessory() { Shutdown(); }

}  // namespace zk::homekit
