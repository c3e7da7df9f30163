/*
 * A minimal plugin that finds no devices, goes online once the host's init data has arrived and
 * stays so until told to stop. MainLoop blocks its caller, first waiting for init and then for the
 * stop. HandleReceiveInit and StopPlugin wake it from other threads through flags guarded by
 * waitMutex and the condition variable waitCv. SetCommunicator must come first for reports to
 * reach the host; it also registers a webservice that crashes the process on purpose.
 */
#include "plugin/PlaceholderPlugin.h"

#include <chrono>
#include <thread>
#include <vector>

#include "plugin/WebserviceAudit.h"
#include "utils/Debugging.h"
#include "utils/FSHandler.h"
#include "utils/Log.h"

namespace zk::plugin {

namespace {
constexpr const char* kTag = "HkPlgn";
// Feeds both the boot log and GetVersionString, so the two always agree.
constexpr const char* kVersion = "1.0.0";
constexpr int kCrashDelayMs = 100;

zk::homekit::CLog* L() { return zk::homekit::CLog::Instance(); }

// Both volatiles are needed: the compiler may neither know the pointer nor
// drop the store. The sanitizer's null check would end the process before
// the fault, so it is left out here.
__attribute__((no_sanitize("undefined"))) void WriteThroughNull() {
    volatile int* volatile target = nullptr;
    *target = 1;
}
}  // namespace

CPlaceholderPlugin* CPlaceholderPlugin::Instance() {
    static CPlaceholderPlugin* instance = new CPlaceholderPlugin();
    return instance;
}

void CPlaceholderPlugin::LogBoot() {
    L()->w("BOOT", "  -  ", "");
    L()->w("VERSION", std::string("Plugin Constructor called with version ") + kVersion, "");
    L()->w(kTag, " + CTOR", "");
}

void CPlaceholderPlugin::SetCommunicator(ICommunicator* c) {
    communicator = c;
    c->RegisterWebservice("crash", [this](xWebserviceRequest_t& r) { return WsCrash(r); });
}

std::string CPlaceholderPlugin::GetVersionString() { return kVersion; }

void CPlaceholderPlugin::HandleReceiveInit(std::string) {
    L()->w(kTag, "IPlugin - HandleReceiveInit", "");
    {
        // Setting the flag under the mutex keeps the change from falling between the waiter's
        // check and its sleep, where the wake-up would be lost.
        std::lock_guard<std::mutex> lock(waitMutex);
        initReceived = true;
    }
    waitCv.notify_all();
}

void CPlaceholderPlugin::BeginDiscovery() {
    std::vector<xChild_t> none;
    // Without a communicator the report is silently skipped.
    if (ICommunicator* c = communicator) c->OnDiscoveryFinished(none);
}

int32_t CPlaceholderPlugin::MainLoop(std::string pluginId) {
    zk::utils::FSHandler::SetPluginId(pluginId);
    {
        std::unique_lock<std::mutex> lock(waitMutex);
        // Waits at most initWaitSteps times initWaitStepMs milliseconds in all, and ends early on
        // init or stop. The 200 seconds in the error text below are fixed wording, so keep them in
        // step with these two values.
        for (uint32_t i = 0; i < initWaitSteps && running && !initReceived; ++i)
            waitCv.wait_for(lock, std::chrono::milliseconds(initWaitStepMs),
                            [this] { return !running || initReceived; });
    }
    // Checked before initReceived, so a stop wins even when init has arrived as well, and the
    // plugin never goes online.
    if (!running) {
        L()->e(kTag, "Exit received while waiting for auth info, bail out");
        L()->e(kTag, "<<<<<<< Leaving WsCommLoop");
        return kFailed;
    }
    if (!initReceived) {
        L()->e(kTag, "Did not receive auth info in time (200 seconds), bail out");
        L()->e(kTag, "<<<<<<< Leaving WsCommLoop");
        return kFailed;
    }
    // Called without waitMutex, so a slow communicator cannot hold up StopPlugin.
    SetPluginOnlineStatus(true);
    {
        std::unique_lock<std::mutex> lock(waitMutex);
        // The condition is tested before sleeping, so a stop that came during the online report
        // returns at once.
        waitCv.wait(lock, [this] { return !running; });
    }
    SetPluginOnlineStatus(false);
    return 0;
}

void CPlaceholderPlugin::SetPluginOnlineStatus(bool online) {
    L()->w(kTag, std::string("SetPluginOnlineStatus: ") + (online ? "1" : "0"), "");
    if (ICommunicator* c = communicator) c->SetOnlineState(online, false);
}

void CPlaceholderPlugin::StopPlugin() {
    {
        std::lock_guard<std::mutex> lock(waitMutex);
        running = false;
    }
    waitCv.notify_all();
}

void CPlaceholderPlugin::Exit() {
    L()->e(kTag, "IPlugin - Exit received");
    // Only signals; MainLoop, on its own thread, then reports offline and returns.
    StopPlugin();
}

// A real fault, after the answer and its acknowledgement have left, so that
// the process's crash handling can be seen end to end.
xWebserviceAnswer_t CPlaceholderPlugin::WsCrash(xWebserviceRequest_t& request) {
    LogDestructiveWebservice(request);
    // A separate thread lets this handler return its answer first. It captures nothing and is
    // detached, so it depends on no object's lifetime.
    std::thread([] {
        // An alternate signal stack belongs to one thread, so it has to be set up in the thread
        // that will fault.
        zk::utils::Debugging::UseAltSignalStack();
        std::this_thread::sleep_for(std::chrono::milliseconds(kCrashDelayMs));
        WriteThroughNull();
    }).detach();
    return {200, "Will go down.."};
}

IPluginRuntime& PluginRuntimeInstance() { return *CPlaceholderPlugin::Instance(); }

}  // namespace zk::plugin
