// The controller client under bursts and big structure files. The fake
// controller runs in a child process (forked before any thread starts), so
// that the figures are this process's own: the session's.
//
//  burst:     a ready session (2,000 controls, a listener on every state)
//             receives 6,000 value tables of 1,000 entries as fast as the
//             fake can send them. Peak RSS growth (goal <= 64 MiB) and the
//             time from the burst's end until a marker value sent after it
//             reaches its state listener (goal <= 1 s).
//  flood:     20 seconds of tables without pause: RSS sampled every 100 ms
//             (goal: bounded), receive-queue refusals and reconnects counted;
//             flood-slow the same with 2 us of listener work per change, so
//             that the session falls behind and the queue's bound acts.
//  structure: the 2,000-control structure, then 16 MiB structure files of
//             three shapes; peak and after-load
//             RSS against the RSS before the session started (goals: peak
//             <= 256 MiB, after <= baseline + 16 MiB).
//
// Runs with one malloc arena, as the plugin process does.
//
//   bench_wscommunicator_burst [burst|flood|flood-slow|structure]...   (default: all)
//   options: --tables N (6000)  --flood-seconds N (20)
#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchStructure.h"
#include "FakeController.h"
#include "StructureBuilder.h"
#include "WireEncoding.h"
#include "wscommunicator/QbWebsocketCommunicator.h"
#include "wscommunicator/WsLog.h"

namespace ws = zk::wscommunicator;
using zk::tools::CStructureBuilder;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
constexpr size_t kEntries = 1000;
constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kStructureSize = 16 * kMiB;

// --------------------------------------------------------------- /proc

size_t StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n + 1, nullptr, 10);
    return 0;
}
double RssMiB() { return double(StatusKiB("VmRSS")) / 1024.0; }
double PeakMiB() { return double(StatusKiB("VmHWM")) / 1024.0; }
// Makes VmHWM start again from the current RSS.
void ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---------------------------------------------------- the child: the fake

std::string ValueTable(double value) {
    std::vector<std::pair<std::string, double>> entries;
    for (uint32_t i = 0; i < kEntries; ++i) entries.emplace_back(CStructureBuilder::Uuid(4, i), value + i);
    return zk::tools::EncodeValueTable(entries);
}

// 16 MiB files that cost the parse the most: many small objects, a list of
// empty objects, and one long text.
std::string AdversarialStructure(const std::string& shape) {
    std::string s = "{\"lastModified\":\"2026-01-01 00:00:00\",\"x\":";
    s.reserve(kStructureSize + 64);
    const size_t room = kStructureSize - s.size() - 8;
    if (shape == "objects") {
        s += "{";
        char buf[64];
        for (uint32_t i = 0; s.size() + 40 < room; ++i) {
            std::snprintf(buf, sizeof buf, "%s\"%08x\":{\"a\":0,\"b\":\"\"}", i ? "," : "", i);
            s += buf;
        }
        s += "}";
    } else if (shape == "empties") {
        s += "[{}";
        while (s.size() + 4 < room) s += ",{}";
        s += "]";
    } else {
        s += "\"" + std::string(room - 2, 'x') + "\"";
    }
    return s + "}";
}

bool ReadLine(int fd, std::string& line) {
    line.clear();
    char c;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n') return true;
        line += c;
    }
    return false;
}
void WriteLine(int fd, const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(fd, l.data(), l.size());
}

// Commands from the parent, one per line; each answered with one line.
[[noreturn]] void RunFake(int fd, const std::string& shape) {
    zk::tools::CFakeController fake;
    auto builder = hk::bench::BenchStructureBuilder();
    if (shape.empty() || shape == "real") {
        fake.SetStructure(builder.Build());
        fake.SetValuesJson(builder.ValuesJson());
    } else {
        fake.SetStructure(AdversarialStructure(shape));
    }
    if (!fake.Start(0)) _exit(1);
    WriteLine(fd, std::to_string(fake.Port()));
    const std::string tables[2] = {ValueTable(1), ValueTable(100000)};
    std::string line;
    while (ReadLine(fd, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "burst") {
            size_t n = 0;
            in >> n;
            size_t sent = 0;
            for (size_t i = 0; i < n && fake.SendMessage(2, tables[i & 1], 2); ++i) ++sent;
            WriteLine(fd, std::to_string(sent));
        } else if (cmd == "marker") {
            std::string uuid;
            double value = 0;
            in >> uuid >> value;
            WriteLine(fd, fake.PushValue(uuid, value) ? "ok" : "no");
        } else if (cmd == "flood") {
            double seconds = 0;
            in >> seconds;
            auto end = Clock::now() + std::chrono::duration<double>(seconds);
            size_t sent = 0, i = 0;
            while (Clock::now() < end) {
                if (fake.SendMessage(2, tables[i++ & 1], 2))
                    ++sent;
                else
                    std::this_thread::sleep_for(1ms);  // between connections
            }
            WriteLine(fd, std::to_string(sent) + " " + std::to_string(fake.Handshakes()));
        } else {
            break;
        }
    }
    fake.Stop();
    _exit(0);
}

struct xFake {
    pid_t pid = -1;
    int fd = -1;
    unsigned port = 0;
    std::string Ask(const std::string& command) {
        WriteLine(fd, command);
        std::string answer;
        ReadLine(fd, answer);
        return answer;
    }
    void End() {
        WriteLine(fd, "quit");
        ::close(fd);
        waitpid(pid, nullptr, 0);
    }
};

xFake ForkFake(const std::string& shape) {
    int fds[2];
    xFake f;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return f;
    std::fflush(stdout);
    f.pid = fork();
    if (f.pid == 0) {
        ::close(fds[0]);
        RunFake(fds[1], shape);
    }
    ::close(fds[1]);
    f.fd = fds[0];
    std::string port;
    ReadLine(f.fd, port);
    f.port = unsigned(std::atoi(port.c_str()));
    return f;
}

// ------------------------------------------------ the parent: the session

class CLines : public ws::IRemoteLogger {
public:
    void w(std::string, std::string) override {}
    void e(std::string, std::string text) override {
        std::lock_guard<std::mutex> lock(mtx);
        lines.push_back(text);
    }
    size_t Count(const std::string& part) {
        std::lock_guard<std::mutex> lock(mtx);
        size_t n = 0;
        for (auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
    std::string First(const std::string& part) {
        std::lock_guard<std::mutex> lock(mtx);
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) return l;
        return "";
    }

private:
    std::mutex mtx;
    std::vector<std::string> lines;
};

// A listener on every state, as the accessories have; one state is the
// marker whose value the figure waits for.
class CListener : public ws::IStateListener {
public:
    void OnStateReady(ws::CState*) override {}
    void OnStateChanged(ws::CState* s) override {
        changes.fetch_add(1, std::memory_order_relaxed);
        if (costNs > 0) {
            auto until = Clock::now() + std::chrono::nanoseconds(costNs);
            while (Clock::now() < until) {}
        }
        if (s == marker && s->GetDoubleValue() == markerValue)
            markerAt.store(Clock::now().time_since_epoch().count());
    }
    void OnStateObsolete(std::string) override {}
    std::atomic<uint64_t> changes{0};
    ws::CState* marker = nullptr;
    double markerValue = -7;
    std::atomic<int64_t> markerAt{0};
    int64_t costNs = 0;  // work per change, to make a session slower than the fake
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds timeout) {
    auto end = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int g_failures = 0;
void Goal(const char* what, bool met) {
    std::printf("  goal %-44s %s\n", what, met ? "met" : "MISSED");
    if (!met) ++g_failures;
}

// Starts `session`, waits until it is ready, puts `listener` on every state
// and lets the first tables settle; then the heap is trimmed and the peak
// reset. False, with a line, when the session did not become ready.
bool StartSettled(ws::CQbWebsocketCommunicator& session, CListener& listener, const char* phase) {
    session.Start();
    if (!WaitFor([&] { return session.IsReady(); }, 60s)) {
        std::printf("%s: the session did not become ready\n", phase);
        ++g_failures;
        return false;
    }
    std::vector<ws::CState*> states;
    session.GetStates(states);
    for (auto* s : states) s->AddListener(&listener);
    std::this_thread::sleep_for(500ms);
    malloc_trim(0);
    ResetPeak();
    return true;
}

void Burst(size_t tables) {
    xFake fake = ForkFake("");
    CLines lines;
    ws::CLog::Instance()->SetRemoteLogger(&lines);
    CListener listener;
    {
        ws::CQbWebsocketCommunicator session("admin", "token", fake.port);
        const std::string markerUuid = CStructureBuilder::Uuid(4, 9999);
        if (StartSettled(session, listener, "burst")) {
            listener.marker = session.GetState(markerUuid);
            double base = RssMiB();
            auto start = Clock::now();
            size_t sent = std::strtoull(fake.Ask("burst " + std::to_string(tables)).c_str(), nullptr, 10);
            auto burstEnd = Clock::now();
            fake.Ask("marker " + markerUuid + " " + std::to_string(listener.markerValue));
            bool seen = WaitFor([&] { return listener.markerAt.load() != 0; }, 600s);
            auto markerAt = Clock::time_point(Clock::duration(listener.markerAt.load()));
            double lag = seen ? std::chrono::duration<double>(markerAt - burstEnd).count() : -1;
            double peak = PeakMiB();
            std::printf(
                "burst: %zu tables of %zu entries sent in %.2f s (%.0f tables/s), %llu state changes heard\n",
                sent, kEntries, std::chrono::duration<double>(burstEnd - start).count(),
                double(sent) / std::chrono::duration<double>(burstEnd - start).count(),
                static_cast<unsigned long long>(listener.changes.load()));
            std::printf("  RSS before %.1f MiB, peak %.1f MiB: growth %.1f MiB\n", base, peak, peak - base);
            std::printf("  marker after the burst's end: %.3f s\n", lag);
            std::printf("  receive-queue refusals: %zu\n", lines.Count("receive queue full"));
            Goal("peak RSS growth <= 64 MiB", peak - base <= 64);
            Goal("marker <= 1 s after the burst", seen && lag <= 1.0);
        }
        session.Stop();
    }
    ws::CLog::Instance()->SetRemoteLogger(nullptr);
    fake.End();
}

void Flood(double seconds, int64_t costNs) {
    xFake fake = ForkFake("");
    CLines lines;
    ws::CLog::Instance()->SetRemoteLogger(&lines);
    CListener listener;
    listener.costNs = costNs;
    {
        ws::CQbWebsocketCommunicator session("admin", "token", fake.port);
        if (StartSettled(session, listener, "flood")) {
            double base = RssMiB();
            std::atomic<bool> done{false};
            double maxSampled = base;
            std::vector<double> samples;
            std::thread sampler([&] {
                while (!done.load()) {
                    double r = RssMiB();
                    samples.push_back(r);
                    if (r > maxSampled) maxSampled = r;
                    std::this_thread::sleep_for(100ms);
                }
            });
            std::string answer = fake.Ask("flood " + std::to_string(seconds));
            done = true;
            sampler.join();
            size_t sent = 0, handshakes = 0;
            std::sscanf(answer.c_str(), "%zu %zu", &sent, &handshakes);
            double lastSecondMax = base;
            for (size_t i = samples.size() > 10 ? samples.size() - 10 : 0; i < samples.size(); ++i)
                if (samples[i] > lastSecondMax) lastSecondMax = samples[i];
            std::printf(
                "flood: %.0f s, listener work %lld ns per change, %zu tables sent, %zu handshakes in all "
                "(1 before the flood)\n",
                seconds, static_cast<long long>(costNs), sent, handshakes);
            std::printf(
                "  RSS before %.1f MiB, peak %.1f MiB (growth %.1f), highest sample %.1f, last second %.1f\n",
                base, PeakMiB(), PeakMiB() - base, maxSampled, lastSecondMax);
            std::printf("  receive-queue refusals logged: %zu%s%s\n", lines.Count("receive queue full"),
                        lines.Count("receive queue full") ? ", first: " : "",
                        lines.First("receive queue full").c_str());
            Goal("RSS bounded (peak growth <= 64 MiB)", PeakMiB() - base <= 64);
            bool ready = WaitFor([&] { return session.IsReady(); }, 60s);
            std::printf("  ready again after the flood: %s\n", ready ? "yes" : "no");
        }
        session.Stop();
    }
    ws::CLog::Instance()->SetRemoteLogger(nullptr);
    fake.End();
}

void Structure(const std::string& shape) {
    xFake fake = ForkFake(shape);
    CLines lines;
    ws::CLog::Instance()->SetRemoteLogger(&lines);
    malloc_trim(0);
    double base = RssMiB();
    ResetPeak();
    {
        ws::CQbWebsocketCommunicator session("admin", "token", fake.port);
        session.Start();
        bool loaded = WaitFor(
            [&] { return session.GetState() >= ws::waitingforstates || lines.Count("structure file of"); },
            120s);
        // The pass that loaded the file has ended once the heap is given back.
        std::this_thread::sleep_for(200ms);
        double after = RssMiB();
        double peak = PeakMiB();
        std::printf("structure '%s' (%zu bytes): %s\n", shape.c_str(),
                    shape == "real" ? hk::bench::BenchStructureBuilder().Build().size() : kStructureSize,
                    !loaded                            ? "no result"
                    : lines.Count("structure file of") ? "refused"
                                                       : "loaded");
        if (lines.Count("structure file of")) std::printf("  %s\n", lines.First("structure file of").c_str());
        std::printf("  RSS before %.1f MiB, peak %.1f MiB, after the load %.1f MiB (+%.1f)\n", base, peak,
                    after, after - base);
        Goal("peak <= 256 MiB", peak <= 256);
        Goal("after <= baseline + 16 MiB", after <= base + 16);
        session.Stop();
    }
    ws::CLog::Instance()->SetRemoteLogger(nullptr);
    fake.End();
}
}  // namespace

int main(int argc, char** argv) {
    // As the plugin process runs (main.cpp): one malloc arena.
    mallopt(M_ARENA_MAX, 1);
    size_t tables = 6000;
    double floodSeconds = 20;
    std::vector<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tables" && i + 1 < argc)
            tables = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--flood-seconds" && i + 1 < argc)
            floodSeconds = std::atof(argv[++i]);
        else
            parts.push_back(a);
    }
    if (parts.empty()) parts = {"burst", "flood", "flood-slow", "structure"};
    std::printf("%u cores, load average %s\n", std::thread::hardware_concurrency(), LoadAverage().c_str());
    for (const auto& p : parts) {
        if (p == "burst")
            Burst(tables);
        else if (p == "flood")
            Flood(floodSeconds, 0);
        // A session that cannot keep up: the queue's bound must hold.
        else if (p == "flood-slow")
            Flood(floodSeconds, 2000);
        else if (p == "structure")
            for (const char* shape : {"real", "objects", "empties", "text"}) Structure(shape);
    }
    std::printf("load average at the end %s; %d goal(s) missed\n", LoadAverage().c_str(), g_failures);
    return g_failures == 0 ? 0 : 1;
}
