// CHomeKitApp: the run loop thread "HomeKitLoop" with its start steps, the
// stop from any thread, the hand-over of operations to the loop, the states,
// the listener and the notification forwarding.
#include <pthread.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "hap/api/HAPBase.h"
#include "hap/api/HAPPlatformRunLoop.h"
#include "hap/platform/HAPPlatformRunLoopSources.h"
#include "homekit/HomeKitApp.h"
#include "homekit/IBridgeAccessorySource.h"
#include "homekit/IHomeKitAppListener.h"
#include "homekit/INotificationSink.h"
#include "homekit/KVStoreHooks.h"
#include "homekit/MFiTokenHandler.h"
#include "homekit/NotificationScheduler.h"
#include "utils/Debugging.h"
#include "utils/FSHandler.h"
#include "utils/Log.h"

namespace zk::homekit {

using std::chrono::milliseconds;

namespace {
const char kTag[] = "HkApp";
constexpr uint32_t kCompatibilityVersion = 8;
constexpr size_t kMaxTCPStreams = 64;

void Error(const std::string& text) { CLog::Instance()->e(kTag, text); }

// HKPLUGIN_HAP_PORT, read once; unset or invalid: the system chooses.
uint16_t ConfiguredHapPort() {
    static const uint16_t port = [] {
        const char* env = std::getenv("HKPLUGIN_HAP_PORT");
        uint16_t value = 0;
        if (env && *env && !ParseHapPort(env, &value)) {
            Error("HKPLUGIN_HAP_PORT is not a port number from 1 to 65535, the system chooses the port");
        }
        return value;
    }();
    return port;
}
}  // namespace

bool ParseHapPort(const char* text, uint16_t* port) {
    *port = 0;
    if (!text || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno != 0 || value == 0 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

std::string TranslateAppState(int state) {
    switch (state) {
        case eHomeKitAppStateOff: return "Off";
        case eHomeKitAppStateStopping: return "Stopping";
        case eHomeKitAppStateIdle: return "Idle";
        case eHomeKitAppStateStarting: return "Starting";
        case eHomeKitAppStateRunning: return "Running";
        default: return "Unknown(" + std::to_string(state) + ")";
    }
}

CHomeKitApp::xAppSettings_t::xAppSettings_t() : hapPort(ConfiguredHapPort()) {}

void CHomeKitApp::SetSettings(const xAppSettings_t& settings) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    appSettings = settings;
}

CHomeKitApp::xAppSettings_t CHomeKitApp::GetSettings() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return appSettings;
}

void CHomeKitApp::Start() {
    // The previous pass's thread has left MainLoop; joining it lets its
    // thread-exit work (the crypto library's per-thread state) finish before
    // anything that follows, the process exit included.
    std::thread ended;
    {
        std::unique_lock<std::mutex> lock(lifeMutex);
        if (loopThreadRunning) {
            if (!stopRequested.load()) {
                Error("HomeKitLoop is running already, not started again");
                return;
            }
            // Stopped but still ending: the run loop is process-wide, so the
            // next thread waits for it (its end is bounded by the stop).
            xAppSettings_t s = GetSettings();
            milliseconds bound(uint64_t{s.serverPollSteps} * s.serverPollStepMs + s.setupWaitStepMs + 1000);
            if (!lifeCv.wait_for(lock, bound, [this] { return !loopThreadRunning; })) {
                Error("The previous HomeKitLoop did not end, not started");
                return;
            }
        }
        stopRequested.store(false);
        runEntered = false;
        loopThreadRunning = true;
        ended = std::move(loopThread);
    }
    JoinEndedLoopThread(ended);
    // Starting from here, so that no reader sees the previous pass's Off
    // beside the new loop-active.
    UpdateAppState(eHomeKitAppStateStarting);
    SetLoopActive(true);
    try {
        std::thread thread([this] {
            zk::utils::Debugging::UseAltSignalStack();
            MainLoop();
        });
        pthread_setname_np(thread.native_handle(), "HomeKitLoop");
        std::lock_guard<std::mutex> lock(lifeMutex);
        loopThread = std::move(thread);
    } catch (const std::system_error&) {
        Error("Failed to create the HomeKitLoop thread!");
        EndLoopThread(false, false);
    }
}

void CHomeKitApp::JoinEndedLoopThread(std::thread& ended) {
    if (!ended.joinable()) return;
    // Called by the ended thread's own last listener call: it cannot wait
    // for itself.
    if (ended.get_id() == std::this_thread::get_id()) {
        ended.detach();
        return;
    }
    ended.join();
}

void CHomeKitApp::Stop() {
    stopRequested.store(true);
    if (IsOnLoopThread()) {
        // Waiting here would hold the loop that has to do the work: the
        // server stops and the loop ends after the current callback.
        if (HAPPlatformRunLoopIsLoopThread()) {
            QueueOnHkLoop(kHkStopAccessoryServer);
            QueueOnHkLoop(kHkStopLoop);
        }
        return;  // still starting: the next start step sees the request
    }
    // Held until the loop has been told to end, so that the thread cannot
    // dispose the server under this stop.
    std::lock_guard<std::mutex> lock(lifeMutex);
    if (!runEntered || serverState.load() == kNoServer) return;
    StopAccessoryServer();
    PerformOnHkLoop(kHkStopLoop);
}

void CHomeKitApp::MainLoop() {
    loopThreadId.store(std::this_thread::get_id());
    loopKernelThread.store(zk::utils::Debugging::CurrentThread());
    UpdateAppState(eHomeKitAppStateStarting);
    if (!RunStartSteps()) return;
    bool enter;
    {
        std::lock_guard<std::mutex> lock(lifeMutex);
        enter = !stopRequested.load();
        runEntered = enter;
    }
    if (!enter) {
        CLog::Instance()->w(kTag, "Stop requested, HomeKitLoop ends before its run loop runs", "");
        EndLoopThread(true, false);
        return;
    }
    HAPPlatformRunLoopRun();
    {
        std::lock_guard<std::mutex> lock(lifeMutex);
        runEntered = false;
        loopThreadId.store(std::thread::id());
    }
    EndLoopThread(true, true);
}

bool CHomeKitApp::RunStartSteps() {
    auto fail = [this](const char* text, bool dispose) {
        Error(text);
        EndLoopThread(dispose, false);
        return false;
    };
    if (!WaitForRequiredInfo()) {
        if (StartStepsStopped()) return false;
        return fail("Failed to start HomeKitLoop, required info not provided yet!", false);
    }
    if (StartStepsStopped()) return false;
    kvRootDirectory = zk::utils::FSHandler::GetKVStoragePath("");
    if (!EnsureKeyValueFolder()) return fail("HomeKit directory couldn't be created!", false);
    if (StartStepsStopped()) return false;
    if (!IsProvisioned() && !Provision()) return fail("Provisioning failed!", false);
    if (StartStepsStopped()) return false;
    if (!IsSetupCodeFileReady() && !CreateSetupCodeFile()) {
        return fail("Createing the Setup Code HTML file already failed!", false);
    }
    if (StartStepsStopped()) return false;
    CreatePlatformObjects();
    if (HAPGetCompatibilityVersion() != kCompatibilityVersion) {
        Error("HAP compatibility version " + std::to_string(HAPGetCompatibilityVersion()) + " instead of " +
              std::to_string(kCompatibilityVersion) + ", aborting!");
        std::abort();
    }
    // A failed creation has released what it made.
    if (!InitializeAccessoryServer()) return fail("Accessory Server Initialization failed!", false);
    if (StartStepsStopped()) return false;
    // From here on the server exists: every way out disposes it.
    if (!InitializeBridgeAccessory()) return fail("Bridge Accessory Initialization failed!", true);
    if (StartStepsStopped()) return false;
    if (IBridgeAccessorySource* source = bridgeSource.load()) source->StartAccessories();
    HkStartAccessoryServer();
    return true;
}

bool CHomeKitApp::StartStepsStopped() {
    if (!stopRequested.load()) return false;
    CLog::Instance()->w(kTag, "Stop requested, HomeKitLoop ends before its run loop runs", "");
    EndLoopThread(true, false);
    return true;
}

bool CHomeKitApp::WaitForRequiredInfo() {
    xAppSettings_t s = GetSettings();
    for (uint32_t i = 0; !IsRequiredInfoProvided(); i++) {
        if (i >= s.setupWaitSteps || stopRequested.load()) {
            waitingForRequiredInfo.store(false);
            return false;
        }
        waitingForRequiredInfo.store(true);
        std::this_thread::sleep_for(milliseconds(s.setupWaitStepMs));
    }
    waitingForRequiredInfo.store(false);
    return true;
}

void CHomeKitApp::CreatePlatformObjects() {
    HAPPlatformKeyValueStoreOptions kvOptions{kvRootDirectory.c_str()};
    HAPPlatformKeyValueStoreCreate(&kvStore, &kvOptions);
    kvStore.setHook = KVStoreSet;
    kvStore.getHook = KVStoreGet;
    HAPPlatformAccessorySetupOptions setupOptions{&kvStore};
    HAPPlatformAccessorySetupCreate(&accessorySetup, &setupOptions);
    HAPPlatformTCPStreamManagerOptions tcpOptions{nullptr, GetSettings().hapPort, kMaxTCPStreams};
    // Phones keep the address they found: a new pass listens on the port
    // of the last one while it is free.
    const uint16_t previousPort = tcpStreamManager.previousPort;
    HAPPlatformTCPStreamManagerCreate(&tcpStreamManager, &tcpOptions);
    tcpStreamManager.previousPort = previousPort;
    HAPPlatformServiceDiscoveryOptions discoveryOptions{nullptr};
    HAPPlatformServiceDiscoveryCreate(&serviceDiscovery, &discoveryOptions);
    HAPPlatformMFiTokenAuthOptions tokenOptions{&kvStore};
    HAPPlatformMFiTokenAuthCreate(&mfiTokenAuth, &tokenOptions);
}

void CHomeKitApp::EndLoopThread(bool dispose, bool normalEnd) {
    loopThreadId.store(std::thread::id());
    loopKernelThread.store(0);
    if (dispose) DisposeAccessoryServer();
    // Off before loop-active: whoever sees loop-active clear may start the
    // next pass, whose state this end must not overwrite.
    if (normalEnd) UpdateAppState(eHomeKitAppStateOff);
    SetLoopActive(false);
    {
        std::lock_guard<std::mutex> lock(lifeMutex);
        loopThreadRunning = false;
    }
    lifeCv.notify_all();
}

bool CHomeKitApp::WaitForLoopThreadEnd(uint32_t timeoutMs) {
    std::thread ended;
    {
        std::unique_lock<std::mutex> lock(lifeMutex);
        if (!lifeCv.wait_for(lock, milliseconds(timeoutMs), [this] { return !loopThreadRunning; }))
            return false;
        ended = std::move(loopThread);
    }
    JoinEndedLoopThread(ended);
    return true;
}

void CHomeKitApp::SetLoopActive(bool active) {
    if (loopActive.exchange(active) != active) DispatchActiveChanged();
}

// Running is not enough: a server whose port is taken runs unreachable
// until its listener opens.
bool CHomeKitApp::IsAccessoryServerActive() {
    return IsLoopActive() && IsAccServerRunning() && serverPort.load() != 0;
}

void CHomeKitApp::DispatchActiveChanged() {
    if (IHomeKitAppListener* l = listener.load()) l->OnHomeKitActiveChanged(IsAccessoryServerActive());
}

void CHomeKitApp::DispatchPairingStateChanged() {
    if (IHomeKitAppListener* l = listener.load()) l->OnPairingStateChanged(paired.load());
}

void CHomeKitApp::SetHomeKitAppListener(IHomeKitAppListener* newListener) { listener.store(newListener); }

bool CHomeKitApp::IsRequiredInfoProvided() {
    std::lock_guard<std::mutex> lock(mtx);
    return setupId != nullptr && CMFiTokenHandler::Instance()->HasToken(nullptr) && mfiTokenUuid != nullptr;
}

bool CHomeKitApp::QueueOnHkLoop(int identifier) {
    if (HAPPlatformRunLoopScheduleCallback(HandleOnHomeKitLoop, &identifier, sizeof identifier) !=
        kHAPError_None) {
        Error("Failed to perform operation on HAPRunLoop!");
        return false;
    }
    return true;
}

bool CHomeKitApp::PerformOnHkLoop(int identifier) {
    if (IsOnLoopThread()) {
        HandleOnHomeKitLoop(&identifier, sizeof identifier);
        return true;
    }
    return QueueOnHkLoop(identifier);
}

void CHomeKitApp::HandleOnHomeKitLoop(void* context, size_t size) {
    int identifier = 0;
    if (context && size >= sizeof identifier) std::memcpy(&identifier, context, sizeof identifier);
    CHomeKitApp* app = Instance();
    switch (identifier) {
        case kHkStopLoop: app->HkStopLoop(); break;
        case kHkRemovePairings: app->HkRemovePairings(); break;
        case kHkResetPairSetupAttempts: app->HkResetPairSetupAttempts(); break;
        case kHkStopAccessoryServer: app->HkStopAccessoryServer(); break;
        case kHkStartAccessoryServer: app->HkStartAccessoryServer(); break;
        case kHkUpdatePairingState: app->HkUpdatePairingState(); break;
        case kHkCrash: app->HkCrash(); break;
        case kHkCleanupSessions: app->HkCleanupSessions(); break;
        default: Error("HandleOnHomeKitLoop - Unhandled identifier: " + std::to_string(identifier)); break;
    }
}

void CHomeKitApp::HkStopLoop() { HAPPlatformRunLoopStop(); }

void CHomeKitApp::ScheduleCharacteristicNotification(CCharacteristicBase* characteristic) {
    if (INotificationSink* sink = notificationSink.load()) {
        sink->Add(characteristic);
        return;
    }
    notificationScheduler->Add(characteristic);
}

void CHomeKitApp::RemoveCharacteristicFromNotificationSchedule(CCharacteristicBase* characteristic) {
    notificationScheduler->Remove(characteristic);
    if (INotificationSink* sink = notificationSink.load()) sink->Remove(characteristic);
}

void CHomeKitApp::ClearNotificationScheduler() { notificationScheduler->Clear(); }

}  // namespace zk::homekit
