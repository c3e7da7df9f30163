#!/usr/bin/env bash
# Runs hkplugin as its plugin host would, against the fake controller and the
# fake plugin host, and prints what a phone needs to pair with the bridge.
#
# Usage: tools/demo.sh <build folder> [--root DIR] [--smoke | --serve]
#   --root DIR  keep the plugin's files (and so its pairing) in DIR between runs
#   --smoke     exit right after printing (also without a terminal)
#   --serve     serve until a line or the end of standard input (also without a terminal)
# Interactive: runs until Enter or Ctrl-C, then sends "exit" to the plugin.
# Fails unless every process exits with 0.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: tools/demo.sh <build folder> [--root DIR] [--smoke | --serve]}" && pwd)
shift
root=""
smoke=0
serve=0
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=${2:?--root needs a folder}; shift 2 ;;
    --smoke) smoke=1; shift ;;
    --serve) serve=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ -t 0 ] || [ "$serve" -eq 1 ] || smoke=1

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

# 2. The plugin, started with its socket path as the host starts it. Only
# what this run adds to its log counts (a kept root keeps the old lines).
log="$root/log/hkPlugin.log"
log_start=$(stat -c %s "$log" 2>/dev/null || echo 0)
this_run_log() {
  local size
  size=$(stat -c %s "$log" 2>/dev/null || echo 0)
  if [ "$size" -lt "$log_start" ]; then cat "$log"; else tail -c +"$((log_start + 1))" "$log"; fi
}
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

# The answer's value is the pairing object as JSON text; once the bridge is
# paired it is 403 "Already paired!" and there is no code to show.
read -r code payload page < <(node -e '
  const frame = JSON.parse(process.argv[1].replace(/^< msg /, ""));
  if (frame.msg.code === 403 && frame.msg.value === "Already paired!") {
    console.log("paired - -");
  } else {
    const info = JSON.parse(frame.msg.value);
    console.log(info.setupCode, info.setupPayload, info.qrHtmlLocation);
  }' "$answer") || fail "unreadable answer: $answer"
[ "$code" = paired ] && code="(already paired)"
hap_port=$(this_run_log | grep -o 'Accessory server listening on port [0-9]*' | tail -1 | grep -o '[0-9]*$')
# The plugin's own word on DNS-SD: the name it registered as (a conflict
# renames it), or the error it logged, whichever comes first; without the
# spaces that pad the log's text field.
dnssd=""
for ((i = 0; i < 100; i++)); do
  line=$(this_run_log | grep -E -m1 'DNS-SD (registered as |registration failed|update failed)' | sed 's/ *$//')
  case "$line" in
    *"DNS-SD registered as "*) dnssd="advertised as \"${line##*DNS-SD registered as }\"" ;;
    *DNS-SD*) dnssd="not advertised: ${line#*DNS-SD }" ;;
  esac
  [ -n "$dnssd" ] && break
  sleep 0.1
done
[ -n "$dnssd" ] || dnssd="not advertised: nothing logged about DNS-SD within 10 s"
echo "Setup code:    $code"
if [ "$code" != "(already paired)" ]; then
  echo "Setup payload: $payload"
  echo "Setup page:    $root/$page"
fi
echo "HAP port:      $hap_port"
echo "DNS-SD:        $dnssd"

# 4. Until Enter or Ctrl-C, then "exit".
if [ "$smoke" -eq 0 ]; then
  trap 'echo' INT
  if [ -t 0 ]; then
    read -r -p "Press Enter (or Ctrl-C) to stop the bridge. " _ || true
  else
    read -r _ || true
  fi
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
