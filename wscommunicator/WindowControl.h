/*
 * Exposes the window's states as typed reads and its movements as text commands. The reads go
 * through the state pointers on each call and nothing is cached here, so two calls in a row may
 * see different values.
 */
#pragma once
#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// "Window": a motorised window with position, direction and lock reason.
class CWindowControl : public CControl {
public:
    CWindowControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* communicator);
    void Finalize() override;

    float StatePosition() const { return ReadFloat(position); }
    float StateTargetPosition() const { return ReadFloat(targetPosition); }
    int StateDirection() const { return ReadInt(direction); }
    // Locked means that the reason text is not empty; there is no separate lock flag.
    bool StateLocked() const { return !ReadText(lockedReason).empty(); }
    std::string StateLockedReason() const { return ReadText(lockedReason); }

    // False sends "open/off", which is not the same as a close command.
    void CmdOpen(bool on) { SendCommand(on ? "open/on" : "open/off", false); }
    void CmdClose(bool on) { SendCommand(on ? "close/on" : "close/off", false); }
    void CmdFullOpen() { SendCommand("fullopen", false); }
    void CmdFullClose() { SendCommand("fullclose", false); }
    void CmdStop() { SendCommand("stop", false); }
    // A target of 40 sends "moveToPosition/40/force". The number goes out as given, so any range
    // limit is up to the caller.
    void CmdMoveToPosition(int target) {
        SendCommand("moveToPosition/" + std::to_string(target) + "/force", false);
    }

private:
    CState* position = nullptr;
    CState* targetPosition = nullptr;
    CState* direction = nullptr;
    CState* lockedReason = nullptr;
};

}  // namespace zk::wscommunicator
