#pragma once
#include <cstdint>
#include <string>

#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// "AudioZoneV2": play state and volume, kept in a name map. Its getters read
// the last value without asking for readiness.
class CAudioPlayerControl : public CControl {
public:
    static constexpr int kPlaying = 2;

    CAudioPlayerControl(const std::string& uuid, const std::string& name,
                        CQbWebsocketCommunicator* communicator);
    void Finalize() override;

    // The state of that name, or null with an error line. Good until the
    // next structure load.
    CState* State(const std::string& stateName) const { return FindNamedState(stateName); }
    bool Play() const;
    uint8_t Volume() const;

    void CmdPlay() { SendCommand("play", false); }
    void CmdPause() { SendCommand("pause", false); }
    void CmdSetPlay(bool play) { play ? CmdPlay() : CmdPause(); }
    void CmdVolume(uint8_t volume) { SendCommand("volume/" + std::to_string(volume), false); }
};

}  // namespace zk::wscommunicator
