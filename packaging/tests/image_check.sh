#!/usr/bin/env bash
# Reads back the OCI archive that packaging/build_image.sh wrote and checks
# what a runtime relies on to pick and start the image of its node:
#
#   - every blob it reads has the digest it is named by;
#   - the image index lists exactly the platforms given, linux/ARCH each;
#   - each platform's config names that architecture and linux;
#   - from its layer: orvek-agent and orvekctl are static-pie programs of
#     that architecture; the image's own renice starts with the image's own
#     loader and C library (never the machine's); the first line of
#     orvekctl version names VERSION. A foreign architecture's programs
#     run under qemu-user (qemu-aarch64-static, scripts/setup.sh arm64),
#     with the layer as the emulator's root for the loader and the
#     libraries (-L, which looks there first).
#
#   packaging/tests/image_check.sh IMAGE.oci.tar VERSION ARCH [ARCH...]
#
# ARCH is a Debian architecture: amd64 or arm64.
set -euo pipefail
usage="usage: image_check.sh IMAGE.oci.tar VERSION ARCH [ARCH...]"
image=$(realpath "${1:?$usage}")
version=${2:?$usage}
shift 2
(($# > 0)) || {
  echo "$usage" >&2
  exit 2
}
want=("$@")
# shellcheck source=../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
log_as "image check"

say() { echo "image check: $*"; }
fail() { die "$@"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-image-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
layout=$work/layout
mkdir -p "$layout"
tar -xf "$image" -C "$layout"
[[ $(jq -r .imageLayoutVersion "$layout/oci-layout") == 1.0.0 ]] || fail "no OCI layout 1.0.0 in $image"

# blob DIGEST: the path of the blob, once its content is checked.
blob() {
  local f=$layout/blobs/sha256/${1#sha256:}
  [[ $1 == sha256:* && -f $f ]] || fail "the archive lacks the blob $1"
  [[ sha256:$(sha256sum "$f" | cut -d' ' -f1) == "$1" ]] || fail "the blob $1 does not have that digest"
  echo "$f"
}

# The layout's index names one image index: the platforms' one.
[[ $(jq '.manifests | length' "$layout/index.json") == 1 ]] || fail "the layout's index.json names more than one image"
top=$(jq -c '.manifests[0]' "$layout/index.json")
[[ $(jq -r .mediaType <<<"$top") == application/vnd.oci.image.index.v1+json ]] ||
  fail "the layout's image is not an image index: $(jq -r .mediaType <<<"$top")"
index=$(blob "$(jq -r .digest <<<"$top")")
got=$(jq -r '.manifests[] | .platform.os + "/" + .platform.architecture' "$index" | sort)
expected=$(printf 'linux/%s\n' "${want[@]}" | sort)
[[ $got == "$expected" ]] || fail "the index lists $(paste -sd' ' <<<"$got"), not $(paste -sd' ' <<<"$expected")"
say "the index lists exactly $(paste -sd' ' <<<"$got")"

host=$(dpkg --print-architecture)
for a in "${want[@]}"; do
  emulator=$(arch_field "$a" qemu)
  [[ $a != "$host" ]] || emulator=""
  desc=$(jq -c --arg a "$a" '[.manifests[] | select(.platform.architecture == $a)] | .[0]' "$index")
  [[ $(jq -r .mediaType <<<"$desc") == application/vnd.oci.image.manifest.v1+json ]] ||
    fail "linux/$a is not an image manifest"
  manifest=$(blob "$(jq -r .digest <<<"$desc")")
  config=$(blob "$(jq -r .config.digest "$manifest")")
  [[ $(jq -r '.os + "/" + .architecture' "$config") == "linux/$a" ]] ||
    fail "the linux/$a image's config says $(jq -r '.os + "/" + .architecture' "$config")"
  say "linux/$a: the config's architecture is $(jq -r .architecture "$config")"

  [[ $(jq '.layers | length' "$manifest") == 1 ]] || fail "the linux/$a image has not one layer"
  layer=$(blob "$(jq -r '.layers[0].digest' "$manifest")")
  root=$work/$a
  mkdir -p "$root"
  case $(jq -r '.layers[0].mediaType' "$manifest") in
    application/vnd.oci.image.layer.v1.tar+zstd) zstd -dcq "$layer" | tar -xf - -C "$root" ;;
    application/vnd.oci.image.layer.v1.tar+gzip) tar -xzf "$layer" -C "$root" ;;
    *) fail "the linux/$a layer is of the type $(jq -r '.layers[0].mediaType' "$manifest")" ;;
  esac

  for bin in orvek-agent orvekctl; do
    f=$root/usr/bin/$bin
    check_static_pie "$f" "$a" "/usr/bin/$bin of the linux/$a image"
    d=$(file -b "$f")
    say "linux/$a: /usr/bin/$bin: ${d%%, BuildID*}"
  done

  run=()
  if [[ -n $emulator ]]; then
    command -v "$emulator" >/dev/null || fail "$emulator is missing for linux/$a (scripts/setup.sh arm64 installs it)"
    run=("$emulator")
  fi
  # renice through the image's loader, which finds the C library in the
  # image: under the emulator, -L makes the layer the root of both; here,
  # the loader is started itself, with the image's folder of libc.so.6.
  interp=$(readelf -l "$root/usr/bin/renice" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  [[ -n $interp && -e $root$interp ]] || fail "the linux/$a image lacks renice's loader ${interp:-(none named)}"
  libc=$(cd "$root" && find . -name libc.so.6 -printf '%P\n' | LC_ALL=C sort | head -1)
  [[ -n $libc ]] || fail "the linux/$a image holds no libc.so.6"
  if [[ -n $emulator ]]; then
    out=$("$emulator" -L "$root" "$root/usr/bin/renice" --version 2>&1) ||
      fail "the linux/$a image's renice does not start under $emulator: $out"
  else
    out=$("$root$interp" --library-path "$root/$(dirname "$libc")" "$root/usr/bin/renice" --version 2>&1) ||
      fail "the linux/$a image's renice does not start with the image's loader: $out"
  fi
  [[ $out == renice* ]] || fail "the linux/$a image's renice --version printed: $out"
  say "linux/$a: ${run[*]:+${run[*]} -L LAYER }/usr/bin/renice --version (loader $interp, /$libc): $out"

  out=$("${run[@]}" "$root/usr/bin/orvekctl" version 2>&1) || fail "orvekctl version of linux/$a failed: $out"
  [[ ${out%%$'\n'*} == "orvek-agent $version" ]] ||
    fail "orvekctl version of linux/$a printed '$out', not first 'orvek-agent $version'"
  say "linux/$a: ${run[*]:+${run[*]} }/usr/bin/orvekctl version: ${out%%$'\n'*}"
done
say "PASS"
