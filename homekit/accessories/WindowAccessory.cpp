/*
 * Maps a motorised window's fractions and direction to HomeKit's percentages and position state,
 * and sends a written target back as a move command. Each incoming state acts as a trigger: the
 * values are read again through the bound control, not taken from the state object. The service
 * must have been created by InitializeAccessory, since the update helpers use it unchecked and
 * rely on processState to test it.
 */
#include "homekit/accessories/WindowAccessory.h"

#include "homekit/accessories/IdentifyPatterns.h"
#include "wscommunicator/WsUtils.h"

namespace zk::homekit {

namespace ws = zk::wscommunicator;

CWindowAccessory::CWindowAccessory(ws::CWindowControl* control) : CTypedControlAccessory(control) {}

CWindowAccessory::CWindowAccessory(const picojson::object& stored) : CTypedControlAccessory(stored) {}

CWindowAccessory::~CWindowAccessory() {
    Shutdown();
    // The service is missing if InitializeAccessory never ran.
    if (service) service->TargetPosition()->setWriteHandler(nullptr);
}

void CWindowAccessory::InitializeAccessory() {
    CControlAccessoryBase::InitializeAccessory();
    service = new CWindowService(GetHomeKitName(), true);
    StoreService(service);
    service->TargetPosition()->setWriteHandler(WriteGate());
}

std::optional<int32_t> CWindowAccessory::ZkState2HkValue(float position) {
    const float percent = position * 100.0f;
    // For example, 0.375 becomes 37.5 and then 38. Callers skip the update on an empty result, so
    // the characteristic keeps its last value.
    return ws::RoundToInt32(static_cast<double>(percent), 0, 100);
}

float CWindowAccessory::StatePosition() const {
    return ReadBound(0.0f, [](const ws::CWindowControl& c) { return c.StatePosition(); });
}
float CWindowAccessory::StateTargetPosition() const {
    return ReadBound(0.0f, [](const ws::CWindowControl& c) { return c.StateTargetPosition(); });
}
int CWindowAccessory::StateDirection() const {
    return ReadBound(0, [](const ws::CWindowControl& c) { return c.StateDirection(); });
}

void CWindowAccessory::CmdOpen(bool on) {
    SendBound([on](ws::CWindowControl& c) { c.CmdOpen(on); });
}
void CWindowAccessory::CmdClose(bool on) {
    SendBound([on](ws::CWindowControl& c) { c.CmdClose(on); });
}
void CWindowAccessory::CmdMoveToPosition(int position) {
    SendBound([position](ws::CWindowControl& c) { c.CmdMoveToPosition(position); });
}

void CWindowAccessory::UpdatePositionState() {
    // HomeKit's codes are 0 for moving towards closed, 1 for moving towards open and 2 for
    // stopped. An unknown direction is logged and still reported as stopped.
    uint8_t value = 2;
    switch (StateDirection()) {
        case 0: value = 2; break;
        case 1: value = 1; break;
        case -1: value = 0; break;
        default: LogError("Window Position State not specified!"); break;
    }
    service->PositionState()->updateValue(value, true);
}

void CWindowAccessory::UpdateTargetPosition() {
    // At rest the target is where the window is.
    std::optional<int32_t> target =
        ZkState2HkValue(StateDirection() == 0 ? StatePosition() : StateTargetPosition());
    // With position 0.2 and target 0.8, a moving window shows 80 and a resting one 20. The
    // narrowing cast relies on the result lying within 0..100.
    if (target) service->TargetPosition()->updateValue(static_cast<uint8_t>(*target), true);
}

void CWindowAccessory::processState(CState* state) {
    if (!service || !state) return;
    const std::string name = state->Name();
    if (name == "direction") {
        // Direction also decides which value the target is taken from, so both characteristics are
        // refreshed.
        UpdatePositionState();
        UpdateTargetPosition();
    } else if (name == "position") {
        std::optional<int32_t> current = ZkState2HkValue(StatePosition());
        if (current) service->CurrentPosition()->updateValue(static_cast<uint8_t>(*current), true);
    } else if (name == "targetPosition") {
        UpdateTargetPosition();
    }
}

void CWindowAccessory::handleCharacteristicWrite(CCharacteristicBase* characteristic) {
    if (!service || characteristic != service->TargetPosition()) return;
    // The command takes the percentage as written; it is not turned back into a fraction.
    CmdMoveToPosition(service->TargetPosition()->readValue());
}

// Nearly open: it first closes.
int32_t CWindowAccessory::PerformIdentify(uint8_t step, int32_t saved) {
    // The position is looked at in step 1 alone, before the window has moved: 96 counts as nearly
    // open, 95 does not. Later steps depend on saved.
    bool first = step == 1 && service && service->CurrentPosition()->readValue() > 95;
    return IdentifyMoveTwiceEachWay(step, saved, first, [this](bool way, bool on) { IdentifyCmd(way, on); });
}

}  // namespace zk::homekit
