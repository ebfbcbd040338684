#!/usr/bin/env bash
# Runs one platform of the container image under a real runtime, podman
# with runc, the way the DaemonSet starts it: the image's own entrypoint,
# command and user, a read-only root, all capabilities dropped but the
# three the image's programs carry, the configuration as a read-only
# volume. The agent must post a heartbeat to a receiver on loopback, and
# its record must name the platform's architecture.
#
#   packaging/tests/image_run.sh IMAGE.oci.tar ARCH RECEIVER
#
# ARCH is the Debian architecture of the platform (amd64, arm64); RECEIVER
# the heartbeat receiver (orvek-receiver) of this machine. As root; Linux
# 6.7 or later. Everything runs inside scripts/emulate.sh --net: a
# platform of another architecture runs under qemu-user there, and the
# runtime, the receiver and the agent share a network namespace of their
# own with only loopback. The image goes into a podman storage of its own,
# so no image of this machine is touched.
#
# Inside a user namespace the runtime can neither set up cgroups nor mount
# a /proc of the machine's PID namespace, nor raise a limit: runc runs in
# its rootless mode (no cgroups), the container gets a PID namespace of its
# own, and its limits are set below the machine's. Under qemu-user the
# emulator's credentials are the process's, so there the agent runs
# without the file capabilities of its binary; its record does not need
# them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
usage="usage: image_run.sh IMAGE.oci.tar ARCH RECEIVER"

if [[ ${1:-} != --inside ]]; then
  image=$(realpath "${1:?$usage}")
  arch=${2:?$usage}
  receiver=$(realpath "${3:?$usage}")
  for tool in podman runc jq; do
    command -v "$tool" >/dev/null || {
      echo "image run: FAIL: $tool is missing (scripts/setup.sh system installs it)" >&2
      exit 1
    }
  done
  exec "$src/scripts/emulate.sh" --net "$0" --inside "$image" "$arch" "$receiver"
fi
image=$2 arch=$3 receiver=$4
# shellcheck source=../image_security.sh
source "$here/../image_security.sh"
# shellcheck source=receiver_lib.sh
source "$here/receiver_lib.sh"
# shellcheck source=podman_lib.sh
source "$here/podman_lib.sh"

# shellcheck source=../../scripts/lib/common.sh
source "$src/scripts/lib/common.sh"
log_as "image run"
fail() { die "linux/$arch: $*"; }

# (podman takes a run folder of at most 50 characters.)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-ir.XXXXXX")
pm=(podman --root "$work/root" --runroot "$work/run" --storage-driver vfs
  --runtime runc --runtime-flag rootless=true)
name=orvek-image-run-$$
receiverPid=
started=
cleanup() {
  if [[ -n $started ]]; then "${pm[@]}" rm -f -t 5 "$name" >/dev/null 2>&1 || true; fi
  if [[ -n $receiverPid ]]; then
    kill "$receiverPid" 2>/dev/null || true
    wait "$receiverPid" 2>/dev/null || true
  fi
  podman_storage_remove "$work"
}
trap cleanup EXIT

"$receiver" --host 127.0.0.1 --port 0 --jsonl >"$work/received.jsonl" 2>"$work/receiver.err" &
receiverPid=$!
port=$(receiver_port "$work/receiver.err" "$receiverPid") || fail "the receiver did not start: $(cat "$work/receiver.err")"

id=$("${pm[@]}" pull -q --arch "$arch" "oci-archive:$image" 2>"$work/pull.err") ||
  fail "podman cannot take the image: $(cat "$work/pull.err")"
got=$("${pm[@]}" image inspect --format '{{.Os}}/{{.Architecture}} {{.User}}' "$id")
[[ $got == "linux/$arch $IMAGE_UID:$IMAGE_GID" ]] || fail "podman took the image $got"

mkdir -p "$work/config"
printf 'api_url: http://127.0.0.1:%s\ntoken: image-%s\ninterval: 2\n' "$port" "$arch" >"$work/config/agent.yml"
chgrp "$IMAGE_GID" "$work/config/agent.yml"
chmod 640 "$work/config/agent.yml"
"${pm[@]}" run -d --name "$name" --network=host --read-only --cap-drop=all \
  --cap-add=SYS_PTRACE,DAC_READ_SEARCH,SYS_NICE --ulimit nofile=4096:4096 --ulimit nproc=4096:4096 \
  -v "$work/config:/etc/orvek-agent:ro" "$id" >/dev/null 2>"$work/run.err" ||
  fail "podman cannot start the image: $(cat "$work/run.err")"
started=1

# A generous bound: under the emulator the agent runs several times slower.
rec=
for ((i = 0; i < 300; i++)); do
  rec=$(jq -cn --arg t "image-$arch" 'first(inputs | select(.heartbeat.token == $t) | .heartbeat.metricas | fromjson)' \
    "$work/received.jsonl" 2>/dev/null || true)
  [[ -n $rec ]] && break
  [[ $("${pm[@]}" inspect --format '{{.State.Running}}' "$name") == true ]] || break
  sleep 0.2
done
[[ -n $rec ]] || fail "no heartbeat from the image; its log: $("${pm[@]}" logs "$name" 2>&1)"
[[ $(jq -r .arch <<<"$rec") == "$arch" ]] || fail "the record says arch $(jq -r .arch <<<"$rec")"
pid=$("${pm[@]}" inspect --format '{{.State.Pid}}' "$name")
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
[[ $uid == "$IMAGE_UID" ]] || fail "the agent runs as uid $uid, not the image's $IMAGE_UID"
echo "image run: linux/$arch: podman ran the image's entrypoint as uid $uid; its heartbeat: $(jq -c '{hostname, os, arch, cpu, tcp_conns, top_procs: [.top_procs[0].nombre]}' <<<"$rec")"
