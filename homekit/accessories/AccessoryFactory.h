#pragma once
// Owns every HomeKit accessory of the bridge: the bridge accessory and one
// control accessory per supported controller control (one per mood of a
// light controller). Builds them from the controller session's controls,
// binds the stored list to a freshly loaded structure, rebuilds the list when
// controls or moods change, marks the accessories offline while the
// controller connection is down, keeps the stored accessory lists and the
// user's choice of visible accessories (at most kMaxVisibleAccessories), and
// answers the lookups with which HAP callbacks and the run loop find
// accessories and characteristics (AccessoryFactory.cpp; the stored lists and
// visibility are in AccessoryFactoryLists.cpp).
//
// ---------------------------------------------------------------------------
// Threads and locks.
//
// - Rebuild lock (rebuildMutex): held across listener Unavailable -> change of
//   the list or of the visibility -> store -> Ready, by every rebuild, bind
//   and visibility update, so two of them never overlap. It is taken only by
//   the worker and by Start and Stop, never on the run loop thread, never in
//   a listener callback of the session, a state or a control, and never while
//   the factory mutex or the light-map lock is held.
// - Worker ("AccFactory"): one per started factory, joined by Stop. Events
//   that need a rebuild, a bind, the mood count or a visibility update only
//   set a request and wake it. A rebuild serves every request made before it
//   reads the session's controls, so a burst of events gives at most two.
// - Factory mutex (mtx, recursive): the accessory list, the bridge, the
//   visibility map, the creation table and the offline flag. Every lookup
//   takes it; WithControlAccessory holds it while processState runs, so a
//   rebuild (which deletes accessories under it) waits for a running
//   processState and a later post finds no accessory. Nothing called under it
//   asks for the rebuild lock; AccessoryReportsChange only sets a request.
// - Lock order: rebuild lock -> store lock -> factory mutex -> g_mtxStructure
//   -> state and control listener mutexes -> light-map lock; the request
//   mutex and the configuration store's locks are leaves.
// - The light-map lock (lightMutex) guards the tracked "moodList" states and
//   their text hashes. The factory's state callbacks take only it (the
//   loader reports obsolete states while holding g_mtxStructure), and it is
//   never held while calling out.
// - The listener is called with no factory lock held but the rebuild lock
//   (see IAccessoryListener.h for what it promises).
//
// Installed seams: while started, the factory is the control-accessory owner
// (IControlAccessoryOwner.h), CHomeKitApp's accessory lookup
// (IAccessoryLookup.h) and its bridge accessory source
// (IBridgeAccessorySource.h). The records handed to the accessory server (bridge,
// GetVisibleAccessoryData) stay valid until the listener's next
// OnAccessoriesUnavailable() has returned, or until Stop.
//
// Accessory IDs (AidLedger.h): no accessory with aid 0, 1 (the bridge's) or
// an aid that another accessory of the list has is ever listed, and nothing
// is renumbered. A rebuild leaves each aid with the accessory of the list it
// replaces that held it, as long as that accessory is built again; among new
// accessories the first one in control (or stored) order gets the aid. So no
// aid changes owner while its holder exists.
// ---------------------------------------------------------------------------
#include <picojson.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "homekit/IAccessoryLookup.h"
#include "homekit/IBridgeAccessorySource.h"
#include "homekit/accessories/AccessoryCreationTable.h"
#include "homekit/accessories/AidLedger.h"
#include "homekit/accessories/IAccessoryListener.h"
#include "homekit/accessories/IControlAccessoryOwner.h"
#include "homekit/accessories/QbBridgeAccessory.h"
#include "wscommunicator/ModelListeners.h"

struct HAPSession;

namespace zk::wscommunicator {
class CQbWebsocketCommunicator;
class CLightControl;
class CControl;
class CState;
}  // namespace zk::wscommunicator

namespace zk::homekit {

class CAccessoryBase;
class CCharacteristicBase;
class CControlAccessoryBase;

class CAccessoryFactory : public zk::wscommunicator::ICommunicatorListener,
                          public zk::wscommunicator::IStateListener,
                          public IAccessoryLookup,
                          public IControlAccessoryOwner,
                          public IBridgeAccessorySource {
public:
    using CControl = zk::wscommunicator::CControl;
    using CState = zk::wscommunicator::CState;
    using Communicator = zk::wscommunicator::CQbWebsocketCommunicator;
    using ControlType = zk::wscommunicator::ControlType;
    using AccessoryList = std::vector<CControlAccessoryBase*>;

    static constexpr const char* kLogTag = "AccFactory";
    static constexpr size_t kMaxVisibleAccessories = 149;
    static constexpr const char* kAccessoriesKey = "accessories.json";
    static constexpr const char* kVisibleAccessoriesKey = "visibleAccessories.json";
    static constexpr const char* kDummyName = "Name not ready yet";
    static constexpr const char* kDummySerial = "3A81C5E2D917";

    static CAccessoryFactory* Instance();
    ~CAccessoryFactory() override;
    CAccessoryFactory(const CAccessoryFactory&) = delete;
    CAccessoryFactory& operator=(const CAccessoryFactory&) = delete;

    // Types that may become accessories, in the order 1, 2, 8, 3, 4, 5, 6,
    // 10, 9, 7; Alarm (11) never.
    static const std::map<ControlType, bool>& GetSupportedControlTypes();
    static bool IsSupportedControlType(ControlType type);

    // ---- lifecycle (the plugin's main thread) ----
    // Registers with the session, makes the bridge, loads the stored list
    // and, when the session's controls are ready, binds it (or rebuilds) and
    // checks the mood count on the calling thread. Starts the worker and
    // installs the factory's seams. A started factory is stopped first.
    void Start(Communicator* communicator, IAccessoryListener* listener);
    // Clears the listener, unregisters from the session, joins the worker,
    // then deletes the bridge and every accessory. The session may be deleted
    // right after.
    void Stop();
    void CreateBridgeAccessory();
    bool MappedControlsReady();
    // Start() of every visible accessory; before each server start.
    void StartAccessories() override;

    // ---- lookups (any thread; the run loop's HAP callbacks) ----
    CQbBridgeAccessory* GetQbBridgeAccessory() override;
    CAccessoryBase* GetAccessory(const HAPAccessory* accessory) override;
    CCharacteristicBase* GetCharacteristic(const HAPCharacteristic* characteristic, const HAPService* service,
                                           const HAPAccessory* accessory) override;
    // The first control accessory with that aid, or null. The pointer is good
    // only while the caller keeps the list from changing; the run loop uses
    // WithControlAccessory instead.
    CControlAccessoryBase* GetControlAccessory(uint64_t aid);
    // Runs fn on that accessory with the factory mutex held (see above).
    bool WithControlAccessory(uint64_t aid, const std::function<void(CControlAccessoryBase&)>& fn) override;
    void GetCharacteristics(std::vector<CCharacteristicBase*>& list);
    // Every characteristic holding a value last sent to the session's
    // controller forgets it (the sent-value index finds them). Run loop.
    void RemoveDataForSession(HAPSession* session);
    size_t GetNumAvailableAccessories();

    // ---- binding and rebuild (they take the rebuild lock: never call them
    // on the run loop or from a listener callback) ----
    void HandleControlsUpdated();  // kept: part of the rebuild interface, not called yet
    void CreateAccessoriesFromControls();
    void CheckStateDependentAccessories();  // kept: part of the rebuild interface, not called yet
    // Under the factory mutex and the rebuild lock: true when an accessory
    // lost its control, its control is secured or restricted and unlinked,
    // or SetControl reported a change.
    bool UpdateAccessoryControls();
    // The accessories of one control, appended to `list` unless their aid is
    // reserved or already in `list` (the caller holds the factory mutex and
    // g_mtxStructure).
    void CreateAccessory(CControl* control, AccessoryList& list);
    // Untracks the mood list of a bound light accessory, then deletes it
    // (factory mutex held).
    void DestroyAccessory(CControlAccessoryBase* accessory);
    // Every accessory deleted, every mood list untracked (factory mutex held).
    void ClearAccessories();

    // ---- light moods ----
    void CreateLightMoodAccessories(CControl* control, AccessoryList& list);
    // The caller holds g_mtxStructure.
    void RegisterForLightMoodChanges(CControl* control);
    // The caller holds g_mtxStructure.
    bool GetDidLightMoodsChange(CControl* control);  // kept: part of the light-mood interface, not called yet
    // A rebuild request; any thread, never blocks.
    void AccessoryReportsChange(CAccessoryBase* accessory);
    void GetAllLightMoodAccessories(AccessoryList& list);
    // The moods that a rebuild would turn into accessories, of ready light
    // controllers.
    size_t GetNumAvailableLightMoodAccessories();

    // ---- stored lists and visibility (AccessoryFactoryLists.cpp) ----
    static bool IsConfigured();
    bool LoadAccessories();
    bool LoadAccessoryListFromStorage(picojson::array& list);
    bool CreateAccessoriesFromJSON(const picojson::array& list);
    CControlAccessoryBase* CreateAccessoryFromJSON(const picojson::object& record, bool& ok);
    // Both lists in one save; true when saved.
    bool StoreAccessoryList();
    // At start: a stored visible list that disagrees with the "visible"
    // flags of the stored accessory list (the record) is rebuilt from them,
    // with one log line.
    void RepairStoredVisibleList();
    void GetJSONAccessoryList(picojson::array& list);
    void UpdateVisibilityMap();
    // The visibility rules; the caller holds the factory mutex.
    void InternalUpdateAccessoryVisibility();
    // The "accessoriesUpdate" request: false (and `message`) when the items
    // cannot be evaluated or a change could not be saved; a change is saved
    // before this returns and takes effect only when it was. Host link thread.
    bool HandleVisibiltyJSON(const picojson::array& items, bool& changed, std::string& message);
    // Every item an object with "visible" a boolean and "aid" a decimal text
    // of at most 2^64 - 1 (digits only); a later duplicate wins.
    static bool ParseVisibilityJSON(const picojson::array& items, std::map<uint64_t, bool>& map);
    // Takes the rebuild lock.
    void UpdateAccessoryVisibility();
    void GetVisibleAccessories(AccessoryList& list);
    size_t GetNumVisibleAccessories() override;
    // At most 149 visible records and a null pointer after the last.
    const HAPAccessory* const* GetVisibleAccessoryData() override;

    // ---- listeners ----
    void OnOutOfService() override {}
    void OnStructureChanged(bool newControls) override;
    void OnNewControlsAvailable() override {}
    void OnAllStatesReady() override;
    void OnUnauthorized() override {}
    void OnCommunicatorStateChanged(zk::wscommunicator::communicatorstate oldState,
                                    zk::wscommunicator::communicatorstate newState) override;
    void OnStateReady(CState*) override {}
    // A tracked "moodList" state: a changed text requests a rebuild.
    void OnStateChanged(CState* state) override;
    // Forgets a tracked "moodList" state (the loader deletes it next).
    void OnStateObsolete(std::string uuid) override;

    // ---- tests only ----
    // After Stop: empties the visibility map, the light maps and the
    // requests, and restores the creation table.
    void ResetForTests();
    // Replaces (or, with an empty maker, removes) one row of the creation table.
    void SetCreationRowForTests(ControlType type, xAccessoryMaker_t row);
    // Waits until the worker has no request and runs nothing; false on timeout.
    bool WaitUntilIdleForTests(std::chrono::milliseconds timeout);
    // Runs on the worker thread as the very last thing it does (empty: none).
    void SetWorkerEndHookForTests(std::function<void()> hook);

private:
    enum Request : unsigned { kRebuild = 1, kBind = 2, kCheck = 4, kVisibility = 8 };

    CAccessoryFactory();

    // The caller holds the rebuild lock.
    void RebuildLocked();
    void HandleControlsUpdatedLocked();
    void CheckStateDependentLocked();
    void UpdateAccessoryVisibilityLocked();
    // Under the factory mutex: the request flags that this pass serves.
    void Request(unsigned what);
    unsigned PendingRequests();
    void TakeRequests(unsigned what);
    void WorkerLoop();
    void NotifyUnavailable();
    void NotifyReady();

    // The creation rules shared by CreateAccessory and the mood count.
    bool Accepts(CControl* control) const;
    // Whether `ledger` gives the accessory its aid; if not, the line (and
    // the refusal is remembered, see refusedAids).
    bool CheckAid(CControlAccessoryBase* accessory, CAidLedger& ledger);
    // Every accessory of the current list as the holder of its aid.
    void AddHolders(CAidLedger& ledger) const;
    // The accessories that one control makes, appended to `made` unchecked
    // and not yet initialised (the creation rules' lines are logged here).
    void MakeAccessories(CControl* control, AccessoryList& made);
    // `accessory` (of `control`) initialised and appended to `list` when the
    // ledger gives it its aid and it has services; deleted otherwise.
    void AdmitAccessory(CControl* control, CControlAccessoryBase* accessory, CAidLedger& ledger,
                        AccessoryList& list);
    struct xMade {
        CControl* control;
        CControlAccessoryBase* accessory;
    };
    void ClearLightMaps(std::vector<CState*>* states);
    void UntrackMoodList(CControl* control);
    // The list's visible accessories in order (factory mutex held).
    AccessoryList VisibleLocked() const;
    // The list's accessory with this aid, through the position index below
    // (factory mutex held).
    CControlAccessoryBase* FindByAidLocked(uint64_t aid);

    // Visible records, refilled by GetVisibleAccessoryData.
    std::array<const HAPAccessory*, kMaxVisibleAccessories + 1> visibleData{};
    std::map<uint64_t, bool> visibilityMap;
    // (control uuid, aid) of the accessories refused their aid, as the last
    // mood count found them and the builds since (factory mutex). The count
    // names a refusal only when it is not in here, so a lasting one is named
    // once, not at every pass; one admitted or gone drops out, and is named
    // again should it be refused again. A build names each refusal itself.
    std::set<std::pair<std::string, uint64_t>> refusedAids;
    std::atomic<Communicator*> communicator{nullptr};
    std::atomic<bool> websocketOffline{false};
    AccessoryList* accessories = nullptr;
    // The list is the stored one or built since (factory mutex). Not before
    // the load or the first build, nor once stopped: a save then would
    // replace every stored choice with an empty list.
    bool listStored = false;
    // (aid, position in the list) sorted by aid, so that the reads of a GET
    // /accessories need no search through the list. An entry is trusted only
    // when the list still holds an accessory with that aid there; a miss
    // builds the index again from the list, so it can never point at an
    // accessory that left. 16 bytes per accessory, made at the first lookup.
    std::vector<std::pair<uint64_t, uint64_t>> aidPositions;
    mutable std::recursive_mutex mtx;
    CQbBridgeAccessory* bridge = nullptr;
    std::atomic<IAccessoryListener*> listener{nullptr};
    AccessoryCreationTable creationTable;

    struct xTrackedLight {
        CControl* control;
        CState* state;
    };
    std::mutex lightMutex;
    std::map<std::string, xTrackedLight> trackedLights;  // by "moodList" state uuid
    std::map<std::string, uint64_t> moodListHashes;

    std::mutex rebuildMutex;
    std::mutex storeMutex;  // orders the two stored lists' saves
    std::mutex requestMutex;
    std::condition_variable requestCv;
    unsigned requests = 0;
    bool workerBusy = false;
    std::function<void()> workerEndHook;  // tests only, under requestMutex
    std::atomic<bool> stopping{false};
    bool started = false;  // main thread only
    std::thread worker;
};

}  // namespace zk::homekit
