#pragma once
// The plugin process: wires the plugin object to the host link, runs the
// main loop, and turns every caught signal into log lines, a clean-up and an
// exit status equal to the signal's number.
#include <atomic>
#include <cstdint>
#include <string>

namespace zk::process {

struct xProcessOptions_t {
    // After the first signal the process ends with _exit(signal) at the
    // latest after this long, even if the clean-up hangs.
    uint32_t signalExitWatchdogMs = 10000;
};

// The whole process; main() only calls this. Returns 0 after an orderly stop,
// -80 after a failed pass or when the socket path gives no usable plugin id,
// 1 for a missing argument.
int RunPluginProcess(int argc, char** argv, const xProcessOptions_t& options = {});

// The fault handler for SIGABRT, SIGFPE, SIGILL, SIGSEGV and SIGBUS, run on
// the thread's alternate stack: hands the signal to the signal thread and
// parks the faulting thread for good. A fault of the clean-up worker ends the
// process with the status of the signal the clean-up is for.
void signalHandler(int signal);

// "YYYY-MM-DD HH:MM:SS:mmm", local time.
std::string LogTs();

// "SIGINT" and the like; other numbers as decimal text.
std::string SignalName(int signal);

// The path's last 35 characters, or the whole path when it is shorter.
std::string PluginIdFromPath(const std::string& path);

// Signals caught so far; wraps after 255.
extern std::atomic<uint8_t> errorCounter;

}  // namespace zk::process
