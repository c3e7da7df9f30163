#include "wscommunicator/State.h"

#include "wscommunicator/Control.h"
#include "wscommunicator/WsUtils.h"

namespace zk::wscommunicator {

CState::CState(const std::string& id, const std::string& n, CControl* o) : name(n), uuid(id), owner(o) {}

int CState::GetIntValue() const { return TruncateToInt32(GetDoubleValue()); }

std::string CState::GetTextValue() const {
    std::lock_guard<zk::utils::CCompactMutex> lock(textMutex);
    return text;
}

template <typename F>
void CState::ForEachListener(F&& call) {
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(listenerMutex);
    listeners.ForEach(call);
}

bool CState::AddListener(IStateListener* listener) {
    if (!listener) return false;
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(listenerMutex);
    listeners.Add(listener);
    if (ready.load()) listener->OnStateReady(this);
    return true;
}

bool CState::AddListenerOnce(IStateListener* listener) {
    if (!listener) return false;
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(listenerMutex);
    if (listeners.Contains(listener)) return true;
    listeners.Add(listener);
    if (ready.load()) listener->OnStateReady(this);
    return true;
}

bool CState::RemoveListener(IStateListener* listener) {
    if (!listener) return false;
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(listenerMutex);
    return listeners.Remove(listener);
}

void CState::SetNumericValue(double newValue) {
    double old = value.exchange(newValue);
    InformListeners(!(old == newValue));  // NaN differs from everything
}

void CState::SetTextValue(const std::string& newText) {
    bool changed;
    {
        std::lock_guard<zk::utils::CCompactMutex> lock(textMutex);
        changed = text != newText;
        text = newText;
    }
    InformListeners(changed);
}

void CState::InformListenersOnReady() {
    ForEachListener([this](IStateListener* l) { l->OnStateReady(this); });
}

void CState::InformListenersOnChanged() {
    ForEachListener([this](IStateListener* l) { l->OnStateChanged(this); });
}

void CState::InformListenersOnObsolete() {
    ForEachListener([this](IStateListener* l) { l->OnStateObsolete(uuid); });
}

void CState::InformListeners(bool changed) {
    if (ready.load()) {
        if (changed) InformListenersOnChanged();
        return;
    }
    ready.store(true);
    InformListenersOnReady();
    if (owner) owner->StateReady();  // after the listener mutex is released
}

}  // namespace zk::wscommunicator
