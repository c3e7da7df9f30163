/*
 * Gives a gate's four reported states to the shared control code and turns open and close requests
 * into command text. A reload goes through Update, which refreshes the gate type, while Finalize
 * picks the states the getters read. Forced commands depend on the controller version and, failing
 * that, on the last direction read.
 */
#include "wscommunicator/GateControl.h"

#include "wscommunicator/CPJson.h"
#include "wscommunicator/QbWebsocketCommunicator.h"

namespace zk::wscommunicator {

CGateControl::CGateControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::Gate) {
    AddStateSlot("active", &active);
    AddStateSlot("position", &position);
    AddStateSlot("preventOpen", &preventOpen);
    AddStateSlot("preventClose", &preventClose);
}

bool CGateControl::Update(CObjectBase* other, picojson::value& details) {
    if (!other) return false;
    bool changed = CControl::Update(other, details);
    // Null details keep the present gate type; any other non-object falls through and resets it to
    // 0.
    if (details.is<picojson::null>()) return changed;
    int animation = 0;
    if (details.is<picojson::object>()) {
        const auto& o = details.get<picojson::object>();
        auto it = o.find("animation");
        if (it != o.end()) zk::CPJson::PJsonGetInt(it->second, animation);
    }
    // An animation of 3 is kept, while 7 or a missing key gives 0.
    int type = animation >= 1 && animation <= 5 ? animation : 0;
    // The exchange stands left of the || so that the new type is stored even when the base class
    // already reported a change.
    return gateType.exchange(type) != type || changed;
}

void CGateControl::Finalize() { PickStates(); }

int CGateControl::StateActive() const {
    int v = ReadInt(active);
    // Folds unexpected values into 0, so a reading of 2 takes the default branch of both switches.
    return v == -1 || v == 1 ? v : 0;
}

bool CGateControl::HasForceCommands() const {
    // Without a communicator the answer is false, which selects the stop-and-reverse fallback.
    return Communicator() && Communicator()->HasRequiredVersion("12.1.5.17");
}

void CGateControl::CmdOpen(bool force) {
    if (!force) return SendCommand("open", false);
    if (HasForceCommands()) return SendCommand("forceOpen", false);
    switch (StateActive()) {
        case 1:  // already opening
            return;
        // The stop has to be queued before the reversal: a closing gate gets "stop", then "open".
        case -1: SendCommand("stop", false); return SendCommand("open", false);
        default: return SendCommand("open", false);
    }
}

void CGateControl::CmdClose(bool force) {
    if (!force) return SendCommand("close", false);
    if (HasForceCommands()) return SendCommand("forceClose", false);
    switch (StateActive()) {
        case -1:  // already closing
            return;
        case 1: SendCommand("stop", false); return SendCommand("close", false);
        default: return SendCommand("close", false);
    }
}

}  // namespace zk::wscommunicator
