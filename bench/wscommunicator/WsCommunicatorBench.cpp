// Controller client figures with their goals:
//  (a) loading a 2,000-control structure against its bare parse (goal: <= 3x);
//  (b) value table throughput with one listener per state (goal: >= 2 M/s).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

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

double g_parseNs = 0, g_loadNs = 0, g_reloadNs = 0;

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

// Collects the per-iteration times to print the ratios with their goals.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            double ns = r.GetAdjustedRealTime();  // in the run's unit (ms)
            if (r.benchmark_name() == "BM_ParseOnly") g_parseNs = ns;
            if (r.benchmark_name() == "BM_LoadFresh") g_loadNs = ns;
            if (r.benchmark_name() == "BM_Reload") g_reloadNs = ns;
            if (r.benchmark_name() == "BM_ValueTable") {
                auto it = r.counters.find("items_per_second");
                if (it != r.counters.end())
                    std::printf("value table: %.2f M entries/s (goal >= 2 M/s)\n", double(it->second) / 1e6);
            }
        }
    }
};
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("structure: %d controls, %d states, %zu bytes\n", kControls, kControls * kStatesPerControl,
                Structure().size());
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_parseNs > 0) {
        if (g_loadNs > 0) std::printf("load / parse: %.2fx (goal <= 3x)\n", g_loadNs / g_parseNs);
        if (g_reloadNs > 0) std::printf("reload / parse: %.2fx (no goal)\n", g_reloadNs / g_parseNs);
    }
    benchmark::Shutdown();
    return 0;
}
