#!/usr/bin/env bash
# Builds the release of the static agent into dist/:
#
#   dist/linux-ARCH/orvek-agent                   the binary (static-pie, stripped)
#   dist/linux-arm64/orvek-agent                  the same for 64-bit ARM, cross-built
#                                                 (cmake/aarch64-linux-gnu.cmake)
#   dist/orvek-agent_VERSION_DEBARCH.deb          Debian package, no library dependencies
#   dist/orvek-agent-VERSION-1.RPMARCH.rpm        RPM package, the same files and unit
#   dist/orvek-agent-VERSION-linux-ARCH.tar.gz    binaries, unit, man page, example
#                                                 configuration, licences, SBOM
#   dist/sbom.spdx.json                           the SBOM (also inside each package)
#   dist/orvek-agent-VERSION.oci.tar              the container image: an OCI index with
#                                                 linux/amd64, and linux/arm64 when its
#                                                 package is in dist/ too
#
#   scripts/release.sh [--no-upgrade]
#
# A static binary keeps the libraries as they were when it was linked, so a
# release is built against an up-to-date archive: as root, the packages
# whose static archives are linked are first brought to the archive's
# newest versions (--no-upgrade skips that, for a trial build); the script
# fails when any of them is still behind. The versions used are recorded in
# the SBOM. It fails as well when a component linked into the binary (as
# the linker reports its inputs) is missing from the SBOM.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

upgrade=1
[[ ${1:-} == --no-upgrade ]] && upgrade=0

log() { echo "release: $*" >&2; }
die() {
  echo "release: FAIL: $*" >&2
  exit 1
}

scripts/setup.sh arm64
mapfile -t linked < <(sed -n '/^linked_packages=(/,/^)/p' scripts/static_deps.sh | sed '1d;$d' | tr ' ' '\n' | sed '/^$/d')
((${#linked[@]} > 0)) || die "no linked packages listed in scripts/static_deps.sh"

if ((upgrade)); then
  [[ $(id -u) == 0 ]] || die "bringing the linked packages up to date needs root (or --no-upgrade)"
  log "updating the package lists and the linked packages"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -q update >/dev/null
  apt-get -q install -y --only-upgrade --no-install-recommends "${linked[@]}" >/dev/null
fi
behind=()
for p in "${linked[@]}"; do
  read -r installed candidate < <(apt-cache policy "$p" | awk '/Installed:/ { i = $2 } /Candidate:/ { c = $2 } END { print i, c }')
  [[ $installed == "$candidate" ]] || behind+=("$p $installed < $candidate")
done
if ((${#behind[@]} > 0)); then
  if ((upgrade)); then die "still behind the archive: ${behind[*]}"; fi
  log "WARNING: behind the archive (a trial build, not for release): ${behind[*]}"
fi

version=$(sed -nE 's/^project\(orvek-agent VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
arch=$(uname -m)
case $arch in
  x86_64) goarch=amd64 ;;
  aarch64) goarch=arm64 ;;
  *) goarch=$arch ;;
esac
debarch=$(dpkg --print-architecture)
jobs=$(nproc 2>/dev/null || echo 2)
prefix=$(scripts/static_deps.sh)
build=$root_dir/build-release
dist=$root_dir/dist
work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
docs=$work/docs
mkdir -p "$docs/licenses"

# The binary first (its link inputs decide what the SBOM must hold).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_BUILD_TESTS=OFF \
  -DORVEK_STATIC=ON -DORVEK_STATIC_PREFIX="$prefix" -DORVEK_RELEASE_DOCS="$docs" >/dev/null
cmake --build "$build" -j"$jobs" --target orvek-agent orvekctl orvek-manpage >/dev/null
bin=$build/orvek-agent
file -b "$bin" | grep -q 'static-pie linked' || die "orvek-agent is not static-pie: $(file -b "$bin")"

# Every file the linker took an object from, mapped to its Debian source
# package (libcurl.a comes from the prefix: curl). The agent's own
# archives and objects are the agent.
link_cmd=$(ninja -C "$build" -t commands orvek-agent | tail -1)
link_cmd=${link_cmd#: && }
link_cmd=${link_cmd% && :}
(cd "$build" && eval "${link_cmd/ -o orvek-agent / -Wl,--trace -o $work/relinked }") >"$work/trace" 2>/dev/null ||
  die "relinking with --trace failed"
declare -A components=()
while read -r input; do
  input=${input%%(*}
  [[ $input == /* ]] || continue
  path=$(realpath "$input")
  if [[ $path == "$prefix"/* ]]; then
    components[curl]=1
    continue
  fi
  [[ $path == "$build"/* ]] && continue
  owner=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1) || owner=""
  [[ -n $owner ]] || die "no Debian package owns the link input $path"
  src=$(dpkg-query -W -f='${source:Package}' "$owner")
  components[$src]=1
done < <(sed -E 's/^\/usr\/bin\/ld: //; s/^mode [a-z0-9_]+$//' "$work/trace" | tr ' ' '\n' | sed '/^$/d' | sort -u)
log "linked components: ${!components[*]}"

# Licences: each linked component's Debian copyright file, from the
# package whose archive was linked.
declare -A versions=() licenses=() copyright_pkg=()
for p in "${linked[@]}"; do
  src=$(dpkg-query -W -f='${source:Package}' "$p")
  versions[$src]=$(dpkg-query -W -f='${source:Version}' "$p")
  copyright_pkg[$src]=$p
done
licenses=([curl]=curl [openssl]=Apache-2.0 [zlib]=Zlib [libyaml]=MIT [nghttp2]=MIT [c-ares]=MIT
  [glibc]="LGPL-2.1-or-later" [gcc-12]="GPL-3.0-or-later WITH GCC-exception-3.1")
for src in "${!components[@]}"; do
  [[ -n ${copyright_pkg[$src]:-} ]] || die "linked component $src is not one of scripts/static_deps.sh's packages"
  cp "/usr/share/doc/${copyright_pkg[$src]}/copyright" "$docs/licenses/$src.copyright"
done

# The SBOM (SPDX 2.3): the agent, and each component it links statically
# with its Debian source version.
created=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}" +%Y-%m-%dT%H:%M:%SZ)
{
  for src in "${!versions[@]}"; do
    jq -n --arg n "$src" --arg v "${versions[$src]}" --arg l "${licenses[$src]:-NOASSERTION}" \
      --arg b "${copyright_pkg[$src]}" '{
        SPDXID: ("SPDXRef-deb-" + ($n | gsub("[^A-Za-z0-9.-]"; "-"))),
        name: $n, versionInfo: $v, supplier: "Organization: Debian",
        downloadLocation: "NOASSERTION", filesAnalyzed: false,
        licenseDeclared: $l, copyrightText: "NOASSERTION",
        comment: ("Debian source package, linked from the static archive of " + $b),
        externalRefs: [{referenceCategory: "PACKAGE-MANAGER", referenceType: "purl",
          referenceLocator: ("pkg:deb/debian/" + $n + "@" + ($v | @uri) + "?arch=source")}]
      }'
  done
} | jq -s --arg v "$version" --arg c "$created" --arg a "$goarch" '{
    spdxVersion: "SPDX-2.3", dataLicense: "CC0-1.0", SPDXID: "SPDXRef-DOCUMENT",
    name: ("orvek-agent-" + $v + "-linux-" + $a),
    documentNamespace: ("urn:orvek-agent:sbom:" + $v + ":linux-" + $a),
    creationInfo: {created: $c, creators: ["Tool: orvek-agent scripts/release.sh"]},
    packages: ([{SPDXID: "SPDXRef-orvek-agent", name: "orvek-agent", versionInfo: $v,
      downloadLocation: "NOASSERTION", filesAnalyzed: false,
      licenseDeclared: "NOASSERTION", copyrightText: "NOASSERTION"}] + (sort_by(.name))),
    relationships: ([{spdxElementId: "SPDXRef-DOCUMENT", relationshipType: "DESCRIBES",
      relatedSpdxElement: "SPDXRef-orvek-agent"}] +
      [sort_by(.name)[] | {spdxElementId: "SPDXRef-orvek-agent", relationshipType: "STATIC_LINK",
        relatedSpdxElement: .SPDXID}])
  }' >"$docs/sbom.spdx.json"
for src in "${!components[@]}"; do
  jq -e --arg n "$src" 'any(.packages[]; .name == $n and (.versionInfo | length > 0))' \
    "$docs/sbom.spdx.json" >/dev/null || die "the SBOM lacks the linked component $src"
done

# Where the source is and how to relink.
{
  echo "orvek-agent $version for linux-$goarch is one statically linked program. It contains"
  echo "these components, built by Debian (each one's licence is in licenses/):"
  echo
  for src in $(printf '%s\n' "${!components[@]}" | sort); do
    printf '  %-8s %-28s %s\n' "$src" "${versions[$src]}" "${licenses[$src]:-see licenses/$src.copyright}"
  done
  cat <<'EOF'

The versions are also in sbom.spdx.json (SPDX 2.3).

Corresponding source: the source of each component is Debian's source
package of the version above, from Debian's archive or, for versions no
longer there, from Debian's snapshot archive:

  apt-get source PACKAGE=VERSION

libcurl was rebuilt from Debian's curl source package with Debian's
patches for the OpenSSL flavour; the configuration used is in the agent's
source, scripts/static_deps.sh. The agent's own source and its build
scripts come with the agent's source release.

Relinking: the GNU C Library is under the LGPL, and you may relink the
agent against a modified version of it (or of any other component). With
the agent's source: install the changed library's static archive (or
point the build at it), then

  prefix=$(scripts/static_deps.sh)
  cmake -S . -B build-static -DORVEK_STATIC=ON -DORVEK_STATIC_PREFIX="$prefix"
  cmake --build build-static --target orvek-agent

which links build-static/orvek-agent from the agent's object files and the
static archives.
EOF
} >"$docs/copyright"

# The binary.
rm -rf "$dist"
mkdir -p "$dist/linux-$goarch"
strip --strip-all -o "$dist/linux-$goarch/orvek-agent" "$bin"
cp "$docs/sbom.spdx.json" "$dist/sbom.spdx.json"

# The arm64 binary: cross-built from the arm64 builds of the same Debian
# packages at the same versions (scripts/static_deps.sh --arch arm64, which
# fails when the archive no longer offers one of them).
if [[ $debarch != arm64 ]]; then
  arm64_prefix=$(scripts/static_deps.sh --arch arm64)
  arm64_build=$root_dir/build-release-arm64
  cmake -S . -B "$arm64_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DORVEK_STATIC=ON -DORVEK_STATIC_PREFIX="$arm64_prefix" >/dev/null
  cmake --build "$arm64_build" -j"$jobs" --target orvek-agent >/dev/null
  arm64_bin=$arm64_build/orvek-agent
  file -b "$arm64_bin" | grep -q 'ARM aarch64.*static-pie linked' ||
    die "the arm64 orvek-agent is not an aarch64 static-pie program: $(file -b "$arm64_bin")"
  mkdir -p "$dist/linux-arm64"
  aarch64-linux-gnu-strip --strip-all -o "$dist/linux-arm64/orvek-agent" "$arm64_bin"
fi

# The Debian package (the licences and SBOM go to /usr/share/doc/orvek-agent).
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  die "cpack -G DEB failed"
}
cp "$work"/deb/orvek-agent_*.deb "$dist/"
deb=$(ls "$dist"/orvek-agent_*.deb)
[[ -z $(dpkg-deb -f "$deb" Depends) ]] || die "the .deb depends on: $(dpkg-deb -f "$deb" Depends)"

# The RPM package: the same tree, with the unit where RPM distributions
# keep packaged units (/usr/lib/systemd/system; /lib is a link there).
stage=$work/rpm-stage
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
strip --strip-all "$stage/usr/bin/orvek-agent"
mkdir -p "$stage/usr/lib/systemd"
mv "$stage/lib/systemd/system" "$stage/usr/lib/systemd/system"
rmdir -p "$stage/lib/systemd" 2>/dev/null || true
[[ ! -e $stage/lib ]] || die "unexpected files under /lib: $(find "$stage/lib")"
packaging/rpm/make_rpm.sh "$stage" "$version" "$work/rpm" >"$work/rpmbuild.log" 2>&1 || {
  cat "$work/rpmbuild.log" >&2
  die "rpmbuild failed"
}
grep -i 'warning' "$work/rpmbuild.log" >&2 && die "rpmbuild warns"
cp "$work"/rpm/RPMS/*/orvek-agent-*.rpm "$dist/"
packaging/rpm/rpm_install_test.sh "$(ls "$dist"/orvek-agent-*.rpm)"

# The archive.
name=orvek-agent-$version-linux-$goarch
tree=$work/tar/$name
mkdir -p "$tree"
cp "$dist/linux-$goarch/orvek-agent" "$stage/usr/bin/orvekctl" "$tree/"
cp "$stage/usr/lib/systemd/system/orvek-agent.service" agent.example.yml "$tree/"
# The manual page as installed, with the version filled in.
gzip -dc "$stage/usr/share/man/man1/orvek-agent.1.gz" >"$tree/orvek-agent.1"
cp -r "$docs/licenses" "$docs/copyright" "$docs/sbom.spdx.json" "$tree/"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="$created" \
  -C "$work/tar" -czf "$dist/$name.tar.gz" "$name"

# The image, one platform for each architecture whose package is here; a
# binary without its package cannot go in (orvekctl and the licences come
# from the package), and is left out of the image with a notice: arm64 has
# its binary but no packages yet.
imageDebs=()
for a in amd64 arm64; do
  d=$dist/orvek-agent_${version}_$a.deb
  if [[ -f $d ]]; then
    imageDebs+=("$d")
  elif [[ -e $dist/linux-$a/orvek-agent ]]; then
    log "the image leaves out linux/$a: dist/linux-$a/orvek-agent has no package orvek-agent_${version}_$a.deb"
  fi
done
((${#imageDebs[@]} > 0)) || die "no package for the image in dist/"
SOURCE_DATE_EPOCH=$(date -u -d "$created" +%s) packaging/build_image.sh "$dist/orvek-agent-$version.oci.tar" "${imageDebs[@]}" >&2

log "wrote:"
(cd "$dist" && find . -type f | sort | sed 's|^\./|  dist/|') >&2
