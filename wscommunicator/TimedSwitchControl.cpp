/*
 * Registers the two delay states by name for Finalize to pick; on/off has no state of its own and
 * is derived from the first delay.
 */
#include "wscommunicator/TimedSwitchControl.h"

namespace zk::wscommunicator {

CTimedSwitchControl::CTimedSwitchControl(const std::string& uuid, const std::string& name,
                                         CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::TimedSwitch) {
    AddStateSlot("deactivationDelay", &deactivationDelay);
    AddStateSlot("deactivationDelayTotal", &deactivationDelayTotal);
}

void CTimedSwitchControl::Finalize() { PickStates(); }

}  // namespace zk::wscommunicator
