#pragma once
#include <picojson.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "wscommunicator/Control.h"
#include "wscommunicator/SystemStatusEntry.h"

namespace zk::wscommunicator {

// The controller's message center. Whenever its state "changed" gets a
// value it asks for the current entries ("getEntries"), rebuilds its list
// from the answer and tells every registered control, which then keeps the
// entries naming its own uuid.
//
// Lock order: the listener mutex, then a control's entries mutex, then this
// control's entries mutex, then that control's listener mutex. A listener
// must not register or remove listeners of this control from its callback.
class CSystemStatusControl : public CControl, public IStateListener {
public:
    CSystemStatusControl(const std::string& uuid, const std::string& name,
                         CQbWebsocketCommunicator* communicator);
    ~CSystemStatusControl() override;

    void OnResponseReceived(std::string& control, std::string& message) override;
    // Finds the "changed" state and listens to it, once however many loads run.
    void Finalize() override;
    void ForgetState(CState* state) override;

    void OnStateReady(CState* state) override;
    void OnStateChanged(CState* state) override;
    void OnStateObsolete(std::string uuid) override;

    void UpdateEntries();
    void ParseEntries(picojson::array entries);

    // Each listener is held once.
    void RegisterForSystemStatusMessages(ISystemStatusListener* listener);
    void RemoveFromSystemStatusMessages(ISystemStatusListener* listener);
    void NotifySystemStatusListeners();
    SystemStatusEntryList GetEntries();
    SystemStatusEntryList GetEntriesForUuid(const std::string& uuid);
    size_t ListenerCount();

private:
    CState* ChangedState();

    // Both under the member mutex.
    CState* changed = nullptr;
    CState* registeredWith = nullptr;  // the state this control listens to
    SystemStatusEntryList statusEntries;
    std::vector<ISystemStatusListener*> statusListeners;           // in registration order
    std::unordered_set<ISystemStatusListener*> statusListenerSet;  // every load registers every control
    std::mutex statusListenerMutex;
    std::mutex statusEntriesMutex;
};

}  // namespace zk::wscommunicator
