#!/usr/bin/env bash
# Sanitizer runs of the controller-client tests, each in a build folder of
# its own: ASan+UBSan for all of them, ThreadSanitizer for the transport and
# session tests. Only their binaries are built there.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${HK_WS_SANITIZE_DIR:-$top/build-sanitize-ws}
jobs=$(nproc)

run() {  # run <folder> <cmake option> <ctest regex> <targets...>
  local dir=$1 option=$2 regex=$3
  shift 3
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$option" -DHK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"$jobs" --target "$@"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300 -R "$regex")
}

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
run "$build/asan" -DHK_ASAN=ON '^(Ws|Binary|FakeController|QbWebsocket|fuzz_ws_)' \
  wscommunicator_helpers_test wscommunicator_transport_test wscommunicator_model_test \
  wscommunicator_session_test fakecontroller_selfcheck_test fakecontroller fuzz_ws_BinaryMessages fuzz_ws_Answers

# Reports from inside libwebsockets only; see the file.
TSAN_OPTIONS="suppressions=$top/tests/wscommunicator/tsan.supp halt_on_error=1" \
run "$build/tsan" -DHK_TSAN=ON '^(QbWebsocketTest|WsSessionTest)\.' \
  wscommunicator_transport_test wscommunicator_session_test
