#!/usr/bin/env bash
# Installs the independent HAP peers of the interoperability tests from the
# committed lock file.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
npm ci --prefix "$top/tests/interop" --no-audit --no-fund
