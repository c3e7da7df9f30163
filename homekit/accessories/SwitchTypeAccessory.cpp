#include "homekit/accessories/SwitchTypeAccessory.h"

namespace zk::homekit {

CSwitchTypeAccessory::~CSwitchTypeAccessory() {
    if (on) on->setWriteHandler(nullptr);
}

void CSwitchTypeAccessory::InitializeAccessory() {
    CControlAccessoryBase::InitializeAccessory();
    switchService = new CSwitchService(GetName(), true);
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
    switch (step) {
        case 1: {
            bool before = OnValue();
            SendSwitchCommand(!before);
            return before;
        }
        case 3:
        case 8:
            SendSwitchCommand(saved != 0);
            return 0;
        case 5:
            SendSwitchCommand(saved == 0);
            return 0;
        default:
            return 0;
    }
}

}  // namespace zk::homekit
