#pragma once
// The common base of every bridged accessory that stands for one controller
// control (one light mood of a light controller). It binds the accessory to
// its CControl, listens to the control's states and system status entries,
// collects state changes arriving on the controller client thread for a
// short window and hands them, one post per changed state, to the HomeKit
// run loop, where the concrete accessory maps the control's current values
// to characteristic values (processState). It adds the control's keys to the
// stored accessory record and tells the factory whether a freshly loaded
// control still matches the stored accessory (SetControl's `changed`).
//
// ---------------------------------------------------------------------------
// Binding, lifetimes and locks. These rules hold for this class and for every
// subclass.
//
// 1. The binding lock (BindingMutex(), recursive) guards the control pointer,
//    the subclass's typed control pointer, listening, start pending and the
//    live-state map (state uuid -> CState*, the states the accessory is
//    registered with). It is not the pending-states mutex.
//    - A subclass keeps a typed pointer to its control class and sets and
//      clears it only in OnControlBound(control), which the base calls under
//      the binding lock on every bind (the control) and unbind (null). The
//      constructor from a control sets it directly (nobody else knows the
//      object yet).
//    - processState, handleCharacteristicWrite and PerformIdentify run with
//      the binding lock held: the base calls processState and PerformIdentify
//      under it, and handleCharacteristicWrite runs under it when the
//      subclass registers WriteGate() (never `this`) as the write handler of
//      its characteristics. A subclass touches its control only under the
//      lock; its public getters and commands take it themselves.
// 2. Only leaf work under the binding lock: control getters (the control's
//    member mutex), commands (the transport's send queue), characteristic
//    updates with updateValue (last-sent mutex, notification sink, run loop
//    post) and the plugin services (the host link's send queue). Never under
//    it: g_mtxStructure, a state's or a control's listener mutex, the
//    accessory factory's mutex, the timer's receiver mutex (the timer holds
//    it while an identify step takes the binding lock). So Identify()
//    removes and requests its tick outside the lock, and nothing calls a
//    characteristic's writeValue (which requests a tick) under it.
// 3. Bind, unbind (SetControl), Start and the destructor hold g_mtxStructure
//    (recursive: callers may hold it already; the factory holds it from its
//    control lookup to SetControl) while they touch the control, so no
//    structure load can delete it meanwhile. They change the fields under
//    the binding lock and register or unregister after releasing it, because
//    the listener callbacks take the binding lock while a listener mutex is
//    held.
// 4. The loader reports obsolete states and controls under g_mtxStructure,
//    before it deletes them. OnStateObsolete drops the state from the
//    live-state map and the pending states; OnControlObsolete clears the
//    binding (and sets start pending when it was listening, so that a later
//    bind of a new object with the same uuid starts it) and never calls into
//    the control. Both take the binding lock, so a running processState or
//    identify step finishes first.
// 5. Posts to the run loop carry {aid, state uuid} (kPostBytes bytes). On the
//    run loop the accessory is found through the installed control-accessory
//    owner (IControlAccessoryOwner.h), which keeps it alive during the call,
//    and the uuid is resolved through the live-state map under the binding
//    lock: an unknown aid or uuid is dropped.
// 6. Lock order: factory mutex -> g_mtxStructure -> state and control
//    listener mutexes -> binding lock -> leaf locks. The timer's receiver
//    mutex -> binding lock. The pending-states mutex is never held together
//    with the binding lock, and is released before the timer is called (the
//    timer holds its callback mutex while the coalescing callback takes it).
// 7. Control() returns the bound control for callers that hold
//    g_mtxStructure. An accessory that is bound but not started has not
//    registered with its control: Start() and Control() first check, under
//    g_mtxStructure, that the control is still its session's control of that
//    uuid, and drop the binding otherwise.
//
// Registration: the accessory registers with every state of its control
// add-once (CState::AddListenerOnce), at Start and again at every SetControl
// with the bound control while listening, so a state that a reload gave a
// new uuid is heard from then on and no state holds two registrations.
//
// A secured control (visualisation password) is never bound: SetControl sets
// changed and unbinds instead.
//
// Destruction: the owner deletes an accessory only while no run loop call
// can reach it (the factory: under its mutex, with the server stopped) and
// before the controller session goes. Every concrete class is final and
// calls Shutdown() first in its destructor, so that no listener callback,
// coalescing callback or identify step reaches it while it is taken apart;
// it then sets no write handler on its characteristics.
//
// Subclass checklist: final class; constructors from the typed control and
// from a stored record; GetModel; OnControlBound; InitializeAccessory (this
// class's first, then services named GetHomeKitName(), the first primary, write
// handler WriteGate()); processState; handleCharacteristicWrite;
// PerformIdentify; getters that give 0 or false and commands that do nothing
// while no control is bound; AddControlMismatches for its own checks.
// ---------------------------------------------------------------------------
#include <picojson.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "homekit/accessories/AccessoryBase.h"
#include "utils/CompactRecursiveMutex.h"
#include "wscommunicator/Control.h"
#include "wscommunicator/ModelListeners.h"

namespace zk::wscommunicator {
class CQbWebsocketCommunicator;
}

namespace zk::homekit {

class CControlAccessoryBase : public CAccessoryBase,
                              public zk::wscommunicator::IStateListener,
                              public zk::wscommunicator::IControlListener {
public:
    using CControl = zk::wscommunicator::CControl;
    using CState = zk::wscommunicator::CState;

    // A post: the aid (8 bytes, host order) and the state uuid (35
    // characters and a terminating zero).
    static constexpr size_t kUuidBytes = 36;
    static constexpr size_t kPostBytes = 8 + kUuidBytes;
    // System status events that make the accessory offline while active.
    static constexpr uint32_t kOfflineEventIds[] = {1016, 1026};

    // Process-wide timings; tests shorten them.
    struct xTimings_t {
        uint32_t coalesceWindowMs = 50;  // from the first change to the posts
    };
    static void SetTimings(const xTimings_t& timings);
    static xTimings_t GetTimings();
    // Process-wide, for tests that wait for the coalescing: the windows open
    // now, and the posts handed to the run loop so far.
    static int OpenWindows();
    static uint64_t PostsHanded();

    // Bound to `control` (not registered yet) with that identity; copies the
    // control's uuid, type number, room uuid and name ("" without a room)
    // and type text.
    CControlAccessoryBase(CControl* control, std::string name, std::string model, std::string serialNumber,
                          uint64_t aid);
    // Name, type text as model, uuid as serial number, aid from the uuid.
    explicit CControlAccessoryBase(CControl* control);
    // From an entry of the stored list: the base keys, then "controlType",
    // "control", "visible", "zkRoomUuid", "zkRoomName", "zkType" (missing or
    // of another kind: the initial value). Not bound.
    explicit CControlAccessoryBase(const picojson::object& stored);
    ~CControlAccessoryBase() override;

    void InitializeAccessory() override;
    // Registers with the bound control's states (add-once) and the control;
    // without a control only remembers that a start is pending.
    void Start() override;
    void GetJson(picojson::object& object) const override;

    // Binds (or, with null, unbinds) and raises `changed` when the control no
    // longer matches the stored accessory; never clears it.
    virtual void SetControl(CControl* control, bool& changed);
    virtual std::string GetNameFromControl(CControl* control);
    virtual uint64_t GetAidFromControl(CControl* control);
    virtual std::string GetSerialNumberFromControl(CControl* control);

    void OnStateReady(CState* state) override;
    void OnStateChanged(CState* state) override;
    void OnStateObsolete(std::string uuid) override;
    void OnControlAllStatesReady(CControl*) override {}
    void OnControlUpdated(CControl*) override {}
    void OnControlObsolete(std::string uuid) override;
    void OnControlSystemStatusChanged(CControl* control,
                                      zk::wscommunicator::SystemStatusEntryList& entries) override;

    // Applies one changed state (run loop, binding lock held); the base only
    // logs an error.
    virtual void processState(CState* state);

    // Records the state for the next post and opens the window on its first
    // change.
    void SetStateChanged(CState* state, bool changed);
    // The window's end (timer thread); 0: the entry ends.
    uint32_t TriggerProcessStates();
    void CheckAndProcessStates();
    void ScheduleProcessStateOnHkLoop(const std::string& stateUuid);
    // The run loop side of a post.
    static void ProcessStateOnHkLoop(void* context, size_t size);

    void SetVisibleInHomeKit(bool value) { visible.store(value); }
    bool IsVisibleInHomeKit() const { return visible.load(); }
    // For callers that hold g_mtxStructure (rule 7).
    CControl* Control();
    bool IsBound() const;
    bool IsListening() const;
    bool IsStartPending() const;
    std::string GetControlUuid() const { return controlUuid; }
    uint32_t GetControlType() const { return controlType; }
    // Kept with the other identity getters, though nothing reads the room's uuid yet.
    std::string GetRoomUuid() const { return roomUuid; }
    std::string GetRoomName() const { return roomName; }
    std::string GetZkControlType() const { return typeText; }

protected:
    // Called under the binding lock on bind (the control) and unbind (null).
    virtual void OnControlBound(CControl*) {}
    // A subclass's own mismatch checks; called by SetControl under
    // g_mtxStructure with a control that is about to be bound.
    virtual void AddControlMismatches(CControl*, bool&) {}

    zk::utils::CCompactRecursiveMutex& BindingMutex() const { return bindingMutex; }
    // The write handler to register on characteristics: it holds the binding
    // lock around handleCharacteristicWrite.
    ICharacteristicWriteHandler* WriteGate() { return &writeGate; }
    // Stops every call other threads could still make into the accessory:
    // the identify tick, the listener registrations, the coalescing
    // callback. The first thing a concrete class's destructor does; later
    // calls do nothing.
    void Shutdown();
    int32_t RunIdentifyStep(uint8_t step, int32_t saved) override;

private:
    class CWriteGate final : public ICharacteristicWriteHandler {
    public:
        explicit CWriteGate(CControlAccessoryBase& owner) : owner(owner) {}
        void handleCharacteristicWrite(CCharacteristicBase* characteristic) override;

    private:
        CControlAccessoryBase& owner;
    };

    void CopyControlFields(CControl* control);
    // The caller holds g_mtxStructure.
    void Unbind();
    void RegisterWithStates(CControl* control);
    // Under the binding lock: no control, no registrations.
    void ClearBindingLocked();
    // The caller holds g_mtxStructure: the bound control is still the
    // session's control of its uuid.
    bool IsStillInSession(CControl* control, zk::wscommunicator::CQbWebsocketCommunicator* session,
                          const std::string& uuid);
    void DropPendingStates();
    // Under the pending-states mutex: the window, if open, is over.
    void EndWindowLocked();
    void ProcessPostedState(const std::string& stateUuid);

    // --- binding lock ---
    mutable zk::utils::CCompactRecursiveMutex bindingMutex;
    CControl* control = nullptr;
    zk::wscommunicator::CQbWebsocketCommunicator* session = nullptr;  // the bound control's
    std::string boundUuid;                                            // the bound control's uuid
    bool listening = false;
    bool startPending = false;
    std::map<std::string, CState*> liveStates;
    // --- pending-states mutex ---
    zk::utils::CCompactMutex pendingMutex;
    std::map<std::string, bool> pendingStates;  // by state uuid
    bool processScheduled = false;
    // ---
    std::atomic<bool> shutDown{false};
    std::atomic<bool> visible{true};
    CWriteGate writeGate{*this};
    // Copied at construction, never changed afterwards.
    std::string controlUuid;
    uint32_t controlType = 0;
    std::string roomUuid;
    std::string roomName;
    std::string typeText;
};

}  // namespace zk::homekit
