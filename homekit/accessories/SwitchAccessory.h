#pragma once
// A switch control as a HomeKit switch: On follows "active", writes send "on" / "off".
#include <picojson.h>

#include <string>

#include "homekit/accessories/SwitchTypeAccessory.h"
#include "wscommunicator/SwitchControl.h"

namespace zk::homekit {

class CSwitchAccessory final : public CTypedSwitchAccessory<zk::wscommunicator::CSwitchControl> {
public:
    explicit CSwitchAccessory(zk::wscommunicator::CSwitchControl* control);
    explicit CSwitchAccessory(const picojson::object& stored);
    ~CSwitchAccessory() override;

    std::string GetModel() const override { return "Switch"; }
    // StateActive of the bound control, else On as it is.
    bool StateActive() {
        return ReadBound([](zk::wscommunicator::CSwitchControl& c) { return c.StateActive(); });
    }
    // CmdActive on the bound control, else nothing.
    void CmdActive(bool on) {
        SendBound([on](zk::wscommunicator::CSwitchControl& c) { c.CmdActive(on); });
    }

protected:
    bool ReadSwitchState() override { return StateActive(); }
    void SendSwitchCommand(bool on) override { CmdActive(on); }
    bool ReactsTo(const std::string& stateName) const override { return stateName == "active"; }
};

}  // namespace zk::homekit
