#!/usr/bin/env bash
# Benchmarks the test bridge with 149 bridged accessories and writes
# bench/hap/RESULTS.md: run_bench.sh [runs, default 5] [idle seconds, default 30]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build-bench}
[ -d "$top/tests/interop/node_modules" ] || npm ci --prefix "$top/tests/interop" --no-audit --no-fund
BUILD_TYPE=Release BUILD_DIR="$build" "$top/scripts/build" >/dev/null
table=$(node "$top/bench/hap/bench.js" "$build/tools/hap-test-bridge/hap-test-bridge" "${1:-5}" "${2:-30}")
{
  echo "# HAP test bridge benchmark"
  echo
  echo "149 bridged accessories, driven by hap-controller over 127.0.0.1; ${1:-5} runs."
  echo "Machine: $(nproc) cores, $(uname -m), $(date -u +%Y-%m-%d)."
  echo
  echo "$table"
  echo
  echo "Only this bridge is measured: a side-by-side run against another HomeKit accessory"
  echo "implementation is not part of this benchmark, because this project may not install"
  echo "or run one. Latencies include the controller's own work (hap-controller parses"
  echo "the JSON with a big-number parser; the bridge spends about 20 ms of CPU on one"
  echo "GET /accessories of 149 accessories)."
} > "$top/bench/hap/RESULTS.md"
cat "$top/bench/hap/RESULTS.md"
