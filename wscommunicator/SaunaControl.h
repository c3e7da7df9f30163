#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// The sauna's operating modes, passed to the controller as their number.
enum ESaunaState : uint8_t {
    SaunaModeOff = 0,
    SaunaModeFinnish = 1,
    SaunaModeHumid = 2,
    SaunaModeFinnishManual = 3,
    SaunaModeHumidManual = 4,
    SaunaModeDrying = 5,
};

// "Sauna": temperatures, humidity, mode and fan, kept in a name map. A state
// the structure lacks is logged on every call for it.
class CSaunaControl : public CControl {
public:
    CSaunaControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* communicator);
    bool Update(CObjectBase* other, picojson::value& details) override;
    void SetDetails(picojson::value& details) override;
    // Rebuilds the map, then asks for each of its eight states once, so that
    // a missing one is logged once per structure load.
    void Finalize() override;

    // The state of that name, or null with an error line. Good until the
    // next structure load.
    CState* State(const std::string& stateName) const { return FindNamedState(stateName); }

    bool Active() const { return Bool("active"); }
    bool Power() const { return Bool("power"); }
    float TempActual() const { return Float("tempActual"); }
    float TempBench() const { return Float("tempBench"); }
    float TempTarget() const { return Float("tempTarget"); }
    float HumidityActual() const { return Float("humidityActual"); }
    float HumidityTarget() const { return Float("humidityTarget"); }
    int Mode() const;
    bool HasEvaporator() const { return hasVaporizer.load(); }

    void CmdActive(bool on) { SendCommand(on ? "on" : "off", false); }
    void CmdFan(bool on) { SendCommand(on ? "fanon" : "fanoff", false); }
    void CmdPulse() { SendCommand("pulse", false); }
    void CmdStarTimer() { SendCommand("starttimer", false); }
    void CmdMode(ESaunaState mode) { SendCommand("mode/" + std::to_string(static_cast<int>(mode)), false); }
    void CmdTargetTemperature(uint8_t value) {
        SendCommand("temp/" + std::to_string(static_cast<int>(value)), false);
    }
    void CmdTargetHumidity(uint8_t value) {
        SendCommand("humidity/" + std::to_string(static_cast<int>(value)), false);
    }

private:
    bool Bool(const char* stateName) const;
    float Float(const char* stateName) const;

    // Rewritten by Update on the loader thread while others may read it.
    std::atomic<bool> hasVaporizer{false};
};

}  // namespace zk::wscommunicator
