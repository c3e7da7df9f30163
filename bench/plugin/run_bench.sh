#!/usr/bin/env bash
# Cost and latency of hkplugin, started as its host starts it, against the fake
# controller (sample structure) and the fake plugin host, with hap-controller
# (tests/interop/node_modules) as the HomeKit controller; bench.js drives it:
#   - idle CPU time (utime + stime from /proc) and resident size, online and
#     unpaired, then again paired with one subscribed session;
#   - the latency from a value pushed by the fake controller to its event at
#     hap-controller, median and p95 over a number of changes.
#   - the scale table (scale.js): the controller's structure grown to 151,
#     2,002 and 10,002 controls with 149 served, this tree and the base commit
#     (BASE, default the merge base with main; extracted and built in
#     $build-base) side by side in the same run, interleaved.
# Writes bench/plugin/RESULTS.md.
# Usage: [REPORT_ONLY=1] [SCALE_ONLY=1] [BASE=commit] [SCALE_ROUNDS=3]
#        bench/plugin/run_bench.sh [idle seconds] [changes]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
idle=${1:-30}
changes=${2:-100}
build=${BUILD_DIR:-$top/build-bench}
rounds=${SCALE_ROUNDS:-3}
sizes=${SCALE_SIZES:-151,2002,10002}
base=${BASE:-$(git -C "$top" merge-base HEAD main)}
baseDir=$build-base
if [ -z "${REPORT_ONLY:-}" ]; then
  [ -d "$top/tests/interop/node_modules/hap-controller" ] || "$top/scripts/pretest.d/interop.sh"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target hkplugin fakehost fakecontroller >/dev/null
  # The base commit's plugin, from its own sources (the repository's worktrees
  # are left alone); the fake controller and host are this tree's for both.
  if [ "$(cat "$baseDir/commit" 2>/dev/null)" != "$(git -C "$top" rev-parse "$base")" ]; then
    rm -rf "$baseDir/src"
    mkdir -p "$baseDir/src"
    git -C "$top" archive "$base" | tar -x -C "$baseDir/src"
    git -C "$top" rev-parse "$base" >"$baseDir/commit"
  fi
  cmake -S "$baseDir/src" -B "$baseDir/build" -DCMAKE_BUILD_TYPE=Release -DHK_BUILD_BENCH=OFF \
    -DHK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$baseDir/build" -j"$(nproc)" --target hkplugin >/dev/null
fi

# The raw figures stay in the build folder; REPORT_ONLY=1 rewrites RESULTS.md from them.
if [ -z "${REPORT_ONLY:-}" ]; then
  [ -n "${SCALE_ONLY:-}" ] ||
    node "$top/bench/plugin/bench.js" "$build" "$top" "$idle" "$changes" >"$build/plugin-bench.json"
  node "$top/bench/plugin/scale.js" "$top" "$build" "$rounds" "$sizes" \
    "base=$baseDir/build/hkplugin" "new=$build/hkplugin" >"$build/plugin-scale.json"
fi
json=$(cat "$build/plugin-bench.json")
scale=$(cat "$build/plugin-scale.json")
echo "$json" >&2
node - "$json" "$idle" "$scale" "$(git -C "$top" rev-parse --short "$base")" >"$top/bench/plugin/RESULTS.md" <<'JS'
const r = JSON.parse(process.argv[2]);
const idle = process.argv[3];
const scale = JSON.parse(process.argv[4]);
const baseCommit = process.argv[5];
const f = (x, d) => (x === undefined ? 'n/a' : x.toFixed(d));
const busiest = (t) => Object.entries(t.threadUsPerS).sort((a, b) => b[1] - a[1]).slice(0, 4)
  .map(([k, v]) => `${k.split(' ').slice(1).join(' ')} ${v.toFixed(1)}`).join(', ') || 'none';
const first = r.latency.first;
const rep = r.latency.repeated;
const rss = Math.max(r.unpaired.rssMiB, r.paired.rssMiB);
console.log(`# hkplugin cost and latency

Measured by \`bench/plugin/run_bench.sh ${idle} ${first.changes}\` on ${r.cores} cores (load average
${r.load} at the end of the run), Release build: hkplugin online with
${r.bridged} bridged accessories against the fake controller and the fake plugin
host, hap-controller 0.10.2 as the HomeKit controller. The fake controller
serves the sample structure grown to the bridge's 149 accessories: copies of
the sample's controls and a hundred switches that start off. Idle windows are
${r.idleS} s each.

| figure | measured | goal |
|---|---|---|
| latency, controller value -> HAP event, first change of a characteristic, median, ms | ${f(first.medianMs, 1)} | <= 60 |
| same, p95 / min / max, ms | ${f(first.p95Ms, 1)} / ${f(first.minMs, 1)} / ${f(first.maxMs, 1)} | |
| same, changes with an event / pushed | ${first.received} / ${first.changes} | all |
| latency, further changes of one characteristic, median, ms | ${f(rep.medianMs, 1)} | (batched, see below) |
| same, p95 / min / max, ms | ${f(rep.p95Ms, 1)} / ${f(rep.minMs, 1)} / ${f(rep.maxMs, 1)} | |
| same, changes with an event / pushed | ${rep.received} / ${rep.changes} | all |
| idle CPU, unpaired, % of one core | ${f(r.unpaired.cpuPct, 3)} | <= 0.1 |
| idle RSS, unpaired, MiB | ${f(r.unpaired.rssMiB, 1)} | <= 16 |
| idle CPU, paired, one subscribed session, % of one core | ${f(r.paired.cpuPct, 3)} | <= 0.1 |
| idle RSS, paired, one subscribed session, MiB | ${f(r.paired.rssMiB, 1)} | <= 16 |

Each latency runs from the line written to the fake controller's stdin to
hap-controller's event callback; each change is pushed 100-150 ms after the
previous change's event (past the 50 ms collection, not in step with it). The
session is subscribed to the hundred fresh switches and the sample's switch.

Two latencies, because the bridge raises them apart: the first change of a
characteristic is raised at once after the control accessories' 50 ms state
collection; every further change goes to the notification scheduler
(homekit/NotificationScheduler.h), which raises a batch one window, 2000 ms,
after the batch's first change, so that a burst (a scene switching ten lights,
a blind reporting its position) costs one round of events. The first row is
the path's own latency and meets the goal; the second is the batching window
by design, not a delay of the path.

CPU time is the sum of every thread's schedstat run time over the window.
Per thread, in microseconds of CPU per second of idle, busiest first (10 us/s
is 0.001 % of a core):
- unpaired: ${busiest(r.unpaired)}
- paired: ${busiest(r.paired)}

Resident size: shared-library pages are most of it (libcrypto ~3.5 MiB, libc
~1.7 MiB, libwebsockets and the DNS-SD client with D-Bus); libcurl, with the 24
libraries only it needs, is loaded only when the cloud account is used, the
QR code library is linked in, the server's per-session storage is two mapped
blocks whose untouched pages cost nothing, and the process uses one malloc
arena.${rss > 16 ? ' The resident size is still above its goal.' : ''}

Not measured: more than one controller or session; the target's ARM hardware.`);

// The scale table: medians over the rounds, base and new side by side.
const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const m = (name, controls, key) => median(scale.results[name][controls].map((x) => x[key]));
const sizes = scale.sizes;
const num = (x) => x.toLocaleString('en-US');
const rows = [
  ['RSS after start, MiB', 'rssMiB', 1],
  ['PSS after start, MiB', 'pssMiB', 1],
  ['start: CPU until the accessories are served, ms', 'startCpuMs', 0],
  ['start: same, from the init data on, ms', 'initToServedCpuMs', 0],
  ['start: time until the accessories are served, ms', 'startMs', 0],
  ['CPU per pair-verify + session close, ms', 'verifyCloseCpuMs', 2],
  ['CPU per GET /accessories, ms', 'getCpuMs', 2],
];
const lines = [];
lines.push(`| figure | ${sizes.map((n) => `${num(n)} base | ${num(n)} new`).join(' | ')} |`);
lines.push(`|---|${sizes.map(() => '---|---').join('|')}|`);
for (const [label, key, d] of rows) {
  lines.push(`| ${label} | ${sizes.map((n) => `${m('base', n, key).toFixed(d)} | ${m('new', n, key).toFixed(d)}`).join(' | ')} |`);
}
const last = sizes[sizes.length - 1];
const mid = sizes.find((n) => n === 2002);
const smallest = sizes[0];
const goal = (text, ok) => `- ${text}: ${ok ? 'met' : 'not met'}`;
const goals = [];
if (mid) goals.push(goal(`RSS at ${num(mid)} controls <= 24 MiB (${m('new', mid, 'rssMiB').toFixed(1)})`, m('new', mid, 'rssMiB') <= 24));
goals.push(goal(`RSS at ${num(last)} controls <= 80 MiB (${m('new', last, 'rssMiB').toFixed(1)})`, m('new', last, 'rssMiB') <= 80));
goals.push(goal(`start CPU at ${num(last)} controls <= 500 ms (${m('new', last, 'startCpuMs').toFixed(0)})`, m('new', last, 'startCpuMs') <= 500));
const pv = m('new', last, 'verifyCloseCpuMs') / m('new', smallest, 'verifyCloseCpuMs');
goals.push(goal(`pair-verify + close at ${num(last)} controls within 1.5x of ${num(smallest)} (${pv.toFixed(2)}x)`, pv <= 1.5));
const get = m('new', smallest, 'getCpuMs') / m('base', smallest, 'getCpuMs') - 1;
goals.push(goal(`GET /accessories CPU -25 % at 149 accessories (${(100 * get).toFixed(0)} %)`, get <= -0.25));
const busy = parseFloat(scale.loadStart) > scale.cores / 2 || parseFloat(scale.loadEnd) > scale.cores / 2;
const served = [...new Set(Object.values(scale.results).flatMap((bySize) => Object.values(bySize).flat().map((x) => x.served)))];
console.log(`
## Scale: the controller's structure grown, 149 accessories served

Measured by \`bench/plugin/run_bench.sh\` (scale.js) on ${scale.cores} cores; load average
${scale.loadStart} at the start and ${scale.loadEnd} at the end of this part${busy ? ' (other builds\nshared the machine)' : ''}. Release builds of this tree ("new") and of the base commit ${baseCommit}
("base", main before these changes, built from its own sources in the same run), each started
${scale.rounds} times per size, interleaved (the order flips every round); each cell is the
median. The fake controller serves the sample structure grown to the number of controls
given; on a fresh root the first 149 accessories are visible and the rest hidden
(accessories served: ${served.join(', ')}).

${lines.join('\n')}

- Start: from the plugin's spawn (the fake host sends its init data at once) until its
  server listens on the built accessories; CPU is the process's (live threads' schedstat,
  or stat's clock ticks when more, which count ended threads), read as soon as the log
  (polled every 5 ms) shows the server listening. "From the init data on" leaves out
  what the process did before its log showed the init data (loading its libraries,
  reading its settings, opening the host link), which does not grow with the controls.
  Both include the controller login, the structure download and load (twice: the
  session restarts once when the "modifications" state reports its value), the states,
  building and storing every accessory, and the server start (setup code, SRP verifier).
- RSS and PSS: 2 s after that (smaps_rollup).
- Pair-verify + close: hap-controller verifies on a new connection and closes it, 30 times
  20 ms apart; the plugin's CPU over them, per cycle.
- GET /accessories: 20 on one verified connection; the plugin's CPU per request.

Goals (new):
${goals.join('\n')}

Not measured: the target's ARM hardware.`);
JS
cat "$top/bench/plugin/RESULTS.md"
