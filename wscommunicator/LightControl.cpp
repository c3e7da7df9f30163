#include "wscommunicator/LightControl.h"

#include <functional>
#include <iostream>

#include "wscommunicator/CPJson.h"
#include "wscommunicator/NumberText.h"
#include "wscommunicator/WsLog.h"
#include "wscommunicator/WsUtils.h"

namespace zk::wscommunicator {

namespace {
// An id: a JSON number, truncated and clamped to int32, then its low 16 bits.
bool MoodId(const picojson::value& v, int16_t& id) {
    short value = 0;
    if (!zk::CPJson::PJsonGetInt16(v, value)) return false;
    id = value;
    return true;
}
}  // namespace

CLightControl::CLightControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::Light) {
    AddStateSlot("activeMoods", &activeMoods);
    AddStateSlot("moodList", &moodList);
}

void CLightControl::Finalize() {
    PickStates();
    CState *active, *list;
    {
        std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
        active = activeMoods;
        list = moodList;
    }
    // Outside the member mutex: a ready state calls OnStateReady at once.
    // Only this thread deletes states, so the pointers stay good here.
    if (active) active->AddListenerOnce(this);
    if (list) list->AddListenerOnce(this);
}

void CLightControl::OnStateReady(CState*) {
    {
        std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
        if (!activeMoods || !moodList || !activeMoods->IsReady() || !moodList->IsReady()) return;
    }
    UpdateMoodMaps();
}

void CLightControl::OnStateChanged(CState* state) {
    {
        std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
        if (!state || (state != activeMoods && state != moodList)) return;
    }
    UpdateMoodMaps();
}

void CLightControl::OnStateObsolete(std::string) {}

void CLightControl::UpdateMoodMaps() {
    std::string listText, activeText;
    {
        std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
        if (!activeMoods || !moodList) return;
        listText = moodList->GetTextValue();
        activeText = activeMoods->GetTextValue();
    }
    std::lock_guard<std::mutex> lock(moodMutex);
    uint64_t hash = std::hash<std::string>()(listText);
    if (hash != moodListHash) {
        moodMap.clear();
        ParseMoodList(listText, &moodMap);
        moodListHash = hash;  // also after a failed parse: not logged again
    }
    for (auto& [id, name] : moodMap) activeMap[id] = false;
    ParseActiveMoods(activeText, &activeMap);
}

// Both lists are read leniently: a text that breaks off gives the moods read
// up to that point (an element cut inside keeps the members read so far).
bool CLightControl::ParseMoodList(const std::string& text, std::map<int16_t, std::string>* moods) {
    picojson::value root = ParseControllerText(text);
    if (!root.is<picojson::array>()) {
        CLog::Instance()->e(Name(), "   failed to parse the moods list!");
        return false;
    }
    for (const auto& element : root.get<picojson::array>()) {
        if (!element.is<picojson::object>()) continue;
        const auto& o = element.get<picojson::object>();
        auto idIt = o.find("id");
        int16_t id = 0;
        if (idIt == o.end() || !MoodId(idIt->second, id) || id == kIgnoredMoodId) continue;
        std::string name;  // no textual name: an empty one
        auto nameIt = o.find("name");
        if (nameIt != o.end()) zk::CPJson::PJsonGetString(nameIt->second, name);
        if (moods) (*moods)[id] = name;
    }
    return true;
}

void CLightControl::ParseActiveMoods(const std::string& text, std::map<int16_t, bool>* active) {
    picojson::value root = ParseControllerText(text);
    if (!root.is<picojson::array>()) {
        std::cerr << "   failed to parse the active moods list!" << std::endl;
        return;
    }
    for (const auto& element : root.get<picojson::array>()) {
        int16_t id = 0;
        if (!MoodId(element, id) || id == kIgnoredMoodId) continue;
        if (active) (*active)[id] = true;
    }
}

bool CLightControl::StateMoodActive(int16_t id) const {
    // One lock after the other, never nested.
    if (!IsMemberReady(activeMoods)) return false;
    std::lock_guard<std::mutex> lock(moodMutex);
    auto it = activeMap.find(id);
    return it != activeMap.end() && it->second;
}

std::map<int16_t, std::string> CLightControl::GetMoods() const {
    std::lock_guard<std::mutex> lock(moodMutex);
    return moodMap;
}

CState* CLightControl::GetAllMoodsState() const {
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    return moodList;
}

void CLightControl::GetActiveMoodIds(std::vector<int16_t>& ids) const {
    std::lock_guard<std::mutex> lock(moodMutex);
    for (auto& [id, on] : activeMap)
        if (on) ids.push_back(id);
}

void CLightControl::CmdChangeToMood(int16_t id) { SendCommand("changeTo/" + IntText(id), false); }

void CLightControl::CmdMoodActive(int16_t id, bool active) {
    std::vector<int16_t> on;
    GetActiveMoodIds(on);  // the mood mutex is released again here
    std::string text;
    if (active)
        text = (on.empty() ? "changeTo/" : "addMood/") + IntText(id);
    else if (on.size() == 1 && on.front() == id)
        text = "changeTo/0";
    else
        text = "removeMood/" + IntText(id);
    SendCommand(text, false);
}

}  // namespace zk::wscommunicator
