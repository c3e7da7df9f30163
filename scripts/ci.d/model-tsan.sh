#!/usr/bin/env bash
# The accessory model's characteristics under ThreadSanitizer: the run loop,
# the timer thread (window ends) and another thread share values, texts and
# flags.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}-tsan
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHK_TSAN=ON -DHK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target homekit_model_threads_tests
cd "$build"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest -j4 --output-on-failure --timeout 600 -R '^CharacteristicThreads\.'
