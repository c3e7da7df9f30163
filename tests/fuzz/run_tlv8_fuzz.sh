#!/usr/bin/env bash
# Builds the TLV8 fuzz target with clang (ASan, UBSan) and fuzzes it for a
# bounded time: run_tlv8_fuzz.sh [seconds, default 60]. New inputs go to a
# scratch copy of the corpus, never into the committed seeds.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DHK_FUZZ=ON -DHK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_tlv8 -j"$(nproc)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$top"/tests/fixtures/fuzz/tlv8/* "$work"/
"$build/tests/fuzz/fuzz_tlv8" -max_total_time="$seconds" -timeout=10 "$work"
