/*
 * Translates between four states of a controller alarm and the current and target values of a
 * HomeKit security system. Reports come in through processState, which has updateHkStates read the
 * four states afresh and work out both values. Writes go the other way, through the gate set in
 * InitializeAccessory to handleCharacteristicWrite and on to a command. The service exists only
 * after InitializeAccessory, so the code that uses it later tests it first.
 */
#include "homekit/accessories/AlarmAccessory.h"

#include "homekit/accessories/IdentifyPatterns.h"

namespace zk::homekit {

namespace ws = zk::wscommunicator;

CAlarmAccessory::CAlarmAccessory(ws::CAlarmControl* control) : CTypedControlAccessory(control) {}

CAlarmAccessory::CAlarmAccessory(const picojson::object& stored) : CTypedControlAccessory(stored) {}

CAlarmAccessory::~CAlarmAccessory() {
    // Has to run here, while this class's overrides still exist; the base destructor's own call
    // comes too late for that and returns at once.
    Shutdown();
    if (service) service->TargetState()->setWriteHandler(nullptr);
}

void CAlarmAccessory::InitializeAccessory() {
    CControlAccessoryBase::InitializeAccessory();
    service = new CSecuritySystemService(GetHomeKitName(), true);
    StoreService(service);
    service->TargetState()->setWriteHandler(WriteGate());
}

bool CAlarmAccessory::StateArmed() const {
    return ReadBound(false, [](const ws::CAlarmControl& c) { return c.StateArmed(); });
}
bool CAlarmAccessory::StateDisabledMotion() const {
    return ReadBound(false, [](const ws::CAlarmControl& c) { return c.StateDisabledMotion(); });
}
int CAlarmAccessory::StateLevel() const {
    return ReadBound(0, [](const ws::CAlarmControl& c) { return c.StateLevel(); });
}
int CAlarmAccessory::StateArmedDelay() const {
    return ReadBound(0, [](const ws::CAlarmControl& c) { return c.StateArmedDelay(); });
}

void CAlarmAccessory::CmdArm(bool withMotion) {
    SendBound([withMotion](ws::CAlarmControl& c) { c.CmdArm(withMotion); });
}
void CAlarmAccessory::CmdDisarm() {
    SendBound([](ws::CAlarmControl& c) { c.CmdDisarm(); });
}
void CAlarmAccessory::CmdMotionDisabled(bool disabled) {
    SendBound([disabled](ws::CAlarmControl& c) { c.CmdMotionDisabled(disabled); });
}

void CAlarmAccessory::updateHkStates() {
    if (!service) return;
    const bool armed = StateArmed();
    const bool motionOff = StateDisabledMotion();
    const int level = StateLevel();
    const bool pending = StateArmedDelay() > 0;  // arming is counting down

    uint8_t target = kDisarmed;
    if (armed || pending) {
        // Stay and night both mean armed without motion, so the control can't tell them apart: a
        // target already at 2 stays 2, any other becomes 0.
        if (!motionOff)
            target = kAway;
        else
            target = service->TargetState()->readValue() == kNight ? kNight : kStay;
    }
    // A pending arming shows its target, but stays disarmed until armed.
    uint8_t current = level != 0 ? kTriggered : armed ? target : kDisarmed;
    // With a delay of 10, motion on and not yet armed, target is 1 and current 3; once armed, both
    // are 1. A nonzero level makes current 4 in either case.
    service->CurrentState()->updateValue(current, true);
    service->TargetState()->updateValue(target, true);
}

void CAlarmAccessory::processState(CState* state) {
    if (!state) return;
    const std::string name = state->Name();
    if (name == "armed" || name == "disabledMove" || name == "armedDelay" || name == "level")
        updateHkStates();
}

void CAlarmAccessory::handleCharacteristicWrite(CCharacteristicBase* characteristic) {
    if (!service || characteristic != service->TargetState()) return;
    const uint8_t v = service->TargetState()->readValue();
    switch (v) {
        case kStay:
        case kNight: CmdArm(false); break;
        case kAway: CmdArm(true); break;
        case kDisarmed: CmdDisarm(); break;
        default: break;
    }
    // Holds until the next report, when updateHkStates works it out again from the control.
    service->CurrentState()->updateValue(v, true);
}

int32_t CAlarmAccessory::PerformIdentify(uint8_t step, int32_t saved) {
    bool before = step == 1 && StateDisabledMotion();
    return IdentifyToggleTwice(step, saved, before, [this](bool value) { CmdMotionDisabled(value); });
}

}  // namespace zk::homekit
