#pragma once
// A controller gate as a HomeKit garage door opener. The door states derive
// from the gate's movement and position; the accessory remembers the target
// state it last reported, so that a gate stopped half way keeps the target
// it was moving to, and re-opens the gate when the controller starts
// preventing it from closing (something is in the way).
#include <picojson.h>

#include <cstdint>
#include <string>

#include "homekit/accessories/TypedControlAccessory.h"
#include "homekit/services/GarageDoorOpenerService.h"
#include "wscommunicator/GateControl.h"

namespace zk::homekit {

class CGateAccessory final : public CTypedControlAccessory<zk::wscommunicator::CGateControl> {
public:
    // No target reported yet.
    static constexpr uint8_t kNoTarget = 99;

    explicit CGateAccessory(zk::wscommunicator::CGateControl* control);
    explicit CGateAccessory(const picojson::object& stored);
    ~CGateAccessory() override;

    std::string GetModel() const override { return "Gate"; }
    void InitializeAccessory() override;
    void processState(CState* state) override;
    // 0 opens, 1 closes, both in the forced form.
    void handleCharacteristicWrite(CCharacteristicBase* characteristic) override;
    // Moves a little (closing when nearly open), reverses at step 4 and
    // stops at step 7.
    int32_t PerformIdentify(uint8_t step, int32_t saved) override;

    // False or 0.0 while no control is bound; IsOpening and IsClosing then
    // also log that the control is not ready.
    bool StatePreventClose() const;
    double StatePosition() const;
    bool IsOpening() const;
    bool IsClosing() const;
    // Each skipped while no control is bound.
    void CmdOpen();
    void CmdClose();
    void CmdStop();

    uint8_t LastTarget() const;
    CGarageDoorOpenerService* GetGarageDoorOpenerService() const { return service; }

private:
    void IdentifyCmd(bool close) { close ? CmdClose() : CmdOpen(); }

    CGarageDoorOpenerService* service = nullptr;
    uint8_t lastTarget = kNoTarget;  // binding lock
};

}  // namespace zk::homekit
