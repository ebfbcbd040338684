#!/usr/bin/env bash
# Builds the release of the static agent into dist/, for the machine's
# architecture and, on a machine that is not arm64, for 64-bit ARM as well
# (cross-built with cmake/aarch64-linux-gnu.cmake). Each architecture gets
# the same files:
#
#   dist/linux-ARCH/orvek-agent                   the binary (static-pie, stripped)
#   dist/linux-ARCH/sbom.spdx.json                its SBOM (also inside each package)
#   dist/orvek-agent_VERSION_ARCH.deb             Debian package, no library dependencies
#   dist/orvek-agent-VERSION-1.RPMARCH.rpm        RPM package, the same files and unit
#   dist/orvek-agent-VERSION-linux-ARCH.tar.gz    binaries, unit, man page, example
#                                                 configuration, licences, SBOM
#
# where ARCH is amd64 or arm64 and RPMARCH x86_64 or aarch64; and
#
#   dist/orvek-agent-VERSION.oci.tar              the container image: an OCI index with
#                                                 one platform per architecture
#                                                 (linux/amd64, linux/arm64)
#
#   scripts/release.sh
#
# A static binary keeps the libraries as they were when it was linked, so a
# release links the archive's newest versions: the release pins them once
# (scripts/static_deps.sh --pin-now, the newest versions that the archive
# offers for both architectures, whatever this machine has installed), and
# each architecture links Debian's builds of the same packages at those
# versions (scripts/static_deps.sh --arch ARCH --pin FILE). The versions
# used are recorded in each SBOM. The script fails as well when a component linked into a
# binary (as the linker reports its inputs) is missing from its SBOM, when
# a program in an artefact is not built for the artefact's architecture,
# when a package names another architecture or depends on anything, and
# when the image does not hold exactly the platforms built
# (packaging/tests/image_check.sh), and when one of its platforms, run by
# podman as the DaemonSet runs it, posts no heartbeat that names its
# architecture (packaging/tests/image_run.sh; Linux 6.7 or later, for the
# emulator's private registration).
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

log() { echo "release: $*" >&2; }
die() {
  echo "release: FAIL: $*" >&2
  exit 1
}

scripts/setup.sh system
# shellcheck source=scripts/lib/static.sh
source scripts/lib/static.sh
mapfile -t linked < <(scripts/static_deps.sh --packages)
((${#linked[@]} > 0)) || die "scripts/static_deps.sh --packages lists no linked packages"
pin=$(scripts/static_deps.sh --pin-now)

version=$(sed -nE 's/^project\(orvek-agent VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
hostarch=$(dpkg --print-architecture)
arches=("$hostarch")
[[ $hostarch == arm64 ]] || arches+=(arm64)
jobs=$(nproc 2>/dev/null || echo 2)
dist=$root_dir/dist
work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
created=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}" +%Y-%m-%dT%H:%M:%SZ)
rm -rf "$dist"
mkdir -p "$dist"

# The pinned source package and source version of each linked package
# (the sysroot's list of owners, and curl's for libcurl).
declare -A pinned_source=() pinned_version=()
declare -A licenses=([curl]=curl [openssl]=Apache-2.0 [zlib]=Zlib [libyaml]=MIT [nghttp2]=MIT [c-ares]=MIT
  [glibc]="LGPL-2.1-or-later" [gcc-12]="GPL-3.0-or-later WITH GCC-exception-3.1")

# check_elf FILE WHAT: FILE is a static-pie program for the architecture
# being released (elf_machine, as file(1) names it).
check_elf() {
  local desc
  desc=$(file -b "$1")
  [[ $desc == *"$elf_machine"*"static-pie linked"* ]] ||
    die "$2 is not a static-pie program for $elf_machine: $desc"
}

# release_arch ARCH: every file of the release for the Debian architecture
# ARCH, the machine's own or arm64 (cross-built).
release_arch() {
  local a=$1
  local prefix build sysroot strip_tool rpmarch toolchain=()
  prefix=$(scripts/static_deps.sh --arch "$a" --pin "$pin")
  sysroot=$prefix/sysroot
  if [[ $a == "$hostarch" ]]; then
    build=$root_dir/build-release
    strip_tool="strip"
    rpmarch=$(rpm --eval '%{_arch}')
  else
    [[ $a == arm64 ]] || die "no cross build for $a"
    build=$root_dir/build-release-arm64
    strip_tool=aarch64-linux-gnu-strip
    rpmarch=aarch64
    toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
  fi
  case $rpmarch in
    x86_64) elf_machine=x86-64 ;;
    aarch64) elf_machine="ARM aarch64" ;;
    *) elf_machine=$rpmarch ;;
  esac
  local aw=$work/$a
  local docs=$aw/docs
  mkdir -p "$docs/licenses"
  log "linux-$a: building in $build"

  # The programs first (the agent's link inputs decide what the SBOM must
  # hold).
  configure_static "$build" "$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_BUILD_TESTS=OFF "${toolchain[@]}" \
    -DORVEK_RELEASE_DOCS="$docs" >/dev/null
  cmake --build "$build" -j"$jobs" --target orvek-agent orvekctl orvek-manpage >/dev/null
  local bin=$build/orvek-agent
  check_elf "$bin" "$build/orvek-agent"
  check_elf "$build/orvekctl" "$build/orvekctl"
  # CPack strips the packaged programs with the build's strip.
  local cmake_strip
  cmake_strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
  [[ $(basename "$cmake_strip") == "$strip_tool" ]] ||
    die "the $a build strips with '$cmake_strip', not $strip_tool"

  # Every file the linker took an object from, mapped to its Debian source
  # package through the sysroot's list of owners; libcurl.a comes from the
  # prefix: curl. The agent's own archives and objects are the agent.
  local link_cmd
  link_cmd=$(ninja -C "$build" -t commands orvek-agent | tail -1)
  link_cmd=${link_cmd#: && }
  link_cmd=${link_cmd% && :}
  (cd "$build" && eval "${link_cmd/ -o orvek-agent / -Wl,--trace -o $aw/relinked }") >"$aw/trace" 2>/dev/null ||
    die "relinking the $a agent with --trace failed"
  local -A owners=() components=() versions=() copyright=() copyright_pkg=()
  local path rel owner src ver input p
  [[ -f $sysroot/.owners ]] || die "$sysroot/.owners is missing (scripts/static_deps.sh writes it)"
  while IFS=$'\t' read -r path owner; do owners[$path]=$owner; done <"$sysroot/.owners"
  while read -r input; do
    input=${input%%(*}
    [[ $input == /* ]] || continue
    path=$(realpath "$input")
    if [[ $path == "$sysroot"/* ]]; then
      # The name as the package has it, or the file it leads to.
      rel=$(realpath -s "$input")
      rel=${rel#"$sysroot"}
      owner=${owners[$rel]:-${owners[${path#"$sysroot"}]:-}}
      [[ -n $owner ]] || die "no arm64 package of the sysroot owns the link input $path"
      read -r _ src _ <<<"$owner"
      components[$src]=1
      continue
    fi
    if [[ $path == "$prefix"/* ]]; then
      components[curl]=1
      continue
    fi
    [[ $path == "$build"/* ]] && continue
    die "the $a link input $path is neither the agent's nor from the sysroot"
  done < <(sed -E 's/^[^ ]*ld: //; s/^mode [a-z0-9_]+$//' "$aw/trace" | tr ' ' '\n' | sed '/^$/d' | sort -u)
  log "linux-$a: linked components: ${!components[*]}"

  # The version of each linked package, and its Debian copyright file, from
  # the sysroot (at the pinned versions, the same for every architecture:
  # checked here); libcurl is rebuilt from curl's source package of the pin
  # (its Debian copyright file is kept with the prefix).
  for p in "${linked[@]}"; do
    if [[ $p == libcurl4-openssl-dev ]]; then
      src=curl
      ver=$(awk '$1 == "curl" { print $2 }' "$prefix/versions")
      copyright[$src]=$prefix/curl.copyright
    else
      owner=$(awk -F'\t' -v p="$p" 'split($2, f, " ") == 3 && f[1] == p { print f[2], f[3]; exit }' "$sysroot/.owners")
      [[ -n $owner ]] || die "the $a sysroot holds no $p"
      read -r src ver <<<"$owner"
      copyright[$src]=$sysroot/usr/share/doc/$p/copyright
    fi
    [[ -z ${pinned_version[$p]:-} || "${pinned_source[$p]} ${pinned_version[$p]}" == "$src $ver" ]] ||
      die "$p for $a is $src $ver, for another architecture ${pinned_source[$p]} ${pinned_version[$p]}"
    pinned_source[$p]=$src
    pinned_version[$p]=$ver
    versions[$src]=$ver
    copyright_pkg[$src]=$p
  done
  for src in "${!components[@]}"; do
    [[ -n ${copyright_pkg[$src]:-} ]] || die "linked component $src is not one of scripts/static_deps.sh's packages"
    [[ -f ${copyright[$src]} ]] || die "no copyright file ${copyright[$src]}"
    cp "${copyright[$src]}" "$docs/licenses/$src.copyright"
  done

  # The SBOM (SPDX 2.3): the agent, and each component it links statically
  # with its Debian source version.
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
  } | jq -s --arg v "$version" --arg c "$created" --arg a "$a" '{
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
      "$docs/sbom.spdx.json" >/dev/null || die "the linux-$a SBOM lacks the linked component $src"
  done

  # Where the source is and how to relink (with this architecture's
  # prefix and build).
  local deps_cmd="scripts/static_deps.sh" relink_build=build-static cmake_cmd
  cmake_cmd="cmake -S . -B build-static -DORVEK_STATIC=ON -DORVEK_STATIC_PREFIX=\"\$prefix\""
  if [[ $a != "$hostarch" ]]; then
    deps_cmd="scripts/static_deps.sh --arch $a"
    relink_build=build-$a
    cmake_cmd="cmake -S . -B build-$a ${toolchain[*]} \\
    -DORVEK_STATIC=ON -DORVEK_STATIC_PREFIX=\"\$prefix\""
  fi
  {
    echo "orvek-agent $version for linux-$a is one statically linked program. It contains"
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

EOF
    echo "  prefix=\$($deps_cmd)"
    echo "  $cmake_cmd"
    echo "  cmake --build $relink_build --target orvek-agent"
    echo
    echo "which links $relink_build/orvek-agent from the agent's object files and the"
    echo "static archives."
  } >"$docs/copyright"

  # The binary and its SBOM.
  mkdir -p "$dist/linux-$a"
  "$strip_tool" --strip-all -o "$dist/linux-$a/orvek-agent" "$bin"
  check_elf "$dist/linux-$a/orvek-agent" "dist/linux-$a/orvek-agent"
  cp "$docs/sbom.spdx.json" "$dist/linux-$a/sbom.spdx.json"

  # The Debian package (the licences and SBOM go to /usr/share/doc/orvek-agent).
  (cd "$aw" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$aw/deb") >"$aw/cpack.log" 2>&1 || {
    cat "$aw/cpack.log" >&2
    die "cpack -G DEB failed for $a"
  }
  local deb=$dist/orvek-agent_${version}_$a.deb
  cp "$aw/deb/orvek-agent_${version}_$a.deb" "$deb" || die "cpack wrote no orvek-agent_${version}_$a.deb"
  [[ $(dpkg-deb -f "$deb" Package) == orvek-agent ]] || die "$deb is not the package orvek-agent"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$a" ]] ||
    die "$deb is for the architecture $(dpkg-deb -f "$deb" Architecture), not $a"
  [[ -z $(dpkg-deb -f "$deb" Depends) ]] || die "$deb depends on: $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -x "$deb" "$aw/deb-tree"
  check_elf "$aw/deb-tree/usr/bin/orvek-agent" "orvek-agent of $deb"
  check_elf "$aw/deb-tree/usr/bin/orvekctl" "orvekctl of $deb"

  # The RPM package: the same tree, with the unit where RPM distributions
  # keep packaged units (/usr/lib/systemd/system; /lib is a link there).
  local stage=$aw/rpm-stage
  DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
  "$strip_tool" --strip-all "$stage/usr/bin/orvek-agent" "$stage/usr/bin/orvekctl"
  mkdir -p "$stage/usr/lib/systemd"
  mv "$stage/lib/systemd/system" "$stage/usr/lib/systemd/system"
  rmdir -p "$stage/lib/systemd" 2>/dev/null || true
  [[ ! -e $stage/lib ]] || die "unexpected files under /lib: $(find "$stage/lib")"
  packaging/rpm/make_rpm.sh "$stage" "$version" "$aw/rpm" "$rpmarch" >"$aw/rpmbuild.log" 2>&1 || {
    cat "$aw/rpmbuild.log" >&2
    die "rpmbuild failed for $rpmarch"
  }
  grep -i 'warning' "$aw/rpmbuild.log" >&2 && die "rpmbuild warns"
  local rpm=$dist/orvek-agent-$version-1.$rpmarch.rpm
  cp "$aw/rpm/RPMS/$rpmarch/orvek-agent-$version-1.$rpmarch.rpm" "$rpm" ||
    die "rpmbuild wrote no orvek-agent-$version-1.$rpmarch.rpm"
  [[ $(rpm -qp --qf '%{ARCH}' "$rpm") == "$rpmarch" ]] ||
    die "$rpm is for the architecture $(rpm -qp --qf '%{ARCH}' "$rpm"), not $rpmarch"
  mkdir -p "$aw/rpm-tree"
  rpm2archive - <"$rpm" | tar -xzf - -C "$aw/rpm-tree"
  check_elf "$aw/rpm-tree/usr/bin/orvek-agent" "orvek-agent of $rpm"
  check_elf "$aw/rpm-tree/usr/bin/orvekctl" "orvekctl of $rpm"
  packaging/rpm/rpm_install_test.sh "$rpm"

  # The archive.
  local name=orvek-agent-$version-linux-$a
  local tree=$aw/tar/$name
  mkdir -p "$tree"
  cp "$dist/linux-$a/orvek-agent" "$stage/usr/bin/orvekctl" "$tree/"
  cp "$stage/usr/lib/systemd/system/orvek-agent.service" agent.example.yml "$tree/"
  # The manual page as installed, with the version filled in.
  gzip -dc "$stage/usr/share/man/man1/orvek-agent.1.gz" >"$tree/orvek-agent.1"
  cp -r "$docs/licenses" "$docs/copyright" "$docs/sbom.spdx.json" "$tree/"
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="$created" \
    -C "$aw/tar" -czf "$dist/$name.tar.gz" "$name"
  mkdir -p "$aw/tar-check"
  tar -xzf "$dist/$name.tar.gz" -C "$aw/tar-check"
  check_elf "$aw/tar-check/$name/orvek-agent" "orvek-agent of $name.tar.gz"
  check_elf "$aw/tar-check/$name/orvekctl" "orvekctl of $name.tar.gz"
  log "linux-$a: the binary, SBOM, .deb, .rpm and .tar.gz are built for $elf_machine"
}

for a in "${arches[@]}"; do
  release_arch "$a"
done

# The image: one platform for each architecture, from its package
# (orvekctl and the licences come from the package), then read back.
imageDebs=()
for a in "${arches[@]}"; do
  imageDebs+=("$dist/orvek-agent_${version}_$a.deb")
done
image=$dist/orvek-agent-$version.oci.tar
SOURCE_DATE_EPOCH=$(date -u -d "$created" +%s) packaging/build_image.sh "$image" "${imageDebs[@]}" >&2
packaging/tests/image_check.sh "$image" "$version" "${arches[@]}" >&2
# And each platform under a real runtime, as the DaemonSet starts it (the
# foreign one under the emulator; Linux 6.7 or later), posting to this
# machine's receiver.
cmake --build "$root_dir/build-release" -j"$jobs" --target orvek-receiver >/dev/null
for a in "${arches[@]}"; do
  packaging/tests/image_run.sh "$image" "$a" "$root_dir/build-release/orvek-receiver" >&2
done

log "wrote:"
(cd "$dist" && find . -type f | sort | sed 's|^\./|  dist/|') >&2
