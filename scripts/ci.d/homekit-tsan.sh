#!/usr/bin/env bash
# The HomeKit application's concurrent tests under ThreadSanitizer: the token
# handler's sends, answers and timer resends at once (and its exchange with the
# host link), log rotations started together, the run loop thread started and
# stopped from other threads and from itself, the notification scheduler, the
# accessory server's state read while it is started and stopped, and the
# plugin taking inits while its session restarts and loses its connection.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}-tsan
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHK_TSAN=ON -DHK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target homekit_token_tests homekit_plugin_tests \
  homekit_app_life_tests homekit_scheduler_tests homekit_app_server_tests homekit_plugin_run_tests
cd "$build"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest -j4 --output-on-failure --timeout 600 -R '^(TokenDeadlock|TokenExchange|LogRotation|LogRouter|HomeKitAppLife|NotificationScheduler)\.|^AppServerTest\.StateReaders|^PluginRun\.InitsRestartsAndDrops'
