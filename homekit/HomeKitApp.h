#pragma once
// The HomeKit application: the thread "HomeKitLoop" with the HAP run loop,
// the platform objects and the accessory server, the setup data received from
// the host (setup ID, token UUID), the key-value store's application hooks,
// the provisioning of the setup code with the setup page, the notification
// scheduler, and the sessions and lookups that the accessory model calls.
//
// Threads: everything that touches the accessory server runs on
// "HomeKitLoop"; other threads hand operations over (PerformOnHkLoop) and only
// read the flags and states. Locks: `mtx` guards only the two setup buffers
// (held while calling the log and the token handler's HasToken/GetToken);
// `lifeMutex` orders Start, Stop and the loop thread's entry into and exit
// from the run loop, and is never taken on the loop thread while it runs;
// `serverStartMutex` spans a server start on the loop and the noting of an
// accessory list change.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hap/api/HAPAccessoryServer.h"
#include "hap/api/HAPAccessorySetup.h"
#include "hap/api/HAPPlatform.h"
#include "hap/api/HAPPlatformKeyValueStore.h"

struct HAPAccessory;
struct HAPAccessoryServer;
struct HAPCharacteristic;
struct HAPService;
struct HAPSession;

namespace hk::test {
class HomeKitAppTestAccess;
}

namespace zk::homekit {

class CAccessoryBase;
class CCharacteristicBase;
class CNotificationScheduler;
class IAccessoryLookup;
class IBridgeAccessorySource;
class IHomeKitAppListener;
class INotificationSink;

enum EHomeKitAppState : int {
    eHomeKitAppStateOff = -2,
    eHomeKitAppStateStopping = -1,
    eHomeKitAppStateIdle = 0,
    eHomeKitAppStateStarting = 1,
    eHomeKitAppStateRunning = 2,
};
// "Off", "Stopping", "Idle", "Starting", "Running"; else "Unknown(<n>)".
std::string TranslateAppState(int state);
// The HKPLUGIN_HAP_PORT text: a decimal port from 1 to 65535, nothing else.
bool ParseHapPort(const char* text, uint16_t* port);

class CHomeKitApp {
public:
    // The one application, allocated on first use and never destroyed: the
    // timer and run loop threads may reach it while the process ends.
    static CHomeKitApp* Instance();
    virtual ~CHomeKitApp();

    // ==== Run loop thread (HomeKitAppLoop.cpp) ====
    // Sets loop-active and starts "HomeKitLoop". A thread of an earlier
    // Start that is still ending after a Stop is waited for first (the run
    // loop is process-wide); one that runs without a Stop is left alone and
    // nothing is started.
    void Start();
    // Any thread, the loop thread included, at any point of the start: the
    // thread ends with loop-active cleared. Off the loop thread it returns
    // once a running server has stopped and the loop has been told to end; on
    // it, it only queues the stop and returns.
    void Stop();
    bool IsLoopActive() const { return loopActive.load(); }
    // The loop thread waits for the setup data (Start came before it).
    bool IsWaitingForRequiredInfo() const { return waitingForRequiredInfo.load(); }
    // A fault stopped the loop thread: it will never carry out a hand-over,
    // so nothing waits for one (the process's clean-up least of all).
    bool LoopHeldByFault() const;
    void SetLoopActive(bool active);
    void UpdateAppState(EHomeKitAppState state) { appState.store(state); }
    EHomeKitAppState GetCurrentAppState() const { return appState.load(); }
    // Loop-active and the accessory server running.
    bool IsAccessoryServerActive();
    void DispatchActiveChanged();
    void DispatchPairingStateChanged();
    // Null clears it. The listener must outlive its installation.
    void SetHomeKitAppListener(IHomeKitAppListener* listener);
    // Setup ID, software token and token UUID are all held.
    bool IsRequiredInfoProvided();
    // Runs the operation at once on the loop thread, else hands it to the run
    // loop: 1 stop the loop, 10 remove the pairings, 11 reset the failed
    // pair-setup attempts, 20 stop the server, 21 start the server, 30
    // update the pairing state, 99 crash, 100 clean up sessions. False when
    // it could not be handed over (logged).
    bool PerformOnHkLoop(int identifier);
    static constexpr int kHkStopLoop = 1;
    static constexpr int kHkRemovePairings = 10;
    static constexpr int kHkResetPairSetupAttempts = 11;
    static constexpr int kHkStopAccessoryServer = 20;
    static constexpr int kHkStartAccessoryServer = 21;
    static constexpr int kHkUpdatePairingState = 30;
    static constexpr int kHkCrash = 99;
    static constexpr int kHkCleanupSessions = 100;
    static void HandleOnHomeKitLoop(void* context, size_t size);
    // The TCP port the accessory server listens on; 0 while it does not.
    uint16_t GetAccessoryServerPort() const { return serverPort.load(); }

    // Waits, steps and the TCP port. The port defaults to HKPLUGIN_HAP_PORT
    // (read once; unset or invalid: 0, the system chooses).
    struct xAppSettings_t {
        uint32_t setupWaitSteps = 4001;
        uint32_t setupWaitStepMs = 50;
        uint32_t serverPollSteps = 2000;
        uint32_t serverPollStepMs = 10;
        uint16_t hapPort;
        xAppSettings_t();
    };
    void SetSettings(const xAppSettings_t& settings);
    xAppSettings_t GetSettings();
    // Tests: waits until no "HomeKitLoop" thread runs (and joins it); false
    // on time-out.
    bool WaitForLoopThreadEnd(uint32_t timeoutMs);

    // Notifications after a characteristic's first event (the scheduler lives
    // as long as the application).
    void ScheduleCharacteristicNotification(CCharacteristicBase* characteristic);
    void RemoveCharacteristicFromNotificationSchedule(CCharacteristicBase* characteristic);
    CNotificationScheduler* GetNotificationScheduler() { return notificationScheduler; }
    // Drops every pending notification.
    void ClearNotificationScheduler();
    // Tests: a sink that takes the notifications instead of the scheduler
    // (removals go to both); null restores the scheduler.
    void SetNotificationSink(INotificationSink* sink) { notificationSink.store(sink); }
    // ==== end of run loop thread ====

    // ==== Accessory server life (HomeKitAppServer.cpp) ====
    // The bridge and its accessories; see IBridgeAccessorySource.h.
    void SetBridgeAccessorySource(IBridgeAccessorySource* source) { bridgeSource.store(source); }
    IBridgeAccessorySource* GetBridgeAccessorySource() const { return bridgeSource.load(); }
    // The bridge's HAP record from the source, or null.
    const HAPAccessory* GetBridgeAccessoryRecord();
    bool InitializeAccessoryServer();
    bool InitializeBridgeAccessory();
    void DisposeAccessoryServer();
    void PrepareAccessoryServerStorage();
    void FreeAccessoryServerStorage();
    bool IsAccServerRunning();
    bool IsAccServerIdle();
    bool IsAccServerStopping();
    // Any thread; block with polls, apart from the loop thread, which only
    // looks once. No start runs once Stop was called (until the next Start).
    // A stop is handed to the loop whenever a server exists, so it also
    // stops a server whose start was under way; the poll then waits until
    // the server is idle (or gone), stopping it again if it was restarted
    // after the stop ran.
    bool StartAccessoryServer();
    bool StopAccessoryServer();
    // The source is replacing its accessories (true, before the server is
    // stopped for it) or has its new list in place (false). Meanwhile no
    // start serves the records that are going; a start already under way on
    // the loop has finished when true returns, so that the stop sees it.
    void SetAccessoryListChanging(bool changing);
    void HkStartAccessoryServer();
    void HkStopAccessoryServer();
    static void AccessoryServerHandleUpdatedState(HAPAccessoryServer* server, void* context);
    static void AccessoryServerHandleSessionAccept(HAPAccessoryServer* server, HAPSession* session,
                                                   void* context);
    static void AccessoryServerHandleSessionInvalidate(HAPAccessoryServer* server, HAPSession* session,
                                                       void* context);
    void SetHAPAccessoryServerStateUpdated(HAPAccessoryServer* server, void* context);
    // visible accessories x 12 + 17
    size_t GetAttributeCount();
    size_t GetAccessoryCount();
    // The start records: true when the configuration hash differs from the
    // stored one (a stored 0 or none counts as unchanged); the current hash
    // is stored. And: true when the plugin version differs from the stored
    // one, which is then replaced.
    bool GetConfigurationChanged();
    bool GetPluginVersionChanged();
    // The whole decision before a start (loop thread).
    bool DecideConfigurationChanged();
    static constexpr const char* kStartHashFile = "accServerStartConfigHash.txt";
    static constexpr const char* kStartVersionFile = "accServerStartPluginVersion.txt";
    // Tests: replaces the reader of the configuration number (null restores it).
    using ConfigurationNumberReader = HAPError (*)(HAPPlatformKeyValueStore*, uint16_t*);
    void SetConfigurationNumberReader(ConfigurationNumberReader reader) { cnReader.store(reader); }
    // Server active: true. Loop active and server idle: starts it (later,
    // on the loop) and false. Else an error line and false.
    bool ReadyAccessoryServerForPairing();
    // Clears the configuration and the failed pair-setup attempts with their
    // wait (see ResetPairSetupAttempts); when paired, stops the server and
    // removes every pairing on the loop, which then starts the server again.
    // False, with the reason in *failure, when the attempts could not be
    // reset or the server could not be stopped for the pairings' removal.
    bool ResetPairing(std::string* failure = nullptr);
    // Removes the record of failed pair-setup attempts, whatever stands at
    // its name, and waits for the outcome: while a server exists on its loop
    // (which owns the record), bounded like a server stop; without one at
    // once on the calling thread, as nothing reads the record then (a server
    // created meanwhile removes it again when it is created). False, with the
    // reason naming the record's file in *failure, when it is not gone.
    bool ResetPairSetupAttempts(std::string* failure = nullptr);
    // Deletes the key-value folder and the setup page, then stops.
    void FactoryReset();
    // Ends the process with SIGSEGV on the loop (after the host link has
    // sent what it has queued, at most 1 s).
    void Crash();
    // Tells the crash step whether the host link has sent everything.
    void SetSendQueueEmptyProbe(std::function<bool()> probe);
    // Timer callback and webservice: the idle sessions are closed on the
    // loop. Returns the next interval.
    uint32_t CleanupSessions();
    // Null while the loop is not active.
    CAccessoryBase* GetBridgeAccessory();
    // ==== end of accessory server life ====

    // Exactly 4 characters of [0-9A-Z]; kept as a terminated 5-byte text.
    bool StoreSetupId(const char* data, size_t length);
    // At least as many bytes as held so far (16 at first).
    bool StoreMFiTokenUuid(const uint8_t* data, size_t length);

    // The key-value store's hooks (see KVStoreHooks.h): true when handled.
    bool GetAppKVStore(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key, void* bytes,
                       size_t maxBytes, size_t* numBytes, bool* found);
    bool SetAppKVStore(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key,
                       const void* bytes, size_t numBytes);
    void ReceivedMFiTokenFromHomeKit(const void* bytes, size_t numBytes);

    // ==== Provisioning and setup page (HomeKitAppProvisioning.cpp) ====
    // Records in the key-value folder: "40.10" salt and verifier (400 bytes),
    // "40.11" setup ID (5), "40.12" setup code (11), all owner-only. The page
    // files "web/homekit.html" and "web/homekit.svg" keep the default mode:
    // the host reads them. Runs on the run loop thread; the setup code, salt
    // and verifier never reach a log line.
    bool IsProvisioned();
    bool Provision();
    bool GenerateSetupPayload(HAPSetupPayload* payload, const HAPSetupCode* code, const HAPSetupID* id);
    bool WriteSetupInfo(const HAPSetupInfo* info);
    bool WriteSetupID(const HAPSetupID* id);
    bool ReadSetupID(HAPSetupID* id);
    bool WriteSetupCode(const HAPSetupCode* code);
    bool ReadSetupCode(HAPSetupCode* code);
    bool IsSetupCodeFileReady();
    bool CreateSetupCodeFile();
    bool WriteSetupCodeFile(const HAPSetupPayload* payload, const HAPSetupCode* code);
    // "" after an error line.
    std::string GetSetupPayload();
    std::string GetSetupCode();
    // The key-value folder, created owner-only when missing (its parents as
    // any plugin folder).
    bool EnsureKeyValueFolder();

    // The QR code's rendering: HTML page size in pixels, and the borders in
    // modules of the HTML page and of the SVG file.
    struct xSetupPageLayout_t {
        int pixelSize = 240;
        int htmlBorder = 2;
        int svgBorder = 4;
    };
    void SetSetupPageLayout(const xSetupPageLayout_t& layout);
    // ==== end of provisioning and setup page ====

    // --- Sessions, pairing state and the accessory model's lookups ---
    // (HomeKitAppSessions.cpp). The session table and the paired flag are
    // kept on the run loop thread, where the characteristics read them.
    using SessionTable = std::map<HAPSession*, int>;  // session -> pairing ID at accept
    const SessionTable& GetActiveHAPSessions() const { return sessions; }
    // Loop thread: the server's session callbacks.
    void SetHAPSessionActive(HAPSession* session, bool active);
    // "Session(P:<address>,PID:<pairing id>)".
    std::string GetSessionInfo(const HAPSession* session) const;
    struct xSessionSettings_t {
        uint32_t cleanupIntervalMs = 21600000;
        uint64_t idleSeconds = 90000;
    };
    void SetSessionSettings(const xSessionSettings_t& settings);
    // False while no accessory server exists.
    bool IsPaired() const;
    HAPAccessoryServer* GetAccessoryServer() const { return accessoryServer.load(); }
    // The live pairing ID that the server keeps for the session (-1 before
    // pair-verify), not the one stored at accept.
    int GetHAPSessionPairingId(const HAPSession* session) const;
    // Through the installed lookup; null without one.
    CCharacteristicBase* GetCharacteristic(const HAPCharacteristic* characteristic, const HAPService* service,
                                           const HAPAccessory* accessory);
    CAccessoryBase* GetAccessory(const HAPAccessory* accessory);
    void SetAccessoryLookup(IAccessoryLookup* lookup) { accessoryLookup.store(lookup); }

private:
    friend class hk::test::HomeKitAppTestAccess;
    SessionTable sessions;
    std::atomic<bool> paired{false};
    // The server's state as the loop thread last saw it, for every other
    // thread: kNoServer, or a HAPAccessoryServerState.
    static constexpr int kNoServer = -1;
    std::atomic<int> serverState{kNoServer};
    void MirrorServerState();
    // The listener's port while the server runs and listens (its listener may
    // come later than the start, when its port was taken); logs a new one.
    void NoteListenerPort();
    std::atomic<uint32_t> cleanupIntervalMs{21600000};
    std::atomic<uint64_t> cleanupIdleSeconds{90000};
    std::atomic<HAPAccessoryServer*> accessoryServer{nullptr};
    std::atomic<IAccessoryLookup*> accessoryLookup{nullptr};
    // --- end of sessions and lookups ---

private:
    CHomeKitApp();
    CHomeKitApp(const CHomeKitApp&) = delete;
    CHomeKitApp& operator=(const CHomeKitApp&) = delete;

    std::mutex mtx;  // guards the two buffers and their sizes
    uint8_t* setupId = nullptr;
    size_t setupIdSize = 5;
    uint8_t* mfiTokenUuid = nullptr;
    size_t mfiTokenUuidSize = 16;

    // ==== Provisioning and setup page ====
    std::mutex provisioningMutex;  // a leaf: guards the layout
    xSetupPageLayout_t setupPageLayout;
    // ==== end of provisioning and setup page ====

    // ==== Run loop thread ====
    void MainLoop();
    // The start steps before the run loop runs; false ends the thread.
    bool RunStartSteps();
    bool StartStepsStopped();
    bool WaitForRequiredInfo();
    void CreatePlatformObjects();
    // Leaves the thread: disposes what exists when asked, clears loop-active.
    void EndLoopThread(bool dispose, bool normalEnd);
    bool IsOnLoopThread() const { return loopThreadId.load() == std::this_thread::get_id(); }
    static bool QueueOnHkLoop(int identifier);
    void HkStopLoop();
    void HkRemovePairings();
    // Carries out the resets of the pair-setup attempts asked for since the
    // last one, and records their outcome.
    void HkResetPairSetupAttempts();
    // Records the outcome of a reset that covers the requests up to `upTo`.
    void NotePairSetupReset(uint64_t upTo, bool ok);
    // Waits for the outcome of request `ticket` on the loop; false when none
    // came (time-out, the loop held by a fault, or the server gone).
    bool WaitForPairSetupReset(uint64_t ticket, bool* ok);
    void HkUpdatePairingState();
    void HkCrash();
    void HkCleanupSessions();

    CNotificationScheduler* notificationScheduler;  // the application's life
    std::atomic<INotificationSink*> notificationSink{nullptr};
    std::atomic<bool> loopActive{false};
    std::atomic<EHomeKitAppState> appState{eHomeKitAppStateOff};
    std::atomic<IHomeKitAppListener*> listener{nullptr};
    // Set by Stop, cleared by Start: every start step and the entry into the
    // run loop look at it.
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> waitingForRequiredInfo{false};
    // The thread running MainLoop; cleared when it leaves the run loop, so
    // that a later thread with a reused identity never runs hand-overs inline.
    std::atomic<std::thread::id> loopThreadId{};
    std::atomic<pid_t> loopKernelThread{0};  // what a fault records
    std::mutex lifeMutex;
    std::condition_variable lifeCv;
    // lifeMutex: the last thread started; joined by the next Start (or the
    // tests' wait) once it has ended, never on the process's way out.
    std::thread loopThread;
    static void JoinEndedLoopThread(std::thread& ended);
    bool loopThreadRunning = false;  // lifeMutex
    bool runEntered = false;         // lifeMutex: the thread is in (or enters) the run loop
    std::mutex settingsMutex;        // a leaf
    xAppSettings_t appSettings;
    // ==== end of run loop thread ====

    // ==== Accessory server life ====
    std::atomic<IBridgeAccessorySource*> bridgeSource{nullptr};
    std::atomic<ConfigurationNumberReader> cnReader{nullptr};
    std::mutex probeMutex;  // a leaf: guards the probe
    std::function<bool()> sendQueueEmptyProbe;
    // Loop thread only: the IP storage is in place for the server.
    bool storagePrepared = false;
    // Held by the loop for a whole server start (it asks the source under
    // it); a list change is noted under it by a thread that holds none of
    // the source's locks.
    std::mutex serverStartMutex;
    std::atomic<bool> accessoryListChanging{false};
    std::atomic<uint16_t> serverPort{0};
    // The owner's resets of the pair-setup attempts (pairSetupResetMutex, a
    // leaf): requests made, the requests covered by the last reset that ran
    // (it began after them), and its outcome.
    std::mutex pairSetupResetMutex;
    std::condition_variable pairSetupResetCv;
    uint64_t pairSetupResetsAsked = 0;
    uint64_t pairSetupResetsDone = 0;
    bool pairSetupResetOk = false;
    // Server stops the loop has carried out: a stop's poll tells by it that
    // its own has run.
    std::atomic<uint64_t> serverStops{0};
    // Loop thread only, from step 3 to the disposal.
    const HAPAccessory* bridgeRecord = nullptr;
    std::string kvRootDirectory;  // the store does not own its root text
    HAPPlatformKeyValueStore kvStore{};
    HAPPlatformAccessorySetup accessorySetup{};
    HAPPlatformTCPStreamManager tcpStreamManager{};
    HAPPlatformServiceDiscovery serviceDiscovery{};
    HAPPlatformMFiTokenAuth mfiTokenAuth{};
    HAPPlatform platform{};
    // The server's IP storage; its record stays where the server was told.
    HAPIPAccessoryServerStorage ipStorage{};
    std::vector<HAPIPSession> ipSessions;
    // One block each for all sessions: large enough to be mapped apart from the
    // heap, so pages the server never touches cost no memory and go back whole.
    std::unique_ptr<uint8_t[]> ipBuffers;
    std::unique_ptr<HAPIPEventNotification[]> ipEventNotifications;
    std::unique_ptr<HAPIPReadContext[]> ipReadContexts;
    std::unique_ptr<HAPIPWriteContext[]> ipWriteContexts;
    std::unique_ptr<uint8_t[]> ipScratch;
    // ==== end of accessory server life ====
};

}  // namespace zk::homekit
