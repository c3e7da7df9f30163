#!/usr/bin/env bash
# Sanitizer run of the controller-client tests: an ASan+UBSan build of just
# their binaries in a folder of its own, run before the main build.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${HK_WS_SANITIZE_DIR:-$top/build-sanitize-ws}
targets=(wscommunicator_helpers_test wscommunicator_transport_test fakecontroller_selfcheck_test
         fakecontroller fuzz_ws_BinaryMessages fuzz_ws_Answers)
cmake -S "$top" -B "$build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHK_ASAN=ON -DHK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build/asan" -j"$(nproc)" --target "${targets[@]}"
(cd "$build/asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$(nproc)" --timeout 300 \
  -R '^(Ws|Binary|FakeController|QbWebsocket|fuzz_ws_)')
