/*
 * Builds a thermostat service whose set of characteristics depends on whether the device can heat,
 * cool or both. The two capability flags are fixed at construction and read in InitializeService,
 * which derives the permitted modes from them before creating anything. Modes, temperatures and
 * display unit are present in each case, while the two thresholds are added just for devices that
 * do both.
 */
#include "homekit/services/ThermostatService.h"

#include <vector>

#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/FloatCharacteristic.h"
#include "homekit/characteristics/HeatCoolStateCharacteristic.h"
#include "homekit/services/ServiceConfig.h"

namespace zk::homekit {

namespace {
// Shared setup for the temperature characteristics: Celsius, in steps of 0.1. The caller still has
// to store the result, which hands it to the service.
CFloatCharacteristic* Temperature(const char* name, const HAPUUID* type, uint64_t iid, float min, float max,
                                  const char* description, CharacteristicPerms perms) {
    auto* c = Configured(new CFloatCharacteristic(name, type, iid), description, perms,
                         kHAPCharacteristicUnits_Celsius);
    c->SetValueRange(min, max, 0.1f);
    return c;
}
}  // namespace

CThermostatService::CThermostatService(std::string name, bool primary, bool canHeat, bool canCool)
    : CServiceBase(std::move(name), &kHAPServiceType_Thermostat, 144, 145, primary),
      canHeat(canHeat),
      canCool(canCool) {}

void CThermostatService::InitializeService() {
    CServiceBase::InitializeService();
    // Modes are 0 off, 1 heat, 2 cool and, for the target only, 3 auto. A heating-only device gets
    // {0, 1} for both lists, a cooling-only one {0, 2}, and one with both gets {0, 1, 2} as
    // current and {0, 1, 2, 3} as target.
    std::vector<uint8_t> current{0};
    if (canHeat) current.push_back(1);
    if (canCool) current.push_back(2);
    // Copied before 3 is added, because auto is a mode to request; the device itself is then
    // heating, cooling or off.
    std::vector<uint8_t> target = current;
    if (canHeat && canCool) target.push_back(3);

    // Values were pushed in ascending order, so back() is the maximum. It is 2 for a cooling-only
    // device, where the valid values are still needed to exclude 1. With neither capability the
    // list is {0} and the maximum is 0.
    currHCState = Configured(
        new CHeatCoolStateCharacteristic("CurrHCState", &kHAPCharacteristicType_CurrentHeatingCoolingState,
                                         146, current.back()),
        "heating-cooling.current", kPermsReadEvents);
    currHCState->SetValidValuesVector(current);
    StoreCharacteristic(currHCState);
    targHCState =
        Configured(new CHeatCoolStateCharacteristic(
                       "TargHCState", &kHAPCharacteristicType_TargetHeatingCoolingState, 147, target.back()),
                   "heating-cooling.target", kPermsReadWriteEvents);
    targHCState->SetValidValuesVector(target);
    StoreCharacteristic(targHCState);
    // The measured temperature spans 0 to 100, wider than the 10 to 38 that can be requested
    // below.
    currTemp = Temperature("CurrTemp", &kHAPCharacteristicType_CurrentTemperature, 148, 0, 100,
                           "temperature.current", kPermsReadEvents);
    StoreCharacteristic(currTemp);
    targTemp = Temperature("TargTemp", &kHAPCharacteristicType_TargetTemperature, 149, 10, 38,
                           "temperature.target", kPermsReadWriteEvents);
    StoreCharacteristic(targTemp);
    // This selects the unit for display; the temperature characteristics themselves stay in
    // Celsius.
    tempUnit = Configured(
        new CUInt8Characteristic("TempUnit", &kHAPCharacteristicType_TemperatureDisplayUnits, 150, 0, 1),
        "temperature.units", kPermsReadWriteEvents);
    tempUnit->SetValueNames({"celsius", "fahrenheit"});
    StoreCharacteristic(tempUnit);
    // Thresholds bound the auto mode, which needs both capabilities. Otherwise both pointers stay
    // null, and callers of CoolThreshold() and HeatThreshold() must check for that.
    if (!(canHeat && canCool)) return;
    coolThreshold = Temperature("CoolThreshold", &kHAPCharacteristicType_CoolingThresholdTemperature, 151, 10,
                                35, "temperature.cooling-threshold", kPermsReadWriteEvents);
    StoreCharacteristic(coolThreshold);
    heatThreshold = Temperature("HeatThreshold", &kHAPCharacteristicType_HeatingThresholdTemperature, 152, 0,
                                25, "temperature.heating-threshold", kPermsReadWriteEvents);
    StoreCharacteristic(heatThreshold);
}

void CThermostatService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    setServiceDebugDesc("thermostat");
}

}  // namespace zk::homekit
