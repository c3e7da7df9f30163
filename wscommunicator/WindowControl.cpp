/*
 * Registers the four window states by name for Finalize to pick; the strings must match the
 * controller's state names, since they are the only link to the members.
 */
#include "wscommunicator/WindowControl.h"

namespace zk::wscommunicator {

CWindowControl::CWindowControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::Window) {
    AddStateSlot("position", &position);
    AddStateSlot("targetPosition", &targetPosition);
    AddStateSlot("direction", &direction);
    AddStateSlot("lockedReason", &lockedReason);
}

void CWindowControl::Finalize() { PickStates(); }

}  // namespace zk::wscommunicator
