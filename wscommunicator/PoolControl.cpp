/*
 * Takes the pool's fixed properties from the structure details and its live values from states
 * found by name. SetDetails fills the atomics from JSON, while Update copies them from another
 * pool control and reports whether anything differed. The constructor selects the name map that
 * the readers at the end look their states up in.
 */
#include "wscommunicator/PoolControl.h"

#include "wscommunicator/CPJson.h"

namespace zk::wscommunicator {

CPoolControl::CPoolControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::Pool) {
    UseStateNameMap();
}

void CPoolControl::SetDetails(picojson::value& details) {
    if (!details.is<picojson::object>()) {
        hasActualTemp.store(false);
        swimmingMachineType.store(0);
        return;
    }
    const auto& o = details.get<picojson::object>();
    auto it = o.find("hasActualTemp");
    bool has = hasActualTemp.load();
    // Stored only when the read succeeds, so a missing key keeps the earlier flag.
    if (it != o.end() && zk::CPJson::PJsonGetBool(it->second, has)) hasActualTemp.store(has);
    // A missing key or another kind gives 0 here, not the value before.
    int type = 0;
    it = o.find("swimmingMachineType");
    if (it != o.end()) zk::CPJson::PJsonGetInt(it->second, type);
    swimmingMachineType.store(type);
}

bool CPoolControl::Update(CObjectBase* other, picojson::value& details) {
    if (!other) return false;
    bool changed = CControl::Update(other, details);
    // Another control class gets only the base merge.
    if (auto* o = dynamic_cast<CPoolControl*>(other)) {
        bool has = o->HasActualTemp();
        int type = o->SwimMachineType();
        // exchange returns the old value: going from type 0 to 2 yields 0, which differs, so
        // changed becomes true.
        if (hasActualTemp.exchange(has) != has) changed = true;
        if (swimmingMachineType.exchange(type) != type) changed = true;
    }
    return changed;
}

void CPoolControl::Finalize() { PickStates(); }

bool CPoolControl::SwimMachineActive() const {
    return ReadNamed("swimmingMachine", false, [](CState* s) { return s->IsReady() && s->GetBoolValue(); });
}

float CPoolControl::ActualTemp() const {
    // A result of 0.0 can also mean that the state is not ready yet.
    return ReadNamed("tempActual", 0.0f, [](CState* s) { return s->IsReady() ? s->GetFloatValue() : 0.0f; });
}

}  // namespace zk::wscommunicator
