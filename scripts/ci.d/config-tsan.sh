#!/usr/bin/env bash
# The configuration store's concurrent saves under ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}-tsan
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHK_TSAN=ON -DHK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target homekit_config_tests config_save_child
cd "$build"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest -j4 --output-on-failure --timeout 600 -R '^ConfigHandlerTest\.ConfigHandlerConcurrentSaves'
