/*
 * Reads one on/off state through a state pointer and sends "on" or "off" as commands; CmdActive
 * itself writes no state, so StateActive reports what the state holds.
 */
#pragma once
#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// "Switch": one "active" state, "on" / "off".
class CSwitchControl : public CControl {
public:
    CSwitchControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* communicator);
    void Finalize() override;

    bool StateActive() const { return ReadBool(active); }
    void CmdActive(bool on) { SendCommand(on ? "on" : "off", false); }

private:
    CState* active = nullptr;
};

}  // namespace zk::wscommunicator
