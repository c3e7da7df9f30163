#include "wscommunicator/SystemStatusControl.h"

#include <algorithm>

namespace zk::wscommunicator {

CSystemStatusControl::CSystemStatusControl(const std::string& uuid, const std::string& name,
                                           CQbWebsocketCommunicator* communicator)
    : CControl(uuid, name, communicator, ControlType::SystemStatus) {}

void CSystemStatusControl::RegisterForSystemStatusMessages(ISystemStatusListener* listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(statusListenerMutex);
    if (std::find(statusListeners.begin(), statusListeners.end(), listener) == statusListeners.end())
        statusListeners.push_back(listener);
}

void CSystemStatusControl::RemoveFromSystemStatusMessages(ISystemStatusListener* listener) {
    std::lock_guard<std::mutex> lock(statusListenerMutex);
    auto it = std::find(statusListeners.begin(), statusListeners.end(), listener);
    if (it != statusListeners.end()) statusListeners.erase(it);
}

void CSystemStatusControl::NotifySystemStatusListeners() {
    std::lock_guard<std::mutex> lock(statusListenerMutex);
    for (ISystemStatusListener* l : statusListeners) l->OnSystemStatusUpdated(this);
}

SystemStatusEntryList CSystemStatusControl::GetEntriesForUuid(const std::string&) { return {}; }

size_t CSystemStatusControl::ListenerCount() {
    std::lock_guard<std::mutex> lock(statusListenerMutex);
    return statusListeners.size();
}

}  // namespace zk::wscommunicator
