/*
 * Reads the play state and the volume by state name through ReadNamed(), giving it a fallback
 * value and a small function that converts the CState.
 */
#include "wscommunicator/AudioPlayerControl.h"

namespace zk::wscommunicator {

CAudioPlayerControl::CAudioPlayerControl(const std::string& uuid, const std::string& name,
                                         CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::AudioPlayer) {
    UseStateNameMap();
}

void CAudioPlayerControl::Finalize() { PickStates(); }

bool CAudioPlayerControl::Play() const {
    // Only the value 2 (kPlaying) counts as playing; any other number gives false.
    return ReadNamed("playState", false, [](CState* s) { return s->GetIntValue() == kPlaying; });
}

uint8_t CAudioPlayerControl::Volume() const {
    return ReadNamed<uint8_t>("defaultVolume", 0,
                              [](CState* s) { return static_cast<uint8_t>(s->GetIntValue()); });
}

}  // namespace zk::wscommunicator
