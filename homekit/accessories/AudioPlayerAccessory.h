#pragma once
// An audio zone as a HomeKit switch: On is "playing", re-read on a change of any state of the zone
// (volume included); writes send "play" / "pause".
#include <picojson.h>

#include <string>

#include "homekit/accessories/SwitchTypeAccessory.h"
#include "wscommunicator/AudioPlayerControl.h"

namespace zk::homekit {

class CAudioPlayerAccessory final : public CTypedSwitchAccessory<zk::wscommunicator::CAudioPlayerControl> {
public:
    explicit CAudioPlayerAccessory(zk::wscommunicator::CAudioPlayerControl* control);
    explicit CAudioPlayerAccessory(const picojson::object& stored);
    ~CAudioPlayerAccessory() override;

    std::string GetModel() const override { return "Switch (Audio)"; }
    // Play of the bound control, else On as it is.
    bool StatePlay() {
        return ReadBound([](zk::wscommunicator::CAudioPlayerControl& c) { return c.Play(); });
    }
    // CmdSetPlay on the bound control, else nothing.
    void CmdPlay(bool on) {
        SendBound([on](zk::wscommunicator::CAudioPlayerControl& c) { c.CmdSetPlay(on); });
    }

protected:
    bool ReadSwitchState() override { return StatePlay(); }
    void SendSwitchCommand(bool on) override { CmdPlay(on); }
    bool ReactsTo(const std::string&) const override { return true; }
};

}  // namespace zk::homekit
