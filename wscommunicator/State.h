#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/CompactMutex.h"
#include "utils/CompactRecursiveMutex.h"
#include "wscommunicator/ListenerList.h"
#include "wscommunicator/ModelListeners.h"

namespace zk::wscommunicator {

// A named controller value: a double and a text, ready after its first value
// since it was (re)armed.
class CState {
public:
    CState(const std::string& uuid, const std::string& name, CControl* owner);
    virtual ~CState() = default;
    CState(const CState&) = delete;
    CState& operator=(const CState&) = delete;

    const std::string& Name() const { return *name; }
    const std::string& Uuid() const { return uuid; }
    CControl* Owner() const { return owner; }
    bool IsReady() const { return ready.load(); }
    void SetNotReady() { ready.store(false); }

    bool GetBoolValue() const { return GetDoubleValue() != 0; }
    int GetIntValue() const;
    float GetFloatValue() const { return static_cast<float>(GetDoubleValue()); }
    double GetDoubleValue() const { return value.load(); }
    std::string GetTextValue() const;

    // Reports OnStateReady at once when the state is ready already.
    bool AddListener(IStateListener* listener);
    bool RemoveListener(IStateListener* listener);
    // Appends only when the listener is not registered yet, so that a control
    // registering on every structure load keeps its first place in the list
    // (ahead of listeners that came later) and is told once per change. A new
    // registration hears OnStateReady at once when the state is ready.
    bool AddListenerOnce(IStateListener* listener);

    // The update rules: a ready state reports a change, an equal value
    // nothing; a state that is not ready becomes ready either way.
    void SetNumericValue(double newValue);
    void SetTextValue(const std::string& newText);

    void SetObsolete() { InformListenersOnObsolete(); }
    void InformListenersOnReady();
    void InformListenersOnChanged();
    void InformListenersOnObsolete();
    void InformListeners(bool changed);

    std::string GetLogText() const { return *name + ", " + uuid; }

private:
    friend class CQbWebsocketCommunicator;
    template <typename F>
    void ForEachListener(F&& call);

    // The loader's bookkeeping (session thread, structure mutex held).
    uint64_t loadMark = 0;

    // A listener may add or remove listeners of the state it hears (hence the
    // recursive mutex); it may also remove itself, for instance on
    // OnStateObsolete, without hiding the report from the next listener.
    CListenerList<IStateListener> listeners;
    zk::utils::CCompactRecursiveMutex listenerMutex;
    // A structure holds a few states per control, all named from a small set
    // of names: the name is one shared text, or the state's own (ownName)
    // once the shared set is full.
    std::unique_ptr<const std::string> ownName;
    const std::string* const name;
    const std::string uuid;
    CControl* const owner;
    std::atomic<double> value{0};
    // Only text states ever get a text: made at the first one.
    std::unique_ptr<std::string> text;
    // Leaf lock of the text: listeners copy it while the listener mutex is held.
    mutable zk::utils::CCompactMutex textMutex;
    std::atomic<bool> ready{false};
};

}  // namespace zk::wscommunicator
