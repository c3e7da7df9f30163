#!/usr/bin/env bash
# The accessory factory's races under ThreadSanitizer: a burst of rebuild
# requests while the listener is busy, Stop while the worker runs, a rebuild
# against a running processState on the run loop, and the offline marks
# against a real controller connection.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}-tsan
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHK_TSAN=ON -DHK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target homekit_factory_race_tests homekit_factory_e2e_tests
cd "$build"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest -j4 --output-on-failure --timeout 600 -R '^(AccessoryFactoryRaceTest|AccessoryFactoryEndToEndTest)\.'
