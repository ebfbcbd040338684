#!/usr/bin/env bash
# The arm64 agent in a whole arm64 Debian 12 root, under emulation: the
# root is made with mmdebstrap (minbase, arm64) and kept as a tar file in
# the user's cache (ORVEK_ROOT_CACHE, else ~/.cache/orvek-agent/roots),
# since making it runs every maintainer script under the emulator (two to
# three minutes). Its key holds the machine's apt sources and the ISO week,
# so a root is at most a week behind the archive. The agent runs chrooted in it and
# posts to a receiver on loopback; its heartbeat must say arm64, list the
# root file system with its size, and name the root's own OS.
#
# Usage: arm64_root_test.sh BUILD_DIR AGENT_BIN RECEIVER_BIN
# As root only (exit 77 otherwise). Everything runs inside
# scripts/emulate.sh: the arm64 programs (mmdebstrap's maintainer scripts,
# the agent, the receiver) run under qemu-user registered in a private
# binfmt_misc.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/lib/common.sh
source "$src/scripts/lib/common.sh"
# shellcheck source=../../scripts/lib/apt.sh
source "$src/scripts/lib/apt.sh"
log_as "arm64 root"
if [[ ${1:-} != --inside ]]; then
  build=$(cd "${1:?usage: arm64_root_test.sh BUILD_DIR AGENT_BIN RECEIVER_BIN}" && pwd)
  agent=$(realpath "${2:?usage: arm64_root_test.sh BUILD_DIR AGENT_BIN RECEIVER_BIN}")
  receiver=$(realpath "${3:?usage: arm64_root_test.sh BUILD_DIR AGENT_BIN RECEIVER_BIN}")
  if [[ $(id -u) != 0 ]]; then
    echo "SKIP: the arm64 root test runs as root only"
    exit 77
  fi
  for tool in mmdebstrap jq qemu-aarch64-static; do
    command -v "$tool" >/dev/null || {
      echo "FAIL: no $tool (scripts/setup.sh arm64 installs it)" >&2
      exit 1
    }
  done
  check_static_pie "$agent" arm64
  mkdir -p "$build/system-test"
  cache=${ORVEK_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvek-agent/roots}
  mapfile -t sources < <(machine_apt_sources)
  tarball=$(cached_root "$cache" bookworm-arm64 "$(date -u +%G-%V)" "$src/scripts/emulate.sh" mmdebstrap --mode=root \
    --variant=minbase --architectures=arm64 --format=tar bookworm @ROOT@ "${sources[@]}")
  work=$(mktemp -d "$build/system-test/arm64-run.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  "$src/scripts/emulate.sh" unshare --mount "$0" --inside "$work" "$tarball" "$agent" "$receiver"
  exit
fi

work=$2 tarball=$3 agent=$4 receiver=$5
fail() { die "$@"; }
root=$work/root
mkdir -p "$root"
# (Device nodes cannot be made in a user namespace; the machine's /dev is
# bound over the root's below.)
tar -C "$root" --exclude=./dev/* -xf "$tarball"
install -D -m 0755 "$agent" "$root/usr/local/bin/orvek-agent"
grep -qx 'ID=debian' "$root/etc/os-release" || fail "the root is not Debian: $(cat "$root/etc/os-release")"
[[ $(chroot "$root" dpkg --print-architecture) == arm64 ]] || fail "the root is not arm64"

"$receiver" --host 127.0.0.1 --port 0 --jsonl >"$work/received.jsonl" 2>"$work/receiver.err" &
receiverPid=$!
agentPid=
cleanup() {
  [[ -z $agentPid ]] || kill "$agentPid" 2>/dev/null || true
  kill "$receiverPid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
# shellcheck source=receiver_lib.sh
source "$src/packaging/tests/receiver_lib.sh"
port=$(receiver_port "$work/receiver.err" "$receiverPid") || fail "the receiver did not start"

# The root sees the machine's /proc, /sys and /dev (a mount namespace of
# this test's own; nothing is mounted on the machine).
for d in proc sys dev; do mount --rbind "/$d" "$root/$d"; done
mkdir -p "$root/etc/orvek-agent"
printf 'api_url: http://127.0.0.1:%s\ntoken: arm64-root\ninterval: 2\n' "$port" >"$root/etc/orvek-agent/agent.yml"
chroot "$root" /usr/local/bin/orvek-agent -config /etc/orvek-agent/agent.yml >"$work/agent.log" 2>&1 &
agentPid=$!

# A generous bound: the emulator runs the agent several times slower.
rec=
for ((i = 0; i < 300; i++)); do
  # (jq stops at the first record itself: cut off by head, it would fail
  # the pipeline, and set -e would end the test without a word.)
  rec=$(jq -cn 'first(inputs | select(.heartbeat.token == "arm64-root") | .heartbeat.metricas | fromjson)' \
    "$work/received.jsonl" 2>/dev/null) || rec=""
  [[ -n $rec ]] && break
  kill -0 "$agentPid" 2>/dev/null || break
  sleep 0.2
done
[[ -n $rec ]] || fail "no heartbeat from the agent in the arm64 root; its log: $(cat "$work/agent.log")"
echo "record: $rec"
[[ $(jq -r .arch <<<"$rec") == arm64 ]] || fail "arch is $(jq -r .arch <<<"$rec"), not arm64"
# The OS is the root's own, from its os-release ("debian 12").
os=$(. "$root/etc/os-release" && echo "$ID $VERSION_ID")
[[ $(jq -r .os <<<"$rec") == "$os" ]] || fail "os is $(jq -r .os <<<"$rec"), not the root's $os"
jq -e '.discos | map(select(.ruta == "/" and .total_gb > 0)) | length == 1' <<<"$rec" >/dev/null ||
  fail "the record lists no root file system with a size: $(jq -c .discos <<<"$rec")"
echo "PASS"
