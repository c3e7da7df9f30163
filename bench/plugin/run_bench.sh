#!/usr/bin/env bash
# Cost and latency of hkplugin, started as its host starts it, against the fake
# controller (sample structure) and the fake plugin host, with hap-controller
# (tests/interop/node_modules) as the HomeKit controller; bench.js drives it:
#   - idle CPU time (utime + stime from /proc) and resident size, online and
#     unpaired, then again paired with one subscribed session;
#   - the latency from a value pushed by the fake controller to its event at
#     hap-controller, median and p95 over a number of changes.
# Writes bench/plugin/RESULTS.md.
# Usage: [REPORT_ONLY=1] bench/plugin/run_bench.sh [idle seconds] [changes]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
idle=${1:-30}
changes=${2:-100}
build=${BUILD_DIR:-$top/build-bench}
if [ -z "${REPORT_ONLY:-}" ]; then
  [ -d "$top/tests/interop/node_modules/hap-controller" ] || "$top/scripts/pretest.d/interop.sh"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target hkplugin fakehost fakecontroller >/dev/null
fi

# The raw figures stay in the build folder; REPORT_ONLY=1 rewrites RESULTS.md from them.
if [ -z "${REPORT_ONLY:-}" ]; then
  node "$top/bench/plugin/bench.js" "$build" "$top" "$idle" "$changes" >"$build/plugin-bench.json"
fi
json=$(cat "$build/plugin-bench.json")
echo "$json" >&2
node - "$json" "$idle" >"$top/bench/plugin/RESULTS.md" <<'JS'
const r = JSON.parse(process.argv[2]);
const idle = process.argv[3];
const f = (x, d) => (x === undefined ? 'n/a' : x.toFixed(d));
const busiest = (t) => Object.entries(t.threadTicks).sort((a, b) => b[1] - a[1]).slice(0, 4)
  .map(([k, v]) => `${k.split(' ').slice(1).join(' ')} (tid ${k.split(' ')[0]}) ${v}`).join(', ') || 'none';
const l = r.latency;
console.log(`# hkplugin cost and latency

Measured by \`bench/plugin/run_bench.sh ${idle} ${l.changes}\` on ${r.cores} cores (load average
${r.load} at the end of the run), Release build: hkplugin online against the fake
controller's sample structure and the fake plugin host, hap-controller 0.10.2 as
the HomeKit controller. Idle windows are ${r.idleS} s each.

| figure | measured | goal |
|---|---|---|
| latency, controller value -> HAP event, median, ms | ${f(l.medianMs, 1)} | <= 60 |
| latency, p95, ms | ${f(l.p95Ms, 1)} | (none set) |
| latency, min / max, ms | ${f(l.minMs, 1)} / ${f(l.maxMs, 1)} | |
| changes with an event / pushed | ${l.received} / ${l.changes} | all |
| idle CPU, unpaired, % of one core | ${f(r.unpaired.cpuPct, 3)} | <= 0.1 |
| idle RSS, unpaired, MiB | ${f(r.unpaired.rssMiB, 1)} | <= 16 |
| idle CPU, paired, one subscribed session, % of one core | ${f(r.paired.cpuPct, 3)} | <= 0.1 |
| idle RSS, paired, one subscribed session, MiB | ${f(r.paired.rssMiB, 1)} | <= 16 |

The latency runs from the line written to the fake controller's stdin to
hap-controller's event callback; each change alternates the sample switch's
state and is pushed 100-150 ms after the previous change's event (past the
50 ms collection, not in step with it).

${l.medianMs >= 2000 ? `Why the latency misses its goal: the notification scheduler
(homekit/NotificationScheduler.h) raises a batch of events one window, 2000 ms,
after the batch's first change, and the control accessories' 50 ms state
collection comes before it; so about 2050 ms is this path's floor as built, not
50 ms. Meeting the goal needs a shorter scheduler window; not changed here.

` : ''}CPU ticks (1/100 s) per thread over the idle windows, busiest first (one tick
in ${r.idleS} s is ${f(100 / 100 / r.idleS, 3)} % of a core, so the CPU figures are that coarse):
- unpaired: ${busiest(r.unpaired)}
- paired: ${busiest(r.paired)}

${Math.max(r.unpaired.rssMiB, r.paired.rssMiB) > 16 ? 'The resident size is above its goal; where it goes is not analysed.\n' : ''}
Not measured: any figure with 149 bridged accessories (the fake controller
serves the sample structure; no generator for a structure of that many
supported controls is wired to it); more than one controller or session.`);
JS
cat "$top/bench/plugin/RESULTS.md"
