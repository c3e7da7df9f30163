#!/usr/bin/env bash
# The concurrent parts once more under ThreadSanitizer, in a build of their own:
# the host link, the HAP run loop, and the controller client's transport and
# session (against the fake controller), its refusal wait and step deadlines.
set -euo pipefail
exec "$(dirname "$0")/../tsan-run" \
  '^(HostLink|FakeHost|RunLoop|QbWebsocketTest\.|WsSessionTest\.|WsSessionBoundsTest\.|FakeControllerTool\.|WsSessionRecoveryTest\.(RestartNewLogin|RefusalWaitStops)|WsSessionDeadlineTest\.Unanswered)' \
  plugin_hostlink_tests fakehost hap_runloop_tests wscommunicator_transport_test wscommunicator_session_test wscommunicator_session_bounds_test wscommunicator_session_recovery_test fakecontroller
