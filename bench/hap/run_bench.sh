#!/usr/bin/env bash
# Side-by-side benchmark of the test bridge and HAP-NodeJS (149 bridged
# accessories each, the same hap-controller client), written to
# bench/hap/RESULTS.md:
#   bench/hap/run_bench.sh [runs, default 6] [idle seconds, default 15]
# Installs the npm modules from their lock files (HAP-NodeJS here; the client in
# tests/interop when it is missing) and builds a Release tree in build-bench/.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build-bench}
runs=${1:-6}
idle=${2:-15}
# The client's modules are shared with the interop tests, which may be running:
# installed only when missing (scripts/test keeps them current).
[ -d "$top/tests/interop/node_modules/hap-controller" ] ||
  npm ci --prefix "$top/tests/interop" --no-audit --no-fund >/dev/null
npm ci --prefix "$top/bench/hap" --no-audit --no-fund >/dev/null
BUILD_TYPE=Release BUILD_DIR="$build" "$top/scripts/build" -DHK_BUILD_TESTS=OFF >/dev/null
load=$(cut -d' ' -f1-3 /proc/loadavg)
table=$(node "$top/bench/hap/bench.js" --ours "$build/tools/hap-test-bridge/hap-test-bridge" \
  --peer "$top/bench/hap/hapnodejs-bridge.js" --runs "$runs" --idle "$idle")
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
peer=$(node -p "require('$top/bench/hap/node_modules/hap-nodejs/package.json').version")
client=$(node -p "require('$top/tests/interop/node_modules/hap-controller/package.json').version")
{
  echo "# HAP server benchmark, side by side"
  echo
  echo "Our test bridge (tools/hap-test-bridge, Release) and HAP-NodeJS $peer (bench/hap/hapnodejs-bridge.js),"
  echo "each with 149 bridged accessories of the same four kinds, driven by the same client, hap-controller"
  echo "$client, over 127.0.0.1; $runs interleaved runs (ours, HAP-NodeJS, HAP-NodeJS, ours, ...)."
  echo "Machine: $(nproc) cores, $(uname -m), Node.js $(node --version), $(date -u +%Y-%m-%d)."
  echo "Load average (1, 5, 15 min) at the start: $load; at the end: $load_end."
  echo
  echo "Each cell: median (interquartile range, number of samples). Ratio: ours / HAP-NodeJS."
  echo
  echo "$table"
  echo
  cat <<'NOTES'
How the figures are taken (bench.js):
- "raw": one request over the client's verified, encrypted connection, timed until the whole answer
  is in (the client still decrypts it, in JavaScript); "library": hap-controller's own call, which
  also parses the JSON (with a big-number parser) and is mostly the client's time.
- "first after start": the first GET /accessories of a run, on the first verified connection;
  "warm": the following ones on the same connection.
- Server CPU: the server process's on-CPU time over all its threads (/proc/PID/task/*/schedstat)
  across a batch (20 pair-verifies, 30 GET /accessories, 100 reads, 100 writes), divided by the
  batch size; one sample per batch and run.
- RSS: VmRSS of the server process, shared library pages included: 0.5 s after it listens; with 16
  more verified sessions open; and after the workload, idle for the idle time with 2 sessions open.
- The HAP-NodeJS bridge runs with mDNS advertising replaced by a stub (nothing leaves 127.0.0.1); ours
  runs without a DNS-SD daemon, so its registration fails and it serves without it.
- Event latency: a value set through the bridge's stdin until the subscribed client has the event;
  HAP-NodeJS holds most events back for 250 ms on purpose.
- Our RSS is mostly pages of shared libraries (the line above the notes). Linking libcrypto
  statically took about 1.2 MiB more off RSS after start in a trial; it is not done, because
  OpenSSL's fixes would then need a new build of the plugin instead of a system update.
- Other helpers and builds share the machine: the load average is given above, and runs are
  interleaved so that load falls on both bridges alike; the ratios are steadier than the times.
NOTES
} > "$top/bench/hap/RESULTS.md"
cat "$top/bench/hap/RESULTS.md"
