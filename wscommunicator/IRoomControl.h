#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// "IRoomControllerV2": the room climate controller. A name-map class: every
// state is reached by its name; getters read the last value without asking
// for readiness. Temperatures go out with two decimals, locale-free, and a
// non-finite temperature is never sent.
class CIRoomControl : public CControl {
public:
    CIRoomControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* communicator);
    bool Update(CObjectBase* other, picojson::value& details) override;
    void SetDetails(picojson::value& details) override;
    void Finalize() override;

    // The state of that name, or null with an error line. Good until the
    // next structure load.
    CState* State(const std::string& stateName) const { return FindNamedState(stateName); }

    uint8_t ActiveMode() const { return NamedUInt8("activeMode"); }
    uint8_t OperatingMode() const { return NamedUInt8("operatingMode"); }
    uint8_t CurrentMode() const { return NamedUInt8("currentMode"); }
    int8_t PrepareState() const { return static_cast<int8_t>(NamedUInt8("prepareState")); }
    uint8_t OverrideReason() const { return 0; }
    bool OverrideTimerActive() const { return false; }
    std::string OverrideSource() const;
    float CurrentTemp() const { return NamedFloat("tempActual"); }
    float TargetTemp() const { return NamedFloat("tempTarget"); }
    float ComfortTempHeating() const { return NamedFloat("comfortTemperature"); }
    float ComfortTempCooling() const { return NamedFloat("comfortTemperatureCool"); }
    // Kept: the room controller's settings as it reports them, though the
    // thermostat does not read these six yet.
    float ComfortTempTolerance() const { return NamedFloat("comfortTolerance"); }
    float ComfortTempTemporaryOffset() const { return NamedFloat("comfortTemperatureOffset"); }
    float AbsentTempMinOffset() const { return NamedFloat("absentMinOffset"); }
    float AbsentTempMaxOffset() const { return NamedFloat("absentMaxOffset"); }
    float FrostProtectionTemp() const { return NamedFloat("frostProtectTemperature"); }
    float HeatProtectionTemp() const { return NamedFloat("heatProtectTemperature"); }
    bool OpenWindow() const;
    bool FixedSetpointActive() const { return OperatingMode() >= 3; }
    bool IsHeating() const;
    bool IsCooling() const;
    float ComfortTemp() const { return IsHeating() ? ComfortTempHeating() : ComfortTempCooling(); }
    bool CanHeat() const { return capabilities & 1u; }
    bool CanCool() const { return capabilities & 2u; }
    bool HasShading() const { return capabilities & 4u; }
    bool HasVentilation() const { return capabilities & 8u; }
    uint32_t TempUnit() const { return tempUnit.load(); }
    uint32_t Capabilities() const { return capabilities; }

    void StartOverride(uint8_t mode, unsigned long seconds, float temperature);
    void StopOverride() { SendCommand("stopOverride", false); }
    void SetOperatingMode(uint8_t mode) { SendCommand(Format("setOperatingMode", mode), false); }
    void StartComfortModeTemporary(float t) {
        SendTemperature("StartComfortModeTemporary", "setComfortModeTemp", t);
    }
    void SetComfortTempHeating(float t) {
        SendTemperature("SetComfortTempHeating", "setComfortTemperature", t);
    }
    void SetComfortTempCooling(float t) {
        SendTemperature("SetComfortTempCooling", "setComfortTemperatureCool", t);
    }
    void SetManualTemperature(float t) { SendTemperature("SetManualTemperature", "setManualTemperature", t); }
    void SetComfortTempTolerance(float t) {
        SendTemperature("SetComfortTempTolerance", "setComfortTolerance", t);
    }
    void SetAbsentTempMinOffset(float t) {
        SendTemperature("SetAbsentTempMinOffset", "setAbsentMinTemperature", t);
    }
    void SetAbsentTempMaxOffset(float t) {
        SendTemperature("SetAbsentTempMaxOffset", "setAbsentMaxTemperature", t);
    }
    void SetAbsentTempOffset(float min, float max);
    // Fixed setpoint: the manual temperature; otherwise the comfort
    // temperature of the current heating or cooling mode; else nothing.
    void SetTargetTemperature(float t);

    // The override command's second field: the 32-bit two's-complement value
    // of seconds + 487237598. Kept in one place because how the controller
    // reads this field (a duration or an absolute end time) is unconfirmed.
    static int32_t OverrideEndField(unsigned long seconds);

private:
    uint8_t NamedUInt8(const char* stateName) const;
    float NamedFloat(const char* stateName) const;
    // `word` + "/" + the number; the word is always one of the class's own
    // literals, never a format and never outside text.
    static std::string Format(const char* word, uint8_t value);
    static std::string Format(const char* word, float value);
    // Queues `word`/T, or refuses a NaN or infinite value with an error line
    // naming `operation`.
    void SendTemperature(const char* operation, const char* word, float value);

    std::atomic<uint32_t> tempUnit{0};
    uint32_t capabilities = 0;  // set before the object is published
};

}  // namespace zk::wscommunicator
