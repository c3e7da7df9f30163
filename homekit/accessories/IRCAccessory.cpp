/*
 * Presents a room controller as a HomeKit thermostat. A state change makes processState recompute
 * the characteristics from the bound control, and a HomeKit write is dispatched by characteristic
 * to a handler that sends an override, an operating mode or comfort temperatures. Temperatures are
 * Celsius on the HomeKit side and are converted in the getters and commands when the controller
 * works in Fahrenheit. The heating and cooling abilities shape the service when
 * InitializeAccessory builds it, so a control whose abilities differ counts as changed.
 */
#include "homekit/accessories/IRCAccessory.h"

#include "homekit/IPluginServices.h"
#include "utils/PluginUtils.h"

namespace zk::homekit {

namespace ws = zk::wscommunicator;

namespace {
// The plugin's getters: a missing key or one of another kind gives `fallback`.
template <typename T, typename Getter>
T Stored(const picojson::object& stored, const char* key, T fallback, Getter get) {
    auto it = stored.find(key);
    // The getter writes into the by-value parameter, so whatever it leaves there is the result.
    if (it != stored.end()) get(it->second, fallback);
    return fallback;
}

uint8_t StoredUnit(const picojson::object& stored) {
    // Only the low byte is kept, so a stored 257 would read as 1.
    return static_cast<uint8_t>(Stored<int32_t>(stored, "tempUnit", 0, zk::plugin::GetInteger) & 0xff);
}
}  // namespace

// A null control gives unit 0 and no abilities.
CIRCAccessory::CIRCAccessory(ws::CIRoomControl* control)
    : CTypedControlAccessory(control),
      tempUnit(static_cast<uint8_t>(control ? control->TempUnit() & 0xffu : 0)),
      canHeat(control && control->CanHeat()),
      canCool(control && control->CanCool()) {}

CIRCAccessory::CIRCAccessory(const picojson::object& stored)
    : CTypedControlAccessory(stored),
      tempUnit(StoredUnit(stored)),
      canHeat(Stored(stored, "canHeat", false, zk::plugin::GetBool)),
      canCool(Stored(stored, "canCool", false, zk::plugin::GetBool)) {}

CIRCAccessory::~CIRCAccessory() {
    // No callback may run while the handlers are taken away, hence Shutdown before anything else.
    // The loop skips null pointers, so a service without threshold characteristics can be handled
    // here too.
    Shutdown();
    if (!service) return;
    for (CCharacteristicBase* c : {static_cast<CCharacteristicBase*>(service->TargTemp()),
                                   static_cast<CCharacteristicBase*>(service->TargHCState()),
                                   static_cast<CCharacteristicBase*>(service->TempUnit()),
                                   static_cast<CCharacteristicBase*>(service->CoolThreshold()),
                                   static_cast<CCharacteristicBase*>(service->HeatThreshold())})
        if (c) c->setWriteHandler(nullptr);
}

void CIRCAccessory::GetJson(picojson::object& object) const {
    CControlAccessoryBase::GetJson(object);
    // These keys must match the ones the constructor from a stored record reads, or the accessory
    // comes back with unit 0 and no abilities. JSON numbers are doubles in picojson, hence the
    // cast.
    object["tempUnit"] = picojson::value(static_cast<double>(tempUnit.load()));
    object["canHeat"] = picojson::value(canHeat);
    object["canCool"] = picojson::value(canCool);
}

void CIRCAccessory::AddControlMismatches(CControl* control, bool& changed) {
    auto* room = dynamic_cast<ws::CIRoomControl*>(control);
    if (!room) return;
    uint8_t unit = static_cast<uint8_t>(room->TempUnit() & 0xffu);
    // A different unit is taken over in place and does not raise changed. It also replaces a unit
    // that HomeKit wrote: with 1 written and 0 on the control, exchange returns 1 and the
    // characteristic goes back to 0.
    if (tempUnit.exchange(unit) != unit && service) service->TempUnit()->updateValue(unit, true);
    // The service was built for the old abilities and cannot follow new ones, so this asks for a
    // new accessory.
    if (room->CanHeat() != canHeat || room->CanCool() != canCool) changed = true;
}

void CIRCAccessory::InitializeAccessory() {
    CControlAccessoryBase::InitializeAccessory();
    service = new CThermostatService(GetHomeKitName(), true, canHeat, canCool);
    StoreService(service);
    service->TargTemp()->setWriteHandler(WriteGate());
    service->TargHCState()->setWriteHandler(WriteGate());
    service->TempUnit()->setWriteHandler(WriteGate());
    // The threshold characteristics are touched only when HasThresholds() holds, here as in
    // processState.
    if (HasThresholds()) {
        service->CoolThreshold()->setWriteHandler(WriteGate());
        service->HeatThreshold()->setWriteHandler(WriteGate());
    }
}

// ---------------------------------------------------------------- conversion

bool CIRCAccessory::DoesQbUseFahrenheit() const { return GetPluginServices()->DoesQbUseFahrenheit(); }

// The controller's own unit decides, not tempUnit, which is just the display unit. 68 °F becomes
// (68 - 32) / 1.8 = 20 °C.
float CIRCAccessory::GetTemperatureForHomeKit(float t) const {
    return DoesQbUseFahrenheit() ? static_cast<float>((t - 32.0) / 1.8) : t;
}

// The inverse, for values sent to the controller: 20 °C becomes 20 * 1.8 + 32 = 68 °F.
float CIRCAccessory::GetTemperatureForQuenbox(float t) const {
    return DoesQbUseFahrenheit() ? static_cast<float>(t * 1.8 + 32.0) : t;
}

// ------------------------------------------------------------- control access

float CIRCAccessory::TargetTemp() const {
    return GetTemperatureForHomeKit(
        ReadBound(0.0f, [](const ws::CIRoomControl& c) { return c.TargetTemp(); }));
}
float CIRCAccessory::CurrentTemp() const {
    return GetTemperatureForHomeKit(
        ReadBound(0.0f, [](const ws::CIRoomControl& c) { return c.CurrentTemp(); }));
}
float CIRCAccessory::ComfortTemp() const {
    return GetTemperatureForHomeKit(
        ReadBound(0.0f, [](const ws::CIRoomControl& c) { return c.ComfortTemp(); }));
}
float CIRCAccessory::ComfortTempHeating() const {
    return GetTemperatureForHomeKit(
        ReadBound(0.0f, [](const ws::CIRoomControl& c) { return c.ComfortTempHeating(); }));
}
float CIRCAccessory::ComfortTempCooling() const {
    return GetTemperatureForHomeKit(
        ReadBound(0.0f, [](const ws::CIRoomControl& c) { return c.ComfortTempCooling(); }));
}
uint8_t CIRCAccessory::OperatingMode() const {
    return ReadBound<uint8_t>(0, [](const ws::CIRoomControl& c) { return c.OperatingMode(); });
}
uint8_t CIRCAccessory::ActiveMode() const {
    return ReadBound<uint8_t>(0, [](const ws::CIRoomControl& c) { return c.ActiveMode(); });
}
bool CIRCAccessory::IsHeating() const {
    return ReadBound(false, [](const ws::CIRoomControl& c) { return c.IsHeating(); });
}
bool CIRCAccessory::IsCooling() const {
    return ReadBound(false, [](const ws::CIRoomControl& c) { return c.IsCooling(); });
}

// Callers pass t in Celsius; it is converted once here, so converting it beforehand would apply
// the formula twice.
void CIRCAccessory::StartOverride(int mode, unsigned long seconds, float t) {
    float qb = GetTemperatureForQuenbox(t);
    SendBound([mode, seconds, qb](ws::CIRoomControl& c) {
        c.StartOverride(static_cast<uint8_t>(mode), seconds, qb);
    });
}
void CIRCAccessory::StopOverride() {
    SendBound([](ws::CIRoomControl& c) { c.StopOverride(); });
}
void CIRCAccessory::SetOperatingMode(int mode) {
    SendBound([mode](ws::CIRoomControl& c) { c.SetOperatingMode(static_cast<uint8_t>(mode)); });
}
void CIRCAccessory::SetComfortTempHeating(float t) {
    float qb = GetTemperatureForQuenbox(t);
    SendBound([qb](ws::CIRoomControl& c) { c.SetComfortTempHeating(qb); });
}
void CIRCAccessory::SetComfortTempCooling(float t) {
    float qb = GetTemperatureForQuenbox(t);
    SendBound([qb](ws::CIRoomControl& c) { c.SetComfortTempCooling(qb); });
}

// ------------------------------------------------------------------- mapping

uint8_t CIRCAccessory::GetTargQuenboxHCState() const {
    // Active mode 2 is reported as off whatever the operating mode says. Otherwise the result is
    // HomeKit's 1 (heat), 2 (cool) or 3 (auto), and an unknown operating mode gives 0.
    if (ActiveMode() == 2) return 0;
    switch (OperatingMode()) {
        case 1:
        case 4: return 1;
        case 2:
        case 5: return 2;
        case 0:
        case 3: return 3;
        default: return 0;
    }
}

uint8_t CIRCAccessory::GetCurrQuenboxHCState() const {
    float low = TargetTemp();
    float high = low;
    const float current = CurrentTemp();
    // Outside auto both limits are the target temperature. In auto with thresholds they span a
    // band: with 20 and 24, a room at 22 is idle even if the control reports heating.
    if (HasThresholds() && GetTargQuenboxHCState() == 3) {
        low = GetHeatingThreshold();
        high = GetCoolingThreshold();
    }
    // The control's flag alone is not enough; the temperature must also lie beyond the limit.
    // Heating at 19 with a low limit of 20 gives 1, cooling at 25 with a high limit of 24 gives 2.
    if (IsHeating() && current < low) return 1;
    if (IsCooling() && current > high) return 2;
    return 0;
}

// The state that changed is ignored and everything is recomputed, because the HomeKit values
// depend on several states together.
void CIRCAccessory::processState(CState*) {
    if (!service) return;
    service->TargTemp()->updateValue(TargetTemp(), true);
    service->CurrTemp()->updateValue(CurrentTemp(), true);
    service->TempUnit()->updateValue(tempUnit.load(), true);
    if (HasThresholds()) {
        service->CoolThreshold()->updateValue(GetCoolingThreshold(), true);
        service->HeatThreshold()->updateValue(GetHeatingThreshold(), true);
    }
    service->TargHCState()->updateValue(GetTargQuenboxHCState(), true);
    service->CurrHCState()->updateValue(GetCurrQuenboxHCState(), true);
}

void CIRCAccessory::handleCharacteristicWrite(CCharacteristicBase* characteristic) {
    // Refusing null here also keeps a null argument from matching a characteristic the service
    // lacks.
    if (!service || !characteristic) return;
    if (characteristic == service->TargTemp()) {
        HandleTargetTempWrite(service->TargTemp()->readValue());
    } else if (characteristic == service->TargHCState()) {
        HandleTargetHCStateWrite(service->TargHCState()->readValue());
    } else if (characteristic == service->TempUnit()) {
        HandleTempUnitWrite(service->TempUnit()->readValue());
    } else if (HasThresholds() && characteristic == service->HeatThreshold()) {
        HandleHeatThresholdWrite(service->HeatThreshold()->readValue());
    } else if (HasThresholds() && characteristic == service->CoolThreshold()) {
        HandleCoolThresholdWrite(service->CoolThreshold()->readValue());
    }
}

// The target is set as a timed override in mode 3, leaving the comfort temperatures alone.
void CIRCAccessory::HandleTargetTempWrite(float t) { StartOverride(3, kTargetOverrideSeconds, t); }

void CIRCAccessory::HandleTargetHCStateWrite(uint8_t v) {
    switch (v) {
        // Off is a timed override in mode 2, the active mode GetTargQuenboxHCState reports as 0.
        // The other values set the operating mode that maps back to them, so auto (3) sends 0.
        case 0: StartOverride(2, kOffOverrideSeconds, 0.0f); break;
        case 1: SetOperatingMode(1); break;
        case 2: SetOperatingMode(2); break;
        case 3: SetOperatingMode(0); break;
        default: break;
    }
}

// Only what HomeKit shows; the controller and the conversions stay as they are.
void CIRCAccessory::HandleTempUnitWrite(uint8_t v) { tempUnit.store(v); }

void CIRCAccessory::HandleHeatThresholdWrite(float t) {
    // Heating must not end up above cooling, so cooling is raised first. With 20 and 24, writing
    // 25 sends cooling 25, then heating 25. Both sides of the comparison are Celsius.
    if (t > ComfortTempCooling()) SetComfortTempCooling(t);
    SetComfortTempHeating(t);
}

void CIRCAccessory::HandleCoolThresholdWrite(float t) {
    // The mirror case: with 20 and 24, writing 19 lowers heating to 19 before cooling is set to
    // 19.
    if (t < ComfortTempHeating()) SetComfortTempHeating(t);
    SetComfortTempCooling(t);
}

// ------------------------------------------------------------------ identify

int32_t CIRCAccessory::PerformIdentify(uint8_t step, int32_t saved) {
    // The room shows a visible change of mode: if it is off, an override one degree Celsius above
    // the target starts, 21 for a target of 20; otherwise it is switched off. Step 7 stops the
    // override, and saved passes through unused.
    if (step == 3) {
        if (ActiveMode() == 2)
            StartOverride(3, kIdentifyOverrideSeconds, static_cast<float>(TargetTemp() + 1.0));
        else
            StartOverride(2, kIdentifyOverrideSeconds, 0.0f);
    } else if (step == 7) {
        StopOverride();
    }
    return saved;
}

}  // namespace zk::homekit
