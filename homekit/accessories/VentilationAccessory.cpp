/*
 * Translates between a ventilation control and a HomeKit fan, with an optional humidity sensor.
 * Incoming states are read back through the bound control and pushed to the fan's characteristics,
 * while HomeKit writes are sorted by characteristic and end as a manual timer or its stop. The
 * services exist after InitializeAccessory; before that, states and writes are dropped. Whether
 * there is a humidity sensor is fixed at construction, so a control that differs calls for a new
 * accessory.
 */
#include "homekit/accessories/VentilationAccessory.h"

#include "wscommunicator/WsUtils.h"

namespace zk::homekit {

namespace ws = zk::wscommunicator;

// A null control is accepted and counts as having no humidity sensor.
CVentilationAccessory::CVentilationAccessory(ws::CVentilationControl* control)
    : CTypedControlAccessory(control), hasIndoorHumidity(control && control->HasIndoorHumidity()) {}

CVentilationAccessory::CVentilationAccessory(const picojson::object& stored)
    : CTypedControlAccessory(stored), hasIndoorHumidity(StoredFlag(stored, "hasIndoorHumidity")) {}

CVentilationAccessory::~CVentilationAccessory() {
    Shutdown();
    // Null when InitializeAccessory never ran, in which case there are no handlers to detach.
    if (!fanService) return;
    fanService->Active()->setWriteHandler(nullptr);
    fanService->TargetFanState()->setWriteHandler(nullptr);
    fanService->RotationSpeed()->setWriteHandler(nullptr);
}

// Sets changed but never clears it, so a mismatch found earlier survives; a control of another
// class leaves it as it was.
void CVentilationAccessory::AddControlMismatches(CControl* control, bool& changed) {
    // The humidity sensor comes or goes: a rebuild.
    if (auto* ventilation = dynamic_cast<ws::CVentilationControl*>(control))
        if (ventilation->HasIndoorHumidity() != hasIndoorHumidity) changed = true;
}

void CVentilationAccessory::GetJson(picojson::object& object) const {
    CControlAccessoryBase::GetJson(object);
    // The stored-record constructor reads this same key, so both must change together.
    object["hasIndoorHumidity"] = picojson::value(hasIndoorHumidity);
}

void CVentilationAccessory::InitializeAccessory() {
    CControlAccessoryBase::InitializeAccessory();
    fanService = new CFanService(GetHomeKitName(), true);
    StoreService(fanService);
    fanService->Active()->setWriteHandler(WriteGate());
    fanService->TargetFanState()->setWriteHandler(WriteGate());
    fanService->RotationSpeed()->setWriteHandler(WriteGate());
    // Without the sensor humidityService stays null, and processState uses that to skip
    // "humidityIndoor".
    if (hasIndoorHumidity) {
        humidityService = new CHumiditySensorService(GetHomeKitName(), false);
        StoreService(humidityService);
    }
}

float CVentilationAccessory::Speed() const {
    return ReadBound(0.0f, [](const ws::CVentilationControl& c) { return c.Speed(); });
}

uint8_t CVentilationAccessory::VentReason() const {
    return ReadBound<uint8_t>(0, [](const ws::CVentilationControl& c) { return c.VentReason(); });
}

void CVentilationAccessory::CmdStartManualTimer(float speed, unsigned long seconds) {
    SendBound([speed, seconds](ws::CVentilationControl& c) { c.CmdStartManualTimer(speed, seconds); });
}

void CVentilationAccessory::CmdStopTimer() {
    SendBound([](ws::CVentilationControl& c) { c.CmdStopTimer(); });
}

void CVentilationAccessory::processState(CState* state) {
    if (!fanService || !state) return;
    const std::string name = state->Name();
    if (name == "speed") {
        const float speed = Speed();
        // A speed of 35 gives Active 1 and current state 2; a speed of 0 gives Active 0 and
        // current state 1.
        const bool running = speed > 0.0f;
        fanService->RotationSpeed()->updateValue(speed, true);
        fanService->Active()->updateValue(running ? 1 : 0, true);
        fanService->CurrentFanState()->updateValue(running ? 2 : 1, true);  // idle, never inactive
    } else if (name == "ventReason") {
        HandleQbVentReasonChanged(VentReason());
    } else if (name == "humidityIndoor" && humidityService) {
        humidityService->Humidity()->updateValue(state->GetFloatValue(), true);
    }
}

void CVentilationAccessory::HandleQbVentReasonChanged(uint8_t reason) {
    // Target state 0 is manual and 1 automatic. Every reason other than 7 shows as automatic,
    // including the 0 that VentReason gives while unbound.
    if (fanService) fanService->TargetFanState()->updateValue(reason == kManualVentReason ? 0 : 1, true);
}

void CVentilationAccessory::handleCharacteristicWrite(CCharacteristicBase* characteristic) {
    // The null check matters because the characteristic is identified by comparing pointers.
    if (!fanService || !characteristic) return;
    if (characteristic == fanService->TargetFanState())
        HandleFanTargetStateWrite(fanService->TargetFanState()->readValue());
    else if (characteristic == fanService->RotationSpeed())
        HandleFanRotationSpeedWrite(fanService->RotationSpeed()->readValue());
    else if (characteristic == fanService->Active())
        HandleFanActiveWrite(fanService->Active()->readValue());
}

// Choosing manual keeps the present speed and holds it for 14400 seconds; any other value ends the
// timer.
void CVentilationAccessory::HandleFanTargetStateWrite(uint8_t v) {
    if (v != 0)
        CmdStopTimer();
    else
        CmdStartManualTimer(Speed(), kLongTimerSeconds);
}

void CVentilationAccessory::HandleFanRotationSpeedWrite(float speed) { CmdStartManualTimer(speed); }

void CVentilationAccessory::HandleFanActiveWrite(uint8_t v) {
    if (v != 1) {
        // Held off for a while rather than handed back to automatic.
        CmdStartManualTimer(0.0f, kLongTimerSeconds);
        return;
    }
    // Takes the speed HomeKit last held rather than the control's. A stored 40 restarts at 40,
    // while a stored 0 would start a timer that leaves the fan still, so it becomes 100.
    float speed = fanService ? fanService->RotationSpeed()->readValue() : 0.0f;
    if (speed <= 0.1) speed = 100.0f;
    CmdStartManualTimer(speed, kLongTimerSeconds);
}

// Step 1 starts with the extreme farther from the current speed and returns that speed for the
// later steps. From 70 the commands are 0, 100, 0, 100 at steps 1, 3, 5 and 7; from 20 they are
// 100, 0, 100, 0. Step 8 stops the timer, and steps other than 1 hand saved back unchanged.
int32_t CVentilationAccessory::PerformIdentify(uint8_t step, int32_t saved) {
    switch (step) {
        case 1: {
            const float speed = Speed();
            CmdStartManualTimer(speed > 50 ? 0.0f : 100.0f);
            return ws::TruncateToInt32(speed);
        }
        case 3:
        case 7: CmdStartManualTimer(saved > 50 ? 100.0f : 0.0f); break;
        case 5: CmdStartManualTimer(saved > 50 ? 0.0f : 100.0f); break;
        case 8: CmdStopTimer(); break;
        default: break;
    }
    return saved;
}

}  // namespace zk::homekit
