#!/usr/bin/env bash
# The control classes' concurrent tests under ThreadSanitizer: getters on
# other threads while structure reloads drop and replace states, system
# status entries read on other threads while answers replace them, and the
# control accessories' binding while reloads delete and renumber their
# controls (with posts, writes, identify steps and deletions at once).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}-tsan
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHK_TSAN=ON -DHK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target wscommunicator_controls_stress_test wscommunicator_systemstatus_test \
  homekit_accessory_tests
cd "$build"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest -j4 --output-on-failure --timeout 600 -R '^(WsControlReloadStressTest|WsStatusCycleTest|WsSystemStatusSessionTest|ControlAccessoryStress|IdentifyTest)\.'
