// Controller client figures with their goals:
//  (a) loading a 2,000-control structure against its bare parse (goal: <= 2x);
//  (b) value table throughput with one listener per state (goal: >= 5 M/s).
// Both come from one run. The load ratio is measured in pairs: each round
// parses the file and loads it into a new session back to back (the order
// alternating), on this thread's CPU clock, and the figure is the median of
// the rounds' ratios, so that a busy machine weighs on both sides alike. The
// table figure is the median of five repetitions, in a random order with
// the other benchmarks.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchStructure.h"
#include "StructureBuilder.h"
#include "WireEncoding.h"
#include "wscommunicator/QbWebsocketCommunicator.h"

namespace ws = zk::wscommunicator;
using zk::tools::CStructureBuilder;

namespace {
using hk::bench::kControls;
using hk::bench::kStatesPerControl;

const std::string& Structure() {
    static const std::string text = hk::bench::BenchStructureBuilder().Build();
    return text;
}

void BM_ParseOnly(benchmark::State& st) {
    for (auto _ : st) {
        picojson::value v;
        std::string err = picojson::parse(v, Structure());
        benchmark::DoNotOptimize(v);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(Structure().size()));
}

void BM_LoadFresh(benchmark::State& st) {
    for (auto _ : st) {
        st.PauseTiming();
        auto session = std::make_unique<ws::CQbWebsocketCommunicator>("u", "t", 1);
        st.ResumeTiming();
        session->HandleStructureFile(Structure());
        st.PauseTiming();
        std::vector<ws::CState*> states;
        session->GetStates(states);
        if (states.size() != size_t(kControls * kStatesPerControl + 8))
            st.SkipWithError("the load made no model");
        session.reset();
        st.ResumeTiming();
    }
}

void BM_Reload(benchmark::State& st) {
    ws::CQbWebsocketCommunicator session("u", "t", 1);
    session.HandleStructureFile(Structure());
    for (auto _ : st) session.HandleStructureFile(Structure());
}

class CCountingListener : public ws::IStateListener {
public:
    void OnStateReady(ws::CState*) override { ++count; }
    void OnStateChanged(ws::CState*) override { ++count; }
    void OnStateObsolete(std::string) override {}
    uint64_t count = 0;
};

void BM_ValueTable(benchmark::State& st) {
    ws::CQbWebsocketCommunicator session("u", "t", 1);
    session.HandleStructureFile(Structure());
    CCountingListener listener;
    std::vector<ws::CState*> states;
    session.GetStates(states);
    std::vector<std::pair<std::string, double>> a, b;
    for (int i = 0; i < kControls * kStatesPerControl; ++i) {
        std::string uuid = CStructureBuilder::Uuid(4, uint32_t(i));
        a.emplace_back(uuid, 1.0);
        b.emplace_back(uuid, 2.0);
    }
    for (auto* s : states)
        if (s) s->AddListener(&listener);
    std::string pa = zk::tools::EncodeValueTable(a), pb = zk::tools::EncodeValueTable(b);
    ws::WsBinHdr ha{3, 2, 0, 0, uint32_t(pa.size())}, hb{3, 2, 0, 0, uint32_t(pb.size())};
    bool flip = false;
    for (auto _ : st) {
        if ((flip = !flip))
            session.HandleValueTableMessage(&ha, pa);
        else
            session.HandleValueTableMessage(&hb, pb);
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(a.size()));
    benchmark::DoNotOptimize(listener.count);
}

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueTable)->Unit(benchmark::kMillisecond);

double ThreadCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Keeps the CPU time and rate of every repetition.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            std::string name = r.run_name.function_name;
            cpuMs[name].push_back(r.GetAdjustedCPUTime());  // in the run's unit (ms)
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates[name].push_back(double(it->second));
        }
    }
    static double Median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    std::map<std::string, std::vector<double>> cpuMs, rates;
};
}  // namespace

int main(int argc, char** argv) {
    // Memory freed stays in the process: otherwise the allocator hands large
    // freed regions back and every parse or load pays page faults for them
    // again, at a cost that depends on what ran before rather than on the
    // work measured (the parse alone varied by a factor of three).
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    // Defaults that the command line can override.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5", mix = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, {reps.data(), mix.data()});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    std::printf("structure: %d controls, %d states, %zu bytes; %u cores\n", kControls,
                kControls * kStatesPerControl, Structure().size(), std::thread::hardware_concurrency());
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::vector<double> parse, load, reload, loadRatio, reloadRatio;
    for (int round = 0; round < 21; ++round) {
        auto session = std::make_unique<ws::CQbWebsocketCommunicator>("u", "t", 1);
        auto parseOnce = [] {
            double t0 = ThreadCpuMs();
            {
                picojson::value v;
                std::string err = picojson::parse(v, Structure());
                benchmark::DoNotOptimize(v);
            }
            return ThreadCpuMs() - t0;
        };
        double p = 0, l = 0;
        if (round % 2) p = parseOnce();
        double t0 = ThreadCpuMs();
        session->HandleStructureFile(Structure());
        l = ThreadCpuMs() - t0;
        if (!(round % 2)) p = parseOnce();
        t0 = ThreadCpuMs();
        session->HandleStructureFile(Structure());
        double r = ThreadCpuMs() - t0;
        parse.push_back(p);
        load.push_back(l);
        reload.push_back(r);
        loadRatio.push_back(l / p);
        reloadRatio.push_back(r / p);
    }
    double table = CRatioReporter::Median(reporter.rates["BM_ValueTable"]);
    std::printf("paired rounds, medians of this thread's CPU time:\n");
    std::printf("load / parse: %.2fx (load %.1f ms, parse %.1f ms; goal <= 2x)\n",
                CRatioReporter::Median(loadRatio), CRatioReporter::Median(load),
                CRatioReporter::Median(parse));
    std::printf("reload / parse: %.2fx (reload %.1f ms; no goal)\n", CRatioReporter::Median(reloadRatio),
                CRatioReporter::Median(reload));
    double parseAlone = CRatioReporter::Median(reporter.cpuMs["BM_ParseOnly"]);
    double loadAlone = CRatioReporter::Median(reporter.cpuMs["BM_LoadFresh"]);
    if (parseAlone > 0 && loadAlone > 0)
        std::printf("(the benchmarks above, medians: load / parse %.2fx, %.1f / %.1f ms)\n",
                    loadAlone / parseAlone, loadAlone, parseAlone);
    if (table > 0) std::printf("value table: %.2f M entries/s (goal >= 5 M/s)\n", table / 1e6);
    benchmark::Shutdown();
    return 0;
}
