#pragma once
// A controller ventilation as a HomeKit fan (the fan service's second
// version) and, when it measures indoor humidity, a humidity sensor in the
// same accessory. The controller runs the ventilation automatically unless a
// manual timer is active: every HomeKit change becomes such a timer (four
// hours for active and target state, one hour for the speed), and automatic
// stops it.
#include <picojson.h>

#include <cstdint>
#include <string>

#include "homekit/accessories/TypedControlAccessory.h"
#include "homekit/services/FanService.h"
#include "homekit/services/HumiditySensorService.h"
#include "wscommunicator/VentilationControl.h"

namespace zk::homekit {

class CVentilationAccessory final : public CTypedControlAccessory<zk::wscommunicator::CVentilationControl> {
public:
    // Manual timer lengths in seconds.
    static constexpr unsigned long kLongTimerSeconds = 14400;
    static constexpr unsigned long kShortTimerSeconds = 3600;
    // The controller's ventilation reason for a manual timer.
    static constexpr uint8_t kManualVentReason = 7;

    explicit CVentilationAccessory(zk::wscommunicator::CVentilationControl* control);
    // "hasIndoorHumidity" (false when missing); not bound.
    explicit CVentilationAccessory(const picojson::object& stored);
    ~CVentilationAccessory() override;

    std::string GetModel() const override { return "Ventilation"; }
    void GetJson(picojson::object& object) const override;
    // The fan, primary; then, with indoor humidity, the humidity sensor.
    void InitializeAccessory() override;
    void processState(CState* state) override;
    void handleCharacteristicWrite(CCharacteristicBase* characteristic) override;
    // Full speed or stopped, twice, then automatic again.
    int32_t PerformIdentify(uint8_t step, int32_t saved) override;

    void HandleQbVentReasonChanged(uint8_t reason);
    void HandleFanTargetStateWrite(uint8_t v);
    void HandleFanRotationSpeedWrite(float speed);
    void HandleFanActiveWrite(uint8_t v);

    // 0 while no control is bound.
    float Speed() const;
    uint8_t VentReason() const;
    bool HasIndoorHumidity() const { return hasIndoorHumidity; }
    // Each skipped while no control is bound.
    void CmdStartManualTimer(float speed, unsigned long seconds);
    void CmdStartManualTimer(float speed) { CmdStartManualTimer(speed, kShortTimerSeconds); }
    void CmdStopTimer();

    CFanService* GetFanService() const { return fanService; }
    CHumiditySensorService* GetHumidityService() const { return humidityService; }

protected:
    void AddControlMismatches(CControl* control, bool& changed) override;

private:
    CFanService* fanService = nullptr;
    CHumiditySensorService* humidityService = nullptr;
    const bool hasIndoorHumidity;
};

}  // namespace zk::homekit
