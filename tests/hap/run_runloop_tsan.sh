#!/usr/bin/env bash
# Builds the run loop tests with ThreadSanitizer in a build folder of their own
# and runs them all in one process: run_runloop_tsan.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
cmake -S "$src" -B "$build" -DHK_TSAN=ON -DHK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target hap_runloop_tests -j"$(nproc)" >/dev/null
TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$build/tests/hap/hap_runloop_tests"
