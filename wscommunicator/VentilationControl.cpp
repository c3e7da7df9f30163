/*
 * Ties three states to their members and keeps one flag that comes from the control's details
 * instead of a state. SetDetails fills the flag, Update copies it from another instance, and the
 * manual timer command combines its arguments with the current mode.
 */
#include "wscommunicator/VentilationControl.h"

#include "wscommunicator/CPJson.h"
#include "wscommunicator/WsUtils.h"

namespace zk::wscommunicator {

CVentilationControl::CVentilationControl(const std::string& uuid, const std::string& name,
                                         CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::Ventilation) {
    AddStateSlot("speed", &speed);
    AddStateSlot("ventReason", &ventReason);
    AddStateSlot("mode", &mode);
}

void CVentilationControl::SetDetails(picojson::value& details) {
    if (!details.is<picojson::object>()) {
        hasIndoorHumidity.store(false);
        return;
    }
    // An object without the member, or with one that gives no bool, leaves the flag as it was;
    // only details that are no object reset it.
    const auto& o = details.get<picojson::object>();
    auto it = o.find("hasIndoorHumidity");
    bool has = hasIndoorHumidity.load();
    if (it != o.end() && zk::CPJson::PJsonGetBool(it->second, has)) hasIndoorHumidity.store(has);
}

bool CVentilationControl::Update(CObjectBase* other, picojson::value& details) {
    if (!other) return false;
    bool changed = CControl::Update(other, details);
    if (auto* o = dynamic_cast<CVentilationControl*>(other)) {
        bool fresh = o->HasIndoorHumidity();
        // exchange stores the new flag and returns the old one in a single step, so a difference
        // is reported exactly when this call changed it.
        if (hasIndoorHumidity.exchange(fresh) != fresh) changed = true;
    }
    return changed;
}

void CVentilationControl::Finalize() { PickStates(); }

void CVentilationControl::CmdStartManualTimer(float speedValue, unsigned long seconds) {
    // ReadInt instead of Mode(), whose uint8_t could not carry a mode above 255. With mode 2, a
    // speed of 55.9 and 600 seconds the command is "setTimer/600/55/2/-1".
    int modeValue = ReadInt(mode);
    SendCommand("setTimer/" + std::to_string(seconds) + "/" + std::to_string(TruncateToInt32(speedValue)) +
                    "/" + std::to_string(modeValue) + "/-1",
                false);
}

}  // namespace zk::wscommunicator
