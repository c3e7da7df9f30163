#pragma once
#include <atomic>
#include <cstdint>

#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// "Ventilation": fan speed, the reason it runs, its mode and a manual timer.
class CVentilationControl : public CControl {
public:
    CVentilationControl(const std::string& uuid, const std::string& name,
                        CQbWebsocketCommunicator* communicator);
    bool Update(CObjectBase* other, picojson::value& details) override;
    void SetDetails(picojson::value& details) override;
    void Finalize() override;

    float Speed() const { return ReadFloat(speed); }
    uint8_t VentReason() const { return ReadUInt8(ventReason); }
    uint8_t Mode() const { return ReadUInt8(mode); }
    bool HasIndoorHumidity() const { return hasIndoorHumidity.load(); }

    void CmdStopTimer() { SendCommand("setTimer/0", false); }
    // "setTimer/" seconds "/" speed "/" mode "/-1": the speed truncated to
    // int32 (NaN 0, clamped at the ends, so never "nan" or "inf"), the mode
    // as its full integer when its state has a value, else 0.
    void CmdStartManualTimer(float speed, unsigned long seconds);

private:
    CState* speed = nullptr;
    CState* ventReason = nullptr;
    CState* mode = nullptr;
    // Rewritten by Update on the loader thread while accessories read it.
    std::atomic<bool> hasIndoorHumidity{false};
};

}  // namespace zk::wscommunicator
