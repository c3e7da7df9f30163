#pragma once
// A controller burglar alarm as a HomeKit security system: armed with motion
// detection is away, armed without it stay (or night), an alarm level above
// 0 triggered. Complete, but the accessory factory never creates it: the
// alarm is not among the control types offered to HomeKit.
#include <picojson.h>

#include <cstdint>
#include <string>

#include "homekit/accessories/TypedControlAccessory.h"
#include "homekit/services/SecuritySystemService.h"
#include "wscommunicator/AlarmControl.h"

namespace zk::homekit {

class CAlarmAccessory final : public CTypedControlAccessory<zk::wscommunicator::CAlarmControl> {
public:
    // HomeKit's security system states.
    static constexpr uint8_t kStay = 0, kAway = 1, kNight = 2, kDisarmed = 3, kTriggered = 4;

    explicit CAlarmAccessory(zk::wscommunicator::CAlarmControl* control);
    explicit CAlarmAccessory(const picojson::object& stored);
    ~CAlarmAccessory() override;

    std::string GetModel() const override { return "Alarm"; }
    void InitializeAccessory() override;
    // "armed", "disabledMove", "armedDelay" and "level" update both states.
    void processState(CState* state) override;
    // Arms (with motion for away), or disarms; the current state shows the
    // written state at once.
    void handleCharacteristicWrite(CCharacteristicBase* characteristic) override;
    // Motion detection toggles twice.
    int32_t PerformIdentify(uint8_t step, int32_t saved) override;

    void updateHkStates();

    // False or 0 while no control is bound.
    bool StateArmed() const;
    bool StateDisabledMotion() const;
    int StateLevel() const;
    int StateArmedDelay() const;
    // Each skipped while no control is bound.
    void CmdArm(bool withMotion);
    void CmdDisarm();
    void CmdMotionDisabled(bool disabled);

    CSecuritySystemService* GetSecuritySystemService() const { return service; }

private:
    CSecuritySystemService* service = nullptr;
};

}  // namespace zk::homekit
