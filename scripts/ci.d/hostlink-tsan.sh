#!/usr/bin/env bash
# The host link's tests once more, built with ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}-tsan-hostlink
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHK_TSAN=ON -DHK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target plugin_hostlink_tests fakehost
cd "$build"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j"$(nproc)" -L hostlink --output-on-failure
