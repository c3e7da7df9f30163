#!/usr/bin/env bash
# The accessory factory's races under ThreadSanitizer: a burst of rebuild
# requests while the listener is busy, Stop while the worker runs, a rebuild
# against a running processState on the run loop, and the offline marks
# against a real controller connection.
set -euo pipefail
exec "$(dirname "$0")/../tsan-run" \
  '^(AccessoryFactoryRaceTest|AccessoryFactoryEndToEndTest)\.' \
  homekit_factory_race_tests homekit_factory_e2e_tests
