#!/usr/bin/env bash
# Runs a command with aarch64 programs runnable under qemu-user:
#
#   scripts/emulate.sh [--net] COMMAND [ARGS...]
#
#   --net   the command gets a network namespace of its own, with only
#           loopback, up: the namespace's root may then bind the ports
#           below 1024 there (a test's name servers on port 53), which it
#           cannot do on the machine's network from inside a user
#           namespace
#
# The command runs in a user namespace of its own with a binfmt_misc
# instance of that namespace (Linux 6.7 or later), in which
# qemu-aarch64-static is registered for aarch64 ELF programs, under the
# name through which it keeps each program's own argv[0] (the P flag). So every
# arm64 program that the command starts, and every one that those start in
# turn, runs under the emulator, and the registration is private: it ends
# with the command and the machine's own binfmt_misc never sees it. The
# F flag has the kernel open the emulator at registration, so that it
# serves inside other mount namespaces and roots too.
set -euo pipefail

qemu=/usr/libexec/qemu-binfmt/aarch64-binfmt-P
[[ -x $qemu ]] || {
  echo "emulate: no qemu-aarch64-static (scripts/setup.sh arm64 installs it)" >&2
  exit 1
}
net=()
if [[ ${1:-} == --net ]]; then
  net=(--net)
  shift
fi
(($# > 0)) || {
  echo "usage: emulate.sh [--net] COMMAND [ARGS...]" >&2
  exit 2
}

if [[ ${1:-} != --inside ]]; then
  read -r major minor _ < <(uname -r | tr '.-' '  ')
  if ((major < 6 || (major == 6 && minor < 7))); then
    echo "emulate: Linux $(uname -r) cannot register binfmt_misc inside a user namespace (6.7 or later can)" >&2
    exit 1
  fi
  # Every user and group maps to itself (as root, a namespace may map all
  # of them), so that the tests that switch to other users (setpriv, a
  # forked child's setresuid) work in it as outside.
  [[ $(id -u) == 0 ]] || {
    echo "emulate: needs root, to map every user into the namespace" >&2
    exit 1
  }
  sync_dir=$(mktemp -d "${TMPDIR:-/tmp}/orvek-emulate.XXXXXX")
  trap 'rm -rf "$sync_dir"' EXIT
  mkfifo "$sync_dir/ready" "$sync_dir/go"
  unshare --user --mount "${net[@]}" "$0" --inside "$sync_dir" "$qemu" "${#net[@]}" "$@" &
  inner=$!
  read -r _ <"$sync_dir/ready"
  echo "0 0 4294967295" >"/proc/$inner/uid_map"
  echo "0 0 4294967295" >"/proc/$inner/gid_map"
  echo go >"$sync_dir/go"
  rc=0
  wait "$inner" || rc=$?
  exit "$rc"
fi
shift
sync_dir=$1
qemu=$2
own_net=$3
shift 3
echo ready >"$sync_dir/ready"
read -r _ <"$sync_dir/go"
if ((own_net)); then
  ip link set lo up
fi
mount -t binfmt_misc orvek-binfmt /proc/sys/fs/binfmt_misc
# ELF, 64-bit, little-endian, executable or shared object (static-pie),
# machine 183 (aarch64). The kernel decodes the \x escapes.
printf "%s" ":qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:$qemu:PF" \
  >/proc/sys/fs/binfmt_misc/register
exec "$@"
