/*
 * Ties the state named "active" to the member pointer of the same name, which Finalize has picked.
 */
#include "wscommunicator/SwitchControl.h"

namespace zk::wscommunicator {

CSwitchControl::CSwitchControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::Switch) {
    AddStateSlot("active", &active);
}

void CSwitchControl::Finalize() { PickStates(); }

}  // namespace zk::wscommunicator
