#pragma once
// A controller blind as a HomeKit window covering. The controller's position
// runs from 0 (fully up) to 1 (fully down) as a fraction, HomeKit's from 0
// (closed) to 100 (open) in percent; blinds with slats (jalousies) also get
// the horizontal tilt, slats 0 (open) to 1 (closed) mapped to 0 to -90
// degrees. A blind at rest never shows HomeKit a pending target.
#include <picojson.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "homekit/accessories/TypedControlAccessory.h"
#include "homekit/services/WindowCoveringService.h"
#include "wscommunicator/JalousieControl.h"

namespace zk::homekit {

class CJalousieAccessory final : public CTypedControlAccessory<zk::wscommunicator::CJalousieControl> {
public:
    explicit CJalousieAccessory(zk::wscommunicator::CJalousieControl* control);
    // "isJalousie" (false when missing); not bound.
    explicit CJalousieAccessory(const picojson::object& stored);
    ~CJalousieAccessory() override;

    std::string GetModel() const override { return "Shading"; }
    void GetJson(picojson::object& object) const override;
    // A window covering named GetHomeKitName(), primary, with tilt exactly for a
    // jalousie.
    void InitializeAccessory() override;
    void processState(CState* state) override;
    void handleCharacteristicWrite(CCharacteristicBase* characteristic) override;
    // Down and up twice, first down when the blind is nearly open.
    int32_t PerformIdentify(uint8_t step, int32_t saved) override;

    void handleTargetPositionWrite(int target);
    void handleTargetTiltAngleWrite(int angle);

    // Controller position to HomeKit percent: 100 - round(p x 100) over p
    // clamped to 0..1; NaN gives no value.
    static std::optional<int32_t> ZkToHkPos(double position);
    // HomeKit percent to controller percent (a HomeKit value is 0..100 already).
    static int32_t HkToZkPos(int32_t position) { return 100 - std::min(std::max(position, 0), 100); }
    // Slat position to tilt angle: -round(p x 100 x 0.9) within -90..0; NaN
    // gives no value.
    static std::optional<int32_t> ZkToHkShadePos(double position);
    // Tilt angle to slat percent; an angle above 0 is logged and taken as 0.
    int32_t HkToZkShadePos(int32_t angle) const;

    bool IsJalousie() const { return isJalousie; }
    // Each 0 while no control is bound.
    double StatePosition() const;
    double StateTargetPosition() const;
    double StateShadePosition() const;
    double StateShadeTargetPosition() const;
    int StateDirection() const;
    // Each skipped while no control is bound.
    void CmdUp(bool on);
    void CmdDown(bool on);
    void CmdStop();
    void CmdManualPosition(int position);
    void CmdManualLamelle(int lamelle);
    void CmdManualPosAndLamelle(int position, int lamelle);

    CWindowCoveringService* GetWindowCoveringService() const { return service; }

protected:
    void AddControlMismatches(CControl* control, bool& changed) override;

private:
    void UpdatePositionState();
    void IdentifyCmd(bool down, bool on);

    CWindowCoveringService* service = nullptr;
    const bool isJalousie;
};

}  // namespace zk::homekit
