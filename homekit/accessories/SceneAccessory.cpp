/*
 * Builds the scene switch from a live control or a stored record, and shuts it down while its
 * overrides still exist.
 */
#include "homekit/accessories/SceneAccessory.h"

namespace zk::homekit {

CSceneAccessory::CSceneAccessory(zk::wscommunicator::CPushbuttonControl* control)
    : CTypedSwitchAccessory(control) {}

CSceneAccessory::CSceneAccessory(const picojson::object& stored) : CTypedSwitchAccessory(stored) {}

CSceneAccessory::~CSceneAccessory() { Shutdown(); }

}  // namespace zk::homekit
