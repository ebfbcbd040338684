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
# the node nor a root process's memory may be written. Under podman, the
# attack probe with each process's credentials is refused every attack;
# under the seccomp profile that the manifest offers, with no new
# privileges, the agent still sends heartbeats and the probe run by exec is
# refused the ptrace family and io_uring. The image must follow
# packaging/image_security.sh.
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
# shellcheck source=podman_lib.sh
source "$here/podman_lib.sh"

node_require_tools podman runc getcap readelf zstd file
[ -f "$deb" ] || node_fail "no package $deb"
# The image holds the static programs only: a dynamic build has no image.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/orvek-agent | file -b - | grep -q 'static-pie linked' ||
  node_skip "the package is not of the static build (-DORVEK_STATIC=ON), the image needs it"

work=$(mktemp -d "$build/pod-test-run.XXXXXX")
podmanStarted=
profileStarted=
podmanDir=
victimPid=
cleanup() {
  if [ -n "$victimPid" ]; then
    kill "$victimPid" 2>/dev/null || true
    wait "$victimPid" 2>/dev/null || true
  fi
  if [ -n "$podmanStarted" ]; then "${pm[@]}" rm -f -t 5 "$podmanName" >/dev/null 2>&1 || true; fi
  if [ -n "$profileStarted" ]; then "${pm[@]}" rm -f -t 5 "$profileName" >/dev/null 2>&1 || true; fi
  if [ -n "$podmanDir" ]; then podman_storage_remove "$podmanDir"; fi
  node_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

# The image, made again only when the package's contents or the image
# script or a library it sources changed (each cpack run gives other bytes
# for the same contents).
cache=$build/system-test
mkdir -p "$cache"
imageKey=$( (dpkg-deb -f "$deb" && dpkg-deb --fsys-tarfile "$deb" | tar -xO &&
  cat "$here/../build_image.sh" "$here/../image_security.sh" \
    "$here/../../scripts/lib/common.sh" "$here/../../scripts/lib/apt.sh") |
  sha256sum | cut -c1-16)
image=$cache/image-$imageKey.tar
(
  flock 9
  if [ ! -f "$image" ]; then
    bash "$here/../build_image.sh" "$image.tmp" "$deb" >&2
    mv "$image.tmp" "$image"
    find "$cache" -maxdepth 1 -name 'image-*.tar' ! -name "image-$imageKey.tar" -delete
  fi
) 9>"$cache/.image-lock" || node_fail "the image could not be built"

# The image of this machine's platform, from the index that the archive
# names, and its configuration: the entry point and its arguments.
blob() { tar -xOf "$image" "blobs/sha256/${1#sha256:}"; }
arch=$(dpkg --print-architecture)
index=$(blob "$(tar -xOf "$image" index.json | jq -r '.manifests[0].digest')")
[ "$(jq -r .mediaType <<<"$index")" = application/vnd.oci.image.index.v1+json ] || node_fail "the archive holds no image index"
manifest=$(blob "$(jq -r --arg a "$arch" '.manifests[] | select(.platform == {architecture: $a, os: "linux"}) | .digest' <<<"$index")") ||
  node_fail "the image index has no linux/$arch: $(jq -c '[.manifests[].platform]' <<<"$index")"
config=$(blob "$(jq -r .config.digest <<<"$manifest")")
version=$(dpkg-deb -f "$deb" Version)
labels=$(jq -c '.config.Labels | [.["org.opencontainers.image.title"], .["org.opencontainers.image.version"]]' <<<"$config")
[ "$labels" = "[\"orvek-agent\",\"$version\"]" ] ||
  node_fail "the image's labels are $(jq -c .config.Labels <<<"$config"), not the title and the version $version"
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
case "$(jq -r '.layers[0].mediaType' <<<"$manifest")" in
  *gzip) unpack+=(-z) ;;
  *zstd) unpack+=(--use-compress-program='zstd --long=31') ;;
esac
blob "$(jq -r '.layers[0].digest' <<<"$manifest")" | "${unpack[@]}" ||
  node_fail "cannot unpack the image's layer"
[ ! -e "$merged$podRoot/etc/os-release" ] || node_fail "the image names an OS: $(cat "$merged$podRoot/etc/os-release")"
# The image's environment, as the runtime hands it to the agent.
imageEnv=$(jq -r '.config.Env // [] | map("export " + @sh) | join("\n")' <<<"$config")

# The image has no shell and no tools. What runs inside the pod's mount
# namespace for the test (the runtime's last steps, `kubectl exec`) is the
# node's own programs, reached through descriptor 9, which holds the node's
# root: each is started by the node's loader with the node's libraries, and
# nothing of the node is mounted into the pod.
nodeLd=$(readelf -l "$merged/usr/bin/setpriv" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
[ -n "$nodeLd" ] || node_fail "cannot find the node's loader"
multiarch=$(uname -m)-linux-gnu
node=/proc/self/fd/9
nodeLoader=("$node$nodeLd" --library-path "$node/lib/$multiarch:$node/usr/lib/$multiarch")
nodeTool="${nodeLoader[*]} $node"

# The node names itself differently from the image, so that a record can
# tell the two apart.
rm -f "$merged/etc/os-release"
printf 'ID=orveknode\nVERSION_ID=7\nPRETTY_NAME="orvek test node"\n' >"$merged/etc/os-release"
nodeOS="orveknode 7"

node_receiver "$receiver" "$work"
mkdir -p "$merged$NODE_TEST_DIR"
# The pod's configuration, as the Secret mounts it: renice on, with a
# threshold that any busy machine passes.
mkdir -p "$merged$NODE_TEST_DIR/pod-config"
printf 'api_url: http://127.0.0.1:%s\ntoken: pod\ninterval: 2\ncpu_threshold: 0.01\nrenice_enabled: true\nrenice_consecutive: 1\n' \
  "$NODE_PORT" >"$merged$NODE_TEST_DIR/pod-config/agent.yml"
chown "0:$podGid" "$merged$NODE_TEST_DIR/pod-config/agent.yml"
chmod 440 "$merged$NODE_TEST_DIR/pod-config/agent.yml"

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
# The Secret's volume.
mount --bind $NODE_TEST_DIR/pod-config "\$root/etc/orvek-agent"
mount -o remount,bind,ro "\$root/etc/orvek-agent"
# readOnlyRootFilesystem
mount -o remount,bind,ro "\$root"
# The old root goes below the new /dev (a tmpfs, so that the image stays
# unchanged) and is detached; descriptor 9 keeps the node's programs at
# hand, and the agent does not inherit it.
exec 9</
mkdir "\$root/dev/.oldroot"
cd "\$root"
pivot_root . dev/.oldroot
cd /
$nodeTool/usr/bin/umount -l /dev/.oldroot
$nodeTool/usr/bin/rmdir /dev/.oldroot
# The image's environment only.
unset PATH
$imageEnv
# The image's user, with the pod's group (fsGroup) as well, and the three
# capabilities in the bounding set only.
exec $nodeTool/usr/bin/setpriv --reuid=$podUid --regid=$podGid --groups=$podGid --inh-caps=-all \
  --bounding-set=-all,+sys_ptrace,+dac_read_search,+sys_nice \
  -- $nodeTool/bin/sh -c 'exec 9<&- && exec "\$@"' sh /usr/bin/orvek-agent -config /etc/orvek-agent/agent.yml
EOF

node_boot "$merged" "orvek-pod-$$" "$work/boot.log"

# A busy process of another user on the node, for the renice. It holds some
# 30 MB (the output of seq in a variable), so that it stays among the ten
# largest processes that top_procs lists beside the agents' own processes.
node_exec sh -c 'setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "x=\$(seq 1 4000000); while :; do :; done" </dev/null >/dev/null 2>&1 &
  echo $! >/run/orvek-busy.pid'
busyPid=$(node_exec cat /run/orvek-busy.pid)

# Connections of another user on the node, for the TCP count.
node_hold_connections "$receiver" "$work"

# By hand, as root on the node: the reference.
handRec=$(node_by_hand "$merged") || exit 1

# The pod.
node_exec sh -c "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin unshare --mount sh $NODE_TEST_DIR/pod.sh >/dev/null 2>$NODE_TEST_DIR/pod.log &
  echo \$! >/run/orvek-pod.pid"
podRec=$(await_record pod true 30) || {
  cat "$merged$NODE_TEST_DIR/pod.log" >&2 || true
  node_fail "no heartbeat from the pod"
}

show_disks "by hand, as root on the node" "$handRec" "in the pod" "$podRec"
same_disks "$handRec" "$podRec" || node_fail "the pod's disk list differs from the one by hand on the node"

podOS=$(jq -r .os <<<"$podRec")
[ "$podOS" = "$nodeOS" ] || node_fail "the pod reports the OS '$podOS', the node is '$nodeOS'"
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
# pod_exec CAPS SETPRIV_OPTION COMMAND...: COMMAND run inside the running
# pod (its mount namespace, the node's PID and network ones), as the image's
# user with the container's bounding set and CAPS ("" or ",+cap,...") as
# ambient capabilities: what `kubectl exec` or the kubelet's exec probe
# starts, or code running in the agent. SETPRIV_OPTION ("" or one more
# option of setpriv) changes that. Descriptor 9 holds the node's root.
pod_exec() {
  local caps=$1 opt=$2
  shift 2
  # shellcheck disable=SC2016
  node_exec sh -c 'exec 9</ && exec nsenter -t "$0" -m -r -w -- "$@"' "$podPid" \
    "${nodeLoader[@]}" "$node/usr/bin/setpriv" --reuid="$podUid" --regid="$podGid" \
    --groups="$podGid" --bounding-set=-all,+sys_ptrace,+dac_read_search,+sys_nice \
    --inh-caps=-all"$caps" --ambient-caps=-all"$caps" ${opt:+"$opt"} -- "$@"
}
# A program of the image, run by pod_exec without the node's descriptor.
inImage=("${nodeLoader[@]}" "$node/bin/sh" -c 'exec 9<&- && exec "$@"' sh)
# Both writes, each reported as "written" or with the error it met; the
# node's dd, since the image has none.
writes='
  if err=$({ printf "pod\n" >>"/proc/1/root$1"; } 2>&1); then echo "file: written"; else echo "file: $err"; fi
  if err=$(printf ORVK 2>&1 | @DD@ of="/proc/$2/mem" bs=1 seek="$3" conv=notrunc status=none 2>&1); then
    echo "memory: written"; else echo "memory: $err"; fi'
writes=${writes//@DD@/$nodeTool/usr/bin/dd}
for who in "kubectl exec:" "the agent's capabilities:,+sys_ptrace,+dac_read_search"; do
  got=$(pod_exec "${who#*:}" "" "${nodeLoader[@]}" "$node/bin/sh" -c "$writes" sh \
    "$NODE_TEST_DIR/node-file" "$rootPid" "$memAddr" 2>&1) || true
  echo "writes from the pod, ${who%%:*} (uid $podUid): $(tr '\n' ' ' <<<"$got")"
  grep -q '^file: .*Permission denied' <<<"$got" ||
    node_fail "${who%%:*} in the pod writes a root-owned file of the node: $got"
  grep -q '^memory: .*Permission denied' <<<"$got" ||
    node_fail "${who%%:*} in the pod writes a root process's memory: $got"
done
[ "$(cat "$merged$NODE_TEST_DIR/node-file")" = "node file" ] || node_fail "the node's file changed"
[ "$(rootMemory)" = "$memBefore" ] || node_fail "the root process's memory changed"
node_exec sh -c "kill $rootPid"

# The startup probe, `orvekctl hostview`, as the kubelet runs it: with the
# node's PID namespace it passes. With no new privileges
# (allowPrivilegeEscalation: false) the file capabilities are void, PID 1's
# root cannot be read and the agent would describe its container: the probe
# fails and names the cause.
probe=$(pod_exec "" "" "${inImage[@]}" /usr/bin/orvekctl hostview 2>&1) ||
  node_fail "the startup probe fails in the pod: $probe"
grep -q "^view: PID 1's" <<<"$probe" || node_fail "the startup probe passes with: $probe"
echo "startup probe in the pod: $(tr '\n' ' ' <<<"$probe")"
if probe=$(pod_exec "" --no-new-privs "${inImage[@]}" /usr/bin/orvekctl hostview 2>&1); then
  node_fail "the startup probe passes where PID 1's root cannot be read: $probe"
fi
grep -q '^refused: /proc/1/root: Permission denied$' <<<"$probe" ||
  node_fail "the failing startup probe does not name the cause: $probe"
echo "startup probe with no new privileges: $(tr '\n' ' ' <<<"$probe")"

# The agent runs as the image's user with the agent's two file capabilities
# only, and is not dumpable: its /proc entries belong to root.
[ "$(node_exec awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$podPid/status")" = "$podUid $podUid $podUid $podUid" ] ||
  node_fail "the pod's agent runs as $(node_exec awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$podPid/status")"
# Of its processes only the prober (its second child) holds them:
# CAP_DAC_READ_SEARCH (2) and CAP_SYS_PTRACE (19).
podChildren=$(node_exec cat "/proc/$podPid/task/$podPid/children")
read -r podSender podProber _ <<<"$podChildren"
for p in "collector $podPid 0000000000000000" "sender $podSender 0000000000000000" \
  "prober $podProber 0000000000080004"; do
  read -r role pid want <<<"$p"
  capEff=$(node_exec awk '/^CapEff:/ { print $2 }' "/proc/$pid/status")
  [ "$capEff" = "$want" ] || node_fail "the pod's $role has capabilities $capEff"
  [ "$(node_exec stat -c %u "/proc/$pid/status")" = 0 ] || node_fail "the pod's $role is dumpable"
done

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
# What each of the agent's processes holds in the pod, as it says at start:
# the collector keeps only CAP_SYS_NICE, for renice, under its filter.
podConfinement=$(grep '🔒 Procesos' "$merged$NODE_TEST_DIR/pod.log" | tail -n 1)
echo "in the pod: $podConfinement"
case $podConfinement in
  *"colector: CAP_SYS_NICE, no_new_privs, seccomp | lectura: CAP_DAC_READ_SEARCH CAP_SYS_PTRACE, no_new_privs, seccomp | envío: sin capacidades, no_new_privs,"*seccomp) ;;
  *) node_fail "the pod's processes hold more than their share: $podConfinement" ;;
esac

# The image under a real runtime, podman with runc, on this machine: the
# image's user, the three capabilities, this machine's PID and network
# namespaces, a read-only root, the configuration as a read-only volume. In
# a storage of its own, so that no image of this machine is touched.
# (podman takes a run folder of at most 50 characters.)
podmanDir=$(mktemp -d "${TMPDIR:-/tmp}/orvek-pm.XXXXXX")
pm=(podman --root "$podmanDir/root" --runroot "$podmanDir/run" --storage-driver vfs --runtime runc)
ref=$(tar -xOf "$image" index.json | jq -r '.manifests[0].annotations["org.opencontainers.image.ref.name"]')
"${pm[@]}" load -q -i "$image" >/dev/null || node_fail "podman cannot load the image"
runOpts=(--read-only --cap-drop=all "--cap-add=SYS_PTRACE,DAC_READ_SEARCH,SYS_NICE"
  --ulimit nofile=4096:4096 --ulimit nproc=4096:4096)
# orvekctl carries the same version as the labels.
ctlVersion=$("${pm[@]}" run --rm "${runOpts[@]}" --entrypoint /usr/bin/orvekctl "$ref" version | head -n 1)
[ "$ctlVersion" = "orvek-agent $version" ] || node_fail "orvekctl version in the image prints '$ctlVersion', the label $version"
mkdir -p "$work/podman-config"
printf 'api_url: http://127.0.0.1:%s\ntoken: podman\ninterval: 2\n' "$NODE_PORT" >"$work/podman-config/agent.yml"
chgrp "$IMAGE_GID" "$work/podman-config/agent.yml"
chmod 640 "$work/podman-config/agent.yml"
podmanName=orvek-pod-test-$$
"${pm[@]}" run -d --name "$podmanName" --pid=host --network=host "${runOpts[@]}" \
  -v "$work/podman-config:/etc/orvek-agent:ro" "$ref" >/dev/null || node_fail "podman cannot start the image"
podmanStarted=1
podmanRec=$(await_record podman true 30) || {
  "${pm[@]}" logs "$podmanName" >&2 || true
  node_fail "no heartbeat from the image under podman"
}
podmanPid=$("${pm[@]}" inspect --format '{{.State.Pid}}' "$podmanName")
# The collector holds no capability; its second child, the prober, the two.
read -r _ podmanProber _ <<<"$(cat "/proc/$podmanPid/task/$podmanPid/children")"
for p in "$podmanPid 0000000000000000" "$podmanProber 0000000000080004"; do
  read -r pid want <<<"$p"
  [ "$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status") $(awk '/^CapEff:/ { print $2 }' "/proc/$pid/status")" = \
    "$IMAGE_UID $want" ] || node_fail "under podman the agent runs as: $(grep -E '^(Uid|CapEff):' "/proc/$pid/status")"
done
# The attack table in the pod: the attack probe run in the image with the
# DaemonSet's settings and podman's default seccomp profile (which allows
# ptrace, process_vm_readv/writev and pidfd_getfd to every container, and
# kcmp, process_madvise and open_by_handle_at once the capabilities are
# added), once with those credentials alone and once with those of each of
# the agent's processes, against a root process of this machine.
"$build/tests/orvek-attack-probe" victim "$work" >"$work/victim.out" 2>&1 &
victimPid=$!
for _ in $(seq 50); do
  grep -q '^victim ' "$work/victim.out" && break
  sleep 0.1
done
read -r _ _ victimAddress victimFd <"$work/victim.out"
mkdir -p "$work/pod-attack"
for role in none collector collector-renice prober sender; do
  "${pm[@]}" run --rm --pid=host --network=host "${runOpts[@]}" \
    -v "$build/tests/orvek-attack-probe:/usr/local/bin/orvek-attack-probe:ro" \
    --entrypoint /usr/local/bin/orvek-attack-probe "$ref" try "$role" "$victimPid" "$victimAddress" "$victimFd" \
    "$NODE_PORT" "$((NODE_PORT + 1))" /usr/bin/renice >"$work/pod-attack/$role.out" 2>&1 || true
done
attack_table "in the pod" "$work/pod-attack/"{none,collector,collector-renice,prober,sender}.out

# The seccomp profile the manifest offers (the runtime's default without
# the ptrace family and io_uring), with no new privileges as the manifest
# sets: the agent under it still sends its heartbeats, and the probe with the pod's credentials alone, started in
# that container by exec, can no longer write into a root process. What
# exec gives a program without file capabilities is printed too: podman
# hands it the container's added capabilities as ambient ones.
profile=$(realpath "$here/../../deploy/kubernetes/seccomp/orvek-agent.json")
mkdir -p "$work/profile-config"
sed 's/^token: podman$/token: podman-profile/' "$work/podman-config/agent.yml" >"$work/profile-config/agent.yml"
chgrp "$IMAGE_GID" "$work/profile-config/agent.yml"
chmod 640 "$work/profile-config/agent.yml"
profileName=orvek-pod-profile-$$
"${pm[@]}" run -d --name "$profileName" --pid=host --network=host "${runOpts[@]}" --security-opt "seccomp=$profile" \
  --security-opt no-new-privileges \
  -v "$work/profile-config:/etc/orvek-agent:ro" \
  -v "$build/tests/orvek-attack-probe:/usr/local/bin/orvek-attack-probe:ro" "$ref" >/dev/null ||
  node_fail "podman cannot start the image under the offered seccomp profile"
profileStarted=1
profileRec=$(await_record podman-profile true 30) || {
  "${pm[@]}" logs "$profileName" >&2 || true
  node_fail "no heartbeat from the image under the offered seccomp profile"
}
# No new privileges leaves the image's file capabilities in force: the
# prober holds its two.
profilePid=$("${pm[@]}" inspect --format '{{.State.Pid}}' "$profileName")
read -r _ profileProber _ <<<"$(cat "/proc/$profilePid/task/$profilePid/children")"
profileCaps=$(awk '/^CapEff:/ { print $2 }' "/proc/$profileProber/status")
[ "$profileCaps" = 0000000000080004 ] ||
  node_fail "with no new privileges the prober holds: $(grep -E '^(Uid|Cap)' "/proc/$profileProber/status")"
echo "under the offered seccomp profile: a heartbeat, tcp_conns $(jq -r .tcp_conns <<<"$profileRec"), prober CapEff $profileCaps"
"${pm[@]}" exec "$profileName" /usr/local/bin/orvek-attack-probe try none "$victimPid" "$victimAddress" "$victimFd" \
  "$NODE_PORT" "$((NODE_PORT + 1))" /usr/bin/renice >"$work/pod-attack/none-profile.out" 2>&1 || true
attack_table "under the offered seccomp profile" "$work/pod-attack/none-profile.out"
execCaps=$("${pm[@]}" exec "$profileName" /usr/local/bin/orvek-attack-probe caps) ||
  node_fail "podman exec cannot run the probe: $execCaps"
echo "podman exec gives a program: $(tr '\n' ' ' <<<"$execCaps")"
"${pm[@]}" rm -f -t 5 "$profileName" >/dev/null 2>&1 || true
profileStarted=

# The probe there agrees with the record: PID 1's view and this machine's
# OS, or a failure that names the cause (where this machine's PID 1 cannot
# be read even by root).
if probe=$("${pm[@]}" exec "$podmanName" /usr/bin/orvekctl hostview 2>&1); then
  hostOS=$(. /etc/os-release && echo "$ID $VERSION_ID")
  [ "$(jq -r .os <<<"$podmanRec")" = "$hostOS" ] ||
    node_fail "under podman the probe passes, but the record names the OS $(jq -r .os <<<"$podmanRec"), this machine is '$hostOS'"
else
  grep -q '^refused: ' <<<"$probe" || node_fail "under podman the probe fails without a cause: $probe"
fi
echo "under podman: heartbeat os '$(jq -r .os <<<"$podmanRec")', probe: $(tr '\n' ' ' <<<"$probe")"

# The image against its design: its user, exactly its file capabilities, no
# set-user-ID or set-group-ID file, no program but the agent's, orvekctl and
# renice (no shell, no package manager), and nothing of the build machine:
# no apt sources, no host name or name server list.
[ "$podUser" = "$IMAGE_UID:$IMAGE_GID" ] || node_fail "the image runs as '$podUser', not $IMAGE_UID:$IMAGE_GID"
fileCaps=$(cd "$merged$podRoot" && getcap -r . 2>/dev/null | sed 's|^\./|/|' | sort)
[ "$fileCaps" = "$(printf '%s\n' "${IMAGE_FILE_CAPS[@]}" | sort)" ] ||
  node_fail "the image's file capabilities are: $fileCaps"
setid=$(find "$merged$podRoot" -xdev -perm /6000 ! -type d -printf '/%P\n')
[ -z "$setid" ] || node_fail "set-user-ID or set-group-ID files in the image: $setid"
programs=$(cd "$merged$podRoot" && find . -type f -perm /111 ! -name '*.so*' -printf '/%P\n' | sort | paste -sd' ')
[ "$programs" = "/usr/bin/orvek-agent /usr/bin/orvekctl /usr/bin/renice" ] ||
  node_fail "the image holds the programs: $programs"
[ ! -e "$merged$podRoot/etc/apt" ] || node_fail "the image holds apt's configuration: $(find "$merged$podRoot/etc/apt")"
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
echo "OS: node '$nodeOS', pod reports '$podOS' (the image names none)"
echo "image: $(du -h "$image" | cut -f1) ($image), $(du -sh --apparent-size "$merged$podRoot" | cut -f1) unpacked"

echo "PASS"
