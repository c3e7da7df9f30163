#!/usr/bin/env bash
# The concurrent parts once more under ThreadSanitizer, in a build of their own:
# the host link, the HAP run loop, and the controller client's transport and
# session (against the fake controller).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}-tsan
targets=(plugin_hostlink_tests fakehost hap_runloop_tests
         wscommunicator_transport_test wscommunicator_session_test fakecontroller)
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHK_TSAN=ON -DHK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
cd "$build"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest -j4 --output-on-failure --timeout 600 -R '^(HostLink|FakeHost|RunLoop|QbWebsocketTest\.|WsSessionTest\.|FakeControllerTool\.)'
