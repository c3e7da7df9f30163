/*
 * Maps a gate's movement and position to a HomeKit garage door opener and turns HomeKit's target
 * writes into gate commands. InitializeAccessory creates the service; until then processState and
 * the write handler return early. On a state change processState reads the gate afresh and updates
 * the characteristics, while a write arrives through WriteGate() and ends in CmdOpen or CmdClose.
 * The last reported target is carried from one state change to the next under the binding lock.
 */
#include "homekit/accessories/GateAccessory.h"

namespace zk::homekit {

namespace ws = zk::wscommunicator;

CGateAccessory::CGateAccessory(ws::CGateControl* control) : CTypedControlAccessory(control) {}

CGateAccessory::CGateAccessory(const picojson::object& stored) : CTypedControlAccessory(stored) {}

CGateAccessory::~CGateAccessory() {
    // Shutdown comes first so that no callback is still using the service, which is null if
    // InitializeAccessory never ran.
    Shutdown();
    if (service) service->TargetDoorState()->setWriteHandler(nullptr);
}

void CGateAccessory::InitializeAccessory() {
    CControlAccessoryBase::InitializeAccessory();
    service = new CGarageDoorOpenerService(GetHomeKitName(), true);
    StoreService(service);
    service->TargetDoorState()->setWriteHandler(WriteGate());
}

bool CGateAccessory::StatePreventClose() const {
    return ReadBound(false, [](const ws::CGateControl& c) { return c.StatePreventClose(); });
}

double CGateAccessory::StatePosition() const {
    return ReadBound(0.0, [](const ws::CGateControl& c) { return c.StatePosition(); });
}

bool CGateAccessory::IsOpening() const {
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(BindingMutex());
    // False can mean not opening or not bound, so the lambda records that it ran.
    bool bound = false;
    bool opening = ReadBound(false, [&bound](const ws::CGateControl& c) {
        bound = true;
        return c.IsOpening();
    });
    if (!bound) LogError("Control not ready, IsOpening = false");
    return opening;
}

bool CGateAccessory::IsClosing() const {
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(BindingMutex());
    bool bound = false;
    bool closing = ReadBound(false, [&bound](const ws::CGateControl& c) {
        bound = true;
        return c.IsClosing();
    });
    if (!bound) LogError("Control not ready, IsClosing = false");
    return closing;
}

void CGateAccessory::CmdOpen() {
    SendBound([](ws::CGateControl& c) { c.CmdOpen(true); });
}
void CGateAccessory::CmdClose() {
    SendBound([](ws::CGateControl& c) { c.CmdClose(true); });
}
void CGateAccessory::CmdStop() {
    SendBound([](ws::CGateControl& c) { c.CmdStop(); });
}

uint8_t CGateAccessory::LastTarget() const {
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(BindingMutex());
    return lastTarget;
}

void CGateAccessory::processState(CState* state) {
    if (!service || !state) return;
    const bool preventClose = StatePreventClose();
    // Read before the update below: only a change from false to true sends the open command, so a
    // repeated preventClose report sends none.
    const bool oldObstruction = service->ObstructionDetected()->readValue();
    const double position = StatePosition();
    const bool opening = IsOpening();
    const bool closing = IsClosing();
    const uint8_t oldCurrent = service->CurrentDoorState()->readValue();

    if (state->Name() == "preventClose") {
        // Just started preventing the close: the gate goes back up.
        if (preventClose && preventClose != oldObstruction) CmdOpen();
        service->ObstructionDetected()->updateValue(preventClose, true);
    }

    // Movement outranks position: a gate at 1.0 that is closing gives 3, not 0. At rest, 1.0 gives
    // 0 (open), 0.4 gives 4 (stopped) and 0.0 gives 1 (closed).
    uint8_t current = opening ? 2 : closing ? 3 : position >= 1.0 ? 0 : position > 0.0 ? 4 : 1;
    if (current != oldCurrent) service->CurrentDoorState()->updateValue(current, true);

    // A gate that was closing and halts at 0.4 keeps target 1; with kNoTarget still set, the same
    // position gives 0.
    uint8_t target;
    if (closing)
        target = 1;
    else if (opening)
        target = 0;
    else if (current == 0 || current == 1)
        target = current;
    else if (lastTarget != kNoTarget)
        target = lastTarget;  // stopped half way: where it was going
    else
        target = position > 0.0 ? 0 : 1;
    if (target != lastTarget) {
        lastTarget = target;
        service->TargetDoorState()->updateValue(target, true);
    }
}

void CGateAccessory::handleCharacteristicWrite(CCharacteristicBase* characteristic) {
    if (!service || characteristic != service->TargetDoorState()) return;
    switch (service->TargetDoorState()->readValue()) {
        case 0: CmdOpen(); break;
        case 1: CmdClose(); break;
        default: break;
    }
}

int32_t CGateAccessory::PerformIdentify(uint8_t step, int32_t saved) {
    switch (step) {
        case 1: {
            // At 0.95 the gate closes and the result is 1, which as saved makes step 4 open it; at
            // 0.5 it opens first and step 4 closes it.
            bool close = StatePosition() > 0.9;
            IdentifyCmd(close);
            return close;
        }
        case 4: IdentifyCmd(saved == 0); break;
        case 7: CmdStop(); break;
        default: break;
    }
    return saved != 0;
}

}  // namespace zk::homekit
