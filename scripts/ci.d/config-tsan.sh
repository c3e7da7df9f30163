#!/usr/bin/env bash
# The configuration store's concurrent saves under ThreadSanitizer.
set -euo pipefail
exec "$(dirname "$0")/../tsan-run" \
  '^ConfigHandlerTest\.ConfigHandlerConcurrentSaves' \
  homekit_config_tests config_save_child
