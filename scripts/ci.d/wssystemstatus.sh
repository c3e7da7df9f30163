#!/usr/bin/env bash
# The message center tests under ThreadSanitizer: entries shared between the
# session thread and readers on other threads (ASan covers them in the main
# sanitizer run). Shares the ThreadSanitizer build folder of tsan.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}-tsan
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHK_TSAN=ON -DHK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target wscommunicator_systemstatus_test
cd "$build"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest -j4 --output-on-failure --timeout 600 -R '^(WsStatusCycleTest|WsSystemStatusSessionTest)\.'
