#!/usr/bin/env bash
# The compact mutexes under ThreadSanitizer: the sanitizer must report two of
# them taken in both orders and stay quiet about one order, and the mutexes'
# own tests (parked waiters, re-entry) pass with its checks on.
set -euo pipefail
exec "$(dirname "$0")/../tsan-run" \
  '^(CompactMutexTsan|CompactMutex|CompactRecursiveMutex)\.' \
  utils_tests compact_mutex_tsan_probe
