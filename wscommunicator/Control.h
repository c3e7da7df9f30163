#pragma once
#include <picojson.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "wscommunicator/Category.h"
#include "wscommunicator/ModelListeners.h"
#include "wscommunicator/ObjectBase.h"
#include "wscommunicator/Room.h"
#include "wscommunicator/State.h"

namespace zk::wscommunicator {

class CQbWebsocketCommunicator;

// The kind each control class passes to CControl.
enum class ControlType : int32_t {
    Plain = 0,
    Jalousie = 1,
    Switch = 2,
    Light = 3,
    Gate = 4,
    IRoom = 5,
    Ventilation = 6,
    AudioPlayer = 7,
    TimedSwitch = 8,
    Pushbutton = 9,
    Window = 10,
    Alarm = 11,
    Sauna = 12,
    Pool = 13,
    SystemStatus = 14,
    InfoOnlyAnalog = 15,
};

// A controller function block with its states. The session owns controls and
// states; a control refers to its room, category and states.
class CControl : public CObjectBase, public IMessageResponseReceiver, public ISystemStatusListener {
public:
    CControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* communicator,
             ControlType kind = ControlType::Plain);
    // Drops every pending answer that would still reach this control.
    ~CControl() override;

    bool Update(CObjectBase* other, picojson::value& details) override;
    void OnResponseReceived(std::string& control, std::string& message) override;
    void OnSystemStatusUpdated(CSystemStatusControl* statusControl) override;
    virtual void SetDetails(picojson::value& details);
    virtual void Finalize();
    virtual void InformListenersOnAllStatesReady();
    virtual void InformListenersOnUpdated();
    virtual void InformListenersOnObsolete();
    virtual void InformListenersOnSystemStatusChanged(SystemStatusEntryList& entries);
    // Called before the loader deletes one of this control's states; classes
    // that keep state pointers drop them here.
    virtual void ForgetState(CState* state);

    ControlType Kind() const { return kind; }
    CQbWebsocketCommunicator* Communicator() const { return communicator; }
    std::string Type() const;
    CRoom* Room() const { return room.load(); }
    CCategory* Category() const { return category.load(); }
    int Restrictions() const { return restrictions.load(); }
    bool IsReady() const { return notReadyStates.load() < 1; }
    bool IsLinked() const;
    void SetType(const std::string& value);
    void SetRoom(CRoom* value) { room.store(value); }
    void SetCategory(CCategory* value) { category.store(value); }
    void SetRestrictions(int value) { restrictions.store(value); }

    CState* GetStateByUuid(const std::string& uuid);
    CState* GetStateByName(const std::string& name);
    std::map<std::string, CState*>& GetStatesMap() { return states; }
    void GetStateUuids(std::vector<std::string>& out);
    void GetStateNames(std::vector<std::string>& out);
    void GetStates(std::vector<CState*>& out);

    void GetLinkedControlUuids(std::vector<std::string>& out);
    void GetControlUuidsLinkedBy(std::vector<std::string>& out);
    bool SetLinksTo(const std::vector<std::string>& links);
    bool SetLinkedBy(const std::vector<std::string>& links);

    bool AddListener(IControlListener* listener);
    bool RemoveListener(IControlListener* listener);
    bool AddListenerToAllStates(IStateListener* listener);
    bool RemoveListenerFromAllStates(IStateListener* listener);

    void GetSystemStatusEntries(SystemStatusEntryList& out);
    void SendCommand(const std::string& command, bool withAnswer);

    void SetUpdated() { InformListenersOnUpdated(); }
    // Arms the control: every state not ready, notReadyStates := their number.
    void SetStatesNotReady();
    // A state of this control got its first value.
    void StateReady();
    // The control left the structure: its states are reported obsolete,
    // recorded, nulled in the session's map and deleted, then the control's
    // listeners hear it.
    void SetObsolete(std::map<std::string, CState*>& sessionStates, std::map<std::string, objecttype>& obsolete);

    // The loader's side of the state map.
    void AddState(CState* state) { states[state->Uuid()] = state; }
    void RemoveState(const std::string& uuid) { states.erase(uuid); }
    int NotReadyStates() const { return notReadyStates.load(); }

    std::string GetLogText(bool withStates);

private:
    template <typename F>
    void ForEachListener(F&& call);

    const ControlType kind;
    CQbWebsocketCommunicator* const communicator;
    std::vector<IControlListener*> listeners;
    std::recursive_mutex listenerMutex;
    std::string type;
    std::atomic<CRoom*> room{nullptr};
    std::atomic<CCategory*> category{nullptr};
    std::map<std::string, CState*> states;
    std::atomic<int> notReadyStates{-1};
    std::atomic<int> restrictions{0};
    std::vector<std::string> linksTo;
    std::vector<std::string> linkedBy;
    mutable std::mutex textMutex;  // type and both link lists
    SystemStatusEntryList entries;
    std::mutex entriesMutex;
};

}  // namespace zk::wscommunicator
