#pragma once
// A push button that is a scene, as a HomeKit switch: On follows "active", writes send "on" / "off".
#include <picojson.h>

#include <string>

#include "homekit/accessories/SwitchTypeAccessory.h"
#include "wscommunicator/PushbuttonControl.h"

namespace zk::homekit {

class CSceneAccessory final : public CTypedSwitchAccessory<zk::wscommunicator::CPushbuttonControl> {
public:
    explicit CSceneAccessory(zk::wscommunicator::CPushbuttonControl* control);
    explicit CSceneAccessory(const picojson::object& stored);
    ~CSceneAccessory() override;

    std::string GetModel() const override { return "Switch (Scene)"; }
    // StateActive of the bound control, else On as it is.
    bool StateActive() {
        return ReadBound([](zk::wscommunicator::CPushbuttonControl& c) { return c.StateActive(); });
    }
    // CmdActive on the bound control, else nothing.
    void CmdActive(bool on) {
        SendBound([on](zk::wscommunicator::CPushbuttonControl& c) { c.CmdActive(on); });
    }

protected:
    bool ReadSwitchState() override { return StateActive(); }
    void SendSwitchCommand(bool on) override { CmdActive(on); }
    bool ReactsTo(const std::string& stateName) const override { return stateName == "active"; }
};

}  // namespace zk::homekit
