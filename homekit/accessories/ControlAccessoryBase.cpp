/*
 * Ties a HomeKit accessory to a controller control that a load may delete or replace, and carries
 * state changes over to the HAP run loop. SetControl binds and Start registers the listeners, in
 * either order: a Start without a control is remembered and carried out by the next bind. Reports
 * gather in pendingStates for one timer window, then each changed state is posted as aid and uuid,
 * and looked up again on the loop before processState sees it. Where both are held, g_mtxStructure
 * is locked before bindingMutex; pendingMutex guards the window.
 */
#include "homekit/accessories/ControlAccessoryBase.h"

#include <cstring>
#include <vector>

#include "hap/api/HAPPlatformRunLoop.h"
#include "homekit/accessories/HkHelper.h"
#include "homekit/accessories/IControlAccessoryOwner.h"
#include "utils/Log.h"
#include "wscommunicator/QbWebsocketCommunicator.h"
#include "wscommunicator/SystemStatusEntry.h"
#include "wscommunicator/WsUtils.h"

namespace zk::homekit {

namespace ws = zk::wscommunicator;

namespace {
std::atomic<uint32_t> g_coalesceWindowMs{CControlAccessoryBase::xTimings_t{}.coalesceWindowMs};
// Number of accessories whose processScheduled is set; each rise in SetStateChanged is matched by
// one fall in EndWindowLocked.
std::atomic<int> g_openWindows{0};
std::atomic<uint64_t> g_postsHanded{0};

// A null control yields empty strings here, because the delegating constructor works out its
// arguments before CopyControlFields can test the pointer.
std::string NameOf(ws::CControl* control) { return control ? control->Name() : std::string(); }
std::string TypeOf(ws::CControl* control) { return control ? control->Type() : std::string(); }
std::string UuidOf(ws::CControl* control) { return control ? control->Uuid() : std::string(); }

// A missing key, or a value of another kind, leaves the field as it is.
template <typename T, typename Getter>
void ReadStored(const picojson::object& stored, const char* key, T& field, Getter get) {
    auto it = stored.find(key);
    if (it != stored.end()) get(it->second, field);
}
}  // namespace

void CControlAccessoryBase::SetTimings(const xTimings_t& timings) {
    g_coalesceWindowMs.store(timings.coalesceWindowMs);
}

CControlAccessoryBase::xTimings_t CControlAccessoryBase::GetTimings() {
    xTimings_t t;
    t.coalesceWindowMs = g_coalesceWindowMs.load();
    return t;
}

int CControlAccessoryBase::OpenWindows() { return g_openWindows.load(); }

uint64_t CControlAccessoryBase::PostsHanded() { return g_postsHanded.load(); }

CControlAccessoryBase::CControlAccessoryBase(CControl* c, std::string name, std::string model,
                                             std::string serialNumber, uint64_t aid)
    : CAccessoryBase(std::move(name), std::move(model), std::move(serialNumber), aid) {
    CopyControlFields(c);
}

CControlAccessoryBase::CControlAccessoryBase(CControl* c)
    : CControlAccessoryBase(c, NameOf(c), TypeOf(c), UuidOf(c),
                            zk::utils::HkHelper::AidFromUuid(UuidOf(c), 0)) {}

CControlAccessoryBase::CControlAccessoryBase(const picojson::object& stored) : CAccessoryBase(stored) {
    unsigned int type = controlType;
    ReadStored(stored, "controlType", type, ws::GetUnsignedInteger);
    controlType = type;
    ReadStored(stored, "control", controlUuid, ws::GetString);
    bool shown = true;
    ReadStored(stored, "visible", shown, ws::GetBool);
    visible.store(shown);
    ReadStored(stored, "zkRoomUuid", roomUuid, ws::GetString);
    ReadStored(stored, "zkRoomName", roomName, ws::GetString);
    ReadStored(stored, "zkType", typeText, ws::GetString);
}

void CControlAccessoryBase::CopyControlFields(CControl* c) {
    if (!c) return;
    // The room pointer is good only while no load runs.
    std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
    controlUuid = c->Uuid();
    controlType = static_cast<uint32_t>(c->Kind());
    if (ws::CRoom* room = c->Room()) {
        roomUuid = room->Uuid();
        roomName = room->Name();
    }
    typeText = c->Type();
    control = c;
    // Kept beside the pointer, together with the uuid, so that IsStillInSession can later look the
    // control up without following a pointer that may be stale.
    session = c->Communicator();
    boundUuid = c->Uuid();
}

CControlAccessoryBase::~CControlAccessoryBase() { Shutdown(); }

void CControlAccessoryBase::Shutdown() {
    // Only the first call does the work, so a derived destructor may call it early and the base
    // destructor again.
    if (shutDown.exchange(true)) return;
    StopIdentify();
    {
        std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
        Unbind();
    }
    // Waits for a coalescing callback that is running.
    if (zk::utils::CTimer::Exists()) zk::utils::CTimer::Instance()->RemoveFromCallback(this);
    DropPendingStates();
    // Taken only after the wait: a running callback needs pendingMutex itself, so holding it
    // earlier would block both.
    std::lock_guard<zk::utils::CCompactMutex> lock(pendingMutex);
    // A callback removed before it ran would otherwise leave g_openWindows one too high.
    EndWindowLocked();
}

void CControlAccessoryBase::InitializeAccessory() { CAccessoryBase::InitializeAccessory(); }

void CControlAccessoryBase::GetJson(picojson::object& object) const {
    CAccessoryBase::GetJson(object);
    object["control"] = picojson::value(controlUuid);
    object["visible"] = picojson::value(visible.load());
    object["controlType"] = picojson::value(static_cast<double>(controlType));
    object["zkRoomUuid"] = picojson::value(roomUuid);
    object["zkRoomName"] = picojson::value(roomName);
    object["zkType"] = picojson::value(typeText);
}

std::string CControlAccessoryBase::GetNameFromControl(CControl* c) { return c->Name(); }

uint64_t CControlAccessoryBase::GetAidFromControl(CControl* c) {
    return zk::utils::HkHelper::AidFromUuid(c->Uuid(), 0);
}

std::string CControlAccessoryBase::GetSerialNumberFromControl(CControl* c) { return c->Uuid(); }

// ------------------------------------------------------------------ binding

bool CControlAccessoryBase::IsStillInSession(CControl* c, ws::CQbWebsocketCommunicator* s,
                                             const std::string& uuid) {
    // Compares addresses only and never follows c, which may already be deleted. Callers hold
    // g_mtxStructure during the lookup, so no load changes the session meanwhile.
    if (!c) return false;
    // A control outside any session is deleted by its creator only.
    return !s || s->GetControl(uuid) == c;
}

// The caller holds bindingMutex. startPending is left alone, since only the callers know whether
// listening should resume. OnControlBound(nullptr) is sent once per binding, when a control really
// was set.
void CControlAccessoryBase::ClearBindingLocked() {
    bool wasBound = control != nullptr;
    control = nullptr;
    session = nullptr;
    boundUuid.clear();
    listening = false;
    liveStates.clear();
    if (wasBound) OnControlBound(nullptr);
}

void CControlAccessoryBase::SetControl(CControl* c, bool& changed) {
    std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
    if (!c) {
        Unbind();
        return;
    }
    if (GetName() != GetNameFromControl(c)) changed = true;
    if (GetAid() != GetAidFromControl(c)) changed = true;
    if (GetSerialNumber() != GetSerialNumberFromControl(c)) changed = true;
    if (controlUuid != c->Uuid()) changed = true;
    if (controlType != static_cast<uint32_t>(c->Kind())) changed = true;
    ws::CRoom* room = c->Room();
    // No room now is a change only when the stored record had one: a
    // control that never had a room must not rebuild the list at every pass.
    if (room ? room->Name() != roomName || room->Uuid() != roomUuid : !roomUuid.empty()) changed = true;
    if (c->Restrictions() != 0 && !c->IsLinked()) changed = true;
    AddControlMismatches(c, changed);
    if (c->Secured()) {
        // A control that got a visualisation password is never controlled
        // from HomeKit: the list is rebuilt without it.
        changed = true;
        Unbind();
        return;
    }

    CControl* old;
    {
        // bindingMutex is held just for the read: Unbind calls into the old control and does that
        // without this lock.
        std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
        old = control;
    }
    if (old && old != c) Unbind();
    bool startNow = false;
    bool listeningNow = false;
    {
        std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
        if (control != c) {
            control = c;
            session = c->Communicator();
            boundUuid = c->Uuid();
            OnControlBound(c);
        }
        // A Start without a control, or a control deleted while listening, left this flag. It is
        // consumed here, and Start runs after the lock is released, because it registers listeners
        // that may report at once.
        if (startPending && !listening) {
            startPending = false;
            startNow = true;
        }
        listeningNow = listening;
    }
    if (startNow) {
        Start();
    } else if (listeningNow) {
        // States that a reload added (or gave new uuids) are heard from now
        // on; the existing registrations stay as they are.
        RegisterWithStates(c);
    }
}

void CControlAccessoryBase::Start() {
    std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
    CControl* c;
    ws::CQbWebsocketCommunicator* s;
    std::string uuid;
    {
        std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
        if (listening) return;
        if (!control) {
            startPending = true;
            return;
        }
        c = control;
        s = session;
        uuid = boundUuid;
    }
    // g_mtxStructure stays held from this check to the registration below, so no load can delete c
    // in between.
    bool live = IsStillInSession(c, s, uuid);
    {
        std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
        if (!live) {
            // A load deleted the control while the accessory was not
            // registered with it: wait for the next bind.
            ClearBindingLocked();
            startPending = true;
            return;
        }
        // Set before RegisterWithStates, which gives up when listening is false.
        listening = true;
    }
    RegisterWithStates(c);
    c->AddListener(static_cast<ws::IControlListener*>(this));
}

void CControlAccessoryBase::RegisterWithStates(CControl* c) {
    std::vector<CState*> states;
    c->GetStates(states);
    {
        std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
        // The binding may have gone while the states were collected; registering with them then
        // would leave listeners that nobody removes.
        if (control != c || !listening) return;
        liveStates.clear();
        for (CState* s : states)
            if (s) liveStates[s->Uuid()] = s;
    }
    // A state that is ready already reports at once.
    for (CState* s : states)
        if (s) s->AddListenerOnce(this);
}

void CControlAccessoryBase::Unbind() {
    CControl* c;
    bool wasListening;
    {
        // The binding is cleared first and the control called afterwards, outside bindingMutex.
        // From then on a post already on the run loop finds no live state and ends quietly.
        std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
        c = control;
        wasListening = listening;
        ClearBindingLocked();
    }
    // Only a control the accessory is registered with is known to be alive.
    if (c && wasListening) {
        c->RemoveListenerFromAllStates(this);
        c->RemoveListener(static_cast<ws::IControlListener*>(this));
    }
    DropPendingStates();
}

CControlAccessoryBase::CControl* CControlAccessoryBase::Control() {
    std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
    CControl* c;
    ws::CQbWebsocketCommunicator* s;
    std::string uuid;
    {
        std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
        // While listening, the pointer needs no lookup: OnControlObsolete clears it before the
        // control goes. An accessory that isn't registered gets no such notice and has to ask the
        // session.
        if (listening || !control) return control;
        c = control;
        s = session;
        uuid = boundUuid;
    }
    if (IsStillInSession(c, s, uuid)) return c;
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
    // bindingMutex was free during the lookup, so only the binding that was checked may be
    // cleared, not a newer one.
    if (control == c && !listening) ClearBindingLocked();
    return nullptr;
}

bool CControlAccessoryBase::IsBound() const {
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
    return control != nullptr;
}

bool CControlAccessoryBase::IsListening() const {
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
    return listening;
}

bool CControlAccessoryBase::IsStartPending() const {
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
    return startPending;
}

// ---------------------------------------------------------------- listeners

void CControlAccessoryBase::OnStateReady(CState* state) { SetStateChanged(state, true); }

void CControlAccessoryBase::OnStateChanged(CState* state) { SetStateChanged(state, true); }

void CControlAccessoryBase::OnStateObsolete(std::string uuid) {
    {
        // The uuid leaves both maps in turn: the first removal stops a post already on the run
        // loop, the second one that the open window would still make. The two mutexes are not held
        // together here.
        std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
        liveStates.erase(uuid);
    }
    std::lock_guard<zk::utils::CCompactMutex> lock(pendingMutex);
    pendingStates.erase(uuid);
}

void CControlAccessoryBase::OnControlObsolete(std::string uuid) {
    {
        // The control's states are gone already and the control follows: the
        // accessory forgets it without calling into it (its listener list
        // goes with it).
        std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
        // A notice about a control bound earlier must not clear the present binding.
        if (!control || uuid != boundUuid) return;
        bool wasListening = listening;
        ClearBindingLocked();
        if (wasListening) startPending = true;
    }
    DropPendingStates();
}

void CControlAccessoryBase::OnControlSystemStatusChanged(CControl*, ws::SystemStatusEntryList& entries) {
    // Worked out afresh from the given list, so an empty one, or one with inactive entries only,
    // ends the offline status.
    bool offline = false;
    for (const auto& entry : entries) {
        if (!entry || !entry->IsActive()) continue;
        for (uint32_t id : kOfflineEventIds) offline = offline || entry->Id() == id;
    }
    SetSystemStatusOffline(offline);
}

// --------------------------------------------------------------- coalescing

void CControlAccessoryBase::SetStateChanged(CState* state, bool changed) {
    if (!state) return;
    bool arm = false;
    {
        // Only the first change opens a window; later ones join it. Three changes of one state
        // within a window share one entry and give one post.
        std::lock_guard<zk::utils::CCompactMutex> lock(pendingMutex);
        pendingStates[state->Uuid()] = changed;
        if (!processScheduled && changed) {
            processScheduled = true;
            g_openWindows++;
            arm = true;
        }
    }
    // The timer's callback mutex comes before the pending-states mutex.
    if (arm) {
        zk::utils::CTimer::Instance()->ScheduleCallbackIn(
            this, [this] { return TriggerProcessStates(); }, g_coalesceWindowMs.load(), true);
    }
}

uint32_t CControlAccessoryBase::TriggerProcessStates() {
    CheckAndProcessStates();
    return 0;
}

void CControlAccessoryBase::CheckAndProcessStates() {
    // Held to the end: a change that arrives meanwhile waits, then finds processScheduled false
    // and opens the next window, so it isn't lost with the clearing.
    std::lock_guard<zk::utils::CCompactMutex> lock(pendingMutex);
    for (auto& [uuid, changed] : pendingStates) {
        if (!changed) continue;
        ScheduleProcessStateOnHkLoop(uuid);
        changed = false;
    }
    pendingStates.clear();
    EndWindowLocked();
}

// The caller holds pendingMutex. The test keeps the count right when Shutdown comes after the
// callback has already closed the window.
void CControlAccessoryBase::EndWindowLocked() {
    if (!processScheduled) return;
    processScheduled = false;
    g_openWindows--;
}

// Leaves an open window open: its callback still comes, finds nothing to post and closes it.
void CControlAccessoryBase::DropPendingStates() {
    std::lock_guard<zk::utils::CCompactMutex> lock(pendingMutex);
    pendingStates.clear();
}

void CControlAccessoryBase::ScheduleProcessStateOnHkLoop(const std::string& stateUuid) {
    // A uuid of exactly kUuidBytes characters is refused already, as the last byte is needed for
    // the ending zero.
    if (stateUuid.size() >= kUuidBytes) {
        CLog::Instance()->e("Accessory", GetLogName() + " State uuid too long to post: " + stateUuid);
        return;
    }
    // The post carries values and no pointers, because accessory and state may be gone when the
    // loop runs it; the loop copies these bytes. Layout: 8 bytes of aid, then the uuid, ended by
    // the zeros the array starts with.
    uint8_t context[kPostBytes] = {};
    uint64_t aid = GetAid();
    std::memcpy(context, &aid, sizeof aid);
    std::memcpy(context + sizeof aid, stateUuid.data(), stateUuid.size());
    // A refused post is logged and not repeated; the state is posted again only when it next
    // reports.
    if (HAPPlatformRunLoopScheduleCallback(ProcessStateOnHkLoop, context, sizeof context) == kHAPError_None) {
        g_postsHanded++;
        return;
    }
    const std::string dashes(79, '-');
    const std::string prefix = GetLogName() + " ";
    for (const std::string& text :
         {dashes, dashes,
          std::string("Failed to process state on on accessory, error with scheduling on "
                      "HAP runloop!"),
          dashes, dashes}) {
        CLog::Instance()->e("Accessory", prefix + text);
    }
}

void CControlAccessoryBase::ProcessStateOnHkLoop(void* context, size_t size) {
    if (!context || size != kPostBytes) return;
    const auto* bytes = static_cast<const uint8_t*>(context);
    uint64_t aid;
    std::memcpy(&aid, bytes, sizeof aid);
    char uuid[kUuidBytes];
    std::memcpy(uuid, bytes + sizeof aid, kUuidBytes);
    uuid[kUuidBytes - 1] = '\0';
    const std::string stateUuid(uuid);
    // The lookup, the uuid's resolution and processState in one call: the
    // owner keeps the accessory alive throughout.
    WithControlAccessory(
        aid, [&stateUuid](CControlAccessoryBase& accessory) { accessory.ProcessPostedState(stateUuid); });
}

void CControlAccessoryBase::ProcessPostedState(const std::string& stateUuid) {
    // Held through processState: OnStateObsolete needs the same mutex, so the state can't leave
    // the map while it is being read. A uuid that is no longer there belongs to an old binding or
    // a deleted state, and is dropped.
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
    auto it = liveStates.find(stateUuid);
    if (it == liveStates.end()) return;
    processState(it->second);
}

void CControlAccessoryBase::processState(CState*) {
    CLog::Instance()->e("Accessory", GetLogName() + " ERROR - Base implementation of process state called!");
}

// ----------------------------------------------------------------- identify

int32_t CControlAccessoryBase::RunIdentifyStep(uint8_t step, int32_t saved) {
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(bindingMutex);
    return PerformIdentify(step, saved);
}

void CControlAccessoryBase::CWriteGate::handleCharacteristicWrite(CCharacteristicBase* characteristic) {
    // Keeps the binding fixed for the whole write, as RunIdentifyStep does for a step: binding and
    // unbinding wait until it is done. The mutex is recursive, so a handler may call methods such
    // as IsBound.
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(owner.bindingMutex);
    owner.handleCharacteristicWrite(characteristic);
}

}  // namespace zk::homekit
