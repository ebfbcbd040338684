# shellcheck shell=bash
# Shared by the system test and the pod test: a Debian 12 machine booted
# with systemd-nspawn from a cached mmdebstrap root, a heartbeat receiver on
# loopback and the reading of the records it got. Sourced, not run.
#
# Every process started here is recorded by PID and stopped by PID in
# node_cleanup, which the sourcing script calls from its EXIT trap.

# shellcheck source=receiver_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/receiver_lib.sh"
# shellcheck source=../../scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
# shellcheck source=../../scripts/lib/apt.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/apt.sh"

node_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Exit status that ctest reports as a skip (SKIP_RETURN_CODE).
NODE_SKIP=77

node_skip() {
  echo "SKIP: $*"
  exit "$NODE_SKIP"
}

node_require_tools() {
  [ "$(id -u)" = 0 ] || node_skip "needs root (mmdebstrap, mounts, systemd-nspawn)"
  local tool
  for tool in mmdebstrap systemd-nspawn nsenter unshare jq flock "$@"; do
    command -v "$tool" >/dev/null || node_fail "$tool is missing (scripts/setup.sh installs it)"
  done
}

# The apt sources that mmdebstrap uses (scripts/lib/apt.sh), separated by
# blanks.
node_apt_sources() {
  local out
  out=$(machine_apt_sources | paste -sd' ')
  [ -n "$out" ] || node_fail "no apt sources found for mmdebstrap"
  echo "$out"
}

# The names of the packages in the Depends field of a .deb (first choice of
# each alternative, without versions).
deb_depends() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' | grep -v '^$'
}

# node_root CACHE_DIR DEB [SUITE]: prints the folder of a Debian root of
# SUITE (default bookworm, Debian 12) with systemd and the package's
# dependencies (not the package itself, which every run installs afresh
# into its own overlay). The root is made once per package list and set of
# apt sources and kept under CACHE_DIR. For another release than this
# machine's, its apt sources are taken with the release's name replaced.
node_root() {
  local cache=$1 deb=$2 suite=${3:-bookworm} includes sources own f n=0 renamed=()
  includes=$( (printf '%s\n' systemd systemd-sysv dbus && deb_depends "$deb") | sort -u | paste -sd,)
  read -r -a sources <<<"$(node_apt_sources)"
  own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ "$suite" != "$own" ]; then
    mkdir -p "$cache/sources-$suite"
    for f in "${sources[@]}"; do
      sed -E "s/\\b$own\\b/$suite/g" "$f" >"$cache/sources-$suite/$n.${f##*.}"
      renamed+=("$cache/sources-$suite/$n.${f##*.}")
      n=$((n + 1))
    done
    sources=("${renamed[@]}")
  fi
  cached_root "$cache" node "$includes" mmdebstrap --variant=apt --include="$includes" \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' "$suite" @ROOT@ "${sources[@]}"
}

# node_overlay LOWER WORK: mounts a writable overlay of LOWER on WORK/merged
# (the cached root stays untouched) and prints its path.
NODE_MERGED=
node_overlay() {
  local lower=$1 work=$2
  mkdir -p "$work/upper" "$work/ovl" "$work/merged"
  mount -t overlay orvek-node -o "lowerdir=$lower,upperdir=$work/upper,workdir=$work/ovl" "$work/merged" ||
    node_fail "cannot mount an overlay on $work/merged"
  NODE_MERGED=$work/merged
}

# Installs the package into the overlay, offline: its dependencies are in
# the root already.
node_install_deb() {
  local merged=$1 deb=$2
  cp "$deb" "$merged/tmp/orvek-agent.deb"
  chroot "$merged" dpkg -i /tmp/orvek-agent.deb >"$merged/tmp/dpkg.log" 2>&1 || {
    cat "$merged/tmp/dpkg.log" >&2
    node_fail "dpkg -i of the package failed in the node"
  }
  rm -f "$merged/tmp/orvek-agent.deb"
}

# node_boot MERGED NAME LOG: boots the root with systemd as its PID 1 and
# waits until the boot is done. Sets NODE_NSPAWN_PID and NODE_LEADER (the
# node's PID 1 as this machine sees it).
NODE_NSPAWN_PID=
NODE_LEADER=
node_boot() {
  local merged=$1 name=$2 log=$3 i state
  # --register=no --keep-unit: this machine's PID 1 need not be systemd.
  systemd-nspawn --quiet --register=no --keep-unit --machine="$name" -D "$merged" --boot \
    --console=passive >"$log" 2>&1 &
  NODE_NSPAWN_PID=$!
  for ((i = 0; i < 200; i++)); do
    kill -0 "$NODE_NSPAWN_PID" 2>/dev/null || { cat "$log" >&2; node_fail "systemd-nspawn ended during the boot"; }
    NODE_LEADER=$(ps -o pid=,comm= --ppid "$NODE_NSPAWN_PID" | awk '$2 == "systemd" { print $1 }' || true)
    [ -n "$NODE_LEADER" ] && break
    sleep 0.1
  done
  [ -n "$NODE_LEADER" ] || node_fail "the node's systemd did not start"
  # "running", or "degraded" when a unit that does not matter here failed.
  # Until systemd has opened its control socket systemctl fails at once.
  local deadline=$((SECONDS + 90))
  state=
  while ((SECONDS < deadline)); do
    state=$(timeout 90 nsenter -t "$NODE_LEADER" -a systemctl is-system-running --wait 2>/dev/null || true)
    case "$state" in running | degraded | maintenance | stopping | offline) break ;; esac
    kill -0 "$NODE_NSPAWN_PID" 2>/dev/null || break
    sleep 0.2
  done
  case "$state" in
    running | degraded) ;;
    *)
      cat "$log" >&2
      node_fail "the node did not finish booting (state '$state')"
      ;;
  esac
}

# Runs a command inside the node, in all of its namespaces, as its root.
node_exec() {
  nsenter -t "$NODE_LEADER" -a "$@"
}

NODE_RECEIVER_PID=
NODE_RECEIVER_OUT=
NODE_PORT=
# node_receiver BIN WORK: the heartbeat receiver on 127.0.0.1, on a port of
# the kernel's choice. The node shares this machine's network, so the agents
# inside it reach it on the same address.
node_receiver() {
  local bin=$1 work=$2
  NODE_RECEIVER_OUT=$work/received.jsonl
  "$bin" --host 127.0.0.1 --port 0 --jsonl >"$NODE_RECEIVER_OUT" 2>"$work/receiver.err" &
  NODE_RECEIVER_PID=$!
  NODE_PORT=$(receiver_port "$work/receiver.err" "$NODE_RECEIVER_PID") || node_fail "the receiver did not start"
}

# The folder inside the node where the tests keep their own files.
NODE_TEST_DIR=/var/lib/orvek-test

# node_by_hand MERGED [JQ_CONDITION]: the agent run by hand, as root on the
# booted node, with a configuration of its own (token "by-hand"); prints its
# first record that meets the condition.
node_by_hand() {
  local merged=$1 cond=${2:-true} rec
  mkdir -p "$merged$NODE_TEST_DIR"
  printf 'api_url: http://127.0.0.1:%s\ntoken: by-hand\ninterval: 2\n' "$NODE_PORT" >"$merged$NODE_TEST_DIR/by-hand.yml"
  node_exec sh -c "/usr/bin/orvek-agent -config $NODE_TEST_DIR/by-hand.yml >/dev/null 2>$NODE_TEST_DIR/by-hand.log &"
  rec=$(await_record by-hand "$cond" 30) || {
    cat "$merged$NODE_TEST_DIR/by-hand.log" >&2 || true
    node_fail "no heartbeat from the agent run by hand"
  }
  echo "$rec"
}

# await_record TOKEN [JQ_CONDITION [TIMEOUT]]: prints the first record
# (the decoded metrics text, with the heartbeat's renice_action added as
# "_renice_action") that came with TOKEN and meets the condition.
await_record() {
  local token=$1 cond=${2:-true} timeout=${3:-30} deadline rec
  deadline=$((SECONDS + timeout))
  while ((SECONDS < deadline)); do
    # jq stops at the first match itself: cut off by head with more to
    # print, it would fail the pipeline and end the test under set -e.
    rec=$(jq -cn --arg t "$token" "first(inputs | select(.heartbeat.token == \$t)
      | (.heartbeat.metricas | fromjson) + {_renice_action: (.heartbeat.renice_action // \"\")}
      | select($cond))" "$NODE_RECEIVER_OUT" 2>/dev/null || true)
    if [ -n "$rec" ]; then
      echo "$rec"
      return 0
    fi
    sleep 0.3
  done
  return 1
}

# The disk list of a record, one file system a line: mount point, size,
# use and free space.
disk_table() {
  jq -r '(.discos // [])[] | "\(.ruta)\t\(.total_gb)\t\(.usado_gb)\t\(.libre_gb)"' <<<"$1"
}

# same_disks A B: the two records list the same mount points in the same
# order with the same sizes; use and free space may differ by 1 GB, since
# the machine keeps writing between the two samples.
same_disks() {
  jq -e -n --argjson a "$1" --argjson b "$2" '
    ($a.discos // []) as $x | ($b.discos // []) as $y
    | ($x | length) == ($y | length)
      and ([range(0; $x | length)] | all(. as $i
        | $x[$i].ruta == $y[$i].ruta and $x[$i].total_gb == $y[$i].total_gb
          and (($x[$i].usado_gb - $y[$i].usado_gb) | fabs) <= 1
          and (($x[$i].libre_gb - $y[$i].libre_gb) | fabs) <= 1))' >/dev/null
}

# Prints two disk lists side by side under their titles.
show_disks() { # TITLE_A RECORD_A TITLE_B RECORD_B
  echo "--- $1"
  disk_table "$2"
  echo "--- $3"
  disk_table "$4"
}

# Stops the node (a clean power-off, then SIGKILL after 30 s), the
# receiver, and takes the overlay down.
node_cleanup() {
  local i
  if [ -n "$NODE_NSPAWN_PID" ] && kill -0 "$NODE_NSPAWN_PID" 2>/dev/null; then
    kill -TERM "$NODE_NSPAWN_PID" 2>/dev/null || true
    for ((i = 0; i < 300; i++)); do
      kill -0 "$NODE_NSPAWN_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$NODE_NSPAWN_PID" 2>/dev/null || true
    wait "$NODE_NSPAWN_PID" 2>/dev/null || true
  fi
  if [ -n "$NODE_HOLDING_PID" ]; then
    kill -KILL "$NODE_HOLDING_PID" 2>/dev/null || true
    wait "$NODE_HOLDING_PID" 2>/dev/null || true
  fi
  if [ -n "$NODE_HOLDER_PID" ]; then
    kill "$NODE_HOLDER_PID" 2>/dev/null || true
    wait "$NODE_HOLDER_PID" 2>/dev/null || true
  fi
  if [ -n "$NODE_RECEIVER_PID" ]; then
    kill "$NODE_RECEIVER_PID" 2>/dev/null || true
    wait "$NODE_RECEIVER_PID" 2>/dev/null || true
  fi
  if [ -n "$NODE_MERGED" ] && mountpoint -q "$NODE_MERGED"; then
    umount "$NODE_MERGED" 2>/dev/null || umount -l "$NODE_MERGED" || true
  fi
}

NODE_HOLDER_PID=
NODE_HOLDING_PID=
NODE_HELD=12
# node_hold_connections BIN WORK: NODE_HELD TCP connections on loopback,
# held open by a process of another user (nobody) on the node: the client
# ends of connections to a second receiver on this machine, which never
# answers them (it waits for the first one's request, the others stay in
# its backlog of 16). A count of the node's TCP connections includes them.
node_hold_connections() {
  local bin=$1 work=$2 port
  "$bin" --host 127.0.0.1 --port 0 >/dev/null 2>"$work/holder.err" &
  NODE_HOLDER_PID=$!
  port=$(receiver_port "$work/holder.err" "$NODE_HOLDER_PID") || node_fail "the second receiver did not start"
  # nsenter itself in the background (not through node_exec, a function,
  # whose subshell would stand between), so that cleanup ends it by its PID:
  # it stays to reap the holder, and may be stopped by then.
  nsenter -t "$NODE_LEADER" -a setpriv --reuid=65534 --regid=65534 --clear-groups bash -c "
    for ((i = 0; i < $NODE_HELD; i++)); do exec {fd}<>/dev/tcp/127.0.0.1/$port; done
    echo held >/tmp/orvek-held; exec sleep 600" </dev/null >/dev/null 2>&1 &
  NODE_HOLDING_PID=$!
  for ((i = 0; i < 100; i++)); do
    node_exec test -e /tmp/orvek-held && return
    sleep 0.05
  done
  node_fail "the node's connections to port $port were not made"
}

# attack_table SETTING FILE...: checks the attack probe's lines (one file per
# role, named ROLE.out, "NAME: done (...)" or "NAME: refused (...)") and
# prints them. Every attack must be refused to each of the agent's
# processes, but renice and the priority change for the collector when
# renice runs, and a TCP connection from the sender where the runtime
# refuses Landlock (its line says "sin Landlock").
attack_table() {
  local setting=$1 file role line bad=0
  shift
  for file in "$@"; do
    role=$(basename "$file" .out)
    while IFS= read -r line; do
      echo "$setting | $role | $line"
      case $role:$line in
        # The probe's own credentials under a runtime's seccomp profile
        # that refuses the ptrace family: those calls alone must fail.
        none-profile:"process_vm_writev: done"* | none-profile:"pidfd_getfd: done"* | none-profile:"ptrace: done"* | \
          none-profile:"io_uring: done"*) bad=1 ;;
        none:* | none-profile:* | *:"role "*) ;;
        collector-renice:"exec renice: done"* | collector-renice:"setpriority: done"*) ;;
        sender:"tcp connect: done"*) grep -q 'sin Landlock' "$file" || bad=1 ;;
        *": done"*) bad=1 ;;
      esac
    done <"$file"
    grep -q ': refused\|: done' "$file" || bad=1
  done
  [ "$bad" = 0 ] || node_fail "$setting: an attack was not refused to one of the agent's processes"
}
