/*
 * Shows a single mood of a light controller as a light bulb that is on while the mood is active.
 * The mood id, fixed at construction, goes into the identity, the state queries and the commands,
 * so several accessories can share one control. State changes arrive in processState: active moods
 * update the bulb, while a changed mood list may lead to a rebuild request to the factory. HomeKit
 * writes go the other way through handleCharacteristicWrite to the control.
 */
#include "homekit/accessories/LightMoodAccessory.h"

#include "homekit/accessories/AccessoryFactory.h"
#include "homekit/accessories/HkHelper.h"
#include "homekit/accessories/IdentifyPatterns.h"
#include "wscommunicator/WsUtils.h"

namespace zk::homekit {

namespace ws = zk::wscommunicator;
using zk::utils::HkHelper;

namespace {
// Both helpers accept null because the constructor evaluates them as base class arguments, before
// anything could check the control.
std::string UuidOf(ws::CControl* control) { return control ? control->Uuid() : std::string(); }
std::string TypeOf(ws::CControl* control) { return control ? control->Type() : std::string(); }

// A missing id stays 0. Larger values wrap: 65537 becomes 1 and 40000 becomes -25536.
int16_t StoredMoodId(const picojson::object& stored) {
    int value = 0;
    auto it = stored.find("moodId");
    if (it != stored.end()) ws::GetInteger(it->second, value);
    // The low 16 bits, as the stored list has always been read.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xffffu));
}
}  // namespace

// The base class arguments use the parameter id, as the member moodId is not yet initialized when
// they are evaluated.
CLightMoodAccessory::CLightMoodAccessory(ws::CLightControl* control, int16_t id, const std::string& moodName)
    : CTypedControlAccessory(control, moodName, TypeOf(control), HkHelper::SerialForMood(UuidOf(control), id),
                             HkHelper::AidFromUuid(UuidOf(control), id)),
      moodId(id) {}

CLightMoodAccessory::CLightMoodAccessory(const picojson::object& stored)
    : CTypedControlAccessory(stored), moodId(StoredMoodId(stored)) {}

// The handler is detached only after Shutdown; the pointer is null if InitializeAccessory never
// ran.
CLightMoodAccessory::~CLightMoodAccessory() {
    Shutdown();
    if (on) on->setWriteHandler(nullptr);
}

void CLightMoodAccessory::GetJson(picojson::object& object) const {
    CControlAccessoryBase::GetJson(object);
    object["moodId"] = picojson::value(static_cast<double>(moodId));
}

std::string CLightMoodAccessory::GetNameFromControl(CControl* control) {
    auto* light = dynamic_cast<ws::CLightControl*>(control);
    if (!light || !light->IsReady()) return GetName();
    // The local map has to outlive the iterator, and find and end must refer to the same map.
    auto moods = light->GetMoods();
    auto it = moods.find(moodId);
    return it == moods.end() ? std::string() : it->second;
}

// Uses the same helper and mood id as the constructor, so an unchanged uuid gives the same aid.
// The control must not be null, here and for the serial number.
uint64_t CLightMoodAccessory::GetAidFromControl(CControl* control) {
    return HkHelper::AidFromUuid(control->Uuid(), moodId);
}

std::string CLightMoodAccessory::GetSerialNumberFromControl(CControl* control) {
    return HkHelper::SerialForMood(control->Uuid(), moodId);
}

void CLightMoodAccessory::AddControlMismatches(CControl* control, bool& changed) {
    // A control that is not ready has no mood list to compare with yet.
    auto* light = dynamic_cast<ws::CLightControl*>(control);
    if (light && light->IsReady() && MoodDiffers(*light)) changed = true;
}

void CLightMoodAccessory::InitializeAccessory() {
    CControlAccessoryBase::InitializeAccessory();
    service = new CLightBulbService(GetHomeKitName(), true);
    StoreService(service);
    on = service->On();
    on->setWriteHandler(WriteGate());
}

// A renamed mood and a vanished one both count as different; only the vanished one is logged.
bool CLightMoodAccessory::MoodDiffers(const ws::CLightControl& control) const {
    auto moods = control.GetMoods();
    auto it = moods.find(moodId);
    if (it != moods.end()) return it->second != GetName();
    LogError("CheckForMoodChanges: mood no longer exists!");
    return true;
}

bool CLightMoodAccessory::CheckForMoodChanges() {
    return ReadBound(false, [this](const ws::CLightControl& c) { return MoodDiffers(c); });
}

bool CLightMoodAccessory::StateMoodActive() const {
    return ReadBound(false, [this](const ws::CLightControl& c) { return c.StateMoodActive(moodId); });
}

std::map<int16_t, std::string> CLightMoodAccessory::GetMoods() const {
    return ReadBound(std::map<int16_t, std::string>(),
                     [](const ws::CLightControl& c) { return c.GetMoods(); });
}

void CLightMoodAccessory::CmdMoodActiveMix(bool value) {
    SendBound([this, value](ws::CLightControl& c) { c.CmdMoodActive(moodId, value); });
}

// Mood id 0 stands for no mood: for mood 3, true changes to 3 and false to 0.
void CLightMoodAccessory::CmdMoodActiveChange(bool value) {
    SendBound([this, value](ws::CLightControl& c) { c.CmdChangeToMood(value ? moodId : 0); });
}

void CLightMoodAccessory::ReportChange() { CAccessoryFactory::Instance()->AccessoryReportsChange(this); }

// Reacts to two state names and ignores the rest. A renamed or removed mood is only reported here;
// the accessory does not alter its own name or id.
void CLightMoodAccessory::processState(CState* state) {
    if (!on || !state) return;
    const std::string name = state->Name();
    if (name == "activeMoods") {
        on->updateValue(StateMoodActive(), true);
    } else if (name == "moodList") {
        if (CheckForMoodChanges()) ReportChange();
    }
}

void CLightMoodAccessory::handleCharacteristicWrite(CCharacteristicBase* characteristic) {
    if (!on || characteristic != on) return;
    // On: this mood alone. Off: the control decides between removing the
    // mood and changing to no mood.
    if (on->readValue())
        CmdMoodActiveChange(true);
    else
        CmdMoodActiveMix(false);
}

int32_t CLightMoodAccessory::PerformIdentify(uint8_t step, int32_t saved) {
    // The state is read only at step 1 and then travels in saved. An active mood goes off, on, off
    // and on again at steps 1, 3, 5 and 8, and the mix command leaves the other moods alone.
    bool before = step == 1 && StateMoodActive();
    return IdentifyToggleTwice(step, saved, before, [this](bool value) { CmdMoodActiveMix(value); });
}

}  // namespace zk::homekit
