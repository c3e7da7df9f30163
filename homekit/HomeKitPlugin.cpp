// CHomeKitPlugin: the object, its start-up, the stop, the version texts and
// the log rotation, and the event handling of the session, the factory and
// the application.
#include "homekit/HomeKitPlugin.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "homekit/ConfigHandler.h"
#include "homekit/HomeKitADK.h"
#include "homekit/HomeKitApp.h"
#include "homekit/IPluginAccessoryFactory.h"
#include "homekit/MFiTokenHandler.h"
#include "homekit/PluginVersion.h"
#include "homekit/WebserviceHandler.h"
#include "homekit/WsCommLogger.h"
#include "utils/FSHandler.h"
#include "utils/Log.h"
#include "utils/ZkRoot.h"

namespace zk::homekit {

namespace {
const char kTag[] = "HkPlgn";
const char* const kVersion = kPluginVersionText;
constexpr uint64_t kMaxLogBytes = 1048576;

// The start-of-loop check and a detached check may run at once: a second
// rename would move the fresh small log over the archive just made.
std::atomic<bool> g_rotating{false};

// Routers that a client thread was still inside when their plugin object
// went: kept, never freed, because that thread returns through them.
std::atomic<CWsCommLogger*> g_keptRouter{nullptr};

std::string ArchivePath() { return zk::utils::GetZkRoot() + "/log/hkPluginArchive.log"; }
}  // namespace

CHomeKitPlugin* CHomeKitPlugin::Instance() {
    static CHomeKitPlugin* instance = new CHomeKitPlugin();
    return instance;
}

CHomeKitPlugin::CHomeKitPlugin() {
    webserviceHandler = new CWebserviceHandler();
    InitializePluginIOs();
    wsLogger = new CWsCommLogger();
    wsLogger->Start();
    CLog::SetSizeCheckHook([] { RotateLogFile(); });
    SetPluginServices(&services);
}

CHomeKitPlugin::~CHomeKitPlugin() {
    CLog::Instance()->w(kTag, " - Desctructor", "");
    SetPluginServices(nullptr);
    if (CHomeKitApp::Instance()->GetBridgeAccessorySource() == accessoryFactory.load())
        SetAccessoryFactory(nullptr);
    delete webserviceHandler;
    webserviceHandler = nullptr;
    CLog::SetSizeCheckHook(nullptr);
    wsLogger->Stop();
    if (wsLogger->IsInUse()) {
        // A client thread is still inside the router: it must outlive that call.
        g_keptRouter.store(wsLogger);
    } else {
        delete wsLogger;
    }
    wsLogger = nullptr;
}

void CHomeKitPlugin::InitializePluginIOs() { children.clear(); }

void CHomeKitPlugin::LogBoot() {
    CLog::Instance()->w("BOOT", "  -  ", "");
    CLog::Instance()->w("VERSION", "Plugin Constructor called with version " + GetFullVersionString(true),
                        "");
    CLog::Instance()->w(kTag, " + CTOR", "");
}

void CHomeKitPlugin::SetCommunicator(zk::plugin::ICommunicator* link) {
    communicator.store(link);
    // The host link's table of webservices has no lock: register here only.
    webserviceHandler->RegisterWebservices(link);
    CMFiTokenHandler::Instance()->SetPluginCommunicator(link);
}

void CHomeKitPlugin::Exit() {
    CLog::Instance()->e(kTag, "IPlugin - Exit received");
    StopPlugin();
}

void CHomeKitPlugin::StopPlugin() {
    running.store(false);
    Notify();
    CHomeKitApp* app = CHomeKitApp::Instance();
    if (app->IsLoopActive()) app->Stop();
}

void CHomeKitPlugin::ResetForTests() {
    running.store(true);
    offlineForGood.store(false);
    authInfo.store(false);
    sessionStarted.store(false);
    passServing.store(false);
    sessionGaveUp.store(false);
    unauthorizedSeen.store(false);
    switchingUser.store(false);
    {
        std::lock_guard<std::mutex> lock(credMutex);
        credentials = xCredentials_t{};
    }
    std::lock_guard<std::mutex> lock(mtx);
    reportedActive = -1;
    reportedPaired = -1;
}

void CHomeKitPlugin::Notify() {
    {
        std::lock_guard<std::mutex> lock(waitMutex);
        wakeups++;
    }
    waitCv.notify_all();
}

void CHomeKitPlugin::SetAccessoryFactory(IPluginAccessoryFactory* factory) {
    // The lookups are the factory's own business while it runs.
    accessoryFactory.store(factory);
    CHomeKitApp::Instance()->SetBridgeAccessorySource(factory);
}

void CHomeKitPlugin::SetTimings(const xPluginTimings_t& value) {
    std::lock_guard<std::mutex> lock(timingsMutex);
    timings = value;
}

CHomeKitPlugin::xPluginTimings_t CHomeKitPlugin::GetTimings() {
    std::lock_guard<std::mutex> lock(timingsMutex);
    return timings;
}

CHomeKitPlugin::xCredentials_t CHomeKitPlugin::GetCredentials() {
    std::lock_guard<std::mutex> lock(credMutex);
    return credentials;
}

bool CHomeKitPlugin::IsWsCommActive() {
    SessionUse use(this);
    return use && use->IsReady();
}

void CHomeKitPlugin::GetWebsocketUser(std::string& out) {
    std::lock_guard<std::mutex> lock(credMutex);
    out = credentials.user;
}

bool CHomeKitPlugin::IsPluginCommActive() {
    zk::plugin::ICommunicator* link = communicator.load();
    return link && link->IsQuenboxReady();
}

void CHomeKitPlugin::CheckLogFileSize() { RotateLogFile(); }

void CHomeKitPlugin::RotateLogFile() {
    bool expected = false;
    if (!g_rotating.compare_exchange_strong(expected, true)) return;  // one is running
    using zk::utils::FSHandler;
    const std::string& log = zk::utils::GetLogFilePath();
    uint64_t size = 0;
    if (FSHandler::Check(log, &size) && size > kMaxLogBytes) {
        bool rotated = FSHandler::Rename(log, ArchivePath(), true) || FSHandler::Delete(log);
        if (rotated) {
            CLog::Instance()->w("VERSION", "Starting new logfile, plugin-version " + FullVersion(true), "");
        }
    }
    g_rotating.store(false);
}

std::string CHomeKitPlugin::GetVersionString() { return kVersion; }

// ---- Events ----

std::string TranslateCommunicatorState(int state) {
    static const char* const names[] = {"undefined",        "notconnected",     "outofservice",  "connecting",
                                        "authenticating",   "unauthorized",     "authenticated", "connected",
                                        "loadingstructure", "waitingforstates", "ready"};
    if (state >= -1 && state <= 9) return names[state + 1];
    return "-unhandled communicatorstate: " + std::to_string(state) + "-";
}

void CHomeKitPlugin::OnCommunicatorStateChanged(zk::wscommunicator::communicatorstate,
                                                zk::wscommunicator::communicatorstate current) {
    using namespace zk::wscommunicator;
    CLog::Instance()->w(kTag, "OnCommunicatorStateChanged: " + TranslateCommunicatorState(current), "");
    if (current == ready) switchingUser.store(false);
    if ((current == waitingforstates || current == ready) && !IsPluginCommActive()) {
        CLog::Instance()->e(kTag, "Ws connection established, while plugin-connection isn't --> exit!");
        Exit();
    }
    // A session that gave up (failed reconnect) while the pass serves: the
    // pass replaces it. Its own stop and a refused login are not that.
    if (current == notconnected && passServing.load() && !unauthorizedSeen.load()) {
        SessionUse use(this);
        if (use && use->IsStopped()) sessionGaveUp.store(true);
    }
    Notify();
}

void CHomeKitPlugin::OnUnauthorized() {
    CLog::Instance()->w(kTag, "ICommunicatorListener - OnUnauthorized", "");
    unauthorizedSeen.store(true);
    {
        std::lock_guard<std::mutex> lock(credMutex);
        credentials.user.clear();
        credentials.token.clear();
    }
    SetAuthInfo(false);
    CConfigHandler::Set("user", "", true);
    CHomeKitApp* app = CHomeKitApp::Instance();
    if (app->IsLoopActive()) app->Stop();
}

void CHomeKitPlugin::OnStateReady(zk::wscommunicator::CState* state) { OnStateChanged(state); }

void CHomeKitPlugin::OnStateChanged(zk::wscommunicator::CState* state) {
    if (!state || state != modifications.load()) return;
    HandleModificationsUpdate(state->GetTextValue());
}

void CHomeKitPlugin::OnStateObsolete(std::string uuid) {
    std::lock_guard<std::mutex> lock(modsMutex);
    // A retired state is neither restarted on nor unregistered from; the
    // session keeps it alive until it is deleted.
    if (modifications.load() && uuid == modificationsUuid) {
        modifications.store(nullptr);
        modificationsUuid.clear();
    }
}

void CHomeKitPlugin::HandleModificationsUpdate(const std::string&) {
    SessionUse use(this);
    if (use) use->Restart();
}

void CHomeKitPlugin::OnAccessoriesUnavailable() {
    CLog::Instance()->w(kTag, "IAccessoryListener - OnAccessoriesUnavailable", "");
    CHomeKitApp* app = CHomeKitApp::Instance();
    // The factory deletes the accessories next: nothing may start the server
    // on them, and a server that would not become idle must not serve them
    // any longer.
    app->SetAccessoryListChanging(true);
    if (app->IsLoopActive() && !app->StopAccessoryServer()) app->Stop();
}

void CHomeKitPlugin::OnAccessoriesReady() {
    IPluginAccessoryFactory* factory = accessoryFactory.load();
    size_t count = factory ? factory->GetNumVisibleAccessories() : 0;
    CLog::Instance()->w(kTag, "IAccessoryListener - OnAccessoriesReady, cnt: " + std::to_string(count), "");
    CHomeKitApp* app = CHomeKitApp::Instance();
    app->SetAccessoryListChanging(false);
    if (app->IsLoopActive()) app->StartAccessoryServer();
}

void CHomeKitPlugin::OnPairingStateChanged(bool paired) {
    {
        std::lock_guard<std::mutex> lock(mtx);
        if (reportedPaired == static_cast<int32_t>(paired)) return;
        reportedPaired = paired;
    }
    if (!paired && !IsPluginCommActive()) CHomeKitApp::Instance()->Stop();
}

void CHomeKitPlugin::OnHomeKitActiveChanged(bool active) {
    // The end of the run loop comes this way too: the pass waits for it.
    Notify();
    {
        std::lock_guard<std::mutex> lock(mtx);
        if (reportedActive == static_cast<int32_t>(active)) return;
        reportedActive = active;
    }
    SetPluginOnlineStatus(active);
}

void CHomeKitPlugin::SetPluginOnlineStatus(bool online) {
    // Once the process goes down, a server that (re)starts on another thread
    // meanwhile must not leave the host believing the plugin is online.
    if (online && offlineForGood.load()) return;
    CLog::Instance()->w(kTag, std::string("SetPluginOnlineStatus: ") + (online ? "1" : "0"), "");
    if (zk::plugin::ICommunicator* link = communicator.load()) link->SetOnlineState(online, false);
}

void CHomeKitPlugin::GoOfflineForGood() {
    offlineForGood.store(true);
    SetPluginOnlineStatus(false);
    // The process ends soon after: let the report leave first, within bounds.
    if (zk::plugin::ICommunicator* link = communicator.load()) link->WaitUntilSent(500);
}

void CHomeKitPlugin::IdentifyQuenbox(bool start) {
    if (zk::plugin::ICommunicator* link = communicator.load()) link->IdentifyQuenbox(start);
}

bool CHomeKitPlugin::DoesQbUseFahrenheit() {
    {
        SessionUse use(this);
        if (use) return use->GetTempUnit() == 1;
    }
    std::string stored;
    if (!CConfigHandler::Get("qbTempUnit", stored) || stored.empty()) return false;
    char* end = nullptr;
    long unit = std::strtol(stored.c_str(), &end, 10);
    return *end == '\0' && unit == 1;
}

std::string CHomeKitPlugin::GetFullVersionString(bool withBuild) { return FullVersion(withBuild); }

std::string CHomeKitPlugin::FullVersion(bool withBuild) {
    std::string text = kVersion;
    if (!withBuild) return text;
    // The closing parenthesis after the ADK text has no partner; the form is kept.
    return text + " (" + __DATE__ + " " + __TIME__ +
           ") ADK: " + zk::homekitadk::CHomeKitADK::GetVersionInfo(true) + ")" + " CI";
}

}  // namespace zk::homekit
