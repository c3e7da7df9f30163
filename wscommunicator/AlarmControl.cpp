/*
 * Hands the base class the address of each state pointer under its state name, and has Finalize()
 * call PickStates() for them.
 */
#include "wscommunicator/AlarmControl.h"

namespace zk::wscommunicator {

CAlarmControl::CAlarmControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::Alarm) {
    AddStateSlot("armed", &armed);
    AddStateSlot("nextLevel", &nextLevel);
    AddStateSlot("nextLevelDelay", &nextLevelDelay);
    AddStateSlot("nextLevelDelayTotal", &nextLevelDelayTotal);
    AddStateSlot("level", &level);
    AddStateSlot("armedDelay", &armedDelay);
    AddStateSlot("armedDelayTotal", &armedDelayTotal);
    AddStateSlot("sensors", &sensors);
    // The name differs from the getter's: StateDisabledMotion() reads this one.
    AddStateSlot("disabledMove", &disabledMove);
    AddStateSlot("startTime", &startTime);
}

void CAlarmControl::Finalize() { PickStates(); }

}  // namespace zk::wscommunicator
