// CHomeKitApp: the accessory server's life: its storage, creation, start as a
// bridge, stop, state callback and disposal.
#include <chrono>
#include <thread>

#include "hap/api/HAPAccessoryServer.h"
#include "hap/api/HAPPlatformRunLoop.h"
#include "homekit/HomeKitApp.h"
#include "homekit/IBridgeAccessorySource.h"
#include "homekit/accessories/AccessoryBase.h"
#include "utils/Log.h"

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

bool IsServerIn(HAPAccessoryServer* server, HAPAccessoryServerState state) {
    return server && HAPAccessoryServerGetState(server) == state;
}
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

size_t CHomeKitApp::GetAttributeCount() { return GetAccessoryCount() * kAttributesPerAccessory + kBaseAttributes; }

void CHomeKitApp::PrepareAccessoryServerStorage() {
    const size_t attributes = GetAttributeCount();
    std::vector<HAPIPSession> sessions(kNumSessions);
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    std::vector<std::unique_ptr<HAPIPEventNotification[]>> events;
    for (HAPIPSession& session : sessions) {
        buffers.emplace_back(new uint8_t[kSessionBufferBytes]);
        session.inboundBuffer = {buffers.back().get(), kSessionBufferBytes};
        buffers.emplace_back(new uint8_t[kSessionBufferBytes]);
        session.outboundBuffer = {buffers.back().get(), kSessionBufferBytes};
        events.emplace_back(new HAPIPEventNotification[attributes]);
        session.eventNotifications = events.back().get();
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
    std::vector<std::unique_ptr<uint8_t[]>>().swap(ipBuffers);
    std::vector<std::unique_ptr<HAPIPEventNotification[]>>().swap(ipEventNotifications);
    ipReadContexts.reset();
    ipWriteContexts.reset();
    ipScratch.reset();
}

bool CHomeKitApp::InitializeAccessoryServer() {
    auto* server = new HAPAccessoryServer{};
    PrepareAccessoryServerStorage();
    platform = HAPPlatform{};
    platform.keyValueStore = &kvStore;
    platform.accessorySetup = &accessorySetup;
    platform.ip.tcpStreamManager = &tcpStreamManager;
    platform.ip.serviceDiscovery = &serviceDiscovery;
    platform.authentication.mfiTokenAuth = HAPPlatformMFiTokenAuthIsProvisioned(&mfiTokenAuth) ? &mfiTokenAuth : nullptr;
    HAPPlatformRunLoopOptions runLoopOptions{&kvStore};
    HAPPlatformRunLoopCreate(&runLoopOptions);
    HAPAccessoryServerOptions options{};
    options.maxPairings = kMaxPairings;
    options.ip.transport = &kHAPAccessoryServerTransport_IP;
    options.ip.accessoryServerStorage = &ipStorage;
    HAPAccessoryServerCallbacks callbacks{AccessoryServerHandleUpdatedState, AccessoryServerHandleSessionAccept,
                                          AccessoryServerHandleSessionInvalidate};
    if (HAPAccessoryServerCreate(server, &options, &platform, &callbacks, nullptr) != kHAPError_None) {
        // Nothing of it is kept: the next pass creates all afresh.
        HAPPlatformRunLoopRelease();
        FreeAccessoryServerStorage();
        delete server;
        return false;
    }
    accessoryServer.store(server);
    return true;
}

bool CHomeKitApp::InitializeBridgeAccessory() {
    bridgeRecord = GetBridgeAccessoryRecord();
    return true;
}

void CHomeKitApp::DisposeAccessoryServer() {
    serverPort.store(0);
    if (HAPAccessoryServer* server = accessoryServer.load()) {
        HAPAccessoryServerRelease(server);
        HAPPlatformRunLoopRelease();
        accessoryServer.store(nullptr);
        delete server;
    }
    FreeAccessoryServerStorage();
    ClearNotificationScheduler();
    bridgeRecord = nullptr;
}

bool CHomeKitApp::IsAccServerRunning() {
    return IsServerIn(accessoryServer.load(), kHAPAccessoryServerState_Running);
}

bool CHomeKitApp::IsAccServerIdle() { return IsServerIn(accessoryServer.load(), kHAPAccessoryServerState_Idle); }

bool CHomeKitApp::IsAccServerStopping() {
    return IsServerIn(accessoryServer.load(), kHAPAccessoryServerState_Stopping);
}

bool CHomeKitApp::StartAccessoryServer() {
    PrepareAccessoryServerStorage();
    PerformOnHkLoop(kHkStartAccessoryServer);
    // On the loop thread the start has run inline; polling would hold the loop.
    if (!IsOnLoopThread()) {
        xAppSettings_t s = GetSettings();
        for (uint32_t i = 0; i < s.serverPollSteps && !IsAccServerRunning(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.serverPollStepMs));
        }
    }
    if (!IsAccServerRunning()) return false;
    if (IBridgeAccessorySource* source = bridgeSource.load()) source->StartAccessories();
    PerformOnHkLoop(kHkUpdatePairingState);
    return true;
}

bool CHomeKitApp::StopAccessoryServer() {
    if (!GetAccessoryServer() || IsAccServerIdle()) return true;
    if (IsAccServerRunning()) PerformOnHkLoop(kHkStopAccessoryServer);
    if (!IsOnLoopThread()) {
        xAppSettings_t s = GetSettings();
        for (uint32_t i = 0; i < s.serverPollSteps && (IsAccServerStopping() || IsAccServerRunning()); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.serverPollStepMs));
        }
    }
    if (!IsAccServerIdle()) {
        Error("Accessory Server must be idle by now, but still isn't.");
        return false;
    }
    FreeAccessoryServerStorage();
    ClearNotificationScheduler();
    return true;
}

void CHomeKitApp::HkStartAccessoryServer() {
    if (GetCurrentAppState() == eHomeKitAppStateRunning) return;
    UpdateAppState(eHomeKitAppStateStarting);
    IBridgeAccessorySource* source = bridgeSource.load();
    // Telling the controllers that the configuration changed needs the start
    // records of the previous server start, which are not kept yet.
    const bool configurationChanged = false;
    HAPAccessoryServerStartBridge(accessoryServer.load(), bridgeRecord,
                                  source ? source->GetVisibleAccessoryData() : nullptr, configurationChanged);
    if (IsAccServerRunning()) {
        uint16_t port = HAPPlatformTCPStreamManagerGetListenerPort(&tcpStreamManager);
        serverPort.store(port);
        CLog::Instance()->w(kTag, "Accessory server listening on port " + std::to_string(port), "");
    }
}

void CHomeKitApp::HkStopAccessoryServer() {
    HAPAccessoryServerStop(accessoryServer.load());
    if (!IsAccServerRunning()) serverPort.store(0);
}

void CHomeKitApp::AccessoryServerHandleUpdatedState(HAPAccessoryServer* server, void* context) {
    Instance()->SetHAPAccessoryServerStateUpdated(server, context);
}

// The session table and the pairing state follow the sessions once the
// session callbacks keep them; until then a session changes nothing here.
void CHomeKitApp::AccessoryServerHandleSessionAccept(HAPAccessoryServer*, HAPSession*, void*) {}

void CHomeKitApp::AccessoryServerHandleSessionInvalidate(HAPAccessoryServer*, HAPSession*, void*) {}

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
    if (state != eHomeKitAppStateRunning) serverPort.store(0);
    if (IsLoopActive()) UpdateAppState(state);
    DispatchActiveChanged();
}

void CHomeKitApp::HkUpdatePairingState() {
    HAPAccessoryServer* server = accessoryServer.load();
    if (!server) return;
    bool now = HAPAccessoryServerIsPaired(server);
    if (paired.exchange(now) != now) DispatchPairingStateChanged();
}

// Removing the pairings, the crash on request and the clean-up of idle
// sessions are not offered yet: their hand-overs do nothing.
void CHomeKitApp::HkRemovePairings() {}
void CHomeKitApp::HkCrash() {}
void CHomeKitApp::HkCleanupSessions() {}

}  // namespace zk::homekit
