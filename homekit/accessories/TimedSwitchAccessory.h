#pragma once
// A timed switch as a HomeKit switch: On is true while "deactivationDelay" is not 0, writes send
// "on" / "off".
#include <picojson.h>

#include <string>

#include "homekit/accessories/SwitchTypeAccessory.h"
#include "wscommunicator/TimedSwitchControl.h"

namespace zk::homekit {

class CTimedSwitchAccessory final : public CTypedSwitchAccessory<zk::wscommunicator::CTimedSwitchControl> {
public:
    explicit CTimedSwitchAccessory(zk::wscommunicator::CTimedSwitchControl* control);
    explicit CTimedSwitchAccessory(const picojson::object& stored);
    ~CTimedSwitchAccessory() override;

    std::string GetModel() const override { return "Switch (Timed)"; }
    // StateActive of the bound control, else On as it is.
    bool StateActive() {
        return ReadBound([](zk::wscommunicator::CTimedSwitchControl& c) { return c.StateActive(); });
    }
    // CmdActive on the bound control, else nothing.
    void CmdActive(bool on) {
        SendBound([on](zk::wscommunicator::CTimedSwitchControl& c) { c.CmdActive(on); });
    }

protected:
    bool ReadSwitchState() override { return StateActive(); }
    void SendSwitchCommand(bool on) override { CmdActive(on); }
    bool ReactsTo(const std::string& stateName) const override { return stateName == "deactivationDelay"; }
};

}  // namespace zk::homekit
