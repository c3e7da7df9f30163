// CHomeKitPlugin: the main loop and its connection passes (main thread), and
// the session of the current pass with its uses by other threads.
#include <chrono>
#include <vector>

#include "homekit/ConfigHandler.h"
#include "homekit/HomeKitApp.h"
#include "homekit/HomeKitPlugin.h"
#include "homekit/IPluginAccessoryFactory.h"
#include "utils/FSHandler.h"
#include "utils/Log.h"
#include "wscommunicator/Control.h"
#include "wscommunicator/State.h"

namespace zk::homekit {

using std::chrono::milliseconds;
using zk::wscommunicator::CQbWebsocketCommunicator;

namespace {
const char kTag[] = "HkPlgn";
const char kLeaving[] = "<<<<<<< Leaving WsCommLoop";
}  // namespace

CHomeKitPlugin::SessionUse::SessionUse(CHomeKitPlugin* owner) : plugin(owner) {
    std::lock_guard<std::mutex> lock(plugin->sessionMutex);
    session = plugin->session;
    if (session) plugin->sessionUses++;
}

CHomeKitPlugin::SessionUse::~SessionUse() {
    if (!session) return;
    {
        std::lock_guard<std::mutex> lock(plugin->sessionMutex);
        plugin->sessionUses--;
    }
    plugin->sessionCv.notify_all();
}

void CHomeKitPlugin::SetAuthInfo(bool value) {
    authInfo.store(value);
    Notify();
}

int32_t CHomeKitPlugin::MainLoop(std::string pluginId) {
    // An init that came first named the storage already; the socket path's
    // id must not move it back.
    if (GetCredentials().pluginId.empty()) zk::utils::FSHandler::SetPluginId(pluginId);
    // Writes that a kill cut short left their temporary files behind.
    zk::utils::FSHandler::RemoveLeftoverTemporaries();
    CConfigHandler::Set("pluginVersion", GetFullVersionString(false), true);
    CheckLogFileSize();
    // The auth-info flag is not cleared here: an init that the host link
    // handed over meanwhile is kept.
    int32_t result = 0;
    do {
        sessionStarted.store(false);
        result = WsCommLoop();
    } while (running.load() && result == 0);
    return result;
}

int32_t CHomeKitPlugin::LeavePass(const std::string& reason) {
    CLog::Instance()->e(kTag, reason);
    CLog::Instance()->e(kTag, kLeaving);
    CleanupCommLoop();
    return kPassFailed;
}

int32_t CHomeKitPlugin::WsCommLoop() {
    const xPluginTimings_t t = GetTimings();
    {
        std::unique_lock<std::mutex> lock(waitMutex);
        waitCv.wait_for(lock, milliseconds(uint64_t{t.initWaitSteps} * t.initWaitStepMs),
                        [this] { return authInfo.load() || !running.load(); });
    }
    if (!running.load()) return LeavePass("Exit received while waiting for auth info, bail out");
    if (!authInfo.load()) return LeavePass("Did not receive auth info in time (200 seconds), bail out");
    const xCredentials_t c = GetCredentials();
    if (c.token.empty()) {
        return LeavePass("Received an empty token for user '" + c.user + "'! Cannot connect..");
    }

    auto* created = new CQbWebsocketCommunicator(c.user, c.token, c.port);
    created->SetTimings(t.session);
    unauthorizedSeen.store(false);
    sessionGaveUp.store(false);
    setQbWebsocketCommunicator(created);
    if (!StartCommunication()) return LeavePass("Communication could not be started!");
    CQbWebsocketCommunicator* current = created;  // only this thread replaces it
    CConfigHandler::Set("qbTempUnit", std::to_string(current->GetTempUnit()), true);
    RegisterForModifications(current);
    // The registration restarts the session when "modifications" has a value.
    // Started on a session that still waits for the values of its controls,
    // the factory would build nothing, and a state that never gets one (of a
    // control it does not map) means no later event to build on.
    WaitForSessionStart(current);

    CHomeKitApp* app = CHomeKitApp::Instance();
    // A stop that came while the session started found no application to stop.
    if (running.load()) {
        if (IPluginAccessoryFactory* factory = accessoryFactory.load()) factory->Start(current, this);
        passServing.store(true);
        app->SetHomeKitAppListener(this);
        app->Start();
        // A loop thread held by a fault never clears its flag: the pass ends
        // with it, so that a fault's clean-up does not wait for this pass.
        auto loopServing = [app] { return app->IsLoopActive() && !app->LoopHeldByFault(); };
        std::unique_lock<std::mutex> lock(waitMutex);
        while (loopServing()) {
            if (sessionGaveUp.exchange(false)) {
                lock.unlock();
                CLog::Instance()->e(kTag, "The controller session gave up, starting a new one");
                app->Stop();
                lock.lock();
                continue;
            }
            waitCv.wait_for(lock, milliseconds(t.passWakeMs),
                            [&] { return !loopServing() || sessionGaveUp.load(); });
        }
        lock.unlock();
        passServing.store(false);
        SetPluginOnlineStatus(false);
        app->SetHomeKitAppListener(nullptr);
        UnregisterFromModifications();
    } else {
        UnregisterFromModifications();
    }
    {
        std::lock_guard<std::mutex> lock(modsMutex);
        modifications.store(nullptr);
        modificationsUuid.clear();
    }
    if (IPluginAccessoryFactory* factory = accessoryFactory.load()) factory->Stop();
    // A rebuild that the stop cut short has told no new list.
    CHomeKitApp::Instance()->SetAccessoryListChanging(false);
    CleanupCommLoop();
    return 0;
}

bool CHomeKitPlugin::StartCommunication() {
    using namespace zk::wscommunicator;
    sessionStarted.store(true);
    CQbWebsocketCommunicator* current;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        current = session;
    }
    current->Start();
    return WaitForSessionStart(current);
}

bool CHomeKitPlugin::WaitForSessionStart(CQbWebsocketCommunicator* current) {
    const xPluginTimings_t t = GetTimings();
    auto started = [&] {
        return current->IsReady() || (current->IsWaitingForStates() && SupportedControlsReady(current));
    };
    auto failed = [&] { return current->IsUnauthorized() || current->IsNotConnected(); };
    const auto deadline =
        std::chrono::steady_clock::now() + milliseconds(uint64_t{t.startPollSteps} * t.startPollStepMs);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(waitMutex);
            seen = wakeups;
        }
        // The session and its controls are asked without this object's locks.
        if (!running.load() || started() || failed()) break;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // State changes wake this wait; the controls' states do not, so
        // while waiting for them it looks every step.
        auto step = current->IsWaitingForStates() ? milliseconds(t.startPollStepMs)
                                                  : std::chrono::duration_cast<milliseconds>(deadline - now);
        std::unique_lock<std::mutex> lock(waitMutex);
        waitCv.wait_for(lock, std::max(step, milliseconds(1)), [&] { return wakeups != seen; });
    }
    return started();
}

bool CHomeKitPlugin::SupportedControlsReady(CQbWebsocketCommunicator* current) {
    IPluginAccessoryFactory* factory = accessoryFactory.load();
    if (!factory) return true;
    // The session keeps the number of waiting controls per type: a look is
    // one read per type, however large the structure.
    for (size_t k = 0; k < zk::wscommunicator::kControlTypeCount; ++k) {
        const auto kind = static_cast<zk::wscommunicator::ControlType>(k);
        if (current->WaitingControls(kind) > 0 && factory->IsControlTypeSupported(kind)) return false;
    }
    return true;
}

void CHomeKitPlugin::RegisterForModifications(CQbWebsocketCommunicator* current) {
    UnregisterFromModifications();
    zk::wscommunicator::CState* state = current->GetGlobalState("modifications");
    if (!state) {
        CLog::Instance()->e(kTag, "Failed to acquire the modifications state object from ZkWsCommunicator!");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(modsMutex);
        modifications.store(state);
        modificationsUuid = state->Uuid();
    }
    // Reports the value at once when the state has one: the session restarts.
    state->AddListener(this);
}

void CHomeKitPlugin::UnregisterFromModifications() {
    zk::wscommunicator::CState* state = modifications.load();
    if (!state) return;
    // A reload may have retired it: the session keeps such an object until
    // it is deleted, and nobody is to touch it any more.
    SessionUse use(this);
    if (!use || use->GetGlobalState("modifications") != state) return;
    state->RemoveListener(this);
}

void CHomeKitPlugin::setQbWebsocketCommunicator(CQbWebsocketCommunicator* next) {
    CleanupCommLoop();
    if (next) next->AddListener(this);
    std::lock_guard<std::mutex> lock(sessionMutex);
    session = next;
}

void CHomeKitPlugin::CleanupCommLoop() {
    passServing.store(false);
    CQbWebsocketCommunicator* old;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        old = session;
        session = nullptr;
    }
    if (!old) return;
    old->RemoveListener(this);
    // Also cuts short a reconnect that another thread's use is waiting in.
    old->Stop();
    {
        // Users call the session outside the lock: it goes when they are done.
        std::unique_lock<std::mutex> lock(sessionMutex);
        sessionCv.wait(lock, [this] { return sessionUses == 0; });
    }
    delete old;
}

}  // namespace zk::homekit
