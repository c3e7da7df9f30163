#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// "LightControllerV2": a light controller with its moods. It listens to its
// "moodList" and "activeMoods" text states and rebuilds the mood map (id to
// name) and the active flags from them. It registers once, on the first
// load, so it stays ahead of the accessories in both states' listener lists
// and its maps are rebuilt before their callbacks read them.
class CLightControl : public CControl, public IStateListener {
public:
    // Passed over in both lists: never a mood of its own.
    static constexpr int16_t kIgnoredMoodId = 778;

    CLightControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* communicator);
    void Finalize() override;

    void OnStateReady(CState* state) override;
    void OnStateChanged(CState* state) override;
    void OnStateObsolete(std::string uuid) override;

    // activeMoods has a value since the last load and the id's flag is set.
    bool StateMoodActive(int16_t id) const;
    std::map<int16_t, std::string> GetMoods() const;
    // Good until the next structure load.
    CState* GetAllMoodsState() const;
    // Appends the ids whose flag is set, ascending.
    void GetActiveMoodIds(std::vector<int16_t>& ids) const;

    void CmdChangeToMood(int16_t id);
    // On: "changeTo" when no mood is on, else "addMood". Off: "changeTo/0"
    // only when `id` is the one mood on, else "removeMood" (switching off a
    // mood that is off must not switch off another one).
    void CmdMoodActive(int16_t id, bool active);

    void UpdateMoodMaps();
    // Adds the moods of a moodList text; false (with an error line) when it
    // is not a JSON array.
    bool ParseMoodList(const std::string& text, std::map<int16_t, std::string>* moods);
    // Sets the flags of the ids in an activeMoods text; a text that is not a
    // JSON array writes one line to std::cerr and sets nothing.
    void ParseActiveMoods(const std::string& text, std::map<int16_t, bool>* active);

private:
    CState* activeMoods = nullptr;
    CState* moodList = nullptr;

    // Guards the two maps and the hash. Comes after a state's listener
    // mutex; only the client's log and std::cerr are written under it.
    mutable std::mutex moodMutex;
    std::map<int16_t, bool> activeMap;
    std::map<int16_t, std::string> moodMap;
    uint64_t moodListHash = 0;
};

}  // namespace zk::wscommunicator
