/*
 * Keeps the list of accessories in step with the session's controls and answers lookups on it by
 * aid or record. Most callbacks only set a request bit; one worker thread takes the bits and
 * binds, counts or rebuilds under rebuildMutex. A rebuild reads the controls, makes accessories
 * through the creation table, lets an aid ledger refuse clashes and then stores the list. Locks
 * are taken in the order rebuildMutex, mtx, g_mtxStructure, lightMutex; another order can
 * deadlock. The listener is told before the old accessories are deleted and again once the new
 * list stands.
 */
#include "homekit/accessories/AccessoryFactory.h"

#include <pthread.h>

#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "homekit/ConfigHandler.h"
#include "homekit/HomeKitApp.h"
#include "homekit/accessories/ControlAccessoryBase.h"
#include "homekit/accessories/HkHelper.h"
#include "homekit/characteristics/CharacteristicBase.h"
#include "homekit/characteristics/SentValueIndex.h"
#include "homekit/services/ServiceBase.h"
#include "utils/Fnv1a.h"
#include "utils/Log.h"
#include "wscommunicator/LightControl.h"
#include "wscommunicator/QbWebsocketCommunicator.h"

namespace zk::homekit {

namespace ws = zk::wscommunicator;

namespace {
// Service IIDs that this system gives out stay far below it.
constexpr uint64_t kHighestKnownServiceIid = 2000;

void Error(const std::string& text) { CLog::Instance()->e(CAccessoryFactory::kLogTag, text); }

// A build frees many small temporaries (the controls' JSON, the stored
// lists' texts, copies); the heap keeps their pages unless asked to give
// them back.
void ReturnFreedHeap() {
#ifdef __GLIBC__
    // malloc_trim exists only in glibc, hence the guard; elsewhere this function does nothing.
    malloc_trim(0);
#endif
}

// A missing state reads as an empty text, so callers can hash the result without a check of their
// own.
std::string TextOf(CAccessoryFactory::CState* state) { return state ? state->GetTextValue() : std::string(); }
}  // namespace

CAccessoryFactory* CAccessoryFactory::Instance() {
    // Never destroyed: the process's exit handlers may run while the main
    // loop or a timer still uses the accessories.
    static CAccessoryFactory* instance = new CAccessoryFactory();
    return instance;
}

CAccessoryFactory::CAccessoryFactory() : creationTable(DefaultAccessoryCreationTable()) {}

CAccessoryFactory::~CAccessoryFactory() { Stop(); }

const std::map<ws::ControlType, bool>& CAccessoryFactory::GetSupportedControlTypes() {
    // A type listed here also needs a row in the creation table, otherwise its controls are logged
    // as having no handling. The map is built once, at the first call, and C++ lets one thread do
    // it while others wait.
    static const std::map<ControlType, bool> types = [] {
        std::map<ControlType, bool> t;
        for (ControlType type :
             {ControlType::Jalousie, ControlType::Switch, ControlType::TimedSwitch, ControlType::Light,
              ControlType::Gate, ControlType::IRoom, ControlType::Ventilation, ControlType::Window,
              ControlType::Pushbutton, ControlType::AudioPlayer})
            t[type] = true;
        return t;
    }();
    return types;
}

bool CAccessoryFactory::IsSupportedControlType(ControlType type) {
    const auto& types = GetSupportedControlTypes();
    auto it = types.find(type);
    return it != types.end() && it->second;
}

// ------------------------------------------------------------------ lifecycle

void CAccessoryFactory::Start(Communicator* session, IAccessoryListener* accessoryListener) {
    // A second Start first takes the running one down: assigning a new thread to a worker that is
    // still joinable would end the process.
    if (started) Stop();
    started = true;
    stopping.store(false);
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        requests = 0;
        workerBusy = false;
    }
    // Held to the end of Start. The worker may wake for a request that arrives meanwhile, but it
    // then waits for this mutex until the bridge and the stored list are in place.
    std::lock_guard<std::mutex> rebuild(rebuildMutex);
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        if (!accessories) accessories = new AccessoryList();
        websocketOffline.store(false);
    }
    communicator.store(session);
    listener.store(accessoryListener);
    SetControlAccessoryOwner(this);
    CHomeKitApp::Instance()->SetAccessoryLookup(this);
    CHomeKitApp::Instance()->SetBridgeAccessorySource(this);
    worker = std::thread([this] { WorkerLoop(); });
    // The session is listened to before the list is loaded, so a change during loading leaves its
    // request bit and is served afterwards.
    if (session) session->AddListener(this);
    CreateBridgeAccessory();
    LoadAccessories();
    // When the controls are not ready, the loaded accessories stay unbound for now; the session's
    // callbacks can ask for the binding and the mood count later.
    if (MappedControlsReady()) {
        HandleControlsUpdatedLocked();
        CheckStateDependentLocked();
    }
    ReturnFreedHeap();
}

// Ends the callbacks first, then the worker, then the objects that both could use. Neither
// rebuildMutex nor mtx may be held before the worker has ended: a running pass needs them, and the
// join would wait for ever. Without a preceding Start the call does nothing.
void CAccessoryFactory::Stop() {
    if (!started) return;
    started = false;
    // A rebuild that reaches a notification from here on finds no listener and stays silent.
    listener.store(nullptr);
    {
        // The flag is set under requestMutex although it is atomic. Otherwise the worker could
        // test it just before the change, miss the notification and then sleep for good.
        std::lock_guard<std::mutex> lock(requestMutex);
        stopping.store(true);
    }
    requestCv.notify_all();
    // Waits for a session callback that runs into the factory.
    if (Communicator* session = communicator.exchange(nullptr)) session->RemoveListener(this);
    if (worker.joinable()) worker.join();
    // Waits for a run loop call that runs through the factory.
    SetControlAccessoryOwner(nullptr);
    CHomeKitApp::Instance()->SetAccessoryLookup(nullptr);
    CHomeKitApp::Instance()->SetBridgeAccessorySource(nullptr);
    std::lock_guard<std::mutex> rebuild(rebuildMutex);
    std::lock_guard<std::recursive_mutex> lock(mtx);
    delete bridge;
    bridge = nullptr;
    // Unregisters from every tracked mood list too; an accessory that was
    // never bound is deleted without touching a control.
    ClearAccessories();
    delete accessories;
    accessories = nullptr;
    listStored = false;
    visibleData.fill(nullptr);
}

void CAccessoryFactory::CreateBridgeAccessory() {
    Communicator* session = communicator.load();
    std::string name = session ? session->GetQuenboxName() : std::string();
    std::string serial = session ? session->GetQuenboxSerial() : std::string();
    if (name.empty() || serial.empty()) {
        Error("QB Communicator failed to provide QB Serial + Name. Using dummies.");
        // Name and serial are replaced together: if only the serial is missing, the name becomes
        // the dummy as well. The serial comes from the stored configuration and, failing that,
        // from the dummy.
        name = kDummyName;
        if (!CConfigHandler::Get("serial", serial) || serial.empty()) serial = kDummySerial;
    }
    auto* made = new CQbBridgeAccessory(name, serial);
    made->InitializeAccessory();
    made->PrepareHapData();
    // The new bridge is complete before mtx is taken, so a lookup finds either the old one or the
    // finished new one.
    std::lock_guard<std::recursive_mutex> lock(mtx);
    delete bridge;
    bridge = made;
}

// True when binding may go ahead. A session still waiting for states passes too, provided that the
// controls lacking one are of types HomeKit does not support. The first supported control found is
// logged with its missing states and ends the search with false.
bool CAccessoryFactory::MappedControlsReady() {
    Communicator* session = communicator.load();
    if (!session) return false;
    if (session->IsReady()) return true;
    if (!session->IsWaitingForStates()) return false;
    // The states' names and uuids are good only while no load runs.
    std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
    std::map<CControl*, std::vector<CState*>> missing;
    session->ListMissingStateControls(missing);
    for (auto& [control, states] : missing) {
        if (!control || !IsSupportedControlType(control->Kind())) continue;
        Error("Mapped control " + control->Name() + " not ready!");
        for (CState* state : states) {
            if (state) Error("   - " + state->Name() + ", " + state->Uuid() + " missing status!");
        }
        return false;
    }
    return true;
}

// Starts the visible accessories only, and holds mtx through their Start calls so that the list
// cannot change during the loop.
void CAccessoryFactory::StartAccessories() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    for (CControlAccessoryBase* accessory : VisibleLocked()) accessory->Start();
}

// -------------------------------------------------------------------- lookups

CQbBridgeAccessory* CAccessoryFactory::GetQbBridgeAccessory() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return bridge;
}

// The bridge is matched separately because it is not part of the accessory list. A listed
// accessory whose record is not prepared yet counts as not found.
CAccessoryBase* CAccessoryFactory::GetAccessory(const HAPAccessory* record) {
    if (!record) return nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        if (bridge && record->aid == bridge->GetAid()) return bridge;
        // A prepared accessory's record carries its aid.
        CControlAccessoryBase* accessory = FindByAidLocked(record->aid);
        if (accessory && accessory->GetHAPAccessory()) return accessory;
    }
    Error("Accessory not found with AID: " + std::to_string(record->aid) + "!");
    return nullptr;
}

// Resolves the three records step by step: the accessory by aid, the service by IID, the
// characteristic by its pointer. A miss at one step is logged and gives null. A high service IID
// is only reported and the lookup goes on; a null service appears in the log as IID 0.
CCharacteristicBase* CAccessoryFactory::GetCharacteristic(const HAPCharacteristic* characteristic,
                                                          const HAPService* service,
                                                          const HAPAccessory* record) {
    if (service && service->iid > kHighestKnownServiceIid) Error("Where does this IID come from?");
    // The objects found stay alive while the mutex is held; afterwards the
    // accessory server's state keeps them (the list changes only while it is
    // stopped).
    std::lock_guard<std::recursive_mutex> lock(mtx);
    CAccessoryBase* accessory = GetAccessory(record);  // logs when not found
    if (!accessory) return nullptr;
    CServiceBase* found = service ? accessory->GetService(service->iid) : nullptr;
    if (!found) {
        Error("Service not found with IID: " + std::to_string(service ? service->iid : 0) + "!");
    }
    CCharacteristicBase* result = found ? found->GetCharacteristic(characteristic) : nullptr;
    if (!result) {
        Error("Characteristic not found with pointer!");
        if (found) {
            Error("   looked up service: " + found->GetName());
            Error("   looked up accessory: " + accessory->GetName());
        }
    }
    return result;
}

// The pointer is returned after mtx is released, so it stays valid only as long as no rebuild
// runs. WithControlAccessory covers callers that cannot rule one out.
CControlAccessoryBase* CAccessoryFactory::GetControlAccessory(uint64_t aid) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return FindByAidLocked(aid);
}

// Binary search in aidPositions, pairs of aid and list position sorted by aid. The index is not
// updated when the list changes; a hit is checked against the list instead. Example: the index
// holds (5,0) and (9,1), but the list is now 9, 5. Asking for 9 leads to position 1, which holds
// 5, so the list is searched, the index becomes (5,1), (9,0), and position 0 is returned. The
// caller holds mtx.
CControlAccessoryBase* CAccessoryFactory::FindByAidLocked(uint64_t aid) {
    if (!accessories) return nullptr;
    auto at = [&]() -> CControlAccessoryBase* {
        // The first entry of the aid: the first holder, as a search from the
        // front of the list would find it.
        auto it =
            std::lower_bound(aidPositions.begin(), aidPositions.end(), std::make_pair(aid, uint64_t{0}));
        // An old index may point past the end of a list that has become shorter, so the position
        // is checked before it is used.
        if (it == aidPositions.end() || it->first != aid || it->second >= accessories->size()) return nullptr;
        CControlAccessoryBase* accessory = (*accessories)[it->second];
        return accessory->GetAid() == aid ? accessory : nullptr;
    };
    if (CControlAccessoryBase* found = at()) return found;
    // Either the list changed since the index was built or the aid is not in
    // it: a search tells them apart, so that asking again and again for an aid
    // nobody holds costs a search each time, not a new index.
    bool held = false;
    for (const CControlAccessoryBase* accessory : *accessories) {
        if (accessory->GetAid() == aid) {
            held = true;
            break;
        }
    }
    if (!held) return nullptr;
    aidPositions.clear();
    aidPositions.reserve(accessories->size());
    for (size_t i = 0; i < accessories->size(); ++i)
        aidPositions.emplace_back((*accessories)[i]->GetAid(), i);
    std::sort(aidPositions.begin(), aidPositions.end());
    return at();
}

// Runs fn with mtx held, so a rebuild cannot delete the accessory meanwhile. fn may use the
// lookups, since the mutex is recursive, but it must not wait for a thread that needs mtx or call
// anything that takes rebuildMutex, which would reverse the lock order.
bool CAccessoryFactory::WithControlAccessory(uint64_t aid,
                                             const std::function<void(CControlAccessoryBase&)>& fn) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    CControlAccessoryBase* accessory = GetControlAccessory(aid);
    if (!accessory) return false;
    fn(*accessory);
    return true;
}

// Appends to the list without clearing it. Hidden accessories are included; the bridge's
// characteristics are not.
void CAccessoryFactory::GetCharacteristics(std::vector<CCharacteristicBase*>& list) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    if (!accessories) return;
    for (CControlAccessoryBase* accessory : *accessories) accessory->GetCharacteristics(list);
}

void CAccessoryFactory::RemoveDataForSession(HAPSession* session) {
    // Only the characteristics that stored something for the session's
    // controller: hidden accessories and unread characteristics hold nothing.
    CSentValueIndex::Instance()->RemoveDataForSession(session);
}

size_t CAccessoryFactory::GetNumAvailableAccessories() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return accessories ? accessories->size() : 0;
}

// ------------------------------------------------------------------- requests

void CAccessoryFactory::Request(unsigned what) {
    {
        // Requests are merged as bits, so several equal ones before the worker wakes cost one
        // pass. Once Stop has set the flag, new ones are dropped.
        std::lock_guard<std::mutex> lock(requestMutex);
        if (stopping.load()) return;
        requests |= what;
    }
    requestCv.notify_all();
}

unsigned CAccessoryFactory::PendingRequests() {
    std::lock_guard<std::mutex> lock(requestMutex);
    return requests;
}

// Called before the work it stands for, not after it: a request that arrives while the work runs
// sets its bit again and gets a pass of its own.
void CAccessoryFactory::TakeRequests(unsigned what) {
    std::lock_guard<std::mutex> lock(requestMutex);
    requests &= ~what;
}

void CAccessoryFactory::WorkerLoop() {
    pthread_setname_np(pthread_self(), "AccFactory");
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(requestMutex);
            // The test runs before the first sleep too, so a request made before the worker got
            // here is not missed.
            requestCv.wait(lock, [this] { return stopping.load() || requests != 0; });
            if (stopping.load()) break;
            // Set under the lock that saw the request. The bits are cleared early in the work, so
            // without this flag a running pass would look idle to WaitUntilIdleForTests.
            workerBusy = true;
        }
        {
            std::lock_guard<std::mutex> rebuild(rebuildMutex);
            // A rebuild serves every other request; a bind or a mood count
            // that rebuilds does too.
            if (PendingRequests() & kRebuild) RebuildLocked();
            // The bits are read anew before each step, because the step before may have served and
            // cleared them.
            if (PendingRequests() & kBind) HandleControlsUpdatedLocked();
            if (PendingRequests() & kCheck) CheckStateDependentLocked();
            if (PendingRequests() & kVisibility) UpdateAccessoryVisibilityLocked();
        }
        {
            std::lock_guard<std::mutex> lock(requestMutex);
            workerBusy = false;
        }
        requestCv.notify_all();
    }
    std::function<void()> endHook;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        workerBusy = false;
        // Copied out so that the hook runs without requestMutex and may itself call functions that
        // lock it.
        endHook = workerEndHook;
    }
    requestCv.notify_all();
    if (endHook) endHook();
}

// Gives false when the timeout passes first. Once stopping is set, leftover bits no longer count,
// since the worker will not serve them.
bool CAccessoryFactory::WaitUntilIdleForTests(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(requestMutex);
    return requestCv.wait_for(lock, timeout,
                              [this] { return (requests == 0 || stopping.load()) && !workerBusy; });
}

void CAccessoryFactory::NotifyUnavailable() {
    if (IAccessoryListener* l = listener.load()) l->OnAccessoriesUnavailable();
}

void CAccessoryFactory::NotifyReady() {
    if (IAccessoryListener* l = listener.load()) l->OnAccessoriesReady();
}

// ------------------------------------------------------- binding and rebuild

void CAccessoryFactory::HandleControlsUpdated() {
    // Does the work on the calling thread. rebuildMutex is not recursive, so code that already
    // holds it has to call the Locked form; the same goes for the two functions below.
    std::lock_guard<std::mutex> rebuild(rebuildMutex);
    HandleControlsUpdatedLocked();
}

void CAccessoryFactory::CreateAccessoriesFromControls() {
    std::lock_guard<std::mutex> rebuild(rebuildMutex);
    RebuildLocked();
}

void CAccessoryFactory::CheckStateDependentAccessories() {
    std::lock_guard<std::mutex> rebuild(rebuildMutex);
    CheckStateDependentLocked();
}

// Binds the listed accessories to the session's controls and rebuilds when that is not enough. An
// empty list has nothing to bind, so it goes straight to a rebuild, which can make the first
// accessories. The caller holds rebuildMutex.
void CAccessoryFactory::HandleControlsUpdatedLocked() {
    if (stopping.load()) return;
    TakeRequests(kBind);
    bool empty;
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        empty = !accessories || accessories->empty();
    }
    if (empty || UpdateAccessoryControls()) RebuildLocked();
}

// Hands each listed accessory its live control, found by uuid. True asks the caller for a rebuild,
// for example because a control is gone or is restricted without being linked. The loop goes on
// after such a case, so that the remaining accessories are still bound.
bool CAccessoryFactory::UpdateAccessoryControls() {
    Communicator* session = communicator.load();
    std::lock_guard<std::recursive_mutex> lock(mtx);
    if (!accessories) return false;
    // The controls stay alive from the lookup to SetControl.
    std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
    bool changed = false;
    for (CControlAccessoryBase* accessory : *accessories) {
        CControl* control = session ? session->GetControl(accessory->GetControlUuid()) : nullptr;
        // A control that got a visualisation password is never controlled
        // from HomeKit: the rebuild drops it.
        if (!control || (control->Restrictions() != 0 && !control->IsLinked()) || control->Secured()) {
            changed = true;
            continue;
        }
        accessory->SetControl(control, changed);
        // Accessories from the stored list were made without their light, so tracking of its mood
        // list starts here. For the further moods of one light the call finds it tracked and
        // returns.
        if (control->Kind() == ControlType::Light) RegisterForLightMoodChanges(control);
    }
    return changed;
}

// Replaces the whole list; the caller holds rebuildMutex. The order matters: the holders enter the
// ledger before the old accessories are deleted, since their aids and serials are read from them,
// and the list is stored only after mtx and g_mtxStructure are released.
void CAccessoryFactory::RebuildLocked() {
    if (stopping.load()) return;
    NotifyUnavailable();
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        // Stop forgets the session before it waits for this thread: a rebuild
        // that finds none leaves the list (and what is stored) as it is.
        Communicator* session = communicator.load();
        if (stopping.load() || !session) return;
        // The list being replaced is the stored one: its aids stay with their
        // holders.
        CAidLedger ledger;
        AddHolders(ledger);
        ClearAccessories();
        std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
        // Whatever was asked before the controls are read is served here.
        TakeRequests(kRebuild | kBind | kCheck | kVisibility);
        std::vector<CControl*> controls;
        session->GetControls(controls);
        if (!accessories) accessories = new AccessoryList();
        // All accessories are made before one is admitted, because the ledger is given the aid and
        // serial of each candidate before the first decision. The control travels along for the
        // log text in AdmitAccessory.
        std::vector<xMade> made;
        made.reserve(controls.size());
        for (CControl* control : controls) {
            AccessoryList own;
            MakeAccessories(control, own);
            for (CControlAccessoryBase* accessory : own) made.push_back({control, accessory});
        }
        for (const xMade& m : made)
            ledger.AddCandidate(m.accessory->GetAid(), m.accessory->GetSerialNumber());
        accessories->reserve(made.size());
        for (const xMade& m : made) AdmitAccessory(m.control, m.accessory, ledger, *accessories);
        InternalUpdateAccessoryVisibility();
        UpdateVisibilityMap();
        listStored = true;
    }
    StoreAccessoryList();
    NotifyReady();
    ReturnFreedHeap();
}

// The same conditions as in MakeAccessories, which tests them singly to log the secured case. Both
// must stay alike: the mood count uses this one, and a mood counted here but not made there would
// cause a rebuild at each check.
bool CAccessoryFactory::Accepts(CControl* control) const {
    return control && IsSupportedControlType(control->Kind()) && !control->Secured() &&
           !(control->Restrictions() != 0 && !control->IsLinked());
}

// Claims the accessory's aid in the ledger; the caller keeps ownership either way. refusedAids
// remembers the pairs of control uuid and aid already logged. A pair accepted now is removed, so
// that a later refusal is named again.
bool CAccessoryFactory::CheckAid(CControlAccessoryBase* accessory, CAidLedger& ledger) {
    const uint64_t aid = accessory->GetAid();
    if (ledger.Take(aid, accessory->GetSerialNumber())) {
        if (!refusedAids.empty()) refusedAids.erase({accessory->GetControlUuid(), aid});
        return true;
    }
    Error("Skipping accessory with invalid or duplicate AID " + std::to_string(aid) + ": " +
          accessory->GetName());
    // Named here: the mood count need not name it again.
    refusedAids.emplace(accessory->GetControlUuid(), aid);
    return false;
}

// Enters the aids and serials of the current list. Both the rebuild and the count that predicts
// one start from this, so they treat the present holders alike.
void CAccessoryFactory::AddHolders(CAidLedger& ledger) const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    if (!accessories) return;
    ledger.Reserve(accessories->size());
    for (CControlAccessoryBase* accessory : *accessories)
        ledger.AddHolder(accessory->GetAid(), accessory->GetSerialNumber());
}

// Appends the new accessories to made before InitializeAccessory has run on them. The caller owns
// them and passes each one to AdmitAccessory.
void CAccessoryFactory::MakeAccessories(CControl* control, AccessoryList& made) {
    if (!control || !IsSupportedControlType(control->Kind())) return;
    if (control->Secured()) {
        Error("Skipping secured control, visu password not supported: " + control->Name());
        return;
    }
    if (control->Restrictions() != 0 && !control->IsLinked()) return;

    std::lock_guard<std::recursive_mutex> lock(mtx);
    const size_t before = made.size();
    auto row = creationTable.find(control->Kind());
    if (row != creationTable.end() && (!row->second.makes || row->second.makes(control))) {
        if (control->Kind() == ControlType::Light) {
            CreateLightMoodAccessories(control, made);
        } else if (row->second.fromControl) {
            if (CControlAccessoryBase* accessory = row->second.fromControl(control))
                made.push_back(accessory);
        }
    }
    // Comparing sizes instead of testing for empty keeps the message right when made already held
    // entries. It also appears for a push button that is no scene and for a light without moods.
    if (made.size() == before)
        Error("CreateAccessory has no handling for supported control " + control->Name());
}

// Takes over the accessory: it ends up in the list or is deleted, so the caller must not use the
// pointer afterwards unless it finds it in the list.
void CAccessoryFactory::AdmitAccessory(CControl* control, CControlAccessoryBase* accessory,
                                       CAidLedger& ledger, AccessoryList& list) {
    if (!CheckAid(accessory, ledger)) {
        // A plain delete, not DestroyAccessory: the light's mood list stays tracked for its other
        // moods.
        delete accessory;
        return;
    }
    auto visible = visibilityMap.find(accessory->GetAid());
    // An aid without an entry in the map starts hidden.
    accessory->SetVisibleInHomeKit(visible != visibilityMap.end() && visible->second);
    // The callers hold mtx, and OnCommunicatorStateChanged changes the flag and informs the list
    // under it too. A new accessory therefore either sees the new flag here or is in the list when
    // the change is handed out.
    if (websocketOffline.load()) accessory->SetWebsocketOffline(true);
    accessory->InitializeAccessory();
    accessory->PrepareHapData();
    // The information and pairing services are included in the number: an accessory with two
    // services is deleted, one with three is kept.
    if (accessory->HasServices()) {
        list.push_back(accessory);
    } else {
        Error(control->Name() + ": No services (other than basics pairing & accInformation) - delete!");
        DestroyAccessory(accessory);
    }
}

// Adds the accessories of one control to a list that stays. The entries already there claim their
// aids first, so a new accessory with a used aid is refused.
void CAccessoryFactory::CreateAccessory(CControl* control, AccessoryList& list) {
    AccessoryList made;
    MakeAccessories(control, made);
    if (made.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(mtx);
    CAidLedger ledger;
    ledger.Reserve(list.size() + made.size());
    for (CControlAccessoryBase* accessory : list)
        ledger.Take(accessory->GetAid(), accessory->GetSerialNumber());
    for (CControlAccessoryBase* accessory : made) AdmitAccessory(control, accessory, ledger, list);
}

// For a bound light mood the factory first stops listening to that light's mood list. The control
// is used under g_mtxStructure, so that it cannot go away between the type test and the
// untracking; the delete runs after the mutex is released.
void CAccessoryFactory::DestroyAccessory(CControlAccessoryBase* accessory) {
    if (!accessory) return;
    {
        // Only a bound accessory is known to hold a live control.
        std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
        CControl* control = accessory->Control();
        if (control && control->Kind() == ControlType::Light) UntrackMoodList(control);
    }
    delete accessory;
}

// Stops listening to the mood lists and then deletes the accessories. The list object itself
// stays, so afterwards it is empty and not null.
void CAccessoryFactory::ClearAccessories() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    {
        // Tracked states are live: the loader reports a state obsolete (and
        // the factory forgets it) under g_mtxStructure before deleting it.
        std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
        std::vector<CState*> states;
        ClearLightMaps(&states);
        for (CState* state : states) state->RemoveListener(this);
    }
    if (!accessories) return;
    for (CControlAccessoryBase* accessory : *accessories) delete accessory;
    accessories->clear();
}

// With a vector given, the tracked states are handed back, so that the caller can remove the
// listener after lightMutex is released. With null they are forgotten and no state is touched.
void CAccessoryFactory::ClearLightMaps(std::vector<CState*>* states) {
    std::lock_guard<std::mutex> lock(lightMutex);
    if (states) {
        for (auto& [uuid, tracked] : trackedLights) states->push_back(tracked.state);
    }
    trackedLights.clear();
    moodListHashes.clear();
}

void CAccessoryFactory::UntrackMoodList(CControl* control) {
    auto* light = dynamic_cast<ws::CLightControl*>(control);
    CState* state = light ? light->GetAllMoodsState() : nullptr;
    if (!state) return;
    bool wasTracked;
    {
        std::lock_guard<std::mutex> lock(lightMutex);
        wasTracked = trackedLights.erase(state->Uuid()) > 0;
        moodListHashes.erase(state->Uuid());
    }
    // Done after lightMutex is released: OnStateChanged takes lightMutex while the state's
    // listener mutex is held, so the reverse order here could deadlock.
    if (wasTracked) state->RemoveListener(this);
}

// ----------------------------------------------------------------- light moods

void CAccessoryFactory::CreateLightMoodAccessories(CControl* control, AccessoryList& list) {
    auto* light = dynamic_cast<ws::CLightControl*>(control);
    if (!light) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        auto row = creationTable.find(ControlType::Light);
        if (row == creationTable.end() || !row->second.fromMood) return;
        for (const auto& [id, name] : light->GetMoods()) {
            if (CControlAccessoryBase* accessory = row->second.fromMood(control, id, name))
                list.push_back(accessory);
        }
    }
    // Done even when the light has no moods yet: the first mood added later changes the text and
    // so requests a rebuild.
    RegisterForLightMoodChanges(control);
}

// Tracks a light's mood list under the uuid of the state that holds it. A light already tracked
// keeps its old hash, so a repeated call does not swallow a change that has not been reported yet.
void CAccessoryFactory::RegisterForLightMoodChanges(CControl* control) {
    auto* light = dynamic_cast<ws::CLightControl*>(control);
    CState* state = light ? light->GetAllMoodsState() : nullptr;
    if (!state) return;
    const uint64_t hash = zk::utils::Fnv1a64(TextOf(state));
    {
        std::lock_guard<std::mutex> lock(lightMutex);
        if (trackedLights.count(state->Uuid())) return;
        trackedLights[state->Uuid()] = {control, state};
        moodListHashes[state->Uuid()] = hash;
    }
    // The entry exists before the listener is added, otherwise a change arriving at once would be
    // logged as untracked.
    state->AddListener(this);
}

// Compares the hash of the mood text with the stored one and stores the new one, so a change is
// reported once: a second call with the same text gives false. OnStateChanged shares the hash and
// then requests no rebuild for that text either.
bool CAccessoryFactory::GetDidLightMoodsChange(CControl* control) {
    auto* light = dynamic_cast<ws::CLightControl*>(control);
    CState* state = light ? light->GetAllMoodsState() : nullptr;
    const uint64_t hash = zk::utils::Fnv1a64(TextOf(state));
    {
        std::lock_guard<std::mutex> lock(lightMutex);
        auto it = state ? moodListHashes.find(state->Uuid()) : moodListHashes.end();
        if (it != moodListHashes.end()) {
            if (it->second == hash) return false;
            it->second = hash;
            return true;
        }
    }
    Error("   Not keeping track of this lightcontrol!");
    return false;
}

// A text that arrives again unchanged has the same hash and requests nothing. A new one is left to
// the worker, because a rebuild removes the listener from the tracked states and would do so
// inside this state's own callback.
void CAccessoryFactory::OnStateChanged(CState* state) {
    if (!state) return;
    // The state's own text (its listener mutex is held): the controller is
    // not touched here.
    const uint64_t hash = zk::utils::Fnv1a64(state->GetTextValue());
    bool changed = false;
    bool tracked;
    {
        std::lock_guard<std::mutex> lock(lightMutex);
        auto it = moodListHashes.find(state->Uuid());
        tracked = it != moodListHashes.end();
        if (tracked && it->second != hash) {
            it->second = hash;
            changed = true;
        }
    }
    if (!tracked) Error("   Received an update of an untracked lightcontrol!");
    if (changed) Request(kRebuild);
}

// The pointer must leave trackedLights before the state is deleted, or the next ClearAccessories
// would call RemoveListener on a dead object. For a uuid that is not tracked both calls do
// nothing.
void CAccessoryFactory::OnStateObsolete(std::string uuid) {
    std::lock_guard<std::mutex> lock(lightMutex);
    trackedLights.erase(uuid);
    moodListHashes.erase(uuid);
}

// A rebuild deletes the reporting accessory too, so it is left to the worker instead of running
// inside that accessory's own call.
void CAccessoryFactory::AccessoryReportsChange(CAccessoryBase*) { Request(kRebuild); }

// Light moods are recognised by their model text alone. A mood accessory with another model would
// be missing from the comparison in CheckStateDependentLocked.
void CAccessoryFactory::GetAllLightMoodAccessories(AccessoryList& list) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    if (!accessories) return;
    for (CControlAccessoryBase* accessory : *accessories) {
        if (accessory->GetModel() == "Light") list.push_back(accessory);
    }
}

// Predicts how many mood accessories a rebuild would list, without making one. Other controls take
// part because they may claim an aid that a mood needs, but they are not counted. Example: a ready
// light with four moods, one of them refused, counts three; a light that is not ready counts none,
// though its moods still claim their aids.
size_t CAccessoryFactory::GetNumAvailableLightMoodAccessories() {
    Communicator* session = communicator.load();
    if (!session) return 0;
    std::lock_guard<std::recursive_mutex> lock(mtx);
    std::lock_guard<std::recursive_mutex> structure(ws::g_mtxStructure);
    std::vector<CControl*> controls;
    session->GetControls(controls);
    // The aids a rebuild would give out, by its rules: a mood whose aid is
    // reserved, held by an accessory of the list that stays, or taken by an
    // earlier accessory would be skipped.
    struct xCandidate {
        uint64_t aid;
        std::string serial;
        bool countable;  // a mood of a ready light controller
        CControl* control;
        std::string mood;  // the mood's name; empty for other controls
    };
    std::vector<xCandidate> candidates;
    candidates.reserve(controls.size());
    for (CControl* control : controls) {
        if (!Accepts(control)) continue;
        auto row = creationTable.find(control->Kind());
        if (row == creationTable.end() || (row->second.makes && !row->second.makes(control))) continue;
        if (control->Kind() != ControlType::Light) {
            if (row->second.fromControl) {
                // Aid and serial must come out as the accessory itself would carry them, otherwise
                // this prediction and the rebuild disagree. A control that is no light uses mood
                // number 0.
                candidates.push_back({zk::utils::HkHelper::AidFromUuid(control->Uuid(), 0),
                                      zk::utils::HkHelper::SerialForMood(control->Uuid(), 0), false, control,
                                      std::string()});
            }
            continue;
        }
        auto* light = dynamic_cast<ws::CLightControl*>(control);
        if (!light || !row->second.fromMood) continue;
        for (const auto& mood : light->GetMoods()) {
            candidates.push_back({zk::utils::HkHelper::AidFromUuid(control->Uuid(), mood.first),
                                  zk::utils::HkHelper::SerialForMood(control->Uuid(), mood.first),
                                  control->IsReady(), control, mood.second});
        }
    }
    CAidLedger ledger;
    AddHolders(ledger);
    for (const xCandidate& c : candidates) ledger.AddCandidate(c.aid, c.serial);
    size_t available = 0;
    // Refusals are silent in the count itself (it runs at every pass and
    // after every reconnect): each one is named when it begins.
    std::set<std::pair<std::string, uint64_t>> refused;
    for (const xCandidate& c : candidates) {
        if (ledger.Take(c.aid, c.serial)) {
            if (c.countable) ++available;
            continue;
        }
        std::pair<std::string, uint64_t> key{c.control->Uuid(), c.aid};
        // A pair already in refusedAids was named earlier, either here or by CheckAid, and stays
        // silent.
        if (!refusedAids.count(key)) {
            Error("Control left out, its AID " + std::to_string(c.aid) +
                  (zk::utils::HkHelper::IsReservedAid(c.aid) ? " is reserved: "
                                                             : " is held by another accessory: ") +
                  c.control->Name() + (c.mood.empty() ? std::string() : " (mood " + c.mood + ")") + ", " +
                  key.first);
        }
        refused.insert(std::move(key));
    }
    // The set is replaced, not extended: a refusal that has ended is forgotten and is logged again
    // if it returns.
    refusedAids = std::move(refused);
    return available;
}

// Rebuilds when more moods could be offered than are listed, as when a light becomes ready after
// the list was built. With 5 listed and 7 available it rebuilds; with 5 listed and 3 available it
// does not, so a light that is not ready for a while keeps its accessories. The caller holds
// rebuildMutex.
void CAccessoryFactory::CheckStateDependentLocked() {
    if (stopping.load()) return;
    TakeRequests(kCheck);
    AccessoryList existing;
    GetAllLightMoodAccessories(existing);
    if (GetNumAvailableLightMoodAccessories() > existing.size()) RebuildLocked();
}

// ------------------------------------------------------------------ listeners

void CAccessoryFactory::OnStructureChanged(bool newControls) { Request(newControls ? kRebuild : kBind); }

// Readiness decides which moods count, so the comparison is worth repeating once the states are
// in.
void CAccessoryFactory::OnAllStatesReady() { Request(kCheck); }

// Waiting for states counts as online just like ready, so a step from one to the other returns
// early and touches no accessory. The other states are offline. Unlike the other session callbacks
// this one takes mtx, which is why Stop must not hold it while it removes the listener.
void CAccessoryFactory::OnCommunicatorStateChanged(ws::communicatorstate, ws::communicatorstate newState) {
    const bool offline = newState != ws::waitingforstates && newState != ws::ready;
    std::lock_guard<std::recursive_mutex> lock(mtx);
    if (websocketOffline.load() == offline) return;
    websocketOffline.store(offline);
    if (!accessories) return;
    for (CControlAccessoryBase* accessory : *accessories) accessory->SetWebsocketOffline(offline);
}

// ---------------------------------------------------------------------- tests

void CAccessoryFactory::ResetForTests() {
    // Leaves the accessories and the worker alone. The mood lists are forgotten without removing
    // the listener, so this works even when the tracked states no longer exist.
    std::lock_guard<std::recursive_mutex> lock(mtx);
    visibilityMap.clear();
    refusedAids.clear();
    ClearLightMaps(nullptr);
    creationTable = DefaultAccessoryCreationTable();
    std::lock_guard<std::mutex> requestLock(requestMutex);
    requests = 0;
    workerEndHook = nullptr;
}

// The hook is called once, when the worker loop ends, so it has to be set before Stop.
void CAccessoryFactory::SetWorkerEndHookForTests(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(requestMutex);
    workerEndHook = std::move(hook);
}

void CAccessoryFactory::SetCreationRowForTests(ControlType type, xAccessoryMaker_t row) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    // A row without a maker removes the type from the table; a makes test alone does not count as
    // a maker.
    if (!row.fromControl && !row.fromMood && !row.fromRecord) {
        creationTable.erase(type);
    } else {
        creationTable[type] = std::move(row);
    }
}

}  // namespace zk::homekit
