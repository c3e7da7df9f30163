#pragma once
// A room climate controller as a HomeKit thermostat. HomeKit works in
// degrees Celsius; a controller that works in Fahrenheit is converted at
// every read and write, asking the plugin each time. The heating/cooling
// states HomeKit may see and set follow the capabilities the accessory was
// created with. Writes become temporary overrides, operating mode changes or
// comfort temperature changes.
#include <picojson.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "homekit/accessories/TypedControlAccessory.h"
#include "homekit/services/ThermostatService.h"
#include "wscommunicator/IRoomControl.h"

namespace zk::homekit {

class CIRCAccessory final : public CTypedControlAccessory<zk::wscommunicator::CIRoomControl> {
public:
    // Override lengths in seconds.
    static constexpr unsigned long kTargetOverrideSeconds = 36000;
    static constexpr unsigned long kOffOverrideSeconds = 14400;
    static constexpr unsigned long kIdentifyOverrideSeconds = 20;

    explicit CIRCAccessory(zk::wscommunicator::CIRoomControl* control);
    // "tempUnit", "canHeat", "canCool" (missing: 0 or false); not bound.
    explicit CIRCAccessory(const picojson::object& stored);
    ~CIRCAccessory() override;

    std::string GetModel() const override { return "IRC"; }
    void GetJson(picojson::object& object) const override;
    // The thresholds exist, and are written, only when it can heat and cool.
    void InitializeAccessory() override;
    void processState(CState* state) override;
    void handleCharacteristicWrite(CCharacteristicBase* characteristic) override;
    // Step 3 a short override (one degree up when off, else off), step 7 its end.
    int32_t PerformIdentify(uint8_t step, int32_t saved) override;

    void HandleTargetTempWrite(float t);
    void HandleTargetHCStateWrite(uint8_t v);
    void HandleTempUnitWrite(uint8_t v);
    // Both keep the heating comfort temperature at or below the cooling one.
    void HandleHeatThresholdWrite(float t);
    void HandleCoolThresholdWrite(float t);

    // The plugin's answer, asked anew for every conversion.
    bool DoesQbUseFahrenheit() const;
    // Controller unit to Celsius, and back; computed in double.
    float GetTemperatureForHomeKit(float t) const;
    float GetTemperatureForQuenbox(float t) const;

    // HomeKit target state: 0 off, 1 heat, 2 cool, 3 auto.
    uint8_t GetTargQuenboxHCState() const;
    // HomeKit current state: 0 idle, 1 heating, 2 cooling.
    uint8_t GetCurrQuenboxHCState() const;

    // In Celsius; 0 while no control is bound.
    float TargetTemp() const;
    float CurrentTemp() const;
    float ComfortTemp() const;
    float ComfortTempHeating() const;
    float ComfortTempCooling() const;
    float GetHeatingThreshold() const { return ComfortTempHeating(); }
    float GetCoolingThreshold() const { return ComfortTempCooling(); }
    // 0 or false while no control is bound.
    uint8_t OperatingMode() const;
    uint8_t ActiveMode() const;
    bool IsHeating() const;
    bool IsCooling() const;
    uint8_t GetTempUnit() const { return tempUnit.load(); }
    bool CanHeat() const { return canHeat; }
    bool CanCool() const { return canCool; }

    // Temperatures in Celsius, converted for the controller; each skipped
    // while no control is bound.
    void StartOverride(int mode, unsigned long seconds, float t);
    void StopOverride();
    void SetOperatingMode(int mode);
    void SetComfortTempHeating(float t);
    void SetComfortTempCooling(float t);

    CThermostatService* GetThermostatService() const { return service; }

protected:
    // Changed capabilities need a rebuild; a changed unit only updates the
    // display units.
    void AddControlMismatches(CControl* control, bool& changed) override;

private:
    bool HasThresholds() const { return canHeat && canCool; }

    CThermostatService* service = nullptr;
    std::atomic<uint8_t> tempUnit{0};  // display units: 0 Celsius, 1 Fahrenheit
    const bool canHeat;
    const bool canCool;
};

}  // namespace zk::homekit
