#pragma once
#include <atomic>

#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// "Gate": a gate or garage door. Forced open and close are commands of their
// own from controller version "12.1.5.17" on; older controllers get them
// built from a stop and the plain command.
class CGateControl : public CControl {
public:
    CGateControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* communicator);
    // Also takes the gate type from the details' "animation" (1 to 5, else 0).
    bool Update(CObjectBase* other, picojson::value& details) override;
    void Finalize() override;

    // -1 closing, 1 opening, 0 at rest (or no value).
    int StateActive() const;
    double StatePosition() const { return ReadDouble(position); }
    bool StatePreventOpen() const { return ReadBool(preventOpen); }
    bool StatePreventClose() const { return ReadBool(preventClose); }
    bool IsOpening() const { return ReadInt(active) == 1; }
    bool IsClosing() const { return ReadInt(active) == -1; }
    int GateType() const { return gateType.load(); }

    void CmdStop() { SendCommand("stop", false); }
    void CmdOpen(bool force);
    void CmdClose(bool force);

private:
    bool HasForceCommands() const;

    CState* active = nullptr;
    CState* position = nullptr;
    CState* preventOpen = nullptr;
    CState* preventClose = nullptr;
    // Rewritten by Update on the loader thread.
    std::atomic<int> gateType{0};
};

}  // namespace zk::wscommunicator
