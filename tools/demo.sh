#!/usr/bin/env bash
# Runs hkplugin as its plugin host would, against the fake controller and the
# fake plugin host, and prints what a phone needs to pair with the bridge.
#
# Usage: tools/demo.sh <build folder> [--root DIR] [--smoke]
#   --root DIR  keep the plugin's files (and so its pairing) in DIR between runs
#   --smoke     exit right after printing (also without a terminal)
# Interactive: runs until Enter or Ctrl-C, then sends "exit" to the plugin.
# Fails unless every process exits with 0.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: tools/demo.sh <build folder> [--root DIR] [--smoke]}" && pwd)
shift
root=""
smoke=0
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=${2:?--root needs a folder}; shift 2 ;;
    --smoke) smoke=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ -t 0 ] || smoke=1

work=$(mktemp -d "${TMPDIR:-/tmp}/hkdemo-run-XXXXXX")
if [ -z "$root" ]; then
  root=$(mktemp -d "${TMPDIR:-/tmp}/hkdemo-XXXXXX")
  trap 'rm -rf "$work" "$root"' EXIT
else
  mkdir -p "$root"
  root=$(cd "$root" && pwd)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$root/log"
socket="$root/1a2b3c4d-0001-0002-0003040506070809"
mkfifo "$work/controller.in" "$work/host.in"

fail() {
  echo "demo: $*" >&2
  [ -n "${host_pid:-}" ] && kill "$host_pid" 2>/dev/null
  [ -n "${plugin_pid:-}" ] && kill "$plugin_pid" 2>/dev/null
  [ -n "${controller_pid:-}" ] && kill "$controller_pid" 2>/dev/null
  exit 1
}

# Waits up to $2 seconds for a line of file $1 that contains $3.
wait_for_line() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -F -m1 -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# 1. The fake controller with its sample structure and values.
"$build/tools/fakecontroller/fakecontroller" --port 0 <"$work/controller.in" >"$work/controller.out" 2>&1 &
controller_pid=$!
exec 3>"$work/controller.in"
line=$(wait_for_line "$work/controller.out" 10 "listening 127.0.0.1:") || fail "the fake controller did not start"
port=${line##*:}

# 2. The plugin, started with its socket path as the host starts it.
AVAHI_COMPAT_NOWARN=1 HKPLUGIN_ROOT="$root" "$build/hkplugin" "$socket" &
plugin_pid=$!

# 3. The host: an init with the controller's port, then "pairingInfo" once the
# plugin reports itself online.
sed "s/\"httpPort\": 8080/\"httpPort\": $port/" "$top/tools/fakehost/init.example.json" >"$work/init.json"
"$build/tools/fakehost/fakehost" --socket "$socket" --init "$work/init.json" --stdin --wait-ms 0 --exit \
  <"$work/host.in" >"$work/host.out" 2>&1 &
host_pid=$!
exec 4>"$work/host.in"
wait_for_line "$work/host.out" 60 '< msg {"cmd":"onlineState","msg":{"state":true}}' >/dev/null ||
  fail "hkplugin did not come online; its log: $root/log/hkPlugin.log"
echo "ws pairingInfo" >&4
answer=$(wait_for_line "$work/host.out" 30 '< msg {"cmd":"webservice"') || fail "no answer to pairingInfo"

# The answer's value is the pairing object as JSON text.
read -r code payload page < <(node -e '
  const frame = JSON.parse(process.argv[1].replace(/^< msg /, ""));
  const info = JSON.parse(frame.msg.value);
  console.log(info.setupCode, info.setupPayload, info.qrHtmlLocation);' "$answer") || fail "unreadable answer: $answer"
hap_port=$(grep -o 'Accessory server listening on port [0-9]*' "$root/log/hkPlugin.log" | tail -1 | grep -o '[0-9]*$')
if command -v avahi-daemon >/dev/null && avahi-daemon --check 2>/dev/null; then
  dnssd="advertised (avahi-daemon is running)"
else
  dnssd="not advertised: avahi-daemon is not running, a phone cannot find the bridge"
fi
echo "Setup code:    $code"
echo "Setup payload: $payload"
echo "Setup page:    $root/$page"
echo "HAP port:      $hap_port"
echo "DNS-SD:        $dnssd"

# 4. Until Enter or Ctrl-C, then "exit".
if [ "$smoke" -eq 0 ]; then
  trap 'echo' INT
  read -r -p "Press Enter (or Ctrl-C) to stop the bridge. " _ || true
  trap - INT
fi
exec 4>&-
wait "$host_pid"
host_status=$?
wait "$plugin_pid"
plugin_status=$?
echo quit >&3
exec 3>&-
wait "$controller_pid"
controller_status=$?
echo "hkplugin exit status: $plugin_status"
[ "$host_status" -eq 0 ] && [ "$plugin_status" -eq 0 ] && [ "$controller_status" -eq 0 ]
