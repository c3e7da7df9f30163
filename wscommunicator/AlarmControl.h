/*
 * Gives typed access to an alarm's states and turns its commands into short texts. A getter passes
 * its own CState pointer to a Read helper of the base class, and a command passes one text to
 * SendCommand() without setting a member here.
 */
#pragma once
#include <string>

#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// "Alarm": a burglar alarm with arming, alarm level and delays. Each getter
// reads its own state, for readiness and for the value.
class CAlarmControl : public CControl {
public:
    CAlarmControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* communicator);
    void Finalize() override;

    bool StateArmed() const { return ReadBool(armed); }
    int StateNextLevel() const { return ReadInt(nextLevel); }
    int StateNextLevelDelay() const { return ReadInt(nextLevelDelay); }
    int StateNextLevelDelayTotal() const { return ReadInt(nextLevelDelayTotal); }
    int StateLevel() const { return ReadInt(level); }
    int StateArmedDelay() const { return ReadInt(armedDelay); }
    int StateArmedDelayTotal() const { return ReadInt(armedDelayTotal); }
    std::string StateSensors() const { return ReadText(sensors); }
    bool StateDisabledMotion() const { return ReadBool(disabledMove); }
    int StateStartTime() const { return ReadInt(startTime); }

    // False still sends an "on" command, "on/0"; switching off is CmdDisarm().
    void CmdArm(bool flag) { SendCommand(flag ? "on/1" : "on/0", false); }
    void CmdDelayedArm(bool flag) { SendCommand(flag ? "delayedon/1" : "delayedon/0", false); }
    void CmdDisarm() { SendCommand("off", false); }
    void CmdAcknowledge() { SendCommand("quit", false); }
    // The flag says disabled, not enabled: true sends "dismv/1".
    void CmdMotionDisabled(bool disabled) { SendCommand(disabled ? "dismv/1" : "dismv/0", false); }

private:
    // These pointers start as null, and the constructor registers their addresses as slots. The
    // getters pass them on without a null test of their own.
    CState* armed = nullptr;
    CState* nextLevel = nullptr;
    CState* nextLevelDelay = nullptr;
    CState* nextLevelDelayTotal = nullptr;
    CState* level = nullptr;
    CState* armedDelay = nullptr;
    CState* armedDelayTotal = nullptr;
    CState* sensors = nullptr;
    CState* disabledMove = nullptr;
    CState* startTime = nullptr;
};

}  // namespace zk::wscommunicator
