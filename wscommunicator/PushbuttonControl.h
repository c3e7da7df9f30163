#pragma once
#include <atomic>

#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// "Pushbutton": a button whose details "type" 511 marks a scene. The type of
// the first load stays (the base Update does not take it over).
class CPushbuttonControl : public CControl {
public:
    static constexpr int kSceneType = 511;

    CPushbuttonControl(const std::string& uuid, const std::string& name,
                       CQbWebsocketCommunicator* communicator);
    void SetDetails(picojson::value& details) override;
    void Finalize() override;

    int GetButtonType() const { return buttonType.load(); }
    bool IsScene() const { return GetButtonType() == kSceneType; }
    bool StateActive() const { return ReadBool(active); }
    void CmdActive(bool on) { SendCommand(on ? "on" : "off", false); }

private:
    CState* active = nullptr;
    std::atomic<int> buttonType{0};
};

}  // namespace zk::wscommunicator
