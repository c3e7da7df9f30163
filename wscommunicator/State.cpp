#include "wscommunicator/State.h"

#include <algorithm>

#include "wscommunicator/Control.h"
#include "wscommunicator/WsUtils.h"

namespace zk::wscommunicator {

CState::CState(const std::string& id, const std::string& n, CControl* o) : name(n), uuid(id), owner(o) {}

int CState::GetIntValue() const { return TruncateToInt32(GetDoubleValue()); }

std::string CState::GetTextValue() const {
    std::lock_guard<std::mutex> lock(textMutex);
    return text;
}

template <typename F>
void CState::ForEachListener(F&& call) {
    std::lock_guard<std::recursive_mutex> lock(listenerMutex);
    // By index, without a copy (this is the hot path of every table entry):
    // a listener that adds a listener while it is told stays safe.
    for (size_t i = 0; i < listeners.size(); ++i) call(listeners[i]);
}

bool CState::AddListener(IStateListener* listener) {
    if (!listener) return false;
    std::lock_guard<std::recursive_mutex> lock(listenerMutex);
    listeners.push_back(listener);
    if (ready.load()) listener->OnStateReady(this);
    return true;
}

bool CState::AddListenerOnce(IStateListener* listener) {
    if (!listener) return false;
    std::lock_guard<std::recursive_mutex> lock(listenerMutex);
    if (std::find(listeners.begin(), listeners.end(), listener) != listeners.end()) return true;
    listeners.push_back(listener);
    if (ready.load()) listener->OnStateReady(this);
    return true;
}

bool CState::RemoveListener(IStateListener* listener) {
    if (!listener) return false;
    std::lock_guard<std::recursive_mutex> lock(listenerMutex);
    return EraseListener(listeners, listener);
}

void CState::SetNumericValue(double newValue) {
    double old = value.exchange(newValue);
    InformListeners(!(old == newValue));  // NaN differs from everything
}

void CState::SetTextValue(const std::string& newText) {
    bool changed;
    {
        std::lock_guard<std::mutex> lock(textMutex);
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
