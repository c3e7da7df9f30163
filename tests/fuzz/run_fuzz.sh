#!/usr/bin/env bash
# Builds a fuzz target with clang (ASan, UBSan) and fuzzes it for a bounded
# time: run_fuzz.sh [tlv8|http|frames|json|all] [seconds per target, default 60].
# New inputs go to a scratch copy of the corpus, never into the committed seeds.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
which=${1:-tlv8}
seconds=${2:-60}
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
targets=("$which")
[ "$which" = all ] && targets=(tlv8 http frames json)
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DHK_FUZZ=ON -DHK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
for t in "${targets[@]}"; do
  cmake --build "$build" --target "fuzz_$t" -j"$(nproc)"
  work=$(mktemp -d)
  cp "$top/tests/fixtures/fuzz/$t"/* "$work"/
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 "$work"
  rm -rf "$work"
done
