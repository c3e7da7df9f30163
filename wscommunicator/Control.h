#pragma once
#include <picojson.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/CompactMutex.h"
#include "utils/CompactRecursiveMutex.h"
#include "wscommunicator/Category.h"
#include "wscommunicator/ListenerList.h"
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
// The kinds above are 0 to kControlTypeCount - 1.
constexpr size_t kControlTypeCount = 16;
static_assert(static_cast<size_t>(ControlType::InfoOnlyAnalog) + 1 == kControlTypeCount, "one slot per kind");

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
    // Called before the loader deletes one of this control's states: every
    // member slot and name-map entry that points at it is dropped, under the
    // member mutex, so that no getter can reach the freed state.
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
    // Keyed by each state's own uuid text (a state leaves the map before it
    // is deleted).
    using StateMap = std::map<std::string_view, CState*>;
    StateMap& GetStatesMap() { return states; }
    // Kept: part of the control's interface, though nothing lists states yet.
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

    void SetUpdated() { InformListenersOnUpdated(); }  // kept: part of the interface, not called yet
    // Arms the control: every state not ready, notReadyStates := their number.
    void SetStatesNotReady();
    // A state of this control got its first value.
    void StateReady();
    // The control left the structure: its states are reported obsolete,
    // recorded, nulled in the session's map (where the entry is still theirs)
    // and deleted, then the control's listeners hear it.
    void SetObsolete(std::map<std::string, CState*>& sessionStates,
                     std::map<std::string, objecttype>& obsolete);

    // The loader's side of the state map.
    // An entry of the same uuid is replaced key and all: its key is the text
    // of the state it held.
    void AddState(CState* state) {
        states.erase(state->Uuid());
        states.emplace(state->Uuid(), state);
    }
    void RemoveState(std::string_view uuid) { states.erase(uuid); }
    int NotReadyStates() const { return notReadyStates.load(); }

    std::string GetLogText(bool withStates);

protected:
    // --- the control class pattern ---
    // A state member of a class, picked by its exact name in Finalize.
    // Registered by the class constructor; the member stays null until then.
    void AddStateSlot(const char* stateName, CState** member);
    // The class keeps every state in a name map instead (or as well).
    void UseStateNameMap() { useNameMap = true; }
    // Finalize's common step: clears the slots (and the name map) and picks
    // the states in uuid order, the later one winning on a repeated name.
    // Runs under the member mutex; class steps that register listeners or
    // call getters must come after it returns.
    void PickStates();

    // Getter helpers: the member is read under the member mutex; a null or
    // not ready state gives the default.
    bool IsMemberReady(CState* const& member) const;
    bool ReadBool(CState* const& member) const;
    int ReadInt(CState* const& member) const;
    uint8_t ReadUInt8(CState* const& member) const { return static_cast<uint8_t>(ReadInt(member)); }
    float ReadFloat(CState* const& member) const;
    double ReadDouble(CState* const& member) const;
    std::string ReadText(CState* const& member) const;

    // Name-map access. `read` runs under the member mutex with the state
    // (readiness is not asked); a missing name logs the class's error line
    // after the mutex is released and gives `fallback`.
    template <typename T, typename F>
    T ReadNamed(const std::string& stateName, T fallback, F&& read) const {
        {
            std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
            auto it = stateNames.find(stateName);
            if (it != stateNames.end() && it->second) return read(it->second);
        }
        LogMissingState(stateName);
        return fallback;
    }
    // The named state or null (with the error line). The pointer is good
    // until the next structure load, like every pointer the model hands out.
    CState* FindNamedState(const std::string& stateName) const;
    void LogMissingState(const std::string& stateName) const;

    // Leaf lock of the state members and the name map: while it is held
    // only a state's value accessors run.
    mutable zk::utils::CCompactMutex memberMutex;

private:
    friend class CQbWebsocketCommunicator;
    template <typename F>
    void ForEachListener(F&& call);
    // Tells the session when notReadyStates went from `before` to `after`
    // across the line between waiting (above 0) and not.
    void CountWaiting(int before, int after);

    // The loader's bookkeeping (session thread, structure mutex held).
    uint64_t loadMark = 0;

    struct xStateSlot {
        std::string_view name;  // a class's literal
        CState** member;
    };
    std::vector<xStateSlot> stateSlots;
    bool useNameMap = false;
    std::map<std::string, CState*> stateNames;  // mapStateNames

    const ControlType kind;
    CQbWebsocketCommunicator* const communicator;
    CListenerList<IControlListener> listeners;
    zk::utils::CCompactRecursiveMutex listenerMutex;
    std::string type;
    std::atomic<CRoom*> room{nullptr};
    std::atomic<CCategory*> category{nullptr};
    StateMap states;
    // States still without their first value since the last arming; the
    // session counts the controls for which it is above 0 (CountWaiting).
    std::atomic<int> notReadyStates{-1};
    std::atomic<int> restrictions{0};
    std::vector<std::string> linksTo;
    std::vector<std::string> linkedBy;
    mutable zk::utils::CCompactMutex textMutex;  // type and both link lists
    SystemStatusEntryList entries;
    zk::utils::CCompactMutex entriesMutex;
};

}  // namespace zk::wscommunicator
