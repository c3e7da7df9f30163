#pragma once
// One mood of a light controller as a HomeKit light bulb: on activates the
// mood alone, off deactivates it. Every mood of one controller has its own
// aid and serial number, derived from the controller's uuid and the mood id;
// the factory makes one accessory per mood and rebuilds its list when a mood
// is renamed, added or removed.
#include <picojson.h>

#include <cstdint>
#include <map>
#include <string>

#include "homekit/accessories/TypedControlAccessory.h"
#include "homekit/characteristics/OnCharacteristic.h"
#include "homekit/services/LightBulbService.h"
#include "wscommunicator/LightControl.h"

namespace zk::homekit {

class CLightMoodAccessory final : public CTypedControlAccessory<zk::wscommunicator::CLightControl> {
public:
    // Named after the mood, with the mood's aid and serial number.
    CLightMoodAccessory(zk::wscommunicator::CLightControl* control, int16_t moodId,
                        const std::string& moodName);
    // "moodId" (an integer taken as signed 16 bits; 0 when missing); not bound.
    explicit CLightMoodAccessory(const picojson::object& stored);
    ~CLightMoodAccessory() override;

    std::string GetModel() const override { return "Light"; }
    void GetJson(picojson::object& object) const override;
    // The mood map's name when the control is ready ("" when the mood is
    // gone), otherwise the accessory's own name.
    std::string GetNameFromControl(CControl* control) override;
    uint64_t GetAidFromControl(CControl* control) override;
    std::string GetSerialNumberFromControl(CControl* control) override;
    void InitializeAccessory() override;
    void processState(CState* state) override;
    void handleCharacteristicWrite(CCharacteristicBase* characteristic) override;
    // The mood toggles on top of the other active moods at steps 1, 3, 5, 8.
    int32_t PerformIdentify(uint8_t step, int32_t saved) override;

    // True when the accessory no longer matches its mood: renamed, or gone
    // (logged). False while no control is bound.
    bool CheckForMoodChanges();

    int16_t GetMoodId() const { return moodId; }
    // False, or no moods, while no control is bound.
    bool StateMoodActive() const;
    std::map<int16_t, std::string> GetMoods() const;
    // Each skipped while no control is bound. Mix: the mood on or off beside
    // the others; Change: the mood alone (true) or no mood (false).
    void CmdMoodActiveMix(bool value);
    void CmdMoodActiveChange(bool value);

    CLightBulbService* GetLightBulbService() const { return service; }
    COnCharacteristic* On() const { return on; }

protected:
    void AddControlMismatches(CControl* control, bool& changed) override;

private:
    bool MoodDiffers(const zk::wscommunicator::CLightControl& control) const;
    // Asks the accessory factory for a rebuild; a request, never waited for
    // (processState runs under the factory's mutex).
    void ReportChange();

    CLightBulbService* service = nullptr;
    COnCharacteristic* on = nullptr;
    const int16_t moodId;
};

}  // namespace zk::homekit
