#pragma once
#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// "TimedSwitch": active while its deactivation delay runs.
class CTimedSwitchControl : public CControl {
public:
    CTimedSwitchControl(const std::string& uuid, const std::string& name,
                        CQbWebsocketCommunicator* communicator);
    void Finalize() override;

    // The delay as an integer: 0 is off; -1 (on without a timer) and any
    // running delay are on.
    bool StateActive() const { return ReadInt(deactivationDelay) != 0; }
    int StateDeactivationDelay() const { return ReadInt(deactivationDelay); }
    int StateDeactivationDelayTotal() const { return ReadInt(deactivationDelayTotal); }

    void CmdActive(bool on) { SendCommand(on ? "on" : "off", false); }
    // Kept: part of the control's command set, though no accessory triggers it yet.
    void CmdTrigger() { SendCommand("trigger", false); }

private:
    CState* deactivationDelay = nullptr;
    CState* deactivationDelayTotal = nullptr;
};

}  // namespace zk::wscommunicator
