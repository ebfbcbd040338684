#!/usr/bin/env bash
# Builds the agent's container image from its Debian packages (the static
# build: cmake -DORVEK_STATIC=ON, then cpack -G DEB), one package per
# architecture, as an OCI archive: an image index with one image per
# platform (linux/amd64, linux/arm64), each a single layer.
#
#   packaging/build_image.sh OUT.tar DEB [DEB...]
#
#   OUT     the OCI archive to write
#   DEB     the package of one architecture (orvek-agent_VERSION_ARCH.deb),
#           all of the same version; its Architecture field names the
#           platform
#
# Each image holds the agent and nothing else, no shell, no package
# manager, no apt sources:
#
#   /usr/bin/orvek-agent, /usr/bin/orvekctl  from the package (static-pie)
#   /usr/bin/renice                          Debian's (bsdutils), for the renice step
#   the C library and the loader             exactly the shared objects renice needs
#   /etc/ssl/certs/ca-certificates.crt       Debian's trusted roots (ca-certificates)
#   /usr/share/doc/...                       the licences and the SBOM of the package,
#                                            the copyright files of the Debian packages
#   /proc /sys /dev /etc/orvek-agent         empty, where the runtime mounts
#
# renice, the C library and the roots come from Debian 12 packages of the
# image's architecture, fetched by mmdebstrap (extracted only, nothing of
# them is run, so a foreign architecture needs no emulator) from this
# machine's apt sources, or from the files named in ORVEK_APT_SOURCES.
#
# The image runs the agent with -config /etc/orvek-agent/agent.yml, where
# the deployment mounts it, and follows the security design of
# image_security.sh: an ordinary user, the file capabilities of
# IMAGE_FILE_CAPS, no set-user-ID or set-group-ID file. Its labels carry the
# title and the version. The archive names the image
# localhost/orvek-agent:VERSION (its org.opencontainers.image.ref.name), or
# IMAGE_NAME. Layers are compressed with zstd (IMAGE_COMPRESSION=gzip for
# runtimes older than containerd 1.5 or Docker 23); the window is 32 MiB,
# within every decoder's default limit.
#
# Tools needed: mmdebstrap, dpkg-deb, setcap (libcap2-bin), readelf
# (binutils), file, jq, zstd, tar.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=image_security.sh
source "$here/image_security.sh"

die() {
  echo "build_image: $*" >&2
  exit 1
}

usage="usage: build_image.sh OUT.tar DEB [DEB...]"
(($# >= 2)) || die "$usage"
out=$(realpath -m "$1")
shift
debs=()
for d in "$@"; do
  [ -f "$d" ] || die "no package $d"
  debs+=("$(realpath "$d")")
done

[ "$(id -u)" = 0 ] || die "needs root (setcap writes the file capabilities)"
for tool in mmdebstrap dpkg-deb setcap readelf file jq zstd tar; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done
compression=${IMAGE_COMPRESSION:-zstd}
case "$compression" in
  zstd) layerType=application/vnd.oci.image.layer.v1.tar+zstd ;;
  gzip) layerType=application/vnd.oci.image.layer.v1.tar+gzip ;;
  *) die "IMAGE_COMPRESSION is zstd or gzip, not '$compression'" ;;
esac

if [ -n "${ORVEK_APT_SOURCES:-}" ]; then
  read -r -a sources <<<"$ORVEK_APT_SOURCES"
else
  sources=()
  if grep -Eq '^[[:space:]]*deb' /etc/apt/sources.list 2>/dev/null; then sources+=(/etc/apt/sources.list); fi
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sources+=("$f")
  done
fi

version=$(dpkg-deb -f "${debs[0]}" Version)
name=${IMAGE_NAME:-localhost/orvek-agent:$version}
epoch=${SOURCE_DATE_EPOCH:-$(stat -c %Y "${debs[0]}")}
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)

work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
layout=$work/layout
mkdir -p "$layout/blobs/sha256"

# put FILE MEDIA_TYPE: stores FILE as a blob and prints its descriptor.
put() {
  local digest size
  digest=$(sha256sum "$1" | cut -d' ' -f1)
  size=$(stat -c %s "$1")
  mv "$1" "$layout/blobs/sha256/$digest"
  jq -cn --arg t "$2" --arg d "sha256:$digest" --argjson s "$size" '{mediaType: $t, digest: $d, size: $s}'
}

# copy_from ROOT PATH STAGE: PATH of ROOT into STAGE, each symbolic link on
# the way (the loader's is one) copied as a link together with its target;
# prints the path of the file at the end of the links.
copy_from() {
  local root=$1 path=$2 stage=$3 target
  while :; do
    mkdir -p "$stage$(dirname "$path")"
    if [ -L "$root$path" ]; then
      target=$(readlink "$root$path")
      ln -sfn "$target" "$stage$path"
      case "$target" in
        /*) path=$target ;;
        *) path=$(dirname "$path")/$target ;;
      esac
      path=$(realpath -m -s "$path")
    else
      [ -f "$root$path" ] || die "$path is missing from the Debian packages"
      cp -p "$root$path" "$stage$path"
      echo "$path"
      return
    fi
  done
}

# find_lib ROOT MULTIARCH SONAME: where the loader finds SONAME in ROOT.
find_lib() {
  local dir
  for dir in "/lib/$2" "/usr/lib/$2" /lib /usr/lib; do
    if [ -e "$1$dir/$3" ]; then
      echo "$dir/$3"
      return
    fi
  done
  die "renice needs $3, which the Debian packages lack"
}

declare -A seenArch=()
platformDescs=()
for deb in "${debs[@]}"; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || die "$deb is not version $version"
  [ -z "${seenArch[$arch]:-}" ] || die "two packages for $arch"
  seenArch[$arch]=1
  case "$arch" in
    amd64) machine="Advanced Micro Devices X86-64" multiarch=x86_64-linux-gnu ;;
    arm64) machine=AArch64 multiarch=aarch64-linux-gnu ;;
    *) die "no image for the architecture $arch (amd64 and arm64 only)" ;;
  esac

  pkg=$work/$arch/pkg
  stage=$work/$arch/root
  mkdir -p "$pkg" "$stage"
  dpkg-deb -x "$deb" "$pkg"
  for bin in orvek-agent orvekctl; do
    f=$pkg/usr/bin/$bin
    [ -f "$f" ] || die "$deb holds no /usr/bin/$bin"
    file -b "$f" | grep -q 'static-pie linked' ||
      die "/usr/bin/$bin of $deb is not static-pie (build with -DORVEK_STATIC=ON): $(file -b "$f")"
    readelf -h "$f" | grep -q "Machine:[[:space:]]*$machine\$" ||
      die "/usr/bin/$bin of $deb is not built for $arch: $(readelf -h "$f" | sed -n 's/^ *Machine: *//p')"
    install -D -m 755 "$f" "$stage/usr/bin/$bin"
  done
  if [ -d "$pkg/usr/share/doc/orvek-agent" ]; then
    mkdir -p "$stage/usr/share/doc"
    cp -r "$pkg/usr/share/doc/orvek-agent" "$stage/usr/share/doc/"
  fi

  # Debian's renice, the shared objects it loads and the loader; the roots.
  debian=$work/$arch/debian
  if ! mmdebstrap --variant=extract --architectures="$arch" --include=bsdutils,libc6,ca-certificates \
    bookworm "$debian" "${sources[@]}" >"$work/$arch/mmdebstrap.log" 2>&1; then
    tail -n 30 "$work/$arch/mmdebstrap.log" >&2
    die "mmdebstrap could not fetch Debian's packages for $arch"
  fi
  copy_from "$debian" /usr/bin/renice "$stage" >/dev/null
  interp=$(readelf -l "$debian/usr/bin/renice" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  [ -n "$interp" ] || die "Debian's renice names no loader"
  copy_from "$debian" "$interp" "$stage" >/dev/null
  pending=(/usr/bin/renice)
  while ((${#pending[@]} > 0)); do
    obj=${pending[0]}
    pending=("${pending[@]:1}")
    for soname in $(readelf -d "$debian$obj" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      lib=$(find_lib "$debian" "$multiarch" "$soname")
      [ -e "$stage$lib" ] && continue
      pending+=("$(copy_from "$debian" "$lib" "$stage")")
    done
  done
  # The bundle as update-ca-certificates writes it: every root of the
  # package, in its sorted order, each ending with a newline.
  mkdir -p "$stage/etc/ssl/certs"
  find "$debian/usr/share/ca-certificates" -name '*.crt' -printf '%P\n' | LC_ALL=C sort |
    while read -r crt; do sed -e '$a\' "$debian/usr/share/ca-certificates/$crt"; done \
      >"$stage/etc/ssl/certs/ca-certificates.crt"
  [ -s "$stage/etc/ssl/certs/ca-certificates.crt" ] || die "ca-certificates holds no roots"
  for p in bsdutils libc6 ca-certificates; do
    install -D -m 644 "$debian/usr/share/doc/$p/copyright" "$stage/usr/share/doc/$p/copyright"
  done
  mkdir -p "$stage/proc" "$stage/sys" "$stage/dev" "$stage/etc/orvek-agent"

  for entry in "${IMAGE_FILE_CAPS[@]}"; do
    read -r path caps <<<"$entry"
    setcap "$caps" "$stage$path"
  done
  find "$stage" -type f -perm /6000 -exec chmod ug-s {} +
  find "$stage" -type d -exec chmod 755 {} +

  # The layer: names without "./", root as owner, one time stamp, the file
  # capabilities as extended attributes.
  (cd "$stage" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort) >"$work/$arch/files"
  tar -C "$stage" --no-recursion -T "$work/$arch/files" --owner=0 --group=0 --numeric-owner \
    --mtime="@$epoch" --format=posix --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime \
    --xattrs --xattrs-include=security.capability -cf "$work/$arch/layer.tar"
  diffId=sha256:$(sha256sum "$work/$arch/layer.tar" | cut -d' ' -f1)
  case "$compression" in
    zstd) zstd -q -19 --long=25 --rm -o "$work/$arch/layer" "$work/$arch/layer.tar" ;;
    gzip) gzip -9 -n -c "$work/$arch/layer.tar" >"$work/$arch/layer" && rm "$work/$arch/layer.tar" ;;
  esac
  layer=$(put "$work/$arch/layer" "$layerType")

  jq -n --arg a "$arch" --arg c "$created" --arg v "$version" --arg u "$IMAGE_UID:$IMAGE_GID" \
    --arg d "$diffId" '{
      created: $c, architecture: $a, os: "linux",
      config: {
        User: $u, Env: ["PATH=/usr/bin"], WorkingDir: "/", StopSignal: "SIGTERM",
        Entrypoint: ["/usr/bin/orvek-agent"], Cmd: ["-config", "/etc/orvek-agent/agent.yml"],
        Labels: {"org.opencontainers.image.title": "orvek-agent", "org.opencontainers.image.version": $v}
      },
      rootfs: {type: "layers", diff_ids: [$d]},
      history: [{created: $c, created_by: "packaging/build_image.sh"}]
    }' >"$work/$arch/config.json"
  config=$(put "$work/$arch/config.json" application/vnd.oci.image.config.v1+json)
  jq -n --argjson c "$config" --argjson l "$layer" '{
      schemaVersion: 2, mediaType: "application/vnd.oci.image.manifest.v1+json",
      config: $c, layers: [$l]}' >"$work/$arch/manifest.json"
  platformDescs+=("$(put "$work/$arch/manifest.json" application/vnd.oci.image.manifest.v1+json |
    jq -c --arg a "$arch" '. + {platform: {architecture: $a, os: "linux"}}')")
  unpacked=$(du -sb --apparent-size "$stage" | cut -f1)
  echo "build_image: linux/$arch: $(wc -l <"$work/$arch/files") entries, $((unpacked / 1024)) KiB unpacked, layer $(($(jq .size <<<"$layer") / 1024)) KiB" >&2
done

# The index of the platforms, named in the layout's own index.
printf '%s\n' "${platformDescs[@]}" | jq -s '{schemaVersion: 2,
    mediaType: "application/vnd.oci.image.index.v1+json", manifests: .}' >"$work/index.json"
top=$(put "$work/index.json" application/vnd.oci.image.index.v1+json)
jq -n --argjson t "$top" --arg n "$name" '{schemaVersion: 2,
    mediaType: "application/vnd.oci.image.index.v1+json",
    manifests: [$t + {annotations: {"org.opencontainers.image.ref.name": $n}}]}' >"$layout/index.json"
echo '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"

mkdir -p "$(dirname "$out")"
tar -C "$layout" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -cf "$out.tmp" oci-layout index.json blobs
mv "$out.tmp" "$out"
echo "build_image: $name ($(printf '%s\n' "${!seenArch[@]}" | sort | sed 's|^|linux/|' | paste -sd' ')) -> $out ($(($(stat -c %s "$out") / 1024)) KiB)"
