#include "ProcessEntry.h"

#include <execinfo.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "plugin/Communicator.h"
#include "plugin/IPluginRuntime.h"
#include "utils/Debugging.h"
#include "utils/FSHandler.h"
#include "utils/HostUid.h"
#include "utils/Log.h"
#include "utils/Timer.h"
#include "utils/ZkRoot.h"

namespace zk::process {

std::atomic<uint8_t> errorCounter{0};

namespace {

constexpr int kFaultSignals[] = {SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGBUS};
// Process-directed signals, taken only by the signal thread.
constexpr int kThreadSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM};
constexpr size_t kPluginIdLength = 35;
constexpr int32_t kFailed = -80;

// Who ends the process: main after MainLoop, or the signal path. Exactly one
// of them may call exit().
enum : int { kNoClaim = 0, kMainClaim = 1, kSignalClaim = 2 };
std::atomic<int> g_exitClaim{kNoClaim};
std::atomic<bool> g_cleanupRunning{false};

// Fault hand-over: the handler writes the signal number into the pipe; the
// first fault also leaves its return addresses here. A fault of the clean-up
// worker itself is marked, so that the process ends with the status of the
// signal that the clean-up is for.
int g_faultPipe[2] = {-1, -1};
constexpr unsigned char kCleanUpFault = 0x80;
std::atomic<pid_t> g_cleanupThread{0};
std::atomic<int> g_cleanupSignal{0};
std::atomic<bool> g_frameSlotTaken{false};
void* g_faultFrames[zk::utils::Debugging::kMaxFrames];
std::atomic<int> g_faultFrameCount{0};

std::atomic<zk::plugin::IPluginRuntime*> g_runtime{nullptr};
std::atomic<uint32_t> g_watchdogMs{10000};
// The watchdog thread exists from the start and is armed with one byte: the
// signal. Starting a thread allocates, and after a fault inside the allocator
// nothing that allocates may be needed to end the process.
int g_watchdogPipe[2] = {-1, -1};

// The main thread, and whether the plugin's main loop has returned: the
// clean-up lets the main loop finish before the exit handlers run.
std::atomic<pid_t> g_mainThread{0};
std::atomic<bool> g_mainLoopEnded{false};

// Each text is written at once, so the lines are there even if a later step
// never returns; no allocation and no stdio lock on the way. Without a log
// file the lines are skipped.
void AppendLog(const char* text) {
    int fd = zk::utils::OpenLogFile();
    if (fd < 0) return;
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

const char* KnownSignalName(int signal) {
    switch (signal) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGSEGV: return "SIGSEGV";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        case SIGSTOP: return "SIGSTOP";
        default: return nullptr;
    }
}

// "<time stamp> Interrupt signal <name> received<where>, going down! errCnt: <n> \n"
void AppendSignalLine(int signal, const char* where, unsigned count) {
    char ts[64];
    zk::homekit::CLog::FormatTs(ts, sizeof ts);
    char number[16];
    const char* name = KnownSignalName(signal);
    if (!name) {
        std::snprintf(number, sizeof number, "%d", signal);
        name = number;
    }
    char line[256];
    std::snprintf(line, sizeof line, "%s Interrupt signal %s received%s, going down! errCnt: %u \n", ts, name,
                  where, count);
    AppendLog(line);
}

[[noreturn]] void WaitForever() {
    for (;;) pause();
}

void AddAll(sigset_t& set, const int* signals, size_t count) {
    for (size_t i = 0; i < count; ++i) sigaddset(&set, signals[i]);
}

void WatchdogThread() {
    pthread_setname_np(pthread_self(), "Watchdog");
    unsigned char signal = 0;
    while (::read(g_watchdogPipe[0], &signal, 1) != 1) {
        if (errno != EINTR) return;
    }
    uint32_t ms = g_watchdogMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // Says that the clean-up hung, and where it stood is the last line before.
    char ts[64];
    zk::homekit::CLog::FormatTs(ts, sizeof ts);
    char line[128];
    std::snprintf(line, sizeof line, "%s Clean-up not finished after %u ms, going down!\n", ts, ms);
    AppendLog(line);
    _exit(signal);
}

void ArmWatchdog(int signal) {
    unsigned char number = static_cast<unsigned char>(signal);
    ssize_t rc = ::write(g_watchdogPipe[1], &number, 1);
    (void)rc;
}

// The exit handlers must not run while the main loop still takes the plugin
// apart on the main thread, so the clean-up gives it time to return. A main
// thread held by a fault never returns.
void WaitForTheMainLoop(uint32_t ms) {
    if (zk::utils::Debugging::HasFaulted(g_mainThread.load())) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_mainLoopEnded.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void CleanUp(int signal, bool fault, sigset_t faultSignals) {
    // A fault in here must reach the handler, not kill the process with the
    // default action, and a stack overflow in here still finds a stack.
    g_cleanupThread = zk::utils::Debugging::CurrentThread();
    zk::utils::Debugging::UseAltSignalStack();
    pthread_sigmask(SIG_UNBLOCK, &faultSignals, nullptr);
    AppendLog(" try to clean up before exiting!\n");
    zk::plugin::IPluginRuntime* runtime = g_runtime;
    if (runtime) runtime->SetPluginOnlineStatus(false);
    int frames = g_faultFrameCount.load(std::memory_order_acquire);
    if (fault && frames > 0) {
        zk::utils::Debugging::PrintStackTrace(g_faultFrames, frames);
    } else {
        zk::utils::Debugging::PrintStackTrace();
    }
    if (runtime) {
        runtime->StopPlugin();
        WaitForTheMainLoop(g_watchdogMs / 2);
    }
    AppendLog("about to exit!\n");
    std::exit(signal);
}

// A fault inside the clean-up: one line, then the status of the signal the
// clean-up was for. Nothing more is tried, and exit handlers do not run.
[[noreturn]] void HandleCleanUpFault(int signal) {
    unsigned count = ++errorCounter;
    AppendSignalLine(signal, " during the clean-up", count);
    _exit(g_cleanupSignal.load());
}

void HandleSignal(int signal, bool fault, bool first, const sigset_t& faultSignals) {
    unsigned count = ++errorCounter;
    bool ownExit = false;
    if (first) {
        int expected = kNoClaim;
        ownExit = g_exitClaim.compare_exchange_strong(expected, kSignalClaim);
        ArmWatchdog(signal);
    }
    AppendSignalLine(signal, "", count);
    // A fault on another thread while the clean-up runs ends the process as a
    // fault in the clean-up does: with the status of the signal it was for.
    if (fault && g_cleanupRunning) _exit(g_cleanupSignal.load());
    if (first && signal != SIGTERM && ownExit) {
        // The clean-up may block; this thread keeps taking signals meanwhile.
        g_cleanupRunning = true;
        g_cleanupSignal = signal;
        // A thread start allocates; after a fault in the allocator this may
        // never return, and the armed watchdog ends the process.
        std::thread(CleanUp, signal, fault, faultSignals).detach();
        return;
    }
    AppendLog("about to exit!\n");
    // exit() must not run twice, nor while a clean-up or main's exit runs.
    if (g_cleanupRunning || g_exitClaim == kMainClaim) _exit(signal);
    std::exit(signal);
}

// Takes the blocked process signals and the faults handed over by the
// handler. It blocks all handled signals; of the threads it starts, only the
// clean-up worker takes faults again.
void SignalThread(int signalFd, sigset_t faultSignals) {
    pthread_setname_np(pthread_self(), "Signals");
    bool first = true;
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {g_faultPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) continue;
        int signal = 0;
        bool fault = false;
        if (fds[1].revents & POLLIN) {
            unsigned char number = 0;
            if (::read(g_faultPipe[0], &number, 1) == 1) {
                if (number & kCleanUpFault) HandleCleanUpFault(number & ~kCleanUpFault);
                signal = number;
                fault = true;
            }
        } else if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                signal = static_cast<int>(info.ssi_signo);
        }
        if (signal == 0) continue;
        HandleSignal(signal, fault, first, faultSignals);
        first = false;
    }
}

}  // namespace

void signalHandler(int signal) {
    zk::utils::Debugging::RecordFaultedThread();
    if (!g_frameSlotTaken.exchange(true)) {
        int n = backtrace(g_faultFrames, zk::utils::Debugging::kMaxFrames);
        g_faultFrameCount.store(n, std::memory_order_release);
    }
    unsigned char number = static_cast<unsigned char>(signal);
    pid_t cleanup = g_cleanupThread.load();
    if (cleanup != 0 && zk::utils::Debugging::CurrentThread() == cleanup) number |= kCleanUpFault;
    ssize_t rc = ::write(g_faultPipe[1], &number, 1);
    (void)rc;
    // Never back to the faulting code; the signal path ends the process.
    WaitForever();
}

std::string LogTs() { return zk::homekit::CLog::ts(); }

std::string SignalName(int signal) {
    const char* name = KnownSignalName(signal);
    return name ? name : std::to_string(signal);
}

std::string PluginIdFromPath(const std::string& path) {
    return path.size() > kPluginIdLength ? path.substr(path.size() - kPluginIdLength) : path;
}

int RunPluginProcess(int argc, char** argv, const xProcessOptions_t& options) {
    g_watchdogMs = options.signalExitWatchdogMs;

    // 1. Signals, before any thread exists so that every thread inherits the
    // mask. The signal thread starts with the fault signals blocked too.
    sigset_t threadSignals, faultSignals, all;
    sigemptyset(&threadSignals);
    sigemptyset(&faultSignals);
    AddAll(threadSignals, kThreadSignals, std::size(kThreadSignals));
    AddAll(faultSignals, kFaultSignals, std::size(kFaultSignals));
    all = threadSignals;
    AddAll(all, kFaultSignals, std::size(kFaultSignals));
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    if (::pipe2(g_faultPipe, O_CLOEXEC) != 0) std::perror("hkplugin: pipe");
    if (::pipe2(g_watchdogPipe, O_CLOEXEC) != 0) std::perror("hkplugin: pipe");
    int signalFd = ::signalfd(-1, &threadSignals, SFD_CLOEXEC);
    if (signalFd < 0) std::perror("hkplugin: signalfd");
    g_mainThread = zk::utils::Debugging::CurrentThread();
    // The signal path's lines need the log path and the time zone without
    // allocating later.
    zk::utils::GetLogFilePath();
    char warmTs[64];
    zk::homekit::CLog::FormatTs(warmTs, sizeof warmTs);
    std::thread(SignalThread, signalFd, faultSignals).detach();
    std::thread(WatchdogThread).detach();
    // The crypto library's own exit handler frees what threads that are still
    // running (the accessory server's among them) may use, and a signal's
    // exit comes while they run.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Faults are aimed at the thread that caused them; the others take them.
    pthread_sigmask(SIG_UNBLOCK, &faultSignals, nullptr);
    // On an alternate stack, so that a stack overflow still reaches it; the
    // threads the process starts install their own.
    zk::utils::Debugging::UseAltSignalStack();
    struct sigaction sa {};
    sa.sa_handler = signalHandler;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kFaultSignals) sigaction(s, &sa, nullptr);
    sigaction(SIGSTOP, &sa, nullptr);  // cannot be caught; the failure is expected
    // The first backtrace() loads its library; the handler must not.
    void* warmUp[2];
    backtrace(warmUp, 2);

    // 2. Arguments.
    if (argc < 2 || argv[1] == nullptr || argv[1][0] == '\0') {
        std::fputs("Usage: hkplugin <socket path>\n", stderr);
        return 1;
    }
    std::string path = argv[1];
    std::string pluginId = PluginIdFromPath(path);
    // The id names the storage folder: one that is refused (empty, holding
    // "/", too long) ends the start rather than storing beside every plugin.
    if (!zk::utils::FSHandler::SetPluginId(pluginId) && zk::utils::FSHandler::GetPluginId().empty()) {
        zk::homekit::CLog::Instance()->e("BOOT",
                                         "The socket path gives no usable plugin id, not starting: " + path);
        return kFailed;
    }

    // 3. Plugin.
    zk::plugin::IPluginRuntime& runtime = zk::plugin::PluginRuntimeInstance();
    g_runtime = &runtime;
    runtime.LogBoot();

    // 4. Host link; never deleted, its thread ends with the process.
    auto* link = new zk::plugin::CCommunicator(&runtime.GetPlugin());
    if (std::optional<uid_t> uid = zk::utils::GetHostUid()) {
        zk::plugin::CCommunicator::xSettings_t settings;
        settings.extraPeerUid = uid;
        link->SetSettings(settings);
    }

    // 5. and 6.
    link->StartReceiving(path, false);
    int32_t result = runtime.MainLoop(pluginId);
    g_mainLoopEnded = true;

    // 7. The signal path may already be ending the process.
    int expected = kNoClaim;
    if (!g_exitClaim.compare_exchange_strong(expected, kMainClaim)) WaitForever();

    // 8. and 9.
    if (result == kFailed) link->Log("Plugin Ends with Error!");
    if (zk::utils::CTimer::Exists()) zk::utils::CTimer::Instance()->StopAndWait();
    return result;
}

}  // namespace zk::process
