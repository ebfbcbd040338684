# shellcheck shell=bash
# The helpers that the release, packaging and test scripts share. Sourced,
# not run:
#
#   source "$(dirname "$0")/../scripts/lib/common.sh"   (or the path from the script)
#
#   log_as NAME               the name that starts every line of log and die
#   log TEXT                  "NAME: TEXT" on standard error
#   die TEXT                  "NAME: FAIL: TEXT" on standard error, then exit 1
#   arch_field ARCH FIELD     a name of the Debian architecture ARCH (amd64, arm64):
#                             triplet, rpm, file (as file(1) says it),
#                             readelf (its Machine line) or qemu (the emulator)
#   arch_of_rpm RPMARCH       the Debian architecture of an RPM one
#   release_arches            the architectures a release builds, one a line
#   check_static_pie FILE ARCH [WHAT]
#                             fails unless FILE is a static-pie program of ARCH
#   cpack_deb BUILD OUT       the Debian package of BUILD into the folder OUT;
#                             prints its path
#   cached_root CACHE NAME KEY COMMAND...
#                             a root made by COMMAND once and kept in CACHE;
#                             prints its path

LOG_NAME=${LOG_NAME:-$(basename "$0" .sh)}

log_as() { LOG_NAME=$1; }
log() { echo "$LOG_NAME: $*" >&2; }
die() {
  echo "$LOG_NAME: FAIL: $*" >&2
  exit 1
}

arch_field() {
  local a=$1 field=$2
  case $a:$field in
    amd64:triplet) echo x86_64-linux-gnu ;;
    amd64:rpm) echo x86_64 ;;
    amd64:file) echo x86-64 ;;
    amd64:readelf) echo "Advanced Micro Devices X86-64" ;;
    amd64:qemu) echo qemu-x86_64-static ;;
    arm64:triplet) echo aarch64-linux-gnu ;;
    arm64:rpm) echo aarch64 ;;
    arm64:file) echo "ARM aarch64" ;;
    arm64:readelf) echo AArch64 ;;
    arm64:qemu) echo qemu-aarch64-static ;;
    *) die "no $field name known for the architecture '$a' (amd64 and arm64 only)" ;;
  esac
}

arch_of_rpm() {
  case $1 in
    x86_64) echo amd64 ;;
    aarch64) echo arm64 ;;
    *) die "no Debian architecture known for the RPM architecture '$1'" ;;
  esac
}

# The machine's own architecture, and arm64 (cross-built) beside it.
release_arches() {
  local host
  host=$(dpkg --print-architecture)
  echo "$host"
  [[ $host == arm64 ]] || echo arm64
}

check_static_pie() {
  local f=$1 a=$2 what=${3:-$1} desc
  [[ -f $f ]] || die "$what is missing"
  desc=$(file -b "$f")
  [[ $desc == *"$(arch_field "$a" file)"*"static-pie linked"* ]] ||
    die "$what is not a static-pie program for $a: $desc"
}

cpack_deb() {
  local build=$1 out=$2 tmp debs
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvek-cpack.XXXXXX")
  if ! (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out") >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log" >&2
    rm -rf "$tmp"
    die "cpack -G DEB failed for $build"
  fi
  debs=("$tmp"/out/orvek-agent_*.deb)
  if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
    rm -rf "$tmp"
    die "cpack wrote not one orvek-agent_*.deb for $build"
  fi
  mkdir -p "$out"
  mv "${debs[0]}" "$out/"
  rm -rf "$tmp"
  echo "$out/${debs[0]##*/}"
}

# cached_root CACHE NAME KEY COMMAND...: COMMAND (mmdebstrap and its
# arguments, with the word @ROOT@ where the target goes) makes a root once
# for each KEY, command line, mmdebstrap version and content of every file
# the command names (the apt sources, a wrapper); the root is kept in CACHE as
# NAME-HASH, a folder, or NAME-HASH.tar when the command writes
# --format=tar. Older roots of NAME are dropped. One maker at a time: the
# others wait for its root. Prints the root's path.
cached_root() {
  local cache=$1 name=$2 key=$3
  shift 3
  local word hash dest tar=0 args=()
  mkdir -p "$cache"
  # (A file is known by its content, not by its path, which differs
  # between checkouts that share the cache.)
  hash=$( (
    echo "$key"
    mmdebstrap --version
    for word in "$@"; do if [[ -f $word ]]; then cat "$word"; else echo "$word"; fi; done
  ) | sha256sum | cut -c1-16)
  for word in "$@"; do [[ $word != --format=tar ]] || tar=1; done
  dest=$cache/$name-$hash
  ((tar == 0)) || dest=$dest.tar
  for word in "$@"; do args+=("${word/#@ROOT@/$dest.part}"); done
  (
    flock 9
    if [[ ! -e $dest ]] || { ((tar == 0)) && [[ ! -e $dest/.complete ]]; }; then
      rm -rf "$dest" "$dest.part"
      log "making the $name root (once for its packages and sources)"
      if ! "${args[@]}" >"$cache/$name.log" 2>&1; then
        tail -n 30 "$cache/$name.log" >&2
        rm -rf "$dest.part"
        exit 1
      fi
      mv "$dest.part" "$dest"
      ((tar == 1)) || touch "$dest/.complete"
      find "$cache" -maxdepth 1 -regextype posix-extended -regex ".*/$name-[0-9a-f]{16}(\.tar)?" \
        ! -name "${dest##*/}" -exec rm -rf {} +
    fi
  ) 9>"$cache/.$name.lock" || die "could not make the $name root (log: $cache/$name.log)"
  echo "$dest"
}
