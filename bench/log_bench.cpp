// Cost of one log line (format, open, append, close) and of a timer round trip.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "utils/Log.h"
#include "utils/Timer.h"

namespace {

// The initializer of the static runs once per process, so repeated benchmark runs share one
// directory. A root already set in the environment is kept, and then no directory is made.
void EnsureRoot() {
    static bool done = [] {
        char dir[] = "/tmp/hkbench-XXXXXX";
        if (!getenv("HKPLUGIN_ROOT") && mkdtemp(dir)) {
            setenv("HKPLUGIN_ROOT", dir, 1);
            mkdir((std::string(dir) + "/log").c_str(), 0777);
        }
        return true;
    }();
    (void)done;
}

void BM_LogWarningLine(benchmark::State& state) {
    EnsureRoot();
    auto* log = zk::homekit::CLog::Instance();
    for (auto _ : state) log->w("HkPlgn", "Benchmark", "a warning line of ordinary length");
}
BENCHMARK(BM_LogWarningLine);

void BM_TimerZeroDelayCallback(benchmark::State& state) {
    EnsureRoot();
    zk::utils::CTimer timer;
    timer.Start();
    int key = 0;
    for (auto _ : state) {
        std::atomic<bool> fired{false};
        // The callback holds a reference to this iteration's flag, so the spin below must see the
        // store before the flag goes out of scope.
        timer.ScheduleCallbackIn(
            &key,
            [&] {
                fired = true;
                return 0u;
            },
            0, true);
        while (!fired.load()) {}
    }
}
BENCHMARK(BM_TimerZeroDelayCallback);

}  // namespace
