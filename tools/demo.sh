#!/usr/bin/env bash
# Runs hkplugin against the fake plugin host: init, the built-in webservices
# "help", "version" and "strings", then "exit". Usage: tools/demo.sh <build dir>
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: tools/demo.sh <build dir>}" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/hkdemo-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/log"
socket="$root/1a2b3c4d-0001-0002-0003040506070809"

HKPLUGIN_ROOT="$root" "$build/hkplugin" "$socket" &
plugin=$!

"$build/tools/fakehost/fakehost" --socket "$socket" \
  --init "$top/tools/fakehost/init.example.json" \
  --webservice help --webservice version --webservice strings \
  --wait-ms 1000 --exit
host_status=$?

wait "$plugin"
plugin_status=$?
echo "= hkplugin exit status: $plugin_status"
echo "= log file $root/log/hkPlugin.log:"
cat "$root/log/hkPlugin.log"
[ "$host_status" -eq 0 ] && [ "$plugin_status" -eq 0 ]
