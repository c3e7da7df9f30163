#pragma once
#include <atomic>
#include <string>

#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// "Jalousie": a blind, shutter, curtain or awning. Animation 0 marks a blind
// with slats. The combined position-and-slat command needs controller
// version "12.1.5.18"; older ones get the two single commands.
class CJalousieControl : public CControl {
public:
    CJalousieControl(const std::string& uuid, const std::string& name,
                     CQbWebsocketCommunicator* communicator);
    bool Update(CObjectBase* other, picojson::value& details) override;
    void SetDetails(picojson::value& details) override;
    void Finalize() override;

    bool StateUp() const { return ReadBool(up); }
    bool StateDown() const { return ReadBool(down); }
    double StatePosition() const { return ReadDouble(position); }
    double StateShadePosition() const { return ReadDouble(shadePosition); }
    double StateTargetPosition() const { return ReadDouble(targetPosition); }
    double StateShadeTargetPosition() const { return ReadDouble(shadeTargetPosition); }
    bool StateSafetyActive() const { return ReadBool(safetyActive); }
    bool StateAutoAllowed() const { return ReadBool(autoAllowed); }
    bool StateAutoActive() const { return ReadBool(autoActive); }
    bool StateLocked() const { return ReadBool(locked); }
    std::string StateInfoText() const { return ReadText(infoText); }
    // -1 moving up, 1 moving down, 0 still (up wins when both are set).
    int StateDirection() const;

    bool IsJalousie() const { return animation.load() == 0; }
    bool IsAutomatic() const { return isAutomatic.load(); }
    int Animation() const { return animation.load(); }

    void CmdUp() { SendCommand("up", false); }
    void CmdUpOff() { SendCommand("UpOff", false); }
    void CmdDown() { SendCommand("down", false); }
    void CmdDownOff() { SendCommand("DownOff", false); }
    void CmdFullUp() { SendCommand("FullUp", false); }
    void CmdFullDown() { SendCommand("FullDown", false); }
    void CmdShade() { SendCommand("shade", false); }
    void CmdAuto() { SendCommand("auto", false); }
    void CmdNoAuto() { SendCommand("NoAuto", false); }
    void CmdStop() { SendCommand("stop", false); }
    void CmdManualPosition(int target);
    void CmdManualLamelle(int lamelle);
    void CmdManualPosAndLamelle(int target, int lamelle);

private:
    // The details' two keys over `automatic` and `anim`; other kinds and
    // missing keys leave them.
    static void ReadDetails(const picojson::value& details, bool& automatic, int& anim);

    CState* up = nullptr;
    CState* down = nullptr;
    CState* position = nullptr;
    CState* shadePosition = nullptr;
    CState* targetPosition = nullptr;
    CState* shadeTargetPosition = nullptr;
    CState* safetyActive = nullptr;
    CState* autoAllowed = nullptr;
    CState* autoActive = nullptr;
    CState* locked = nullptr;
    CState* infoText = nullptr;
    // Rewritten by Update on the loader thread while accessories read them.
    std::atomic<bool> isAutomatic{false};
    std::atomic<int> animation{-1};
};

}  // namespace zk::wscommunicator
