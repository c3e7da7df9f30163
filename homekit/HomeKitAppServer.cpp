// CHomeKitApp: the accessory server's life: its storage, creation, start as a
// bridge, stop, state callback and disposal.
#include <chrono>
#include <cstring>
#include <thread>

#include "hap/api/HAPAccessoryServer.h"
#include "hap/api/HAPPlatformRunLoop.h"
#include "homekit/ConfigHandler.h"
#include "homekit/HomeKitApp.h"
#include "homekit/IBridgeAccessorySource.h"
#include "homekit/PluginVersion.h"
#include "homekit/accessories/AccessoryBase.h"
#include "utils/Debugging.h"
#include "utils/FSHandler.h"
#include "utils/Log.h"
#include "utils/Timer.h"

namespace zk::homekit {

namespace {
const char kTag[] = "HkApp";
constexpr size_t kMaxPairings = 64;
constexpr size_t kNumSessions = 64;
constexpr size_t kSessionBufferBytes = 32768;
constexpr size_t kScratchBytes = 32768;
constexpr size_t kAttributesPerAccessory = 12;
constexpr size_t kBaseAttributes = 17;

void Error(const std::string& text) { CLog::Instance()->e(kTag, text); }

constexpr const char* kDefaultVersion = "0.0.0";
}  // namespace

const HAPAccessory* CHomeKitApp::GetBridgeAccessoryRecord() {
    IBridgeAccessorySource* source = bridgeSource.load();
    CAccessoryBase* bridge = source ? source->GetQbBridgeAccessory() : nullptr;
    return bridge ? bridge->GetHAPAccessory() : nullptr;
}

size_t CHomeKitApp::GetAccessoryCount() {
    IBridgeAccessorySource* source = bridgeSource.load();
    return source ? source->GetNumVisibleAccessories() : 0;
}

size_t CHomeKitApp::GetAttributeCount() {
    return GetAccessoryCount() * kAttributesPerAccessory + kBaseAttributes;
}

void CHomeKitApp::MirrorServerState() {
    HAPAccessoryServer* server = accessoryServer.load();
    serverState.store(server ? static_cast<int>(HAPAccessoryServerGetState(server)) : kNoServer);
}

void CHomeKitApp::PrepareAccessoryServerStorage() {
    const size_t attributes = GetAttributeCount();
    std::vector<HAPIPSession> sessions(kNumSessions);
    std::unique_ptr<uint8_t[]> buffers(new uint8_t[2 * kSessionBufferBytes * kNumSessions]);
    std::unique_ptr<HAPIPEventNotification[]> events(new HAPIPEventNotification[attributes * kNumSessions]);
    for (size_t i = 0; i < kNumSessions; ++i) {
        HAPIPSession& session = sessions[i];
        session.inboundBuffer = {&buffers[2 * i * kSessionBufferBytes], kSessionBufferBytes};
        session.outboundBuffer = {&buffers[(2 * i + 1) * kSessionBufferBytes], kSessionBufferBytes};
        session.eventNotifications = &events[i * attributes];
        session.numEventNotifications = attributes;
    }
    ipSessions.swap(sessions);
    ipBuffers.swap(buffers);
    ipEventNotifications.swap(events);
    ipReadContexts.reset(new HAPIPReadContext[attributes]);
    ipWriteContexts.reset(new HAPIPWriteContext[attributes]);
    ipScratch.reset(new uint8_t[kScratchBytes]);
    ipStorage.sessions = ipSessions.data();
    ipStorage.numSessions = kNumSessions;
    ipStorage.readContexts = ipReadContexts.get();
    ipStorage.numReadContexts = attributes;
    ipStorage.writeContexts = ipWriteContexts.get();
    ipStorage.numWriteContexts = attributes;
    ipStorage.scratchBuffer = {ipScratch.get(), kScratchBytes};
    storagePrepared = true;
}

void CHomeKitApp::FreeAccessoryServerStorage() {
    // The record stays where the server was told; it points at nothing now.
    ipStorage.sessions = nullptr;
    ipStorage.readContexts = nullptr;
    ipStorage.numReadContexts = 0;
    ipStorage.writeContexts = nullptr;
    ipStorage.numWriteContexts = 0;
    ipStorage.scratchBuffer = {nullptr, 0};
    std::vector<HAPIPSession>().swap(ipSessions);
    ipBuffers.reset();
    ipEventNotifications.reset();
    ipReadContexts.reset();
    ipWriteContexts.reset();
    ipScratch.reset();
    storagePrepared = false;
}

bool CHomeKitApp::InitializeAccessoryServer() {
    auto* server = new HAPAccessoryServer{};
    PrepareAccessoryServerStorage();
    platform = HAPPlatform{};
    platform.keyValueStore = &kvStore;
    platform.accessorySetup = &accessorySetup;
    platform.ip.tcpStreamManager = &tcpStreamManager;
    platform.ip.serviceDiscovery = &serviceDiscovery;
    platform.authentication.mfiTokenAuth =
        HAPPlatformMFiTokenAuthIsProvisioned(&mfiTokenAuth) ? &mfiTokenAuth : nullptr;
    HAPPlatformRunLoopOptions runLoopOptions{&kvStore};
    HAPPlatformRunLoopCreate(&runLoopOptions);
    HAPAccessoryServerOptions options{};
    options.maxPairings = kMaxPairings;
    options.ip.transport = &kHAPAccessoryServerTransport_IP;
    options.ip.accessoryServerStorage = &ipStorage;
    HAPAccessoryServerCallbacks callbacks{AccessoryServerHandleUpdatedState,
                                          AccessoryServerHandleSessionAccept,
                                          AccessoryServerHandleSessionInvalidate};
    if (HAPAccessoryServerCreate(server, &options, &platform, &callbacks, nullptr) != kHAPError_None) {
        // Nothing of it is kept: the next pass creates all afresh.
        HAPPlatformRunLoopRelease();
        FreeAccessoryServerStorage();
        delete server;
        return false;
    }
    accessoryServer.store(server);
    MirrorServerState();
    // An "unpair" that came while this server was being created.
    HkResetPairSetupAttempts();
    return true;
}

bool CHomeKitApp::InitializeBridgeAccessory() {
    bridgeRecord = GetBridgeAccessoryRecord();
    // The server cannot serve a bridge without its record.
    return bridgeRecord != nullptr;
}

void CHomeKitApp::DisposeAccessoryServer() {
    serverPort.store(0);
    // No other thread may look at the server from here on.
    serverState.store(kNoServer);
    if (HAPAccessoryServer* server = accessoryServer.load()) {
        HAPAccessoryServerRelease(server);
        HAPPlatformRunLoopRelease();
        accessoryServer.store(nullptr);
        delete server;
    }
    // Sessions the server did not invalidate before it went: their data goes
    // with them, and nothing is left to clean up.
    SessionTable left;
    left.swap(sessions);
    IBridgeAccessorySource* source = bridgeSource.load();
    for (const auto& entry : left) {
        if (source) source->RemoveDataForSession(entry.first);
    }
    if (zk::utils::CTimer::Exists()) zk::utils::CTimer::Instance()->RemoveFromCallback(this);
    FreeAccessoryServerStorage();
    ClearNotificationScheduler();
    bridgeRecord = nullptr;
}

bool CHomeKitApp::IsAccServerRunning() { return serverState.load() == kHAPAccessoryServerState_Running; }

bool CHomeKitApp::IsAccServerIdle() { return serverState.load() == kHAPAccessoryServerState_Idle; }

bool CHomeKitApp::IsAccServerStopping() { return serverState.load() == kHAPAccessoryServerState_Stopping; }

bool CHomeKitApp::LoopHeldByFault() const {
    return zk::utils::Debugging::HasFaulted(loopKernelThread.load());
}

bool CHomeKitApp::StartAccessoryServer() {
    // Once the application is asked to stop, no start is handed over.
    if (stopRequested.load()) return false;
    // The storage is prepared on the loop, while the server is idle.
    PerformOnHkLoop(kHkStartAccessoryServer);
    // On the loop thread the start has run inline; polling would hold the loop.
    if (!IsOnLoopThread()) {
        xAppSettings_t s = GetSettings();
        // A loop that ends or is told to stop will not start it: no reason to wait.
        for (uint32_t i = 0; i < s.serverPollSteps && !IsAccServerRunning() && IsLoopActive() &&
                             !stopRequested.load() && !LoopHeldByFault();
             i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.serverPollStepMs));
        }
    }
    if (!IsAccServerRunning()) return false;
    if (IBridgeAccessorySource* source = bridgeSource.load()) source->StartAccessories();
    PerformOnHkLoop(kHkUpdatePairingState);
    return true;
}

bool CHomeKitApp::StopAccessoryServer() {
    if (serverState.load() == kNoServer) return true;
    // Handed over whatever the mirrored state says: the loop runs it after a
    // start that is under way or queued, so such a start cannot slip in
    // unseen between the last look and the stop.
    uint64_t stopsBefore = serverStops.load();
    PerformOnHkLoop(kHkStopAccessoryServer);
    if (!IsOnLoopThread()) {
        xAppSettings_t s = GetSettings();
        for (uint32_t i = 0; i < s.serverPollSteps && !LoopHeldByFault(); i++) {
            const int state = serverState.load();
            const bool stopRan = serverStops.load() != stopsBefore;
            if (state == kNoServer || (stopRan && state == kHAPAccessoryServerState_Idle)) break;
            if (stopRan && state == kHAPAccessoryServerState_Running) {
                // Started again after a stop had run: that start is stopped too.
                stopsBefore = serverStops.load();
                PerformOnHkLoop(kHkStopAccessoryServer);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(s.serverPollStepMs));
        }
    }
    // The loop thread has ended and disposed of the server: nothing runs.
    if (serverState.load() == kNoServer) return true;
    if (!IsAccServerIdle()) {
        Error("Accessory Server must be idle by now, but still isn't.");
        return false;
    }
    // The storage went on the loop when the server became idle.
    ClearNotificationScheduler();
    return true;
}

void CHomeKitApp::SetAccessoryListChanging(bool changing) {
    if (!changing) {
        accessoryListChanging.store(false);
        return;
    }
    std::lock_guard<std::mutex> lock(serverStartMutex);
    accessoryListChanging.store(true);
}

void CHomeKitApp::HkStartAccessoryServer() {
    std::lock_guard<std::mutex> lock(serverStartMutex);
    // A pairing request or a reset would otherwise start it on a list that
    // is being deleted; the new list's ready starts it.
    if (accessoryListChanging.load()) return;
    // A stop request wins over every start that has not run yet.
    if (stopRequested.load()) {
        CLog::Instance()->w(kTag, "Stop requested, the accessory server is not started", "");
        return;
    }
    if (GetCurrentAppState() == eHomeKitAppStateRunning) return;
    HAPAccessoryServer* server = accessoryServer.load();
    // Only an idle server may get new storage and be started.
    if (!server || HAPAccessoryServerGetState(server) != kHAPAccessoryServerState_Idle) return;
    UpdateAppState(eHomeKitAppStateStarting);
    IBridgeAccessorySource* source = bridgeSource.load();
    if (!storagePrepared) PrepareAccessoryServerStorage();
    // The source's records are good until the server stops: each start takes
    // them afresh, the bridge included.
    bridgeRecord = GetBridgeAccessoryRecord();
    const bool configurationChanged = DecideConfigurationChanged();
    HAPAccessoryServerStartBridge(server, bridgeRecord, source ? source->GetVisibleAccessoryData() : nullptr,
                                  configurationChanged);
    // The port first: whoever sees the server running may ask whether it listens.
    NoteListenerPort();
    MirrorServerState();
}

void CHomeKitApp::NoteListenerPort() {
    HAPAccessoryServer* server = accessoryServer.load();
    const bool running = server && HAPAccessoryServerGetState(server) == kHAPAccessoryServerState_Running;
    const uint16_t port = running ? HAPPlatformTCPStreamManagerGetListenerPort(&tcpStreamManager) : 0;
    if (serverPort.exchange(port) != port && port) {
        CLog::Instance()->w(kTag, "Accessory server listening on port " + std::to_string(port), "");
    }
}

void CHomeKitApp::HkStopAccessoryServer() {
    HAPAccessoryServer* server = accessoryServer.load();
    if (!server) return;
    HAPAccessoryServerStop(server);
    MirrorServerState();
    serverStops.fetch_add(1);
    if (!IsAccServerRunning()) serverPort.store(0);
    if (IsAccServerIdle()) FreeAccessoryServerStorage();
}

void CHomeKitApp::AccessoryServerHandleUpdatedState(HAPAccessoryServer* server, void* context) {
    Instance()->SetHAPAccessoryServerStateUpdated(server, context);
}

void CHomeKitApp::AccessoryServerHandleSessionAccept(HAPAccessoryServer*, HAPSession* session, void*) {
    Instance()->SetHAPSessionActive(session, true);
}

void CHomeKitApp::AccessoryServerHandleSessionInvalidate(HAPAccessoryServer*, HAPSession* session, void*) {
    Instance()->SetHAPSessionActive(session, false);
}

void CHomeKitApp::SetHAPAccessoryServerStateUpdated(HAPAccessoryServer* server, void*) {
    if (server != accessoryServer.load()) {
        Error("Received an updated of a server, which is no longer used");
        return;
    }
    EHomeKitAppState state;
    switch (HAPAccessoryServerGetState(server)) {
        case kHAPAccessoryServerState_Running: state = eHomeKitAppStateRunning; break;
        case kHAPAccessoryServerState_Stopping: state = eHomeKitAppStateStopping; break;
        default: state = eHomeKitAppStateIdle; break;
    }
    NoteListenerPort();
    MirrorServerState();
    if (IsLoopActive()) UpdateAppState(state);
    DispatchActiveChanged();
    HkUpdatePairingState();
}

// ---- Start records and the configuration-changed decision ----

bool CHomeKitApp::GetConfigurationChanged() {
    using zk::utils::FSHandler;
    const uint64_t current = CConfigHandler::GetConfigurationNumberHash();
    uint64_t stored = 0;
    uint8_t bytes[8] = {};
    uint64_t size = 0;
    if (FSHandler::Read(kStartHashFile, bytes, size, sizeof bytes) && size == sizeof bytes) {
        for (int i = 7; i >= 0; i--) stored = (stored << 8) | bytes[i];
    } else {
        Error(std::string("Failed to GetStoredAccessoryServerStartHash, returning default: ") + "0");
    }
    const bool changed = stored != 0 && stored != current;
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(current >> (8 * i));
    if (!FSHandler::Write(kStartHashFile, bytes, sizeof bytes, false)) {
        Error("Failed to StoreAccessoryServerStartHash: " + std::to_string(current));
    }
    return changed;
}

bool CHomeKitApp::GetPluginVersionChanged() {
    using zk::utils::FSHandler;
    const std::string prefix = "Failed to StoreAccessoryServerStartPluginVersion: ";
    std::string stored = kDefaultVersion;
    uint64_t size = 0;
    if (!FSHandler::Check(kStartVersionFile, &size)) {
        Error(prefix + "doesn't exitst, return default: " + kDefaultVersion);
    } else {
        char text[256] = {};
        uint64_t read = 0;
        if (size < sizeof text && FSHandler::Read(kStartVersionFile, text, read, sizeof text - 1)) {
            stored.assign(text, read);
        } else {
            Error(prefix + "can't read, return default: " + kDefaultVersion);
        }
    }
    const std::string version = kPluginVersionText;
    if (version == stored) return false;
    FSHandler::Delete(kStartVersionFile);
    if (!FSHandler::Write(kStartVersionFile, version.data(), version.size(), false)) {
        Error(prefix + version);
    }
    return true;
}

bool CHomeKitApp::DecideConfigurationChanged() {
    bool changed = GetConfigurationChanged();
    const bool versionChanged = GetPluginVersionChanged();
    uint16_t number = 0;
    ConfigurationNumberReader reader = cnReader.load();
    HAPError error = reader ? reader(&kvStore, &number) : HAPAccessoryServerGetCN(&kvStore, &number);
    if (error != kHAPError_None) {
        Error("Failed to acquire current configuration number of accessory server! " +
              std::to_string(static_cast<int>(error)));
        return changed;
    }
    // The first start of a new version never moves the number.
    return versionChanged ? false : changed;
}

}  // namespace zk::homekit
