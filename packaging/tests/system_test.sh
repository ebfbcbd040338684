#!/usr/bin/env bash
# The packaged unit under a real systemd: boots a Debian 12 root that has
# the package installed with systemd-nspawn, starts orvek-agent.service
# against a receiver on loopback, mounts a file system on the node after the
# start, and checks that the unit's heartbeat lists the same file systems,
# with the same figures, as the agent run by hand as root on the node.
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

echo "PASS"
