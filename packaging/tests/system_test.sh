#!/usr/bin/env bash
# The packaged unit under a real systemd: boots a Debian 12 root that has
# the package installed with systemd-nspawn, starts orvek-agent.service
# against a receiver on loopback, mounts a file system on the node after the
# start, and checks that the unit's heartbeat lists the same file systems,
# with the same figures, as the agent run by hand as root on the node, and
# counts the node's TCP connections the same way: from the kernel's socket
# dump (sock_diag over netlink), not from the text tables
# /proc/net/tcp and tcp6, which the count reads only when the dump is
# refused.
#
# Usage: system_test.sh BUILD_DIR DEB RECEIVER_BIN
# The mmdebstrap root is kept in BUILD_DIR/system-test between runs.
set -euo pipefail

build=$(cd "${1:?usage: system_test.sh BUILD_DIR DEB RECEIVER_BIN}" && pwd)
deb=$(realpath "${2:?usage: system_test.sh BUILD_DIR DEB RECEIVER_BIN}")
receiver=$(realpath "${3:?usage: system_test.sh BUILD_DIR DEB RECEIVER_BIN}")
# shellcheck source=node_lib.sh
source "$(dirname "$0")/node_lib.sh"

node_require_tools
[ -f "$deb" ] || node_fail "no package $deb"

work=$(mktemp -d "$build/system-test-run.XXXXXX")
cleanup() {
  node_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

root=$(node_root "$build/system-test" "$deb")
node_overlay "$root" "$work"
merged=$NODE_MERGED
node_install_deb "$merged" "$deb"
node_receiver "$receiver" "$work"

# The unit reads the installed configuration through its credential; the
# run by hand gets a file of its own and a token that tells the two apart.
printf 'api_url: http://127.0.0.1:%s\ntoken: unit\ninterval: 2\n' "$NODE_PORT" >"$merged/etc/orvek-agent/agent.yml"

node_boot "$merged" "orvek-system-$$" "$work/boot.log"
node_hold_connections "$receiver" "$work"
node_exec systemctl start orvek-agent.service || {
  node_exec journalctl -u orvek-agent.service --no-pager >&2 || true
  node_fail "systemctl start orvek-agent.service failed"
}
await_record unit true 30 >/dev/null || {
  node_exec journalctl -u orvek-agent.service --no-pager >&2 || true
  node_fail "no heartbeat from the unit"
}

# A file system mounted on the node after the agent started.
node_exec mkdir -p /mnt/late
node_exec mount -t tmpfs -o size=512m orvek-late /mnt/late
unitRec=$(await_record unit '[.discos[]?.ruta] | index("/mnt/late")' 20) ||
  node_fail "the unit's heartbeats do not list /mnt/late, mounted after the start: $(await_record unit true 1 | jq -c '[.discos[]?.ruta]')"

# The unit's sandbox is still in place: the agent runs under a dynamic user
# with its three capabilities.
unitPid=$(node_exec systemctl show -P MainPID orvek-agent.service)
[ "$unitPid" -gt 0 ] || node_fail "the unit has no main process"
uid=$(node_exec awk '/^Uid:/ { print $2 }' "/proc/$unitPid/status")
[ "$uid" != 0 ] || node_fail "the unit's agent runs as root"
capEff=$(node_exec awk '/^CapEff:/ { print $2 }' "/proc/$unitPid/status")
# CAP_DAC_READ_SEARCH (2), CAP_SYS_PTRACE (19) and CAP_SYS_NICE (23).
[ "$capEff" = 0000000000880004 ] || node_fail "the unit's agent has capabilities $capEff"

# The agent by hand, as root, on the node.
handRec=$(node_by_hand "$merged" '[.discos[]?.ruta] | index("/mnt/late")') || exit 1

show_disks "by hand, as root on the node" "$handRec" "under orvek-agent.service" "$unitRec"
same_disks "$handRec" "$unitRec" || node_fail "the unit's disk list differs from the one by hand"
[ "$(jq -r .os <<<"$unitRec")" = "$(jq -r .os <<<"$handRec")" ] ||
  node_fail "the unit reports the OS $(jq -r .os <<<"$unitRec"), by hand $(jq -r .os <<<"$handRec")"


# The TCP count: the held connections are counted under the unit as by hand.
for rec in "$unitRec" "$handRec"; do
  [ "$(jq -r .tcp_conns <<<"$rec")" -ge "$NODE_HELD" ] ||
    node_fail "tcp_conns is $(jq -r .tcp_conns <<<"$rec"), the node holds $NODE_HELD connections of another user"
done
# And the path it takes: what each agent reads with read() in three cycles
# (rchar of /proc/PID/io, taken just after a heartbeat arrives, while the
# agent sleeps), against the size of the text tables. A socket dump is
# received, not read; the text tables are read whole every cycle, so an
# agent that falls back to them reads at least that much more per cycle.
records_of() { jq -c --arg t "$1" 'select(.heartbeat.token == $t)' "$NODE_RECEIVER_OUT" 2>/dev/null | wc -l; }
after_heartbeat() { # TOKEN: waits for the next heartbeat of TOKEN
  local n deadline=$((SECONDS + 20))
  n=$(records_of "$1")
  while (($(records_of "$1") == n)); do
    ((SECONDS < deadline)) || node_fail "no heartbeat with the token $1"
    sleep 0.05
  done
}
read_per_cycle() { # PID TOKEN
  local a b
  after_heartbeat "$2"
  a=$(node_exec awk '/^rchar:/ { print $2 }' "/proc/$1/io")
  after_heartbeat "$2" && after_heartbeat "$2" && after_heartbeat "$2"
  b=$(node_exec awk '/^rchar:/ { print $2 }' "/proc/$1/io")
  echo $(((b - a) / 3))
}
handPid=$(node_exec sh -c 'for p in /proc/[0-9]*; do [ "$(readlink "$p/exe")" = /usr/bin/orvek-agent ] &&
  grep -qa by-hand.yml "$p/cmdline" && echo "${p#/proc/}"; done; true' | sed -n 1p)
[ -n "$handPid" ] || node_fail "cannot find the agent run by hand"
unitRead=$(read_per_cycle "$unitPid" unit)
handRead=$(read_per_cycle "$handPid" by-hand)
tables=$(node_exec cat /proc/net/tcp /proc/net/tcp6 | wc -c)
echo "read per cycle: under the unit $unitRead bytes, by hand $handRead; the text tables are $tables bytes"
diff=$((unitRead - handRead))
((${diff#-} < tables / 2)) ||
  node_fail "the unit's agent reads $diff bytes a cycle more than by hand: it counts TCP connections from the text tables ($tables bytes)"

echo "PASS"
