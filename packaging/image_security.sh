# shellcheck shell=bash disable=SC2034 # the settings are read by the scripts that source this file
# The container image's security design, in one place for whatever builds
# the image (build_image.sh) and for the checks of an image and of the
# manifest against it (tests/pod_test.sh, deploy/kubernetes/check). Sourced,
# not run.
#
# Why: root inside a container that holds CAP_SYS_PTRACE and
# CAP_DAC_READ_SEARCH and shares the node's PID namespace owns the node for
# writing: it appends to the node's root-owned files through
# /proc/1/root/... and writes into root's processes through /proc/PID/mem,
# because those files belong to its own uid. So the container, and every
# process that `kubectl exec` starts in it, runs as an ordinary user that
# owns nothing on the node. An ordinary user gets no capabilities from the
# runtime (Kubernetes grants no ambient capabilities), so the programs
# that need one carry it as a file capability, and only what each needs:
#
#   - the agent: CAP_DAC_READ_SEARCH and CAP_SYS_PTRACE, to read the node's
#     mount table, file systems and OS through /proc/1 and the socket links
#     in every /proc/PID/fd for the TCP count. It may read anything, but
#     write nothing that is not its own user's;
#   - orvekctl: the agent's two, so that `orvekctl hostview` (the pod's
#     startup probe, run the way `kubectl exec` runs) sees what the agent
#     sees; it gains no power that starting the agent's binary does not
#     give;
#   - renice: CAP_SYS_NICE, to lower the priority of other users'
#     processes.
#
# What a builder must do to repeat it:
#   1. run as IMAGE_UID:IMAGE_GID (the image's USER), a uid and gid that own
#      no file and no process on the node;
#   2. set exactly IMAGE_FILE_CAPS (setcap syntax; effective, so that the
#      programs need no code of their own to raise them) and keep the
#      security.capability attribute through every layer (tar --xattrs);
#   3. ship no set-user-ID or set-group-ID file: where the runtime allows
#      privilege gains (allowPrivilegeEscalation: true), such a file would
#      hand the container's capability set to root. The manifest sets
#      allowPrivilegeEscalation: false: the file capabilities still take
#      effect, since containerd and CRI-O put the added capabilities in the
#      container's permitted set (renice gets CAP_SYS_NICE from the agent,
#      see below);
#   4. ship nothing of the build machine: no apt sources, host name, name
#      servers, package lists, caches or logs (the image holds none of
#      these at all: no shell and no package manager either).
# The pod must list the three capabilities (capabilities.add) for these to
# take effect; a program whose file capabilities exceed that list cannot be
# started at all ("Operation not permitted").
IMAGE_UID=59431
IMAGE_GID=59431
# The agent carries CAP_SYS_NICE too: its collector, which runs under a
# seccomp filter and so under no_new_privs, hands it to renice as an
# ambient capability, since renice's own file capability is void there.
IMAGE_FILE_CAPS=(
  "/usr/bin/orvek-agent cap_dac_read_search,cap_sys_ptrace,cap_sys_nice=ep"
  "/usr/bin/orvekctl cap_dac_read_search,cap_sys_ptrace=ep"
  "/usr/bin/renice cap_sys_nice=ep"
)
