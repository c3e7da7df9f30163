/*
 * Builds the switch from a live control or a stored record, and shuts it down while its overrides
 * still exist.
 */
#include "homekit/accessories/AudioPlayerAccessory.h"

namespace zk::homekit {

CAudioPlayerAccessory::CAudioPlayerAccessory(zk::wscommunicator::CAudioPlayerControl* control)
    : CTypedSwitchAccessory(control) {}

CAudioPlayerAccessory::CAudioPlayerAccessory(const picojson::object& stored)
    : CTypedSwitchAccessory(stored) {}

CAudioPlayerAccessory::~CAudioPlayerAccessory() { Shutdown(); }

}  // namespace zk::homekit
