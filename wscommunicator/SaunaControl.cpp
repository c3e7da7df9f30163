/*
 * Reads a sauna's values through named states, looked up on every call once Finalize has rebuilt
 * the map; the vaporizer flag comes from the details and Update instead.
 */
#include "wscommunicator/SaunaControl.h"

#include "wscommunicator/CPJson.h"

namespace zk::wscommunicator {

CSaunaControl::CSaunaControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::Sauna) {
    UseStateNameMap();
}

void CSaunaControl::SetDetails(picojson::value& details) {
    if (!details.is<picojson::object>()) {
        hasVaporizer.store(false);
        return;
    }
    const auto& o = details.get<picojson::object>();
    // A missing key leaves the flag as it was, while details that are no object reset it.
    auto it = o.find("hasVaporizer");
    bool has = hasVaporizer.load();
    if (it != o.end() && zk::CPJson::PJsonGetBool(it->second, has)) hasVaporizer.store(has);
}

bool CSaunaControl::Update(CObjectBase* other, picojson::value& details) {
    if (!other) return false;
    bool changed = CControl::Update(other, details);
    if (auto* o = dynamic_cast<CSaunaControl*>(other)) {
        bool fresh = o->HasEvaporator();
        // exchange returns the old flag, so true over false reports a change and true over true
        // none.
        if (hasVaporizer.exchange(fresh) != fresh) changed = true;
    }
    return changed;
}

void CSaunaControl::Finalize() {
    PickStates();
    // After the member mutex is released: these log what the structure lacks.
    Active();
    Power();
    TempActual();
    TempBench();
    TempTarget();
    HumidityTarget();
    HumidityActual();
    Mode();
}

bool CSaunaControl::Bool(const char* stateName) const {
    // SetNotReady keeps the old value, so readiness is checked first to hide a stale one.
    return ReadNamed(stateName, false, [](CState* s) { return s->IsReady() && s->GetBoolValue(); });
}

float CSaunaControl::Float(const char* stateName) const {
    return ReadNamed(stateName, 0.0f, [](CState* s) { return s->IsReady() ? s->GetFloatValue() : 0.0f; });
}

int CSaunaControl::Mode() const {
    // 0 equals SaunaModeOff, so a mode not yet received reads as off.
    return ReadNamed("mode", 0, [](CState* s) { return s->IsReady() ? s->GetIntValue() : 0; });
}

}  // namespace zk::wscommunicator
