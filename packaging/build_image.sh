#!/usr/bin/env bash
# Builds the agent's container image from its Debian package, without any
# base image: mmdebstrap makes a Debian 12 root holding only the essential
# packages, the agent's package, bsdutils (renice) and ca-certificates;
# podman imports that root as a one-layer image and saves it as an OCI
# archive.
#
#   packaging/build_image.sh DEB OUT.tar [TAG]
#
#   DEB     the package from `cpack -G DEB` (build/orvek-agent_VERSION_ARCH.deb)
#   OUT     the OCI archive to write (podman save --format oci-archive)
#   TAG     the image's name, default localhost/orvek-agent:VERSION
#
# The image also stays in podman's local storage under TAG unless
# KEEP_IMAGE=0. mmdebstrap takes its packages from this machine's apt
# sources, or from the files named in ORVEK_APT_SOURCES.
#
# The agent is the entry point, with its configuration read from
# /etc/orvek-agent/agent.yml, where the deployment mounts it. The image runs
# as root: inside a container the capabilities the agent needs
# (CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH, CAP_SYS_NICE) work for root only,
# and the runtime drops all the others (see deploy/kubernetes).
set -euo pipefail

usage="usage: build_image.sh DEB OUT.tar [TAG]"
deb=$(realpath "${1:?$usage}")
out=$(realpath -m "${2:?$usage}")
[ -f "$deb" ] || {
  echo "build_image: no package $deb" >&2
  exit 1
}
version=$(dpkg-deb -f "$deb" Version)
tag=${3:-localhost/orvek-agent:$version}

for tool in mmdebstrap podman dpkg-deb; do
  command -v "$tool" >/dev/null || {
    echo "build_image: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  }
done

if [ -n "${ORVEK_APT_SOURCES:-}" ]; then
  read -r -a sources <<<"$ORVEK_APT_SOURCES"
else
  sources=()
  if grep -Eq '^[[:space:]]*deb' /etc/apt/sources.list 2>/dev/null; then sources+=(/etc/apt/sources.list); fi
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sources+=("$f")
  done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-image.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The root as a tar file. The local package reaches apt inside the root
# through the file-mirror-automount hook. Manual pages, documentation
# (less the copyright files) and translations are left out.
if ! mmdebstrap --variant=essential \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --include="bsdutils,ca-certificates,$deb" \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  bookworm "$work/root.tar" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1; then
  tail -n 30 "$work/mmdebstrap.log" >&2
  echo "build_image: mmdebstrap failed" >&2
  exit 1
fi

podman import --quiet \
  --change 'ENTRYPOINT ["/usr/bin/orvek-agent"]' \
  --change 'CMD ["-config", "/etc/orvek-agent/agent.yml"]' \
  --change 'USER 0' \
  --change 'WORKDIR /' \
  --change 'STOPSIGNAL SIGTERM' \
  --change 'LABEL org.opencontainers.image.title=orvek-agent' \
  --change "LABEL org.opencontainers.image.version=$version" \
  "$work/root.tar" "$tag" >/dev/null
rm -f "$out"
podman save --quiet --format oci-archive -o "$out" "$tag"
if [ "${KEEP_IMAGE:-1}" = 0 ]; then
  podman rmi "$tag" >/dev/null
fi
echo "build_image: $tag -> $out ($(du -h "$out" | cut -f1), $(du -h "$work/root.tar" | cut -f1) unpacked)"
