/*
 * Carries a boolean both ways between a control and HomeKit's On: control states refresh On, and
 * writes to On go out through the subclass's command. InitializeAccessory must run first, because
 * until then on is null and states and writes are ignored.
 */
#include "homekit/accessories/SwitchTypeAccessory.h"

#include "homekit/accessories/IdentifyPatterns.h"

namespace zk::homekit {

CSwitchTypeAccessory::~CSwitchTypeAccessory() {
    if (on) on->setWriteHandler(nullptr);
}

void CSwitchTypeAccessory::InitializeAccessory() {
    CControlAccessoryBase::InitializeAccessory();
    switchService = new CSwitchService(GetHomeKitName(), true);
    StoreService(switchService);
    on = switchService->On();
    on->setWriteHandler(WriteGate());
}

bool CSwitchTypeAccessory::OnValue() const { return on && on->readValue(); }

void CSwitchTypeAccessory::processState(CState* state) {
    if (!on || !state || !ReactsTo(state->Name())) return;
    on->updateValue(ReadSwitchState(), true);
}

void CSwitchTypeAccessory::handleCharacteristicWrite(CCharacteristicBase* characteristic) {
    if (!on || characteristic != on) return;
    SendSwitchCommand(on->readValue());
}

int32_t CSwitchTypeAccessory::PerformIdentify(uint8_t step, int32_t saved) {
    // On is sampled at step 1 alone, before the first toggle changes it; later steps rely on
    // saved.
    bool before = step == 1 && OnValue();
    // Only step 1's result is kept.
    int32_t result =
        IdentifyToggleTwice(step, saved, before, [this](bool value) { SendSwitchCommand(value); });
    return step == 1 ? result : 0;
}

}  // namespace zk::homekit
