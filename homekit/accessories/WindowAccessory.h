#pragma once
// A motorised window of the controller as a HomeKit window. The controller
// gives position and target as fractions (0 closed, 1 fully open) and the
// direction of movement; HomeKit shows percent and a position state, and sets
// a target position.
#include <picojson.h>

#include <cstdint>
#include <optional>
#include <string>

#include "homekit/accessories/TypedControlAccessory.h"
#include "homekit/services/WindowService.h"
#include "wscommunicator/WindowControl.h"

namespace zk::homekit {

class CWindowAccessory final : public CTypedControlAccessory<zk::wscommunicator::CWindowControl> {
public:
    explicit CWindowAccessory(zk::wscommunicator::CWindowControl* control);
    explicit CWindowAccessory(const picojson::object& stored);
    ~CWindowAccessory() override;

    std::string GetModel() const override { return "Window"; }
    void InitializeAccessory() override;
    void processState(CState* state) override;
    // The written percentage as the controller's target.
    void handleCharacteristicWrite(CCharacteristicBase* characteristic) override;
    // Moves briefly twice each way, first closing when nearly open.
    int32_t PerformIdentify(uint8_t step, int32_t saved) override;

    // round(p x 100), the product in single precision and its rounding (half
    // away from zero) in double, within 0..100: the percentages are 8-bit
    // values, so nothing outside may reach them. NaN gives no value.
    static std::optional<int32_t> ZkState2HkValue(float position);

    // 0 while no control is bound.
    float StatePosition() const;
    float StateTargetPosition() const;
    int StateDirection() const;
    // Each skipped while no control is bound.
    void CmdOpen(bool on);
    void CmdClose(bool on);
    void CmdMoveToPosition(int position);

    CWindowService* GetWindowService() const { return service; }

private:
    void UpdatePositionState();
    void UpdateTargetPosition();
    void IdentifyCmd(bool close, bool on) { close ? CmdClose(on) : CmdOpen(on); }

    CWindowService* service = nullptr;
};

}  // namespace zk::homekit
