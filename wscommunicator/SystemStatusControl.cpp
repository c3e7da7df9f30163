#include "wscommunicator/SystemStatusControl.h"

#include <algorithm>

#include "utils/PluginUtils.h"
#include "wscommunicator/WsUtils.h"

namespace zk::wscommunicator {

CSystemStatusControl::CSystemStatusControl(const std::string& uuid, const std::string& name,
                                           CQbWebsocketCommunicator* communicator)
    : CControl(uuid, name, communicator, ControlType::SystemStatus) {
    AddStateSlot("changed", &changed);
}

CSystemStatusControl::~CSystemStatusControl() {
    CState* state;
    {
        std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
        state = registeredWith;
    }
    if (state) state->RemoveListener(this);
    // The entries are shared: controls and readers keep what they hold.
}

CState* CSystemStatusControl::ChangedState() {
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    return changed;
}

void CSystemStatusControl::Finalize() {
    PickStates();  // the last "changed" in uuid order
    CState* found;
    CState* previous;
    {
        std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
        found = changed;
        previous = registeredWith;
        registeredWith = found;
    }
    // Outside the mutex. A state that lives on but is no longer the one (a
    // second "changed" sorted after it) must not keep a pointer to us.
    if (previous && previous != found) previous->RemoveListener(this);
    // Once per state however many loads run; a ready state reports
    // OnStateReady at once.
    if (found) found->AddListenerOnce(this);
}

void CSystemStatusControl::ForgetState(CState* state) {
    CControl::ForgetState(state);
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    if (registeredWith == state) registeredWith = nullptr;
}

void CSystemStatusControl::OnStateReady(CState*) {
    bool ready;
    {
        std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
        ready = changed && changed->IsReady();
    }
    if (ready) UpdateEntries();
}

void CSystemStatusControl::OnStateChanged(CState* state) {
    if (state && state == ChangedState()) UpdateEntries();
}

void CSystemStatusControl::OnStateObsolete(std::string) {
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    changed = nullptr;
    registeredWith = nullptr;  // the state is about to be deleted
}

void CSystemStatusControl::UpdateEntries() { SendCommand("getEntries", true); }

void CSystemStatusControl::OnResponseReceived(std::string&, std::string& message) {
    std::string text = GetResponseValue(message, true);
    // Strict: a value that breaks off (or that the unescape above broke at a
    // quote inside a text) must not replace the list with the part before it.
    picojson::value root;
    if (zk::utils::ParseJson(text, root) && root.is<picojson::object>()) {
        const auto& obj = root.get<picojson::object>();
        auto it = obj.find("entries");
        if (it != obj.end() && it->second.is<picojson::array>())
            ParseEntries(it->second.get<picojson::array>());
    }
    NotifySystemStatusListeners();
}

void CSystemStatusControl::ParseEntries(picojson::array entries) {
    SystemStatusEntryList fresh;
    fresh.reserve(entries.size());
    for (auto& element : entries)
        if (element.is<picojson::object>())
            fresh.push_back(
                std::make_shared<const CSystemStatusEntry>(std::move(element.get<picojson::object>())));
    {
        std::lock_guard<std::mutex> lock(statusEntriesMutex);
        statusEntries.swap(fresh);
    }
    // `fresh` now holds the old list and lets it go here, outside the mutex.
}

void CSystemStatusControl::RegisterForSystemStatusMessages(ISystemStatusListener* listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(statusListenerMutex);
    if (statusListenerSet.insert(listener).second) statusListeners.push_back(listener);
}

void CSystemStatusControl::RemoveFromSystemStatusMessages(ISystemStatusListener* listener) {
    std::lock_guard<std::mutex> lock(statusListenerMutex);
    if (statusListenerSet.erase(listener) == 0) return;
    auto it = std::find(statusListeners.begin(), statusListeners.end(), listener);
    if (it != statusListeners.end()) statusListeners.erase(it);
}

void CSystemStatusControl::NotifySystemStatusListeners() {
    std::lock_guard<std::mutex> lock(statusListenerMutex);
    for (ISystemStatusListener* l : statusListeners) l->OnSystemStatusUpdated(this);
}

SystemStatusEntryList CSystemStatusControl::GetEntries() {
    std::lock_guard<std::mutex> lock(statusEntriesMutex);
    return statusEntries;
}

SystemStatusEntryList CSystemStatusControl::GetEntriesForUuid(const std::string& uuid) {
    SystemStatusEntryList out;
    std::lock_guard<std::mutex> lock(statusEntriesMutex);
    for (const auto& entry : statusEntries)
        if (entry->IsUuidAffected(uuid)) out.push_back(entry);
    return out;
}

size_t CSystemStatusControl::ListenerCount() {
    std::lock_guard<std::mutex> lock(statusListenerMutex);
    return statusListeners.size();
}

}  // namespace zk::wscommunicator
