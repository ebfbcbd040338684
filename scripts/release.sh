#!/usr/bin/env bash
# Builds the release of the static agent into dist/, for the machine's
# architecture and, on a machine that is not arm64, for 64-bit ARM as well
# (cross-built). Each architecture gets the same files:
#
#   dist/linux-ARCH/orvek-agent                   the binary (static-pie, stripped)
#   dist/linux-ARCH/sbom.spdx.json                its SBOM (also inside each package)
#   dist/linux-ARCH/image-sbom.spdx.json          the SBOM of its image platform
#   dist/orvek-agent_VERSION_ARCH.deb             Debian package, no library dependencies
#   dist/orvek-agent-VERSION-1.RPMARCH.rpm        RPM package, the same files and unit
#   dist/orvek-agent-VERSION-linux-ARCH.tar.gz    binaries, unit, man page, example
#                                                 configuration, licences, SBOM
#
# where ARCH is amd64 or arm64 and RPMARCH x86_64 or aarch64; and
#
#   dist/orvek-agent-VERSION.oci.tar   the container image: an OCI index with one
#                                      platform per architecture
#   dist/static-deps.pin               the versions of the linked packages
#   dist/SHA256SUMS                    the digest of every other file
#
#   scripts/release.sh            release the checked-out tree
#   scripts/release.sh --verify   release the commit, then clone it into another
#                                 folder, release it there and compare every
#                                 file (a difference: the second release is
#                                 kept in dist-again/ and what differs printed)
#
# The release is reproducible: the same commit and pin give the same bytes
# in any folder and on any machine with the same Debian release. Times are
# the commit's (SOURCE_DATE_EPOCH), the folders of the source and of the
# linked libraries are left out of the programs (-ffile-prefix-map), and
# every archive has sorted members with fixed owners, modes and times.
# ORVEK_RELEASE_PIN names the pin to link (default: the archive's newest
# versions now, scripts/static_deps.sh --pin-now); --verify hands its pin
# to the second release. For a trial release, ORVEK_RELEASE_ARCHES names
# the architectures (default: the machine's and arm64).
#
# The script fails when a component linked into a binary (as the linker
# reports its inputs) is missing from its SBOM, when a program in an
# artefact is not built for the artefact's architecture, when a package
# names another architecture or depends on anything, when the image does
# not hold exactly the platforms built (packaging/tests/image_check.sh),
# and when one of its platforms, run by podman as the DaemonSet runs it,
# posts no heartbeat that names its architecture
# (packaging/tests/image_run.sh; Linux 6.7 or later, for the emulator's
# private registration).
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
# shellcheck source=lib/common.sh
source scripts/lib/common.sh
# shellcheck source=lib/static.sh
source scripts/lib/static.sh
log_as release
umask 022
deps=scripts/static_deps.sh

declare -A licenses=([curl]=curl [openssl]=Apache-2.0 [zlib]=Zlib [libyaml]=MIT [nghttp2]=MIT [c-ares]=MIT
  [glibc]="LGPL-2.1-or-later" [gcc-12]="GPL-3.0-or-later WITH GCC-exception-3.1")

banner() { log "--- $* ---"; }

# ---------------------------------------------------------------- programs
# build_programs ARCH PREFIX BUILD DOCS: orvek-agent, orvekctl and the
# manual page of ARCH in BUILD, linked against PREFIX.
build_programs() {
  local a=$1 prefix=$2 build=$3 docs=$4 toolchain=() maps cmake_strip
  [[ $a == "$hostarch" ]] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
  # The programs name no folder of this machine: the source, the prefix
  # and its sysroot are given fixed names (the later map wins).
  maps="-ffile-prefix-map=$root_dir=. -ffile-prefix-map=$prefix=/usr/local/orvek-static"
  maps+=" -ffile-prefix-map=$prefix/sysroot=/"
  configure_static "$build" "$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_BUILD_TESTS=OFF "${toolchain[@]}" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG $maps" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG $maps" \
    -DORVEK_RELEASE_DOCS="$docs" >/dev/null
  cmake --build "$build" -j"$jobs" --target orvek-agent orvekctl orvek-manpage >/dev/null
  check_static_pie "$build/orvek-agent" "$a"
  check_static_pie "$build/orvekctl" "$a"
  # CPack strips the packaged programs with the build's strip.
  cmake_strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
  case ${cmake_strip##*/} in
    "$(arch_field "$a" triplet)-strip") ;;
    strip) [[ $a == "$hostarch" ]] || die "the $a build strips with the machine's strip" ;;
    *) die "the $a build strips with '$cmake_strip'" ;;
  esac
}

# linked_components ARCH PREFIX BUILD OUT: every file the linker took an
# object from, as "SOURCE<TAB>PACKAGE<TAB>VERSION" lines in OUT: the sysroot's files
# through its list of owners; libcurl.a comes from the prefix (curl,
# rebuilt); the agent's own objects are left out. Nothing may come from
# elsewhere (the machine's own libraries).
linked_components() {
  local a=$1 prefix=$2 build=$3 out=$4 sysroot=$2/sysroot link_cmd input path owner pkg src ver
  local -A owners=()
  link_cmd=$(ninja -C "$build" -t commands orvek-agent | tail -1)
  link_cmd=${link_cmd#: && }
  link_cmd=${link_cmd% && :}
  (cd "$build" && eval "${link_cmd/ -o orvek-agent / -Wl,--trace -o $out.relinked }") >"$out.trace" 2>/dev/null ||
    die "relinking the $a agent with --trace failed"
  [[ -f $sysroot/.owners ]] || die "$sysroot/.owners is missing (scripts/static_deps.sh writes it)"
  while IFS=$'\t' read -r path owner; do owners[$path]=$owner; done <"$sysroot/.owners"
  while read -r input; do
    input=${input%%(*}
    [[ $input == /* ]] || continue
    path=$(realpath "$input")
    if [[ $path == "$sysroot"/* ]]; then
      owner=${owners[$(realpath -s "$input" | sed "s|^$sysroot||")]:-${owners[${path#"$sysroot"}]:-}}
      [[ -n $owner ]] || die "no package of the sysroot owns the link input $path"
      read -r pkg src ver <<<"$owner"
      printf '%s\t%s\t%s\n' "$src" "$pkg" "$ver"
    elif [[ $path == "$prefix"/* ]]; then
      printf 'curl\tlibcurl4-openssl-dev\t%s\n' "$(awk '$1 == "curl" { print $2 }' "$prefix/versions")"
    elif [[ $path != "$build"/* ]]; then
      die "the $a link input $path is neither the agent's nor from the sysroot"
    fi
  done < <(sed -E 's/^[^ ]*ld: //; s/^mode [a-z0-9_]+$//' "$out.trace" | tr ' ' '\n' | sed '/^$/d' | sort -u) |
    LC_ALL=C sort -u >"$out"
  # Each is one of the packages that the prefix script fetches and pins.
  pkg=$(cut -f2 "$out" | LC_ALL=C sort -u | LC_ALL=C comm -23 - <("$deps" --packages | LC_ALL=C sort -u) | paste -sd' ')
  [[ -z $pkg ]] || die "the $a agent links packages that $deps does not pin: $pkg"
  log "linux-$a: linked components: $(cut -f1 "$out" | sort -u | paste -sd' ')"
}

# ---------------------------------------------------------------- documents
# write_docs ARCH PREFIX LINKED DOCS: the copyright file of each linked
# component in DOCS/licenses, and the SBOM.
write_docs() {
  local a=$1 prefix=$2 linked=$3 docs=$4 src pkgs pkg ver f configure
  local -A versions=()
  while read -r src ver; do versions[$src]=$ver; done < <("$deps" --pin "$pin" --versions)
  # What was linked is what the pin names, so every architecture links the
  # same versions.
  while IFS=$'\t' read -r src pkg ver; do
    [[ $ver == "${versions[$src]:-}" ]] || die "the $a agent links $pkg of $src $ver, the pin names ${versions[$src]:-none}"
  done <"$linked"
  mkdir -p "$docs/licenses"
  : >"$docs/components.tsv"
  while IFS=$'\t' read -r src pkgs; do
    ver=${versions[$src]:-}
    [[ -n $ver ]] || die "the linked component $src has no version in the pin's list"
    pkg=${pkgs%%,*}
    f=""
    for f in "$prefix/sysroot/usr/share/doc/$pkg/copyright" "$prefix/$src.copyright"; do
      [[ -f $f ]] && break
    done
    [[ -f $f ]] || die "no copyright file of $pkg ($src)"
    cp "$f" "$docs/licenses/$src.copyright"
    configure=""
    if [[ $src == curl ]]; then
      # The options as curl-config reports them, without the prefix and
      # the build's compiler and search paths (folders of the build).
      configure=$("$prefix/bin/curl-config" --configure | grep -o "'--[^']*'" | grep -v "^'--prefix=" | paste -sd' ')
      configure=$'\t'configure=$configure
    fi
    printf 'source=%s\tversion=%s\tpackage=%s\tlicense=%s%s\n' "$src" "$ver" "$pkgs" \
      "${licenses[$src]:-NOASSERTION}" "$configure" >>"$docs/components.tsv"
  done < <(awk -F'\t' '{ p[$1] = p[$1] != "" ? p[$1] ", " $2 : $2 } END { for (s in p) print s "\t" p[s] }' "$linked" | LC_ALL=C sort)
  scripts/sbom.sh package "$version" "linux-$a" "$created" "$docs/components.tsv" >"$docs/sbom.spdx.json"
  mv "$docs/components.tsv" "$work/$a/components.tsv"
  write_copyright "$a" "$work/$a/components.tsv" "$docs/copyright"
}

# write_copyright ARCH COMPONENTS OUT: what the program contains, where
# each component's source is, and how to relink it.
write_copyright() {
  local a=$1 cross=""
  [[ $a == "$hostarch" ]] || cross=" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake"
  {
    echo "orvek-agent $version for linux-$a is one statically linked program. It contains"
    echo "these components, built by Debian (each one's licence is in licenses/):"
    echo
    sed -E 's/(^|\t)[a-z]+=/\1/g' "$2" | awk -F'\t' '{ printf "  %-8s %-28s %s\n", $1, $2, $4 }'
    cat <<EOF

The versions are also in sbom.spdx.json (SPDX 2.3).

Corresponding source: the source of each component is Debian's source
package of the version above, from Debian's archive or, for versions no
longer there, from Debian's snapshot archive:

  apt-get source PACKAGE=VERSION

libcurl was rebuilt from Debian's curl source package with Debian's
patches for the OpenSSL flavour; its configure options are in
sbom.spdx.json, and the recipe is in the agent's source,
scripts/static_deps.sh. The agent's own source and its build scripts come
with the agent's source release.

Relinking: the GNU C Library is under the LGPL, and you may relink the
agent against a modified version of it (or of any other component). With
the agent's source and the release's static-deps.pin: put the changed
library's static archive into the prefix that the first line prints (or
point the build at it), then

  prefix=\$(scripts/static_deps.sh --arch $a --pin static-deps.pin)
  cmake -S . -B build-$a$cross -DORVEK_STATIC=ON -DORVEK_STATIC_PREFIX="\$prefix"
  cmake --build build-$a --target orvek-agent

which links build-$a/orvek-agent from the agent's object files and the
static archives.
EOF
  } >"$3"
}

# ---------------------------------------------------------------- packages
# deb ARCH BUILD: the Debian package, checked.
deb() {
  local a=$1 build=$2 deb tree=$work/$1/deb-tree
  deb=$(cpack_deb "$build" "$work/$a/deb")
  [[ ${deb##*/} == "orvek-agent_${version}_$a.deb" ]] || die "cpack wrote ${deb##*/}, not orvek-agent_${version}_$a.deb"
  [[ $(dpkg-deb -f "$deb" Package) == orvek-agent ]] || die "$deb is not the package orvek-agent"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$a" ]] || die "$deb is for $(dpkg-deb -f "$deb" Architecture), not $a"
  [[ -z $(dpkg-deb -f "$deb" Depends) ]] || die "$deb depends on: $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -x "$deb" "$tree"
  check_static_pie "$tree/usr/bin/orvek-agent" "$a" "orvek-agent of ${deb##*/}"
  check_static_pie "$tree/usr/bin/orvekctl" "$a" "orvekctl of ${deb##*/}"
  cp "$deb" "$dist/"
}

# rpm_package ARCH BUILD: the RPM package from the same install rules,
# checked, and installed into a root of its own.
rpm_package() {
  local a=$1 build=$2 rpmarch out=$work/$1/rpm rpm
  rpmarch=$(arch_field "$a" rpm)
  mkdir -p "$out"
  (cd "$out" && cpack -G RPM --config "$build/CPackConfig.cmake" -B "$out") >"$out/cpack.log" 2>&1 || {
    cat "$out/cpack.log" >&2
    die "cpack -G RPM failed for $a"
  }
  ! grep -i 'warning' "$out"/_CPack_Packages/*/RPM/rpmbuild*.err "$out/cpack.log" >&2 || die "rpmbuild warns"
  rpm=$out/orvek-agent-$version-1.$rpmarch.rpm
  [[ -f $rpm ]] || die "cpack wrote no ${rpm##*/}: $(ls "$out")"
  [[ $(rpm -qp --qf '%{ARCH}' "$rpm") == "$rpmarch" ]] || die "$rpm is for $(rpm -qp --qf '%{ARCH}' "$rpm"), not $rpmarch"
  mkdir -p "$out/tree"
  rpm2archive - <"$rpm" | tar -xzf - -C "$out/tree"
  check_static_pie "$out/tree/usr/bin/orvek-agent" "$a" "orvek-agent of ${rpm##*/}"
  check_static_pie "$out/tree/usr/bin/orvekctl" "$a" "orvekctl of ${rpm##*/}"
  packaging/rpm/rpm_install_test.sh "$rpm"
  cp "$rpm" "$dist/"
}

# tarball ARCH BUILD DOCS: the programs, unit, manual page, example
# configuration, licences and SBOM in one folder, as a .tar.gz.
tarball() {
  local a=$1 build=$2 docs=$3 name=orvek-agent-$version-linux-$1 stage=$work/$1/stage tree strip
  tree=$work/$a/tar/$name
  DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
  mkdir -p "$tree"
  for p in orvek-agent orvekctl; do "$strip" --strip-all -o "$tree/$p" "$stage/usr/bin/$p"; done
  cp "$stage/lib/systemd/system/orvek-agent.service" agent.example.yml "$tree/"
  # The manual page as installed, with the version filled in.
  gzip -dc "$stage/usr/share/man/man1/orvek-agent.1.gz" >"$tree/orvek-agent.1"
  cp -r "$docs/licenses" "$docs/copyright" "$docs/sbom.spdx.json" "$tree/"
  find "$tree" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
  chmod 755 "$tree/orvek-agent" "$tree/orvekctl"
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    -C "$work/$a/tar" -cf - "$name" | gzip -9 -n >"$dist/$name.tar.gz"
  mkdir -p "$work/$a/tar-check"
  tar -xzf "$dist/$name.tar.gz" -C "$work/$a/tar-check"
  check_static_pie "$work/$a/tar-check/$name/orvek-agent" "$a" "orvek-agent of $name.tar.gz"
  check_static_pie "$work/$a/tar-check/$name/orvekctl" "$a" "orvekctl of $name.tar.gz"
}

# release_arch ARCH: every file of the release for ARCH.
release_arch() {
  local a=$1 prefix build=$root_dir/build-release-$1 docs=$work/$1/docs
  [[ $a != "$hostarch" ]] || build=$root_dir/build-release
  prefix=$("$deps" --arch "$a" --pin "$pin")
  mkdir -p "$docs" "$dist/linux-$a"
  banner "linux-$a: programs (in $build)"
  build_programs "$a" "$prefix" "$build" "$docs"
  linked_components "$a" "$prefix" "$build" "$work/$a/linked.tsv"
  banner "linux-$a: licences and SBOM"
  write_docs "$a" "$prefix" "$work/$a/linked.tsv" "$docs"
  "$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")" --strip-all \
    -o "$dist/linux-$a/orvek-agent" "$build/orvek-agent"
  check_static_pie "$dist/linux-$a/orvek-agent" "$a" "dist/linux-$a/orvek-agent"
  cp "$docs/sbom.spdx.json" "$dist/linux-$a/"
  banner "linux-$a: .deb, .rpm and .tar.gz"
  deb "$a" "$build"
  rpm_package "$a" "$build"
  tarball "$a" "$build" "$docs"
}

# ---------------------------------------------------------------- image
# image: one platform for each architecture, from its package, then read
# back and run under podman, each platform posting to this machine's
# receiver (the foreign one under the emulator).
image() {
  local a debs=() out=$dist/orvek-agent-$version.oci.tar
  for a in "${arches[@]}"; do debs+=("$dist/orvek-agent_${version}_$a.deb"); done
  banner "the image"
  IMAGE_SBOM_DIR=$dist packaging/build_image.sh "$out" "${debs[@]}" >&2
  packaging/tests/image_check.sh "$out" "$version" "${arches[@]}" >&2
  cmake --build "$root_dir/build-release" -j"$jobs" --target orvek-receiver >/dev/null
  for a in "${arches[@]}"; do
    packaging/tests/image_run.sh "$out" "$a" "$root_dir/build-release/orvek-receiver" >&2
  done
}

# ---------------------------------------------------------------- verify
# verify_again: the commit released again from a clone in another folder,
# with the same pin; every file must be the same.
verify_again() {
  local again clone=$work/again/orvek-agent f
  banner "the release again, from a clone in $clone"
  git clone -q --no-checkout "$root_dir" "$clone"
  git -C "$clone" checkout -q --detach "$commit"
  (cd "$clone" && ORVEK_RELEASE_PIN=$pin scripts/release.sh)
  again=$clone/dist
  log "first release     second release    file"
  (cd "$dist" && find . -type f -printf '%P\n'; cd "$again" && find . -type f -printf '%P\n') | LC_ALL=C sort -u |
    while read -r f; do
      printf '%-17.16s %-17.16s %s\n' "$(sha256sum "$dist/$f" 2>/dev/null || echo missing)" \
        "$(sha256sum "$again/$f" 2>/dev/null || echo missing)" "$f" >&2
    done
  if diff -r -q "$dist" "$again" >"$work/differs" 2>&1; then
    log "verified: the release in $clone is byte for byte the same"
    return
  fi
  rm -rf "$root_dir/dist-again"
  cp -a "$again" "$root_dir/dist-again"
  while read -r f; do explain_difference "$f"; done < <(sed -n 's|^Files '"$dist"'/\(.*\) and .* differ$|\1|p' "$work/differs")
  cat "$work/differs" >&2
  die "the two releases differ (the second is in dist-again/)"
}

# explain_difference FILE: what differs between dist/FILE and dist-again/FILE.
explain_difference() {
  local f=$1 show
  case $f in
    *.rpm) show=(rpm -qp --qf '[%{FILENAMES} %{FILEMODES:perms} %{FILEMTIMES} %{FILEDIGESTS}\n]BUILDTIME %{BUILDTIME}\nBUILDHOST %{BUILDHOST}\nSIZE %{SIZE}\n') ;;
    *.deb) show=(dpkg-deb -c) ;;
    *.tar.gz) show=(tar -tvzf) ;;
    *.tar) show=(tar -tvf) ;;
    *.json | SHA256SUMS) show=(cat) ;;
    *) show=(readelf -n) ;;
  esac
  log "$f differs; ${show[0]} of the first and of the second:"
  diff <("${show[@]}" "$dist/$f" 2>&1) <("${show[@]}" "$root_dir/dist-again/$f" 2>&1) | head -n 40 >&2 || true
}

# ---------------------------------------------------------------- the release
verify=0
case ${1:-} in
  "") ;;
  --verify) verify=1 ;;
  *) die "usage: scripts/release.sh [--verify]" ;;
esac
commit=$(git rev-parse HEAD) || die "the release is made from a git checkout"
if ((verify)) && [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  die "--verify releases the commit: commit or stash the changes first"
fi
scripts/setup.sh system
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
version=$(sed -nE 's/^project\(orvek-agent VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
hostarch=$(dpkg --print-architecture)
if [[ -n ${ORVEK_RELEASE_ARCHES:-} ]]; then
  read -r -a arches <<<"$ORVEK_RELEASE_ARCHES"
else
  mapfile -t arches < <(release_arches)
fi
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
dist=$root_dir/dist
work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
pin=${ORVEK_RELEASE_PIN:-$("$deps" --pin-now)}
rm -rf "$dist"
mkdir -p "$dist"
cp "$pin" "$dist/static-deps.pin"
log "releasing $commit ($created) with the pin $pin"

for a in "${arches[@]}"; do release_arch "$a"; done
image
(cd "$dist" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs sha256sum) >"$dist/SHA256SUMS"
log "wrote:"
(cd "$dist" && find . -type f -printf '  dist/%P\n' | LC_ALL=C sort) >&2
((verify == 0)) || verify_again
