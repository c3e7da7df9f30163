#include "wscommunicator/State.h"

#include <unordered_set>

#include "wscommunicator/Control.h"
#include "wscommunicator/WsUtils.h"

namespace zk::wscommunicator {

namespace {
// Shared state names, kept for the process's life (never destroyed, so a
// state may still be named during exit). A controller that keeps sending new
// names only fills it up to the cap; later names stay with their states.
constexpr size_t kMaxSharedNames = 1024;

// The shared text of `name`, or (once the set is full) a text of the state's
// own, kept in `own`.
const std::string* NameText(const std::string& name, std::unique_ptr<const std::string>& own) {
    static std::mutex mutex;
    static auto* names = new std::unordered_set<std::string>();
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = names->find(name);
        if (it != names->end()) return &*it;
        if (names->size() < kMaxSharedNames) return &*names->insert(name).first;
    }
    own = std::make_unique<const std::string>(name);
    return own.get();
}
}  // namespace

CState::CState(const std::string& id, const std::string& n, CControl* o)
    : name(NameText(n, ownName)), uuid(id), owner(o) {}

int CState::GetIntValue() const { return TruncateToInt32(GetDoubleValue()); }

std::string CState::GetTextValue() const {
    std::lock_guard<zk::utils::CCompactMutex> lock(textMutex);
    return text ? *text : std::string();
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
        if (!text) text = std::make_unique<std::string>();
        changed = *text != newText;
        *text = newText;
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
