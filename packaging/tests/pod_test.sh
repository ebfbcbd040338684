#!/usr/bin/env bash
# The container image run the way a Kubernetes pod with hostPID and
# hostNetwork runs it, on a booted Debian 12 node (systemd-nspawn, with
# systemd as its PID 1 like a real node):
#   - a private mount namespace whose root is the image's root file system
#     (unshare --mount, pivot_root), read-only;
#   - the node's PID and network namespaces, and a fresh /proc;
#   - the manifest's capabilities only (CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH,
#     CAP_SYS_NICE), no new privileges;
#   - the configuration as a read-only file, as the Secret mounts it.
# Against a receiver on loopback, the pod's heartbeat must describe the
# node: its disks as the agent run by hand on the node reports them, its OS
# and not the image's, its processes in top_procs, and a renice of a node
# process owned by another user that succeeds.
#
# Usage: pod_test.sh BUILD_DIR DEB RECEIVER_BIN
# The image (packaging/build_image.sh) and the node's mmdebstrap root are
# kept in BUILD_DIR/system-test between runs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: pod_test.sh BUILD_DIR DEB RECEIVER_BIN}" && pwd)
deb=$(realpath "${2:?usage: pod_test.sh BUILD_DIR DEB RECEIVER_BIN}")
receiver=$(realpath "${3:?usage: pod_test.sh BUILD_DIR DEB RECEIVER_BIN}")
# shellcheck source=node_lib.sh
source "$here/node_lib.sh"

node_require_tools podman
[ -f "$deb" ] || node_fail "no package $deb"

work=$(mktemp -d "$build/pod-test-run.XXXXXX")
cleanup() {
  node_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

# The image, made again only when the package's contents or the image
# script changed (each cpack run gives other bytes for the same contents).
cache=$build/system-test
mkdir -p "$cache"
imageKey=$( (dpkg-deb -f "$deb" && dpkg-deb --fsys-tarfile "$deb" | tar -xO && cat "$here/../build_image.sh") |
  sha256sum | cut -c1-16)
image=$cache/image-$imageKey.tar
(
  flock 9
  if [ ! -f "$image" ]; then
    KEEP_IMAGE=0 bash "$here/../build_image.sh" "$deb" "$image.tmp" "localhost/orvek-agent-test:$imageKey-$$" >&2
    mv "$image.tmp" "$image"
    find "$cache" -maxdepth 1 -name 'image-*.tar' ! -name "image-$imageKey.tar" -delete
  fi
) 9>"$cache/.image-lock" || node_fail "the image could not be built"

# The image's configuration: the entry point and its arguments.
blob() { tar -xOf "$image" "blobs/sha256/${1#sha256:}"; }
manifest=$(blob "$(tar -xOf "$image" index.json | jq -r '.manifests[0].digest')")
config=$(blob "$(jq -r .config.digest <<<"$manifest")")
entrypoint=$(jq -r '(.config.Entrypoint + .config.Cmd) | join(" ")' <<<"$config")
[ "$entrypoint" = "/usr/bin/orvek-agent -config /etc/orvek-agent/agent.yml" ] ||
  node_fail "the image's entry point is '$entrypoint'"
[ "$(jq -r '.layers | length' <<<"$manifest")" = 1 ] || node_fail "the image has more than one layer"

root=$(node_root "$cache" "$deb")
node_overlay "$root" "$work"
merged=$NODE_MERGED
node_install_deb "$merged" "$deb"

# The image's root file system, unpacked onto the node where a container
# runtime would keep it.
podRoot=/var/lib/orvek-pod/rootfs
mkdir -p "$merged$podRoot"
unpack=(tar -x -C "$merged$podRoot")
case "$(jq -r '.layers[0].mediaType' <<<"$manifest")" in *gzip) unpack+=(-z) ;; esac
blob "$(jq -r '.layers[0].digest' <<<"$manifest")" | "${unpack[@]}" ||
  node_fail "cannot unpack the image's layer"
imageOS=$(. "$merged$podRoot/etc/os-release" && echo "$ID $VERSION_ID")

# The node names itself differently from the image, so that a record can
# tell the two apart.
rm -f "$merged/etc/os-release"
printf 'ID=orveknode\nVERSION_ID=7\nPRETTY_NAME="orvek test node"\n' >"$merged/etc/os-release"
nodeOS="orveknode 7"

node_receiver "$receiver" "$work"
mkdir -p "$merged$NODE_TEST_DIR"
# The pod's configuration, as the Secret mounts it: renice on, with a
# threshold that any busy machine passes.
printf 'api_url: http://127.0.0.1:%s\ntoken: pod\ninterval: 2\ncpu_threshold: 0.01\nrenice_enabled: true\nrenice_consecutive: 1\n' \
  "$NODE_PORT" >"$merged$NODE_TEST_DIR/pod-agent.yml"
chmod 600 "$merged$NODE_TEST_DIR/pod-agent.yml"

# What the container runtime does, step by step. Run inside the node in a
# mount namespace of its own; the node's PID and network namespaces stay.
cat >"$merged$NODE_TEST_DIR/pod.sh" <<EOF
set -eu
root=$podRoot
mount --make-rprivate /
mount --bind "\$root" "\$root"
mount -t proc -o nosuid,nodev,noexec proc "\$root/proc"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "\$root/sys"
mount -t tmpfs -o nosuid,mode=755,size=64k tmpfs "\$root/dev"
for d in null zero full random urandom; do
  touch "\$root/dev/\$d"
  mount --bind "/dev/\$d" "\$root/dev/\$d"
done
mount --bind $NODE_TEST_DIR/pod-agent.yml "\$root/etc/orvek-agent/agent.yml"
mount -o remount,bind,ro "\$root/etc/orvek-agent/agent.yml"
# readOnlyRootFilesystem
mount -o remount,bind,ro "\$root"
# The old root goes below the new /dev (a tmpfs, so that the image stays
# unchanged) and is detached with its own umount, which the image lacks.
mkdir "\$root/dev/.oldroot"
cd "\$root"
pivot_root . dev/.oldroot
cd /
/dev/.oldroot/usr/bin/umount -l /dev/.oldroot
rmdir /dev/.oldroot
# Root, with only the three capabilities, and no new privileges.
exec /usr/bin/setpriv --no-new-privs --inh-caps=-all \
  --bounding-set=-all,+sys_ptrace,+dac_read_search,+sys_nice \
  /usr/bin/orvek-agent -config /etc/orvek-agent/agent.yml
EOF

node_boot "$merged" "orvek-pod-$$" "$work/boot.log"

# A busy process of another user on the node, for the renice.
node_exec sh -c 'setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "while :; do :; done" </dev/null >/dev/null 2>&1 &
  echo $! >/run/orvek-busy.pid'
busyPid=$(node_exec cat /run/orvek-busy.pid)

# By hand, as root on the node: the reference.
handRec=$(node_by_hand "$merged") || exit 1

# The pod.
node_exec sh -c "unshare --mount sh $NODE_TEST_DIR/pod.sh >/dev/null 2>$NODE_TEST_DIR/pod.log &
  echo \$! >/run/orvek-pod.pid"
podRec=$(await_record pod true 30) || {
  cat "$merged$NODE_TEST_DIR/pod.log" >&2 || true
  node_fail "no heartbeat from the pod"
}

show_disks "by hand, as root on the node" "$handRec" "in the pod" "$podRec"
same_disks "$handRec" "$podRec" || node_fail "the pod's disk list differs from the one by hand on the node"

podOS=$(jq -r .os <<<"$podRec")
[ "$podOS" = "$nodeOS" ] || node_fail "the pod reports the OS '$podOS', the node is '$nodeOS' (the image is '$imageOS')"
[ "$(jq -r .os <<<"$handRec")" = "$nodeOS" ] || node_fail "the agent by hand reports the OS $(jq -r .os <<<"$handRec")"

# The node's processes: its PID 1 and the busy process.
jq -e '[.top_procs[]?.pid] | index(1)' <<<"$podRec" >/dev/null ||
  node_fail "the pod's top_procs lack the node's PID 1: $(jq -c '[.top_procs[]? | [.pid, .nombre]]' <<<"$podRec")"
jq -e --argjson p "$busyPid" '[.top_procs[]?.pid] | index($p)' <<<"$podRec" >/dev/null ||
  node_fail "the pod's top_procs lack the node's busy process $busyPid: $(jq -c '[.top_procs[]? | [.pid, .nombre]]' <<<"$podRec")"

# The pod runs as root with exactly the three capabilities and a read-only
# root.
# unshare, sh and setpriv each exec the next: the PID is the agent's.
podPid=$(node_exec cat /run/orvek-pod.pid)
[ "$(node_exec readlink "/proc/$podPid/exe")" = /usr/bin/orvek-agent ] ||
  node_fail "cannot find the pod's agent (PID $podPid)"
[ "$(node_exec awk '/^Uid:/ { print $2 }' "/proc/$podPid/status")" = 0 ] || node_fail "the pod's agent is not root"
capEff=$(node_exec awk '/^CapEff:/ { print $2 }' "/proc/$podPid/status")
[ "$capEff" = 0000000000880004 ] || node_fail "the pod's agent has capabilities $capEff"
[ "$(node_exec awk '/^NoNewPrivs:/ { print $2 }' "/proc/$podPid/status")" = 1 ] || node_fail "the pod's agent may gain privileges"
node_exec awk '$5 == "/" { print $6 }' "/proc/$podPid/mountinfo" | grep -q '^ro' ||
  node_fail "the pod's root is writable"

# The renice of the node's busy process, run from inside the pod.
reniced=$(await_record pod '._renice_action != ""' 30) ||
  node_fail "no renice from the pod: $(cat "$merged$NODE_TEST_DIR/pod.log")"
action=$(jq -r ._renice_action <<<"$reniced")
case "$action" in
  *"(PID $busyPid,"*) ;;
  *) node_fail "the pod reniced another process: $action (busy process: $busyPid)" ;;
esac
# The nice value is field 19 of /proc/PID/stat (the name, "sh", has no blank).
nice=$(node_exec awk '{ print $19 }' "/proc/$busyPid/stat")
[ "$nice" = 19 ] || node_fail "the busy process has nice $nice after '$action'"
echo "renice from the pod: $action"
echo "OS: node '$nodeOS', image '$imageOS', pod reports '$podOS'"
echo "image: $(du -h "$image" | cut -f1) ($image)"

echo "PASS"
