/*
 * Drives a room climate controller whose states are looked up by name at each read instead of
 * being bound to members. Details supply the capability bits, and the temperature unit comes from
 * the communicator at construction and from the freshly loaded object on Update. Setters build a
 * word/value text and queue it through SendCommand, after temperatures have passed a finite check.
 * SetTargetTemperature picks the setter from the modes last read.
 */
#include "wscommunicator/IRoomControl.h"

#include <cmath>

#include "wscommunicator/CPJson.h"
#include "wscommunicator/NumberText.h"
#include "wscommunicator/QbWebsocketCommunicator.h"
#include "wscommunicator/WsLog.h"

namespace zk::wscommunicator {

CIRoomControl::CIRoomControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::IRoom) {
    UseStateNameMap();
    // With no communicator the unit stays 0.
    if (c) tempUnit.store(static_cast<uint32_t>(c->GetTempUnit()));
}

void CIRoomControl::SetDetails(picojson::value& details) {
    // Details that are no object clear the capabilities, whereas an object lacking the key leaves
    // them as they were.
    if (!details.is<picojson::object>()) {
        capabilities = 0;
        return;
    }
    const auto& o = details.get<picojson::object>();
    auto it = o.find("possibleCapabilities");
    int value = static_cast<int>(capabilities);
    // The number is kept as a bit mask: 6 makes CanCool and HasShading true and CanHeat false.
    if (it != o.end() && zk::CPJson::PJsonGetInt(it->second, value))
        capabilities = static_cast<uint32_t>(value);
}

bool CIRoomControl::Update(CObjectBase* other, picojson::value& details) {
    if (!other) return false;
    bool changed = CControl::Update(other, details);
    // Capabilities keep the first load's value; the unit follows the session.
    if (auto* o = dynamic_cast<CIRoomControl*>(other)) {
        // The other object read its unit when it was constructed, so copying it here carries a
        // changed unit over to this one. An object of another class leaves the unit alone.
        uint32_t unit = o->TempUnit();
        if (tempUnit.exchange(unit) != unit) changed = true;
    }
    return changed;
}

void CIRoomControl::Finalize() { PickStates(); }

uint8_t CIRoomControl::NamedUInt8(const char* stateName) const {
    // The cast keeps the low 8 bits, so -1 becomes 255; PrepareState casts that back to -1.
    return ReadNamed<uint8_t>(stateName, 0, [](CState* s) { return static_cast<uint8_t>(s->GetIntValue()); });
}

float CIRoomControl::NamedFloat(const char* stateName) const {
    return ReadNamed(stateName, 0.0f, [](CState* s) { return s->GetFloatValue(); });
}

std::string CIRoomControl::OverrideSource() const {
    return ReadNamed("overrideReason", std::string(), [](CState* s) { return s->GetTextValue(); });
}

bool CIRoomControl::OpenWindow() const {
    return ReadNamed("openWindow", false, [](CState* s) { return s->GetBoolValue(); });
}

bool CIRoomControl::IsHeating() const {
    uint8_t mode = CurrentMode();
    // Modes 1 and 4 count as heating, 2 and 5 as cooling; for any other mode both tests are false
    // and ComfortTemp falls to the cooling value.
    return mode == 1 || mode == 4;
}

bool CIRoomControl::IsCooling() const {
    uint8_t mode = CurrentMode();
    return mode == 2 || mode == 5;
}

int32_t CIRoomControl::OverrideEndField(unsigned long seconds) {
    // Keeps the sum modulo 2^32: 3600 seconds give 487241198.
    uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(seconds) + 487237598u);
    // The upper half is mapped to negatives by arithmetic, not by an out-of-range cast. 1660246049
    // seconds still give 2147483647; one more gives -2147483648.
    return low <= INT32_MAX ? static_cast<int32_t>(low)
                            : static_cast<int32_t>(static_cast<int64_t>(low) - 4294967296LL);
}

std::string CIRoomControl::Format(const char* word, uint8_t value) {
    return std::string(word) + "/" + IntText(value);
}

std::string CIRoomControl::Format(const char* word, float value) {
    return std::string(word) + "/" + TwoDecimalsText(value);
}

void CIRoomControl::SendTemperature(const char* operation, const char* word, float value) {
    // Checked before formatting, so that no NaN or infinity text can end up in a command.
    if (!std::isfinite(value)) {
        CLog::Instance()->e(Name(),
                            std::string(operation) + " - temperature is not a finite number, not sent");
        return;
    }
    SendCommand(Format(word, value), false);
}

void CIRoomControl::StartOverride(uint8_t mode, unsigned long seconds, float temperature) {
    // The three-field text bypasses SendTemperature, so the finite check is repeated here. Mode 1,
    // 3600 seconds and 21.5 give "override/1/487241198/21.50".
    if (!std::isfinite(temperature)) {
        CLog::Instance()->e(Name(), "StartOverride - temperature is not a finite number, not sent");
        return;
    }
    SendCommand("override/" + IntText(mode) + "/" + IntText(OverrideEndField(seconds)) + "/" +
                    TwoDecimalsText(temperature),
                false);
}

void CIRoomControl::SetAbsentTempOffset(float min, float max) {
    // The two offsets are separate commands, maximum first, each with its own finite check: a NaN
    // maximum does not hold back a valid minimum.
    SetAbsentTempMaxOffset(max);
    SetAbsentTempMinOffset(min);
}

void CIRoomControl::SetTargetTemperature(float t) {
    // The operating mode outranks the current mode. With 21.5, operating mode 3 sends
    // "setManualTemperature/21.50"; operating mode 0 with current mode 2 sends
    // "setComfortTemperatureCool/21.50".
    if (OperatingMode() > 2) return SetManualTemperature(t);
    if (IsHeating()) return SetComfortTempHeating(t);
    if (IsCooling()) return SetComfortTempCooling(t);
}

}  // namespace zk::wscommunicator
