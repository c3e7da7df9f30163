#!/usr/bin/env bash
# The accessory model's characteristics under ThreadSanitizer: the run loop,
# the timer thread (window ends) and another thread share values, texts and
# flags.
set -euo pipefail
exec "$(dirname "$0")/../tsan-run" \
  '^CharacteristicThreads\.' \
  homekit_model_threads_tests
