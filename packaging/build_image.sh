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
#   /usr/share/doc/...                       the licences of the package, the
#                                            copyright files of the Debian packages
#   /usr/share/doc/orvek-agent/sbom.spdx.json
#                                            the image's SBOM: the package's, and the
#                                            Debian packages whose files the image
#                                            holds, at the versions fetched (when the
#                                            package has an SBOM: a release's does)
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
# within every decoder's default limit. With IMAGE_SBOM_DIR, each
# platform's SBOM is also written to IMAGE_SBOM_DIR/linux-ARCH/image-sbom.spdx.json.
#
# The archive is reproducible: the layer's members are sorted, owned by
# root and dated SOURCE_DATE_EPOCH (else the first package's time), and so
# are the archive's.
#
# Tools needed: mmdebstrap, dpkg-deb, setcap (libcap2-bin), readelf
# (binutils), file, jq, zstd, tar.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=image_security.sh
source "$here/image_security.sh"
# shellcheck source=../scripts/lib/common.sh
source "$here/../scripts/lib/common.sh"
# shellcheck source=../scripts/lib/apt.sh
source "$here/../scripts/lib/apt.sh"
log_as build_image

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

mapfile -t sources < <(machine_apt_sources)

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

# image_packages ROOT ARCH LOADER ROOTS FILE...: (LOADER: the file the
# loader's link leads to) the SBOM entries
# (scripts/sbom.sh image) of the fetched Debian packages that hold a FILE
# copied into the image, and of ca-certificates with its count of roots.
image_packages() {
  local root=$1 arch=$2 loader=$3 roots=$4 deb pkg f note caps
  shift 4
  local -A owner=() files=()
  for deb in "$root"/var/cache/apt/archives/*.deb; do
    pkg=$(dpkg-deb -f "$deb" Package)
    while read -r f; do owner[$f]=$pkg; done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\.||')
  done
  for f in "$@"; do
    pkg=${owner[$f]:-}
    [ -n "$pkg" ] || die "no fetched package holds $f"
    files[$pkg]="${files[$pkg]:+${files[$pkg]} }$f"
  done
  files[ca-certificates]=""
  for pkg in "${!files[@]}"; do
    deb=$(ls "$root/var/cache/apt/archives/${pkg}_"*.deb)
    case $pkg in
      ca-certificates) note="$roots trusted roots, as /etc/ssl/certs/ca-certificates.crt" ;;
      *) note="${files[$pkg]}" ;;
    esac
    for f in ${files[$pkg]}; do
      [ "$f" != "$loader" ] || note+=" (the loader of renice: with renice's file capability, a privileged path)"
      caps=$(printf '%s\n' "${IMAGE_FILE_CAPS[@]}" | awk -v f="$f" '$1 == f { print $2 }')
      [ -z "$caps" ] || note+=" (with the file capability $caps)"
    done
    printf 'package=%s\tsource=%s\tversion=%s\tarch=%s\tlicense=%s\tnote=%s' "$pkg" \
      "$(dpkg-deb -f "$deb" Source | sed 's/ .*//; s/^$/'"$pkg"'/')" "$(dpkg-deb -f "$deb" Version)" \
      "$(dpkg-deb -f "$deb" Architecture)" "$([ "$pkg" = libc6 ] && echo LGPL-2.1-or-later || echo NOASSERTION)" "$note"
    # What the image holds of the other packages is renice: it loads the C library.
    if [ "$pkg" != libc6 ] && [ -n "${files[$pkg]}" ] && [ -n "${files[libc6]:-}" ]; then printf '\tlinks=libc6'; fi
    printf '\n'
  done
}

declare -A seenArch=()
platformDescs=()
for deb in "${debs[@]}"; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || die "$deb is not version $version"
  [ -z "${seenArch[$arch]:-}" ] || die "two packages for $arch"
  seenArch[$arch]=1
  multiarch=$(arch_field "$arch" triplet)

  pkg=$work/$arch/pkg
  stage=$work/$arch/root
  mkdir -p "$pkg" "$stage"
  dpkg-deb -x "$deb" "$pkg"
  for bin in orvek-agent orvekctl; do
    f=$pkg/usr/bin/$bin
    check_static_pie "$f" "$arch" "/usr/bin/$bin of $deb (a static build: -DORVEK_STATIC=ON)"
    install -D -m 755 "$f" "$stage/usr/bin/$bin"
  done
  if [ -d "$pkg/usr/share/doc/orvek-agent" ]; then
    mkdir -p "$stage/usr/share/doc"
    cp -r "$pkg/usr/share/doc/orvek-agent" "$stage/usr/share/doc/"
  fi

  # Debian's renice, the shared objects it loads and the loader; the roots.
  # The fetched packages are kept (--skip) for their versions and lists.
  debian=$work/$arch/debian
  if ! mmdebstrap --variant=extract --architectures="$arch" --include=bsdutils,libc6,ca-certificates \
    --skip=cleanup/apt/cache bookworm "$debian" "${sources[@]}" >"$work/$arch/mmdebstrap.log" 2>&1; then
    tail -n 30 "$work/$arch/mmdebstrap.log" >&2
    die "mmdebstrap could not fetch Debian's packages for $arch"
  fi
  copied=("$(copy_from "$debian" /usr/bin/renice "$stage")")
  interp=$(readelf -l "$debian/usr/bin/renice" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  [ -n "$interp" ] || die "Debian's renice names no loader"
  copied+=("$(copy_from "$debian" "$interp" "$stage")")
  pending=(/usr/bin/renice)
  while ((${#pending[@]} > 0)); do
    obj=${pending[0]}
    pending=("${pending[@]:1}")
    for soname in $(readelf -d "$debian$obj" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      lib=$(find_lib "$debian" "$multiarch" "$soname")
      [ -e "$stage$lib" ] && continue
      copied+=("$(copy_from "$debian" "$lib" "$stage")")
      pending+=("${copied[-1]}")
    done
  done
  # The bundle as update-ca-certificates writes it: every root of the
  # package, in its sorted order, each ending with a newline.
  mkdir -p "$stage/etc/ssl/certs"
  find "$debian/usr/share/ca-certificates" -name '*.crt' -printf '%P\n' | LC_ALL=C sort |
    while read -r crt; do sed -e '$a\' "$debian/usr/share/ca-certificates/$crt"; done \
      >"$stage/etc/ssl/certs/ca-certificates.crt"
  [ -s "$stage/etc/ssl/certs/ca-certificates.crt" ] || die "ca-certificates holds no roots"
  roots=$(grep -c -- '-----BEGIN CERTIFICATE-----' "$stage/etc/ssl/certs/ca-certificates.crt")
  added=$work/$arch/image-added.tsv
  image_packages "$debian" "$arch" "${copied[1]}" "$roots" "${copied[@]}" >"$added"
  for p in $(sed -E 's/^package=([^\t]*).*/\1/' "$added"); do
    install -D -m 644 "$debian/usr/share/doc/$p/copyright" "$stage/usr/share/doc/$p/copyright"
  done
  if [ -f "$stage/usr/share/doc/orvek-agent/sbom.spdx.json" ]; then
    "$here/../scripts/sbom.sh" image "$stage/usr/share/doc/orvek-agent/sbom.spdx.json" "$added" >"$work/$arch/sbom.json"
    install -m 644 "$work/$arch/sbom.json" "$stage/usr/share/doc/orvek-agent/sbom.spdx.json"
    if [ -n "${IMAGE_SBOM_DIR:-}" ]; then
      install -D -m 644 "$work/$arch/sbom.json" "$IMAGE_SBOM_DIR/linux-$arch/image-sbom.spdx.json"
    fi
  fi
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
