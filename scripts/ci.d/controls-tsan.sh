#!/usr/bin/env bash
# The control classes' concurrent tests under ThreadSanitizer: getters on
# other threads while structure reloads drop and replace states, system
# status entries read on other threads while answers replace them, and the
# control accessories' binding while reloads delete and renumber their
# controls (with posts, writes, identify steps and deletions at once).
set -euo pipefail
exec "$(dirname "$0")/../tsan-run" \
  '^(WsControlReloadStressTest|WsStatusCycleTest|WsSystemStatusSessionTest|ControlAccessoryStress|IdentifyTest)\.' \
  wscommunicator_controls_stress_test wscommunicator_systemstatus_test homekit_accessory_tests
