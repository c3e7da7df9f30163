#!/usr/bin/env bash
# Two network namespaces joined by a veth link, each with a private /run, its
# own system bus and, on demand, an avahi-daemon that only uses the veth
# interface. The host's own /run, bus and avahi-daemon are never touched.
#
#   netns.sh check                 exit 0 when this machine can run it (else says why)
#   netns.sh up NAME STATE         makes NAME-a and NAME-b; STATE is a folder for pids and files
#   netns.sh avahi-start STATE a|b starts avahi-daemon on side a or b
#   netns.sh avahi-stop STATE a|b  stops it (and waits for it to end)
#   netns.sh run STATE a|b CMD...  runs CMD in that side's namespaces (network and /run)
#   netns.sh down STATE            ends every process started here and removes the namespaces
#   netns.sh sweep                 removes what runs of this script left behind (their owner gone)
set -uo pipefail

die() { echo "netns.sh: $*" >&2; exit 1; }

check() {
  [ "$(id -u)" -eq 0 ] || { echo "not root"; return 1; }
  for t in ip unshare nsenter dbus-daemon avahi-daemon avahi-browse; do
    command -v "$t" >/dev/null || { echo "$t is missing"; return 1; }
  done
  local probe="hkdnssd-probe-$$"
  ip netns add "$probe" 2>/dev/null || { echo "no network namespaces here"; return 1; }
  ip netns del "$probe"
  unshare --mount true 2>/dev/null || { echo "no mount namespaces here"; return 1; }
  return 0
}

# The holder keeps a side's namespaces: it lives in the network namespace, in
# a mount namespace of its own with a fresh /run, and is the first process of
# a PID namespace, so that daemons started there stay there, and all of them
# end with it.
start_holder() {
  local state=$1 side=$2 ns=$3 pid i comm
  ip netns exec "$ns" unshare --fork --pid --mount-proc --propagation private \
    sh -c 'mount -t tmpfs -o mode=755 tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon &&
           chown avahi:avahi /run/avahi-daemon 2>/dev/null; exec sleep infinity' </dev/null >/dev/null 2>&1 &
  echo $! >"$state/unshare-$side.pid"
  # The holder is the "sleep" below that process.
  for ((i = 0; i < 100; i++)); do
    pid=$!
    while [ -n "$pid" ]; do
      comm=$(cat "/proc/$pid/comm" 2>/dev/null) || break
      if [ "$comm" = sleep ]; then
        echo "$pid" >"$state/holder-$side.pid"
        return 0
      fi
      pid=$(awk '{print $1}' "/proc/$pid/task/$pid/children" 2>/dev/null)
    done
    sleep 0.05
  done
  die "no holder on side $side"
}

in_side() {
  local state=$1 side=$2
  shift 2
  local holder
  holder=$(cat "$state/holder-$side.pid" 2>/dev/null) || die "side $side is not up"
  nsenter --target "$holder" --net --mount --pid -- "$@"
}

wait_for() {  # up to $1 tenths of a second for command $2...
  local n=$1 i
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

up() {
  local name=$1 state=$2
  mkdir -p "$state"
  echo "$name" >"$state/name"
  echo $PPID >"$state/owner"
  # Interface names are short: one of the name's checksum, on both sides.
  local v
  v=v$(printf '%s' "$name" | cksum | cut -d' ' -f1)
  v=${v:0:12}
  echo "$v" >"$state/veth"
  ip netns add "$name-a" || die "cannot add $name-a"
  ip netns add "$name-b" || die "cannot add $name-b"
  ip link add "${v}a" type veth peer name "${v}b" || die "cannot add the veth pair"
  ip link set "${v}a" netns "$name-a"
  ip link set "${v}b" netns "$name-b"
  ip -n "$name-a" link set lo up
  ip -n "$name-b" link set lo up
  ip -n "$name-a" addr add 10.213.0.1/24 dev "${v}a"
  ip -n "$name-b" addr add 10.213.0.2/24 dev "${v}b"
  ip -n "$name-a" link set "${v}a" up multicast on
  ip -n "$name-b" link set "${v}b" up multicast on
  local side
  for side in a b; do
    start_holder "$state" "$side" "$name-$side"
    wait_for 50 in_side "$state" "$side" test -d /run/avahi-daemon || die "side $side has no private /run"
    in_side "$state" "$side" dbus-daemon --system --fork </dev/null >/dev/null 2>&1 || die "no system bus on side $side"
    wait_for 50 in_side "$state" "$side" test -S /run/dbus/system_bus_socket || die "no bus socket on side $side"
    cat >"$state/avahi-$side.conf" <<CONF
[server]
host-name=hkdnssd-$side
use-ipv4=yes
use-ipv6=yes
allow-interfaces=${v}${side}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  done
}

avahi_start() {
  local state=$1 side=$2
  in_side "$state" "$side" avahi-daemon -D --no-chroot --no-rlimits -f "$state/avahi-$side.conf" \
    </dev/null >>"$state/avahi-$side.log" 2>&1 || die "avahi-daemon did not start on side $side"
  # Up once it answers.
  wait_for 100 in_side "$state" "$side" avahi-daemon --check 2>/dev/null || die "avahi-daemon is not up on side $side"
}

avahi_stop() {
  local state=$1 side=$2
  in_side "$state" "$side" avahi-daemon -k 2>/dev/null || return 0
  wait_for 100 bash -c "! bash '$0' run '$state' '$side' avahi-daemon --check 2>/dev/null" ||
    die "avahi-daemon did not end on side $side"
}

down() {
  local state=$1 name side f pid
  [ -d "$state" ] || return 0
  name=$(cat "$state/name" 2>/dev/null)
  # The end of a holder ends everything in its PID namespace.
  for f in "$state"/holder-*.pid "$state"/unshare-*.pid; do
    [ -e "$f" ] || continue
    pid=$(cat "$f")
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  done
  if [ -n "$name" ]; then
    for side in a b; do
      for pid in $(ip netns pids "$name-$side" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
      ip netns del "$name-$side" 2>/dev/null
    done
  fi
  rm -rf "$state"
}

# Namespaces named hkdnssd-<pid>-... whose test process is gone.
sweep() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep '^hkdnssd-[0-9]*-[ab]$'); do
    pid=${ns#hkdnssd-}
    pid=${pid%%-*}
    kill -0 "$pid" 2>/dev/null && continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
}

cmd=${1:-}
shift || true
case "$cmd" in
  check) check ;;
  up) up "$@" ;;
  avahi-start) avahi_start "$@" ;;
  avahi-stop) avahi_stop "$@" ;;
  run) state=$1 side=$2; shift 2; in_side "$state" "$side" "$@" ;;
  down) down "$@" ;;
  sweep) sweep ;;
  *) die "unknown command '$cmd'" ;;
esac
