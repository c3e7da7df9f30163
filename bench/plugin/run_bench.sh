#!/usr/bin/env bash
# Idle cost of hkplugin: started as its host starts it, against the fake
# controller (sample structure) and the fake plugin host, online with its
# accessory server running, then left alone. Measures the process's CPU time
# (utime + stime from /proc) over the idle window and its resident size, and
# writes bench/plugin/RESULTS.md. Usage: bench/plugin/run_bench.sh [idle seconds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
idle=${1:-30}
build=${BUILD_DIR:-$top/build-bench}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target hkplugin fakehost fakecontroller >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/hkbench-XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/root/log"
mkfifo "$work/controller.in" "$work/host.in"
"$build/tools/fakecontroller/fakecontroller" --port 0 <"$work/controller.in" >"$work/controller.out" 2>&1 &
exec 3>"$work/controller.in"
for _ in $(seq 100); do grep -q listening "$work/controller.out" && break; sleep 0.1; done
port=$(grep -o '[0-9]*$' "$work/controller.out" | head -1)
socket="$work/root/1a2b3c4d-0001-0002-0003040506070809"
AVAHI_COMPAT_NOWARN=1 HKPLUGIN_ROOT="$work/root" "$build/hkplugin" "$socket" &
plugin=$!
sed "s/\"httpPort\": 8080/\"httpPort\": $port/" "$top/tools/fakehost/init.example.json" >"$work/init.json"
"$build/tools/fakehost/fakehost" --socket "$socket" --init "$work/init.json" --stdin --wait-ms 0 --exit \
  <"$work/host.in" >"$work/host.out" 2>&1 &
exec 4>"$work/host.in"
for _ in $(seq 600); do grep -qF '{"cmd":"onlineState","msg":{"state":true}}' "$work/host.out" && break; sleep 0.1; done
sleep 2  # the start's own work settles
ticks() { awk '{print $14 + $15}' "/proc/$plugin/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$idle"
after=$(ticks)
rss_kib=$(awk '/VmRSS/ {print $2}' "/proc/$plugin/status")
exec 4>&-
wait "$plugin" || true
cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v s="$idle" 'BEGIN {printf "%.3f", 100 * t / hz / s}')
rss=$(awk -v k="$rss_kib" 'BEGIN {printf "%.1f", k / 1024}')
load=$(cut -d' ' -f1-3 /proc/loadavg)
cat >"$top/bench/plugin/RESULTS.md" <<RESULTS
# hkplugin idle cost

Measured by \`bench/plugin/run_bench.sh $idle\` on $(nproc) cores (load average $load), Release build:
hkplugin online against the fake controller's sample structure and the fake
plugin host, accessory server running, unpaired, no HAP session, idle ${idle} s.

| figure | measured | goal |
|---|---|---|
| CPU, % of one core | $cpu | <= 0.1 |
| RSS, MiB | $rss | <= 16 |

Not measured yet: the same with 149 bridged accessories, a paired controller
with one subscribed session, and the latency from a controller change to the
HomeKit event (median and p95 over 100 changes, goal <= 60 ms median).
RESULTS
cat "$top/bench/plugin/RESULTS.md"
