#include "homekit/HomeKitPlugin.h"

#include <atomic>
#include <cstdint>

#include "homekit/HomeKitADK.h"
#include "homekit/WsCommLogger.h"
#include "utils/FSHandler.h"
#include "utils/Log.h"
#include "utils/ZkRoot.h"

namespace zk::homekit {

namespace {
const char kTag[] = "HkPlgn";
const char kVersion[] = "1.0.0";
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
    wsLogger = new CWsCommLogger();
    wsLogger->Start();
    CLog::SetSizeCheckHook([] { RotateLogFile(); });
}

CHomeKitPlugin::~CHomeKitPlugin() {
    CLog::Instance()->w(kTag, " - Desctructor", "");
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

std::string CHomeKitPlugin::GetFullVersionString(bool withBuild) { return FullVersion(withBuild); }

std::string CHomeKitPlugin::FullVersion(bool withBuild) {
    std::string text = kVersion;
    if (!withBuild) return text;
    // The closing parenthesis after the ADK text has no partner; the form is kept.
    return text + " (" + __DATE__ + " " + __TIME__ + ") ADK: " + zk::homekitadk::CHomeKitADK::GetVersionInfo(true) +
           ")" + " CI";
}

}  // namespace zk::homekit
