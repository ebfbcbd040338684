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
# Then, under the same systemd: the journal keeps the priority of each line
# (a server that refuses every heartbeat shows under journalctl -p warning,
# a fatal configuration error under -p err); an upgrade of the package
# restarts a running agent on the new binary and leaves a stopped one
# stopped; a purge stops the agent and removes what the package made, and
# nothing that the operator added.
#
# Before any of that, the configuration as installed, with nothing set:
# orvekctl check says what is left to set, and the unit fails at once with
# the agent's own error and is not restarted.
#
# Usage: system_test.sh BUILD_DIR DEB RECEIVER_BIN [SUITE]
# SUITE is the Debian release of the node (default bookworm, Debian 12;
# bullseye, Debian 11, has the oldest systemd the unit supports). The
# mmdebstrap root is kept in BUILD_DIR/system-test between runs.
set -euo pipefail

build=$(cd "${1:?usage: system_test.sh BUILD_DIR DEB RECEIVER_BIN [SUITE]}" && pwd)
deb=$(realpath "${2:?usage: system_test.sh BUILD_DIR DEB RECEIVER_BIN [SUITE]}")
receiver=$(realpath "${3:?usage: system_test.sh BUILD_DIR DEB RECEIVER_BIN [SUITE]}")
suite=${4:-bookworm}
# shellcheck source=node_lib.sh
source "$(dirname "$0")/node_lib.sh"

node_require_tools
[ -f "$deb" ] || node_fail "no package $deb"

work=$(mktemp -d "$build/system-test-run.XXXXXX")
refusingPid=
cleanup() {
  if [ -n "$refusingPid" ]; then
    kill "$refusingPid" 2>/dev/null || true
    wait "$refusingPid" 2>/dev/null || true
  fi
  node_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

cache=$build/system-test
[ "$suite" = bookworm ] || cache=$build/system-test/$suite
root=$(node_root "$cache" "$deb" "$suite")
node_overlay "$root" "$work"
merged=$NODE_MERGED
node_install_deb "$merged" "$deb"
node_receiver "$receiver" "$work"

node_boot "$merged" "orvek-system-$$" "$work/boot.log"
echo "--- $suite: systemd $(node_exec systemctl --version | sed -n '1s/^systemd \([0-9]*\) (\(.*\))$/\1 (\2)/p')"

# --- The configuration as installed: api_url and token still empty.
checkOut=$(node_exec orvekctl check /etc/orvek-agent/agent.yml 2>&1) &&
  node_fail "orvekctl check passes the configuration as installed: $checkOut"
echo "--- orvekctl check of the configuration as installed"
echo "$checkOut" | grep -v '^[a-z_]*: ' || true
for want in 'api_url is empty' 'token is empty' 'the agent stops with: api_url y token son requeridos'; do
  grep -q "$want" <<<"$checkOut" || node_fail "orvekctl check does not say '$want': $checkOut"
done
node_exec systemctl start orvek-agent.service || true
state=
for ((i = 0; i < 100; i++)); do
  state=$(node_exec systemctl show -P ActiveState orvek-agent.service)
  [ "$state" = failed ] && break
  sleep 0.2
done
# Longer than RestartSec=, so that a restart would have come by now.
sleep 7
shipped="$(node_exec systemctl show -P ActiveState orvek-agent.service) $(node_exec systemctl show -P NRestarts orvek-agent.service) $(node_exec systemctl show -P ExecMainStatus orvek-agent.service)"
echo "--- the unit on the configuration as installed (state, restarts, exit status): $shipped"
[ "$shipped" = "failed 0 1" ] || node_fail "the unit on the configuration as installed: $shipped, not failed 0 1"
node_exec journalctl -u orvek-agent.service --no-pager -o cat | grep -q 'api_url y token son requeridos' ||
  node_fail "the journal lacks the agent's refusal"
[ ! -s "$NODE_RECEIVER_OUT" ] || node_fail "a heartbeat left with the configuration as installed"
node_exec systemctl reset-failed orvek-agent.service

# The unit reads the installed configuration through its credential; the
# run by hand gets a file of its own and a token that tells the two apart.
printf 'api_url: http://127.0.0.1:%s\ntoken: unit\ninterval: 2\n' "$NODE_PORT" >"$merged/etc/orvek-agent/agent.yml"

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
# The collector holds none: renice is off.
[ "$capEff" = 0000000000000000 ] || node_fail "the unit's agent has capabilities $capEff"

# What each of the agent's processes holds under the unit, as it says at
# start: the collector gives up its capabilities, which needs capset.
confinement=$(node_exec journalctl -u orvek-agent.service --no-pager -o cat | grep '🔒 Procesos' | tail -n 1)
echo "under the unit: $confinement"
case $confinement in
  *"colector: ninguna, no_new_privs, seccomp | lectura: CAP_DAC_READ_SEARCH CAP_SYS_PTRACE, no_new_privs, seccomp | envío: sin capacidades, no_new_privs,"*seccomp) ;;
  *) node_fail "the unit's processes hold more than their share: $confinement" ;;
esac

# The attack table under the unit: the attack probe run by a copy of the
# shipped unit (its dynamic user, capabilities and filter), once with those
# credentials alone and once with those of each of the agent's processes,
# against a root process of the node.
cp "$build/tests/orvek-attack-probe" "$merged/usr/local/bin/orvek-attack-probe"
node_exec sh -c 'mkdir -p -m 0700 /root/orvek-victim &&
  /usr/local/bin/orvek-attack-probe victim /root/orvek-victim >/run/orvek-victim.out 2>&1 &'
for _ in $(seq 50); do
  node_exec grep -q '^victim ' /run/orvek-victim.out && break
  sleep 0.1
done
read -r _ victimPid victimAddress victimFd <<<"$(node_exec cat /run/orvek-victim.out)"
sed -e 's|^ExecStart=.*|ExecStart=/usr/local/bin/orvek-attack-probe try %i '"$victimPid $victimAddress $victimFd $NODE_PORT $((NODE_PORT + 1))"' /usr/bin/renice|' \
  -e 's|^Type=.*|Type=oneshot|' -e '/^Restart/d' "$merged/lib/systemd/system/orvek-agent.service" \
  >"$merged/etc/systemd/system/orvek-probe@.service"
node_exec systemctl daemon-reload
mkdir -p "$work/attack"
for role in none collector collector-renice prober sender; do
  node_exec systemctl start "orvek-probe@$role.service" || true
  node_exec journalctl -u "orvek-probe@$role.service" --no-pager -o cat |
    grep -E '^(role |[a-z_ /]+: (done|refused) )' >"$work/attack/$role.out" || true
done
node_exec sh -c 'kill "$(cut -d" " -f2 /run/orvek-victim.out)"' || true
attack_table "under the unit" "$work/attack/"{none,collector,collector-renice,prober,sender}.out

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
unit_journal() { node_exec journalctl -u orvek-agent.service --no-pager "$@"; }

# unit_config URL [TOKEN]: the installed configuration, read at the next start.
unit_config() {
  printf 'api_url: %s\ntoken: %s\ninterval: 2\n' "$1" "${2-unit}" >"$merged/etc/orvek-agent/agent.yml"
}

# --- Journal priorities.
# A second receiver that answers every heartbeat with 503.
"$receiver" --host 127.0.0.1 --port 0 --status 503 --jsonl >"$work/refusing.jsonl" 2>"$work/refusing.err" &
refusingPid=$!
refusingPort=$(receiver_port "$work/refusing.err" "$refusingPid") || node_fail "the refusing receiver did not start"

unit_config "http://127.0.0.1:$refusingPort"
since=$(node_exec date +%s)
node_exec systemctl restart orvek-agent.service
warnings=
for ((i = 0; i < 100; i++)); do
  warnings=$(unit_journal -p warning --since "@$since" -o cat)
  grep -q 'Error enviando heartbeat: API respondió 503' <<<"$warnings" && break
  sleep 0.3
done
echo "--- journalctl -u orvek-agent.service -p warning, the server answering 503 (the agent's lines)"
grep -m 3 'Error enviando heartbeat' <<<"$warnings" || true
grep -q '⚠️  Error enviando heartbeat: API respondió 503$' <<<"$warnings" ||
  node_fail "journalctl -p warning shows no failed heartbeat: $warnings"
! grep -q '🚀' <<<"$warnings" || node_fail "the start-up line is at warning or above"
# Each line's priority, and the prefix gone from the text.
unit_journal --since "@$since" -o json >"$work/journal.json"
jq -r 'select(.MESSAGE | type == "string") | "\(.PRIORITY) \(.MESSAGE)"' "$work/journal.json" >"$work/priorities"
grep -qE '^6 [0-9/]+ [0-9:]+ 🚀 orvek-agent iniciado' "$work/priorities" ||
  node_fail "the start-up line is not at info: $(grep iniciado "$work/priorities")"
grep -qE '^4 [0-9/]+ [0-9:]+ ⚠️  Error enviando heartbeat' "$work/priorities" ||
  node_fail "the failed heartbeat is not at warning"
! grep -qE '^[0-9] <' "$work/priorities" || node_fail "a priority prefix is left in the journal's text"

# A fatal configuration error, at error.
unit_config "http://127.0.0.1:$NODE_PORT" ""
since=$(node_exec date +%s)
node_exec systemctl restart orvek-agent.service || true
errors=
for ((i = 0; i < 100; i++)); do
  errors=$(unit_journal -p err --since "@$since" -o cat)
  grep -q 'api_url y token son requeridos' <<<"$errors" && break
  sleep 0.3
done
echo "--- journalctl -u orvek-agent.service -p err, a configuration without a token"
grep 'api_url y token son requeridos' <<<"$errors" || node_fail "journalctl -p err shows no fatal error: $errors"

# --- Upgrades. Packages of later versions with the same contents (and the
# same configuration file, so dpkg keeps the node's without a question).
version=$(dpkg-deb -f "$deb" Version)
later_deb() { # SUFFIX: prints the node's path of a package of version VERSION+SUFFIX
  rm -rf "$work/pkg"
  dpkg-deb -R "$deb" "$work/pkg"
  sed -i "s/^Version: .*/Version: $version+$1/" "$work/pkg/DEBIAN/control"
  # Not in /tmp, which the booted node mounts over.
  mkdir -p "$merged$NODE_TEST_DIR"
  dpkg-deb -b "$work/pkg" "$merged$NODE_TEST_DIR/orvek-agent-$1.deb" >/dev/null
  echo "$NODE_TEST_DIR/orvek-agent-$1.deb"
}
node_dpkg() {
  node_exec dpkg "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; node_fail "dpkg $* failed in the node"; }
}
main_pid() { node_exec systemctl show -P MainPID orvek-agent.service; }

unit_config "http://127.0.0.1:$NODE_PORT" unit
node_exec systemctl restart orvek-agent.service
before=$(main_pid)
[ "$before" -gt 0 ] || node_fail "the unit does not run before the upgrade"
node_dpkg -i "$(later_deb upgrade1)"
after=$(main_pid)
echo "--- upgrade $version -> $version+upgrade1 under the running unit: PID $before -> $after"
[ "$after" -gt 0 ] && [ "$after" != "$before" ] || node_fail "the upgrade did not restart the agent (PID $before, then $after)"
! node_exec test -d "/proc/$before" || node_fail "the old agent (PID $before) still runs"
exe=$(node_exec readlink "/proc/$after/exe")
[ "$exe" = /usr/bin/orvek-agent ] || node_fail "the agent after the upgrade runs $exe"
unitStart=$(wc -l <"$NODE_RECEIVER_OUT")
for ((i = 0; i < 100; i++)); do
  [ "$(tail -n +"$((unitStart + 1))" "$NODE_RECEIVER_OUT" | jq -c 'select(.heartbeat.token == "unit")' 2>/dev/null | wc -l)" -gt 0 ] && break
  sleep 0.3
done
((i < 100)) || node_fail "no heartbeat from the agent after the upgrade"

node_exec systemctl stop orvek-agent.service
node_dpkg -i "$(later_deb upgrade2)"
state=$(node_exec systemctl is-active orvek-agent.service || true)
echo "--- upgrade $version+upgrade1 -> $version+upgrade2 under the stopped unit: $state"
[ "$state" = inactive ] || node_fail "the upgrade started a stopped agent ($state)"

# --- Purge of a running, enabled agent with additions of the operator's.
node_exec systemctl enable --now orvek-agent.service >/dev/null 2>&1
running=$(main_pid)
[ "$running" -gt 0 ] || node_fail "the unit does not run before the purge"
mkdir -p "$merged/etc/systemd/system/orvek-agent.service.d"
printf '[Service]\nEnvironment=SSL_CERT_FILE=/etc/orvek-agent/ca.pem\n' >"$merged/etc/systemd/system/orvek-agent.service.d/ca.conf"
echo "operator's bundle" >"$merged/etc/orvek-agent/ca.pem"
node_dpkg --purge orvek-agent
! node_exec test -d "/proc/$running" || node_fail "the agent (PID $running) still runs after the purge"
for path in /usr/bin/orvek-agent /usr/bin/orvekctl /etc/orvek-agent/agent.yml /lib/systemd/system/orvek-agent.service \
  /etc/systemd/system/multi-user.target.wants/orvek-agent.service; do
  [ ! -e "$merged$path" ] && [ ! -L "$merged$path" ] || node_fail "$path is left after the purge"
done
for path in /etc/orvek-agent/ca.pem /etc/systemd/system/orvek-agent.service.d/ca.conf; do
  [ -e "$merged$path" ] || node_fail "the purge removed the operator's $path"
done
echo "--- purge: agent PID $running stopped; the operator's ca.pem and drop-in kept"

echo "PASS"
