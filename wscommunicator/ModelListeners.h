#pragma once
// Listener interfaces of the controller model and session. Listeners are
// called with the reporting object's listener mutex held, on the thread that
// caused the event; they must not take a lock that comes earlier in the lock
// order.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zk::wscommunicator {

class CState;
class CControl;
class CSystemStatusControl;
class CSystemStatusEntry;

// Shared so that an entry outlives every list that still points to it.
using SystemStatusEntryList = std::vector<std::shared_ptr<const CSystemStatusEntry>>;

enum communicatorstate : int32_t {
    undefined = -1,
    notconnected = 0,
    outofservice = 1,
    connecting = 2,
    authenticating = 3,
    unauthorized = 4,
    authenticated = 5,
    connected = 6,
    loadingstructure = 7,
    waitingforstates = 8,
    ready = 9,
};

// What the obsolete map records for a uuid that left the structure.
enum objecttype : int32_t { room = 0, category = 1, control = 2, state = 3 };

class ICommunicatorListener {
public:
    virtual ~ICommunicatorListener() = default;
    virtual void OnOutOfService() = 0;
    virtual void OnStructureChanged(bool newControls) = 0;
    virtual void OnNewControlsAvailable() = 0;
    virtual void OnAllStatesReady() = 0;
    virtual void OnUnauthorized() = 0;
    virtual void OnCommunicatorStateChanged(communicatorstate oldState, communicatorstate newState) = 0;
};

class IStateListener {
public:
    virtual ~IStateListener() = default;
    virtual void OnStateReady(CState* state) = 0;
    virtual void OnStateChanged(CState* state) = 0;
    virtual void OnStateObsolete(std::string uuid) = 0;
};

class IControlListener {
public:
    virtual ~IControlListener() = default;
    virtual void OnControlAllStatesReady(CControl* control) = 0;
    virtual void OnControlUpdated(CControl* control) = 0;
    virtual void OnControlObsolete(std::string uuid) = 0;
    virtual void OnControlSystemStatusChanged(CControl* control, SystemStatusEntryList& entries) = 0;
};

class IMessageResponseReceiver {
public:
    virtual ~IMessageResponseReceiver() = default;
    virtual void OnResponseReceived(std::string& control, std::string& message) = 0;
};

class ISystemStatusListener {
public:
    virtual ~ISystemStatusListener() = default;
    virtual void OnSystemStatusUpdated(CSystemStatusControl* statusControl) = 0;
};

}  // namespace zk::wscommunicator
