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
# /etc/orvek-agent/agent.yml, where the deployment mounts it. The image
# follows the security design of image_security.sh: it runs as an ordinary
# user, the agent and renice carry the capabilities they need as file
# capabilities, no file is set-user-ID or set-group-ID, and nothing of this
# machine (apt sources, host name, name servers, package lists, logs) is in
# it. libcap2-bin (setcap) is needed on this machine.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=image_security.sh
source "$here/image_security.sh"

usage="usage: build_image.sh DEB OUT.tar [TAG]"
deb=$(realpath "${1:?$usage}")
out=$(realpath -m "${2:?$usage}")
[ -f "$deb" ] || {
  echo "build_image: no package $deb" >&2
  exit 1
}
version=$(dpkg-deb -f "$deb" Version)
tag=${3:-localhost/orvek-agent:$version}

for tool in mmdebstrap podman dpkg-deb setcap; do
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

# The file capabilities, as setcap commands on the root in "$1".
capHooks=()
for entry in "${IMAGE_FILE_CAPS[@]}"; do
  read -r path caps <<<"$entry"
  capHooks+=("--customize-hook=setcap $caps \"\$1$path\"")
done

# The root as a tar file, extended attributes (the file capabilities)
# included. The local package reaches apt inside the root through the
# file-mirror-automount hook. Manual pages, documentation (less the
# copyright files) and translations are left out. The last hooks take out
# what mmdebstrap copied from this machine or left of its own work: the apt
# sources (a mirror's name or credentials), the host name and name servers
# (the runtime mounts the pod's own over the empty files), apt's package
# lists and caches, logs, and mmdebstrap's own settings; then every
# set-user-ID and set-group-ID bit, and the file capabilities are set.
if ! mmdebstrap --variant=essential \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --include="bsdutils,ca-certificates,$deb" \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  --customize-hook='rm -rf "$1"/etc/apt/sources.list "$1"/etc/apt/sources.list.d/* "$1"/etc/apt/apt.conf.d/99mmdebstrap "$1"/etc/dpkg/dpkg.cfg.d/99mmdebstrap' \
  --customize-hook=': >"$1"/etc/hostname && : >"$1"/etc/resolv.conf && chmod 644 "$1"/etc/hostname "$1"/etc/resolv.conf' \
  --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/* "$1"/var/cache/debconf/*-old "$1"/var/log/apt "$1"/var/log/*.log' \
  --customize-hook='find "$1" -xdev -type f -perm /6000 -exec chmod ug-s {} +' \
  "${capHooks[@]}" \
  bookworm "$work/root.tar" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1; then
  tail -n 30 "$work/mmdebstrap.log" >&2
  echo "build_image: mmdebstrap failed" >&2
  exit 1
fi

podman import --quiet \
  --change 'ENTRYPOINT ["/usr/bin/orvek-agent"]' \
  --change 'CMD ["-config", "/etc/orvek-agent/agent.yml"]' \
  --change "USER $IMAGE_UID:$IMAGE_GID" \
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
