#pragma once
#include "homekit/characteristics/FloatCharacteristic.h"
#include "homekit/characteristics/HeatCoolStateCharacteristic.h"
#include "homekit/characteristics/UInt8Characteristic.h"
#include "homekit/services/ServiceBase.h"

namespace zk::homekit {

// Thermostat (IID 144, Name 145): current 146 and target 147 heating/cooling
// state (their valid values follow the capabilities), current 148 and target
// 149 temperature, display units 150, and, when it can both heat and cool,
// the cooling 151 and heating 152 thresholds.
class CThermostatService : public CServiceBase {
public:
    CThermostatService(std::string name, bool primary, bool canHeat, bool canCool);
    void InitializeService() override;
    void PrepareHAPService(const HAPUUID* type, uint64_t iid) override;

    CHeatCoolStateCharacteristic* CurrHCState() const { return currHCState; }
    CHeatCoolStateCharacteristic* TargHCState() const { return targHCState; }
    CFloatCharacteristic* CurrTemp() const { return currTemp; }
    CFloatCharacteristic* TargTemp() const { return targTemp; }
    CFloatCharacteristic* CoolThreshold() const { return coolThreshold; }
    CFloatCharacteristic* HeatThreshold() const { return heatThreshold; }
    CUInt8Characteristic* TempUnit() const { return tempUnit; }

private:
    CHeatCoolStateCharacteristic* currHCState = nullptr;
    CHeatCoolStateCharacteristic* targHCState = nullptr;
    CFloatCharacteristic* currTemp = nullptr;
    CFloatCharacteristic* targTemp = nullptr;
    CFloatCharacteristic* coolThreshold = nullptr;
    CFloatCharacteristic* heatThreshold = nullptr;
    CUInt8Characteristic* tempUnit = nullptr;
    const bool canHeat;
    const bool canCool;
};

}  // namespace zk::homekit
