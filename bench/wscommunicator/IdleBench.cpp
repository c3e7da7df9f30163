// The idle cost of a controller session: a session connected to the fake
// controller (run as its own process, so that its threads do not count) with
// a 2,000-control structure, left alone for a while. Prints, per thread of
// this process and in total, the voluntary context switches (wake-ups) per
// second and the CPU time as a share of one core, from /proc.
// Goals: at most 1 wake-up per second between keepalives, at most 0.02 % of
// a core.
//
//   bench_wscommunicator_idle [--seconds N]   (default 30)
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "BenchStructure.h"
#include "wscommunicator/QbWebsocketCommunicator.h"
#include "wscommunicator/WsLog.h"

namespace ws = zk::wscommunicator;
using namespace std::chrono_literals;

namespace {
// Both counters run from the thread's start, so a rate comes from subtracting two snapshots. The
// zero defaults serve as the baseline for a thread missing from the earlier one.
struct xTaskFigures {
    std::string name;
    uint64_t wakeups = 0;  // voluntary context switches
    uint64_t cpuNs = 0;    // time on a CPU
};

// Streams to the end of the file instead of asking for its size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty text, which the number parsing below
// turns into 0.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every thread of this process, by thread id.
std::map<std::string, xTaskFigures> Snapshot() {
    std::map<std::string, xTaskFigures> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        std::string tid = e->d_name;
        if (tid == "." || tid == "..") continue;
        std::string base = "/proc/self/task/" + tid + "/";
        xTaskFigures f;
        f.name = ReadAll(base + "comm");
        // The kernel ends the name with a newline, which would break the printed table row.
        if (!f.name.empty() && f.name.back() == '\n') f.name.pop_back();
        std::istringstream status(ReadAll(base + "status"));
        // The match is anchored at position 0, so the "nonvoluntary_ctxt_switches:" line is not
        // taken by mistake. The label is 24 characters long, and strtoull skips the tab after it.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                f.wakeups = std::strtoull(line.c_str() + 24, nullptr, 10);
        // The first field of schedstat is the time on a CPU in nanoseconds; parsing stops at the
        // space after it.
        f.cpuNs = std::strtoull(ReadAll(base + "schedstat").c_str(), nullptr, 10);
        out[tid] = f;
    }
    closedir(dir);
    return out;
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Starts the fake controller tool; its output goes to `log`, whose first
// line names the port.
pid_t StartFake(const std::string& structure, const std::string& values, const std::string& log, int& port) {
    pid_t pid = fork();
    if (pid == 0) {
        // Redirecting before execl lets the new program inherit the log as its standard output.
        // Standard error stays shared with the benchmark.
        FILE* out = std::freopen(log.c_str(), "w", stdout);
        FILE* in = std::freopen("/dev/null", "r", stdin);
        if (!out || !in) _exit(127);
        execl(HK_FAKECONTROLLER_PATH, "fakecontroller", "--structure", structure.c_str(), "--values",
              values.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit leaves without flushing stdio buffers copied from
        // the parent or running its exit handlers.
        _exit(127);
    }
    // Polls for about 5 seconds (500 times 10 ms); after a failed fork the loop does not run at
    // all.
    for (int i = 0; i < 500 && pid > 0; ++i) {
        std::string text = ReadAll(log);
        auto colon = text.find("listening 127.0.0.1:");
        // Waits for the newline after the port, because a half-written log could show 80 when the
        // port is 8080. The searched text is 20 characters long, so the digits start at colon +
        // 20.
        if (colon != std::string::npos && text.find('\n', colon) != std::string::npos) {
            port = std::atoi(text.c_str() + colon + 20);
            return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    // The test matters after a failed fork: kill with -1 would signal every process this user may
    // signal.
    if (pid > 0) kill(pid, SIGTERM);
    return -1;
}

// Drops what arrives through w and sends errors to stderr, so the figures on stdout stay unmixed.
class CQuietLogger : public ws::IRemoteLogger {
public:
    void w(std::string, std::string) override {}
    void e(std::string tag, std::string text) override {
        std::fprintf(stderr, "%s: %s\n", tag.c_str(), text.c_str());
    }
};
}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Text that is not a number parses as 0 and is raised to 1, which keeps the measuring
        // window from being empty. A trailing --seconds without a value leaves the default.
        if (a == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/hk-idle-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    std::string dir = folder;
    auto builder = hk::bench::BenchStructureBuilder();
    if (!WriteFile(dir + "/structure.json", builder.Build()) ||
        !WriteFile(dir + "/values.json", builder.ValuesJson()))
        return 1;
    int port = 0;
    pid_t fake = StartFake(dir + "/structure.json", dir + "/values.json", dir + "/fake.log", port);
    if (fake < 0) {
        std::fprintf(stderr, "the fake controller did not start\n");
        return 1;
    }

    CQuietLogger logger;
    ws::CLog::Instance()->SetRemoteLogger(&logger);
    int result = 0;
    {
        // The enclosing block destroys the session before the logger is detached and the fake
        // controller is stopped.
        ws::CQbWebsocketCommunicator session("admin", "token", unsigned(port));
        session.Start();
        // Allows about 30 seconds (3000 times 10 ms) for the session to become ready.
        for (int i = 0; i < 3000 && !session.IsReady(); ++i) std::this_thread::sleep_for(10ms);
        if (!session.IsReady()) {
            std::fprintf(stderr, "the session did not become ready (%s)\n",
                         ws::CQbWebsocketCommunicator::TranslateState(session.GetState()).c_str());
            result = 1;
        } else {
            std::this_thread::sleep_for(2s);  // the first tables and keepalive settle
            auto before = Snapshot();
            auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            // Rates divide by the measured time, as a sleep may last longer than requested.
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            auto after = Snapshot();

            std::printf("idle session, %d controls, %.1f s, %u cores\n", hk::bench::kControls, elapsed,
                        std::thread::hardware_concurrency());
            std::printf("%-16s %12s %12s\n", "thread", "wake-ups/s", "CPU %core");
            uint64_t wakeups = 0, cpuNs = 0;
            // Walks the later snapshot, so a thread that ended during the window is left out and
            // one that began in it counts from zero. For example, 130 wake-ups before and 145
            // after a 30 s window print as 0.50 per second.
            for (const auto& [tid, a] : after) {
                auto b = before.find(tid);
                xTaskFigures start0 = b == before.end() ? xTaskFigures{} : b->second;
                uint64_t w = a.wakeups - start0.wakeups, c = a.cpuNs - start0.cpuNs;
                // On Linux the main thread's id equals the process id.
                bool isMain = tid == std::to_string(getpid());  // sleeps through the run
                // Nanoseconds on a CPU over nanoseconds elapsed, in percent: 6 ms of CPU in 30 s
                // is 0.02.
                std::printf("%-16s %12.2f %12.4f%s\n", a.name.c_str(), w / elapsed,
                            100.0 * c / (elapsed * 1e9), isMain ? "  (this program, not counted)" : "");
                if (isMain) continue;
                wakeups += w;
                cpuNs += c;
            }
            std::printf("session total    %12.2f %12.4f\n", wakeups / elapsed,
                        100.0 * cpuNs / (elapsed * 1e9));
            // The period is read from a default-built timings record; the session above was given
            // no timings of its own.
            std::printf("keepalive every %lld s: %.1f wake-ups per keepalive period\n",
                        static_cast<long long>(ws::xCommunicatorTimings_t{}.keepaliveSeconds),
                        wakeups / elapsed * double(ws::xCommunicatorTimings_t{}.keepaliveSeconds));
            std::printf("goals: <= 1 wake-up/s between keepalives, <= 0.02 %% of a core\n");
            // What a wake-up costs on this machine by itself: a bare thread
            // that only sleeps and wakes.
            std::thread reference([] {
                // /proc/thread-self names whichever thread reads it, so this has to run inside the
                // reference thread.
                auto self = [] {
                    std::istringstream status(ReadAll("/proc/thread-self/status"));
                    uint64_t w = 0;
                    for (std::string line; std::getline(status, line);)
                        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                            w = std::strtoull(line.c_str() + 24, nullptr, 10);
                    return std::make_pair(
                        w, std::strtoull(ReadAll("/proc/thread-self/schedstat").c_str(), nullptr, 10));
                };
                auto a = self();
                for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(50ms);
                auto b = self();
                // Nanoseconds become microseconds, then are shared over the wake-ups: 400,000 ns
                // over 20 sleeps prints 20. The minimum of 1 avoids dividing by zero.
                std::printf(
                    "reference: a thread that only sleeps uses %.0f us of CPU per wake-up here\n",
                    double(b.second - a.second) / 1e3 / double(std::max<uint64_t>(1, b.first - a.first)));
            });
            reference.join();
        }
        session.Stop();
    }
    // The logger is a local of main, so the process-wide log must let go of it before main
    // returns.
    ws::CLog::Instance()->SetRemoteLogger(nullptr);
    kill(fake, SIGTERM);
    // Reaps the child, and makes sure it has finished with its log and input files before they are
    // removed.
    waitpid(fake, nullptr, 0);
    // rmdir only removes an empty directory, so the three files go first.
    for (const char* f : {"/structure.json", "/values.json", "/fake.log"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
    return result;
}
