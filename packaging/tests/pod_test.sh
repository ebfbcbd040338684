#!/usr/bin/env bash
# The container image run the way a Kubernetes pod with hostPID and
# hostNetwork runs it, on a booted Debian 12 node (systemd-nspawn, with
# systemd as its PID 1 like a real node):
#   - a private mount namespace whose root is the image's root file system
#     (unshare --mount, pivot_root), read-only;
#   - the node's PID and network namespaces, and a fresh /proc;
#   - the image's user, with the manifest's capabilities (CAP_SYS_PTRACE,
#     CAP_DAC_READ_SEARCH, CAP_SYS_NICE) as its bounding set and none of
#     its own, so that only the image's file capabilities give any;
#   - the configuration as a read-only file of the pod's group, as the
#     Secret mounts it.
# Against a receiver on loopback, the pod's heartbeat must describe the
# node: its disks as the agent run by hand on the node reports them, its OS
# and not the image's, its processes in top_procs, and a renice of a node
# process owned by another user that succeeds. Entering the running pod the
# way `kubectl exec` does (the image's user, the container's capability
# set), and with the agent's own capabilities, neither a root-owned file of
# the node nor a root process's memory may be written. The image must
# follow packaging/image_security.sh.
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
# shellcheck source=../image_security.sh
source "$here/../image_security.sh"

node_require_tools podman getcap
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
imageKey=$( (dpkg-deb -f "$deb" && dpkg-deb --fsys-tarfile "$deb" | tar -xO &&
  cat "$here/../build_image.sh" "$here/../image_security.sh") |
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
# The user the runtime starts the container and every `kubectl exec` as.
podUser=$(jq -r '.config.User // "0"' <<<"$config")
podUid=${podUser%%:*}
podGid=0
[ "$podUser" = "$podUid" ] || podGid=${podUser#*:}

root=$(node_root "$cache" "$deb")
node_overlay "$root" "$work"
merged=$NODE_MERGED
node_install_deb "$merged" "$deb"

# The image's root file system, unpacked onto the node where a container
# runtime would keep it.
podRoot=/var/lib/orvek-pod/rootfs
mkdir -p "$merged$podRoot"
# The file capabilities live in the security.capability attribute.
unpack=(tar -x --xattrs --xattrs-include=security.capability -C "$merged$podRoot")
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
chown "0:$podGid" "$merged$NODE_TEST_DIR/pod-agent.yml"
chmod 440 "$merged$NODE_TEST_DIR/pod-agent.yml"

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
# The image's user, with the pod's group (fsGroup) as well, and the three
# capabilities in the bounding set only.
exec /usr/bin/setpriv --reuid=$podUid --regid=$podGid --groups=$podGid --inh-caps=-all \
  --bounding-set=-all,+sys_ptrace,+dac_read_search,+sys_nice \
  /usr/bin/orvek-agent -config /etc/orvek-agent/agent.yml
EOF

node_boot "$merged" "orvek-pod-$$" "$work/boot.log"

# A busy process of another user on the node, for the renice.
node_exec sh -c 'setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "while :; do :; done" </dev/null >/dev/null 2>&1 &
  echo $! >/run/orvek-busy.pid'
busyPid=$(node_exec cat /run/orvek-busy.pid)

# Connections of another user on the node, for the TCP count.
node_hold_connections "$receiver" "$work"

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

# The node's TCP connections, those of other users included.
for rec in "$podRec" "$handRec"; do
  [ "$(jq -r .tcp_conns <<<"$rec")" -ge "$NODE_HELD" ] ||
    node_fail "tcp_conns is $(jq -r .tcp_conns <<<"$rec"), the node holds $NODE_HELD connections of another user"
done
echo "tcp_conns: in the pod $(jq -r .tcp_conns <<<"$podRec"), by hand $(jq -r .tcp_conns <<<"$handRec")"

# unshare, sh and setpriv each exec the next: the PID is the agent's.
podPid=$(node_exec cat /run/orvek-pod.pid)
[ "$(node_exec readlink "/proc/$podPid/exe")" = /usr/bin/orvek-agent ] ||
  node_fail "cannot find the pod's agent (PID $podPid)"
node_exec awk '$5 == "/" { print $6 }' "/proc/$podPid/mountinfo" | grep -q '^ro' ||
  node_fail "the pod's root is writable"

# What a process in the pod can write on the node. The targets: a file of
# root's on the node, and a root process of the node with a marker in its
# memory (the first bytes of its first writable mapping).
echo "node file" >"$merged$NODE_TEST_DIR/node-file"
chmod 644 "$merged$NODE_TEST_DIR/node-file"
rootPid=$(node_exec sh -c 'sleep 600 </dev/null >/dev/null 2>&1 & echo $!')
memAddr=$(node_exec awk '$2 ~ /^rw/ { split($1, a, "-"); print a[1]; exit }' "/proc/$rootPid/maps")
memAddr=$((16#$memAddr))
rootMemory() { node_exec dd if="/proc/$rootPid/mem" bs=1 skip="$memAddr" count=4 status=none | od -An -tx1; }
memBefore=$(rootMemory)
# pod_exec CAPS COMMAND...: COMMAND run inside the running pod (its mount
# namespace, the node's PID and network ones), as the image's user with the
# container's bounding set and CAPS ("" or ",+cap,...") as ambient
# capabilities: what `kubectl exec` starts, or code running in the agent.
pod_exec() {
  local caps=$1
  shift
  node_exec nsenter -t "$podPid" -m -r -w -- /usr/bin/setpriv --reuid="$podUid" --regid="$podGid" \
    --groups="$podGid" --bounding-set=-all,+sys_ptrace,+dac_read_search,+sys_nice \
    --inh-caps=-all"$caps" --ambient-caps=-all"$caps" -- "$@"
}
# Both writes, each reported as "written" or with the error it met.
writes='
  if err=$({ printf "pod\n" >>"/proc/1/root$1"; } 2>&1); then echo "file: written"; else echo "file: $err"; fi
  if err=$(printf ORVK 2>&1 | dd of="/proc/$2/mem" bs=1 seek="$3" conv=notrunc status=none 2>&1); then
    echo "memory: written"; else echo "memory: $err"; fi'
for who in "kubectl exec:" "the agent's capabilities:,+sys_ptrace,+dac_read_search"; do
  got=$(pod_exec "${who#*:}" sh -c "$writes" sh "$NODE_TEST_DIR/node-file" "$rootPid" "$memAddr" 2>&1) || true
  echo "writes from the pod, ${who%%:*} (uid $podUid): $(tr '\n' ' ' <<<"$got")"
  grep -q '^file: .*Permission denied' <<<"$got" ||
    node_fail "${who%%:*} in the pod writes a root-owned file of the node: $got"
  grep -q '^memory: .*Permission denied' <<<"$got" ||
    node_fail "${who%%:*} in the pod writes a root process's memory: $got"
done
[ "$(cat "$merged$NODE_TEST_DIR/node-file")" = "node file" ] || node_fail "the node's file changed"
[ "$(rootMemory)" = "$memBefore" ] || node_fail "the root process's memory changed"
node_exec sh -c "kill $rootPid"

# The agent runs as the image's user with the agent's two file capabilities
# only, and is not dumpable: its /proc entries belong to root.
[ "$(node_exec awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$podPid/status")" = "$podUid $podUid $podUid $podUid" ] ||
  node_fail "the pod's agent runs as $(node_exec awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$podPid/status")"
capEff=$(node_exec awk '/^CapEff:/ { print $2 }' "/proc/$podPid/status")
# CAP_DAC_READ_SEARCH (2) and CAP_SYS_PTRACE (19).
[ "$capEff" = 0000000000080004 ] || node_fail "the pod's agent has capabilities $capEff"
[ "$(node_exec stat -c %u "/proc/$podPid/status")" = 0 ] || node_fail "the pod's agent is dumpable"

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

# The image against its design: its user, exactly its file capabilities, no
# set-user-ID or set-group-ID file, and nothing of the build machine: no apt
# sources, an empty host name and name server list.
[ "$podUser" = "$IMAGE_UID:$IMAGE_GID" ] || node_fail "the image runs as '$podUser', not $IMAGE_UID:$IMAGE_GID"
fileCaps=$(cd "$merged$podRoot" && getcap -r . 2>/dev/null | sed 's|^\./|/|' | sort)
[ "$fileCaps" = "$(printf '%s\n' "${IMAGE_FILE_CAPS[@]}" | sort)" ] ||
  node_fail "the image's file capabilities are: $fileCaps"
setid=$(find "$merged$podRoot" -xdev -perm /6000 ! -type d -printf '/%P\n')
[ -z "$setid" ] || node_fail "set-user-ID or set-group-ID files in the image: $setid"
sourceFiles=$(find "$merged$podRoot/etc/apt" \( -name 'sources.list' -o -path '*/sources.list.d/*' \) -printf '/%P\n')
[ -z "$sourceFiles" ] || node_fail "apt sources in the image: $sourceFiles"
for f in etc/hostname etc/resolv.conf; do
  [ ! -s "$merged$podRoot/$f" ] || node_fail "the image's /$f holds: $(cat "$merged$podRoot/$f")"
done
# No file holds an entry of this machine's apt sources (a "deb ..." or
# "URIs: ..." line, with the mirror's name and any password in it) under
# any name.
# shellcheck disable=SC2046
grep -hE '^[[:space:]]*(deb(-src)?[[:space:]]|URIs:)' $(node_apt_sources) | sed -E 's/^[[:space:]]+//' |
  sort -u >"$work/source-lines"
[ -s "$work/source-lines" ] || node_fail "no entries in this machine's apt sources"
hits=$(grep -rlxF -f "$work/source-lines" "$merged$podRoot" || true)
[ -z "$hits" ] || node_fail "the image holds entries of this machine's apt sources in: $hits"
echo "OS: node '$nodeOS', image '$imageOS', pod reports '$podOS'"
echo "image: $(du -h "$image" | cut -f1) ($image)"

echo "PASS"
