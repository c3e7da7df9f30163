#!/usr/bin/env bash
# The HomeKit application's concurrent tests under ThreadSanitizer: the token
# handler's sends, answers and timer resends at once (and its exchange with the
# host link), log rotations started together, the run loop thread started and
# stopped from other threads and from itself, a stop racing a server restart,
# the notification scheduler, the accessory server's state read while it is
# started and stopped, and the plugin taking inits while its session restarts and loses its connection.
set -euo pipefail
exec "$(dirname "$0")/../tsan-run" \
  '^(TokenDeadlock|TokenExchange|LogRotation|LogRouter|HomeKitAppLife|HomeKitAppStopRace|NotificationScheduler)\.|^AppServerTest\.StateReaders|^PluginRun\.InitsRestartsAndDrops' \
  homekit_token_tests homekit_plugin_tests homekit_app_life_tests homekit_scheduler_tests homekit_app_server_tests homekit_plugin_run_tests
