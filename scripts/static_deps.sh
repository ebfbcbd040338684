#!/usr/bin/env bash
# The libraries that the static agent links, fetched from the archive at
# pinned versions, independent of what this machine has installed.
#
#   scripts/static_deps.sh --pin-now      read the archive, pin every package at
#                                         the newest version that it offers for
#                                         every release architecture, fetch them
#                                         all, and print the pin file's path
#   scripts/static_deps.sh [--arch ARCH] [--pin FILE]
#                                         build or reuse the prefix of ARCH for
#                                         that pin (pinned now when no --pin is
#                                         given) and print its path
#   scripts/static_deps.sh [--pin FILE] --versions
#                                         print "source-package version" for every
#                                         component linked into the static agent
#   scripts/static_deps.sh --packages     print the linked packages, one a line
#
# Standard output holds only the path (or the list); progress goes to
# standard error. ARCH is a Debian architecture: the machine's own (the
# default) or arm64, built with the aarch64 cross compiler.
#
# A pin is a file of "PACKAGE VERSION" lines (and "src:curl VERSION"). It is
# made from the archive alone, through a private apt configuration (its own
# lists, state and cache; the machine's sources as binary and source
# entries, for every release architecture; scripts/lib/apt.sh): each
# package's version is the newest that the archive offers for all release
# architectures, so that they all link the same versions. Every .deb of the
# pin and curl's source are fetched in the same step into the cache, and
# their SHA-256 digests from the archive's signed index are recorded beside
# the pin (PIN.sha256); a file is checked against them before it is used.
# When the archive cannot be read, the pin fetched last is used, with a
# warning. The machine's packages are never read or changed.
#
# A prefix (one per architecture and pin) holds:
#   sysroot/     the pinned packages unpacked: the C library, the C++ runtime,
#                the static archives of OpenSSL, zlib, libyaml, nghttp2 and
#                c-ares, the kernel's headers, and GoogleTest and the JSON
#                library for the tests; sysroot/.owners lists the package that
#                each file came from ("PATH<TAB>PACKAGE SOURCE VERSION", the
#                release's SBOM reads it). cmake/sysroot.cmake compiles and
#                links against it alone, with the machine's compiler.
#   lib/libcurl.a, include/curl/
#                libcurl, rebuilt from curl's source package at the pinned
#                version, with Debian's patches for the OpenSSL flavour, against
#                the sysroot, and configured with only what the agent uses:
#                HTTP and HTTPS, HTTP/2, proxies (https and SOCKS included),
#                gzip, IPv6 and c-ares as the resolver. (Debian's own libcurl.a
#                needs GSSAPI, LDAP and others that have no static archive.)
#   versions     "source-package version" of each linked component
#   curl-COPYING, curl.copyright
#                curl's licence and its Debian copyright file
#   .digest      the SHA-256 of every file of the prefix: a cached prefix is
#                reused only while they all match, else it is made again.
# A prefix that no run has used for a week is removed when another one of
# its architecture is made.
#
# Everything is kept in ORVEK_STATIC_CACHE (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/orvek-agent/static), shared by the runs
# of the machine under its locks. ORVEK_APT_SOURCES (apt source files
# separated by blanks) replaces the machine's sources.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
# shellcheck source=scripts/lib/apt.sh
source scripts/lib/apt.sh

# Debian binary package of each linked component's static archive.
linked_packages=(
  libcurl4-openssl-dev libssl-dev zlib1g-dev libyaml-dev libnghttp2-dev
  libc-ares-dev libstdc++-12-dev libgcc-12-dev libc6-dev
)

# The sysroot: the linked packages (but libcurl, rebuilt), the shared C and
# C++ runtimes that the compiler checks of configure and CMake link
# against, gcc-12-base (the documentation folder of the two gcc packages),
# the kernel's headers, and GoogleTest and the JSON library for the tests
# and the receiver.
sysroot_packages=(
  libssl-dev zlib1g-dev libyaml-dev libnghttp2-dev libc-ares-dev libc6-dev
  libstdc++-12-dev libgcc-12-dev gcc-12-base libc6 libstdc++6 libgcc-s1
  linux-libc-dev libgtest-dev nlohmann-json3-dev
)

native=$(dpkg --print-architecture)
# The architectures that a release builds; all link the same versions.
release_arches=("$native")
[[ $native == arm64 ]] || release_arches+=(arm64)

log() { echo "static_deps: $*" >&2; }
die() {
  log "$*"
  exit 1
}

usage() {
  echo "usage: static_deps.sh --pin-now | [--arch ARCH] [--pin FILE] [--versions] | --packages" >&2
  exit 2
}
arch=$native
pin=""
mode=prefix
while (($# > 0)); do
  case $1 in
    --arch)
      arch=${2:?--arch needs an architecture}
      shift 2
      ;;
    --pin)
      pin=${2:?--pin needs a file}
      shift 2
      ;;
    --pin-now | --versions | --packages)
      mode=${1#--}
      shift
      ;;
    *) usage ;;
  esac
done

case $arch in
  amd64) triplet=x86_64-linux-gnu ;;
  arm64) triplet=aarch64-linux-gnu ;;
  *) die "no build for the architecture $arch" ;;
esac
[[ " ${release_arches[*]} " == *" $arch "* ]] || die "no build for $arch on a $native machine"

if [[ $mode == packages ]]; then
  printf '%s\n' "${linked_packages[@]}"
  exit 0
fi

cache_root=${ORVEK_STATIC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvek-agent/static}
mkdir -p "$cache_root/pins" "$cache_root/debs" "$cache_root/src"
cache_root=$(realpath "$cache_root")
# Folders removed when the script ends.
cleanup=()
trap 'rm -rf "${cleanup[@]}"' EXIT

# The index entries of the wanted packages and of curl's source, read from
# the private lists: "ARCH PACKAGE VERSION PACKAGE-ARCH SOURCE SOURCE-VERSION
# SHA256 FILE" for packages, "src curl VERSION - - - SHA256 FILE" for each
# file of a source package.
index_entries() {
  local wanted=" ${sysroot_packages[*]} ${linked_packages[*]} " a f
  while read -r a f; do
    /usr/lib/apt/apt-helper cat-file "$f" | awk -v a="$a" -v wanted="$wanted" '
      BEGIN { RS = ""; FS = "\n" }
      {
        p = v = pa = s = h = fn = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Package: /) p = substr($i, 10)
          else if ($i ~ /^Version: /) v = substr($i, 10)
          else if ($i ~ /^Architecture: /) pa = substr($i, 15)
          else if ($i ~ /^Source: /) s = substr($i, 9)
          else if ($i ~ /^SHA256: /) h = substr($i, 9)
          else if ($i ~ /^Filename: /) fn = substr($i, 11)
        }
        if (index(wanted, " " p " ") == 0) next
        sv = v
        if (s == "") s = p
        else if (match(s, / \(.*\)$/)) { sv = substr(s, RSTART + 2, RLENGTH - 3); s = substr(s, 1, RSTART - 1) }
        n = split(fn, parts, "/")
        print a, p, v, pa, s, sv, h, parts[n]
      }'
  done < <(apt-get indextargets --format '$(ARCHITECTURE) $(FILENAME)' 'Created-By: Packages')
  while read -r f; do
    /usr/lib/apt/apt-helper cat-file "$f" | awk '
      BEGIN { RS = ""; FS = "\n" }
      $1 == "Package: curl" {
        v = ""
        for (i = 1; i <= NF; i++) if ($i ~ /^Version: /) v = substr($i, 10)
        for (i = 1; i <= NF; i++) {
          if ($i == "Checksums-Sha256:") {
            for (j = i + 1; j <= NF && $j ~ /^ /; j++) { split($j, c, " "); print "src", "curl", v, "-", "-", "-", c[1], c[3] }
          }
        }
      }'
  done < <(apt-get indextargets --format '$(FILENAME)' 'Created-By: Sources')
}

# newest VERSION...: the newest of the Debian versions given.
newest() {
  local best=$1 v
  shift
  for v in "$@"; do
    if dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  echo "$best"
}

# The pin fetched last, or nothing.
last_pin() {
  local f best=""
  for f in "$cache_root"/pins/*.pin; do
    [[ -f $f && -f ${f%.pin}.sha256 ]] || continue
    if [[ -z $best || $f -nt $best ]]; then best=$f; fi
  done
  echo "$best"
}

# pin_now: pins, fetches and prints the pin's path (see the top).
pin_now() {
  local work lock p a v h f pa versions common chosen content="" key pin_file
  local -A version=() sha=() file=() pkgarch=()
  exec {lock}>"$cache_root/.pin.lock"
  flock "$lock"
  work=$(mktemp -d "$cache_root/.pin.XXXXXX")
  cleanup+=("$work")
  # (Set again: a command substitution runs this in a subshell of its own.)
  trap 'rm -rf "${cleanup[@]}"' EXIT
  private_apt "$cache_root/apt" "${release_arches[@]}"
  export APT_CONFIG=$cache_root/apt/apt.conf
  if ! apt-get -q update --error-on=any >"$work/update.log" 2>&1; then
    pin_file=$(last_pin)
    grep -E '^(E|W):' "$work/update.log" >&2 || tail -5 "$work/update.log" >&2
    [[ -n $pin_file ]] || die "the archive cannot be read, and no pin has been fetched before"
    log "WARNING: the archive cannot be read; using the versions pinned in $pin_file"
    touch "$pin_file"
    echo "$pin_file"
    return
  fi
  index_entries >"$work/entries"

  # Each package: the newest version offered for every release architecture.
  for p in "${sysroot_packages[@]}" "${linked_packages[@]}"; do
    [[ -z ${version[$p]:-} ]] || continue
    common=""
    for a in "${release_arches[@]}"; do
      mapfile -t versions < <(awk -v a="$a" -v p="$p" '$1 == a && $2 == p { print $3 }' "$work/entries" | sort -u)
      ((${#versions[@]} > 0)) || die "the archive offers no $p for $a"
      if [[ $a == "${release_arches[0]}" ]]; then
        common=" ${versions[*]} "
      else
        v=""
        for chosen in "${versions[@]}"; do [[ $common != *" $chosen "* ]] || v+=" $chosen"; done
        common="$v "
      fi
    done
    read -r -a versions <<<"$common"
    ((${#versions[@]} > 0)) || die "the archive offers $p at no one version for all of: ${release_arches[*]}"
    chosen=$(newest "${versions[@]}")
    version[$p]=$chosen
    content+="$p $chosen"$'\n'
    for a in "${release_arches[@]}"; do
      read -r pa h < <(awk -v a="$a" -v p="$p" -v v="$chosen" \
        '$1 == a && $2 == p && $3 == v { print $4, $7; exit }' "$work/entries")
      pkgarch[$p]=$pa
      sha[$p:$a]=$h
      # The name that apt-get download gives the file.
      file[$p:$a]=${p}_${chosen//:/%3a}_$pa.deb
    done
  done
  # curl's source at the version of the chosen libcurl4-openssl-dev.
  v=$(awk -v a="$native" -v v="${version[libcurl4-openssl-dev]}" \
    '$1 == a && $2 == "libcurl4-openssl-dev" && $3 == v { print $5 == "curl" ? $6 : ""; exit }' "$work/entries")
  [[ -n $v ]] || die "libcurl4-openssl-dev is not built from curl's source"
  awk -v v="$v" '$1 == "src" && $3 == v { print $7 "  src/" $8 }' "$work/entries" | sort -u -k2 >"$work/src.sha256"
  [[ -s $work/src.sha256 ]] || die "the archive offers no source of curl $v"
  content+="src:curl $v"$'\n'
  content=$(sort <<<"${content%$'\n'}")
  key=$(sha256sum <<<"$content" | cut -c1-16)
  pin_file=$cache_root/pins/$key.pin

  # Every file of the pin, with its digest; those not yet in the cache (or
  # no longer matching) are fetched, all in one apt-get call per kind.
  local requests=() digests=$work/pin.sha256 name
  : >"$digests"
  for p in "${!version[@]}"; do
    for a in "${release_arches[@]}"; do
      name=${file[$p:$a]}
      ! grep -qF "  debs/$name" "$digests" || continue
      echo "${sha[$p:$a]}  debs/$name" >>"$digests"
      if [[ $(sha256sum "$cache_root/debs/$name" 2>/dev/null | cut -d' ' -f1) != "${sha[$p:$a]}" ]]; then
        if [[ ${pkgarch[$p]} == all ]]; then requests+=("$p=${version[$p]}"); else requests+=("$p:$a=${version[$p]}"); fi
      fi
    done
  done
  mkdir -p "$work/debs" "$work/src"
  if ((${#requests[@]} > 0)); then
    log "fetching ${#requests[@]} packages"
    (cd "$work/debs" && apt-get -q download "${requests[@]}") >"$work/download.log" 2>&1 || {
      cat "$work/download.log" >&2
      die "fetching the pinned packages failed"
    }
    mv "$work"/debs/*.deb "$cache_root/debs/"
  fi
  if ! (cd "$cache_root" && sha256sum -c --quiet "$work/src.sha256" >/dev/null 2>&1); then
    log "fetching curl's source $v"
    (cd "$work/src" && apt-get -q source --download-only "curl=$v") >"$work/source.log" 2>&1 || {
      cat "$work/source.log" >&2
      die "fetching curl's source $v failed"
    }
    mv "$work"/src/* "$cache_root/src/"
  fi
  cat "$work/src.sha256" >>"$digests"
  sort -k2 -o "$digests" "$digests"
  (cd "$cache_root" && sha256sum -c --quiet "$digests") >&2 || die "a fetched file does not match the archive's digest"
  mv "$digests" "${pin_file%.pin}.sha256"
  echo "$content" >"$pin_file.new"
  mv "$pin_file.new" "$pin_file"
  log "pinned $(grep -c . "$pin_file") packages in $pin_file"
  echo "$pin_file"
}

if [[ $mode == pin-now ]]; then
  pin_now
  exit 0
fi
if [[ -z $pin ]]; then
  pin=$(pin_now)
fi
[[ -f $pin && -f ${pin%.pin}.sha256 ]] || die "no pin $pin with its digests (scripts/static_deps.sh --pin-now makes one)"
pin=$(realpath "$pin")
digests=${pin%.pin}.sha256

# pinned_files ARCH: the cache's files of ARCH's packages ("debs/NAME"),
# those of Architecture: all included.
pinned_files() {
  local p v
  for p in "$@"; do
    v=$(awk -v p="$p" '$1 == p { print $2 }' "$pin")
    [[ -n $v ]] || die "$pin pins no $p"
    awk -v p="$p" -v v="${v//:/%3a}" -v a="$arch" \
      '{ n = $2; sub(/^debs\//, "", n) } n == p "_" v "_" a ".deb" || n == p "_" v "_all.deb" { print $2 }' "$digests"
  done
}

# check_files FILE...: each file (relative to the cache) matches its digest.
check_files() {
  local f bad=()
  for f in "$@"; do
    grep -q "  $f\$" "$digests" || die "$f has no digest in $digests"
  done
  mapfile -t bad < <(cd "$cache_root" && grep -F -f <(printf '  %s\n' "$@") "$digests" | sha256sum -c --quiet 2>/dev/null | sed -n 's/: FAILED.*//p')
  if ((${#bad[@]} > 0)); then
    (cd "$cache_root" && rm -f "${bad[@]}")
    die "${bad[*]} no longer match the archive's digests (removed; the next pin fetches them again)"
  fi
}

if [[ $mode == versions ]]; then
  mapfile -t debs < <(pinned_files "${linked_packages[@]}")
  check_files "${debs[@]}"
  for deb in "${debs[@]}"; do
    dpkg-deb -f "$cache_root/$deb" Package Source Version | awk '
      /^Package: / { p = $2 } /^Source: / { s = $2; if ($3 ~ /^\(/) sv = substr($3, 2, length($3) - 2) }
      /^Version: / { v = $2 } END { print (s == "" ? p : s), (sv == "" ? v : sv) }'
  done | sort -u
  exit 0
fi

# ---- The prefix of ARCH for the pin ----
cc=$triplet-gcc
command -v "$cc" >/dev/null || die "no $cc (scripts/setup.sh installs it)"
key=$( (cat scripts/static_deps.sh scripts/lib/apt.sh cmake/sysroot.cmake "$pin" && echo "$arch" && "$cc" --version | sed -n 1p) |
  sha256sum | cut -c1-16)
prefix=$cache_root/$arch/$key
mkdir -p "$cache_root/$arch"
exec {lock}>"$cache_root/$arch/.$key.lock"
flock "$lock"

# The digest of every file and link of a prefix, as recorded in .digest.
prefix_digest() {
  (cd "$1" && find . -type f ! -name .digest -print0 | sort -z | xargs -0 -r sha256sum &&
    find . -type l -printf '%p -> %l\n' | sort)
}
if [[ -d $prefix ]]; then
  if [[ -f $prefix/.digest ]] && cmp -s <(prefix_digest "$prefix") "$prefix/.digest"; then
    log "reusing $prefix"
    # (Its time says when it was last used: see the end.)
    touch "$prefix"
    echo "$prefix"
    exit 0
  fi
  log "$prefix no longer matches its digest: making it again"
  rm -rf "$prefix"
fi

mapfile -t debs < <(pinned_files "${sysroot_packages[@]}")
curl_version=$(awk '$1 == "src:curl" { print $2 }' "$pin")
mapfile -t curl_files < <(awk '$2 ~ /^src\/curl_/ { print $2 }' "$digests")
check_files "${debs[@]}" "${curl_files[@]}"
work=$(mktemp -d "$cache_root/$arch/.build.XXXXXX")
[[ -n ${ORVEK_STATIC_KEEP:-} ]] || cleanup+=("$work")
stage=$work/destdir$prefix
sysroot=$stage/sysroot
mkdir -p "$sysroot"
log "making $prefix: ${#debs[@]} $arch packages and libcurl $curl_version"

# The sysroot, with the package each file came from ("PATH<TAB>PACKAGE
# SOURCE VERSION", where VERSION is the source's).
for deb in "${debs[@]}"; do
  deb=$cache_root/$deb
  dpkg-deb -x "$deb" "$sysroot"
  dpkg-deb -f "$deb" Package Source Version | awk '
    /^Package: / { p = $2 } /^Source: / { s = $2; if ($3 ~ /^\(/) sv = substr($3, 2, length($3) - 2) }
    /^Version: / { v = $2 } END { print p, (s == "" ? p : s), (sv == "" ? v : sv) }' >"$work/owner"
  dpkg-deb -c "$deb" | awk -v o="$(cat "$work/owner")" '$1 !~ /^d/ { p = $6; sub(/^\./, "", p); print p "\t" o }'
done >"$work/owners"
mv "$work/owners" "$sysroot/.owners"

# libcurl from curl's source package.
dpkg-source --no-check --skip-patches -x "$cache_root/src/curl_$curl_version.dsc" "$work/src" >"$work/dpkg-source.log" 2>&1 || {
  cat "$work/dpkg-source.log" >&2
  exit 1
}
cd "$work/src"
# Debian's rules build the OpenSSL flavour from the source with every patch
# of debian/patches/series applied but the last two (which turn it into the
# GnuTLS and the NSS flavours): the same here, checked by name.
mapfile -t patches < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' debian/patches/series)
n=${#patches[@]}
if ((n < 2)) || [[ ${patches[n - 2]} != *gnutls* || ${patches[n - 1]} != *nss* ]]; then
  die "debian/patches/series no longer ends with the GnuTLS and NSS patches: check the recipe"
fi
for p in "${patches[@]:0:n-2}"; do
  patch -p1 --quiet --forward <"debian/patches/$p" >>"$work/patch.log" 2>&1 || {
    cat "$work/patch.log" >&2
    die "patch $p does not apply"
  }
done
# Then the build system is regenerated (Debian's rules run ./buildconf,
# that is autoreconf -fi).
autoreconf -fi >"$work/autoreconf.log" 2>&1 || {
  tail -20 "$work/autoreconf.log" >&2
  exit 1
}
mkdir -p build
cd build
# The same compiler and search paths as cmake/sysroot.cmake: headers and
# archives of the sysroot alone. -fPIC: the objects go into a
# position-independent (static-pie) program. The build's own folders are
# mapped to fixed names (GCC takes the last matching map, the sysroot's),
# so that libcurl.a, and the build ID of every program linked with it,
# are the same wherever the prefix was made. The trusted roots: the same
# default directory as Debian's OpenSSL flavour; no default bundle (the
# agent passes its own when one is set).
gcc_major=$("$cc" -dumpversion)
gcc_dir=$sysroot/usr/lib/gcc/$triplet/${gcc_major%%.*}
[[ -d $gcc_dir/include ]] || die "the sysroot has no $gcc_dir/include: the compiler is gcc $gcc_major, the sysroot's libgcc is another"
env CC="$cc" \
  CPPFLAGS="-nostdinc -isystem $gcc_dir/include -isystem $sysroot/usr/include/$triplet -isystem $sysroot/usr/include" \
  LDFLAGS="--sysroot=$sysroot -B$gcc_dir/ -B$sysroot/usr/lib/$triplet/ -L$gcc_dir -L$sysroot/usr/lib/$triplet" \
  PKG_CONFIG_LIBDIR="$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/share/pkgconfig" \
  PKG_CONFIG_SYSROOT_DIR="$sysroot" \
  CFLAGS="-O2 -g -fPIC -ffunction-sections -fdata-sections -ffile-prefix-map=$work=/usr/src/orvek-static -ffile-prefix-map=$sysroot=/" \
  ../configure --host="$triplet" --build="$(gcc -dumpmachine)" \
  --prefix="$prefix" --disable-shared --enable-static --with-pic \
  --with-openssl --with-nghttp2 --with-zlib --enable-ares --enable-ipv6 \
  --enable-http --enable-proxy --enable-verbose --disable-openssl-auto-load-config \
  --with-ca-path=/etc/ssl/certs --without-ca-bundle --without-ca-fallback \
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
  --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
  --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
  --disable-manual --disable-docs --disable-libcurl-option \
  --disable-cookies --disable-mime --disable-netrc --disable-alt-svc --disable-hsts \
  --disable-doh --disable-dateparse --disable-progress-meter --disable-unix-sockets \
  --disable-ntlm --disable-ntlm-wb --disable-kerberos-auth --disable-negotiate-auth \
  --disable-aws --disable-digest-auth --disable-sspi --disable-tls-srp \
  --disable-get-easy-options --disable-socketpair \
  --without-gssapi --without-libidn2 --without-libpsl --without-brotli --without-zstd \
  --without-librtmp --without-libssh2 --without-libssh --without-wolfssh \
  --without-hyper --without-msh3 --without-ngtcp2 --without-nghttp3 --without-quiche \
  --without-libgsasl --without-gnutls --without-mbedtls --without-wolfssl \
  --without-rustls --without-bearssl --without-nss \
  >"$work/configure.log" 2>&1 || {
  tail -30 "$work/configure.log" >&2
  exit 1
}
make -j"$(nproc 2>/dev/null || echo 2)" -C lib >"$work/make.log" 2>&1 || {
  tail -30 "$work/make.log" >&2
  exit 1
}
make -C lib install DESTDIR="$work/destdir" >>"$work/make.log" 2>&1
make -C include install DESTDIR="$work/destdir" >>"$work/make.log" 2>&1
make install-pkgconfigDATA install-binSCRIPTS DESTDIR="$work/destdir" >>"$work/make.log" 2>&1
grep -E '^  (Protocols|Features|SSL|ZLIB|HTTP2|IPv6|Resolver)' "$work/configure.log" >&2 || true
cd "$root_dir"
# What was used, kept with the prefix (the SBOM and the licences read it).
scripts/static_deps.sh --arch "$arch" --pin "$pin" --versions >"$stage/versions"
cp "$work/src/COPYING" "$stage/curl-COPYING"
cp "$work/src/debian/copyright" "$stage/curl.copyright"
prefix_digest "$stage" >"$stage/.digest"
mv "$stage" "$prefix"
log "built $prefix"
# The prefixes of this architecture that no run has used for a week (each
# is some 160 MB) are removed, each under its own lock, so that none in use
# goes.
while read -r old; do
  (
    flock -n 9 || exit 0
    rm -rf "$old"
    log "removed $old, unused for a week"
  ) 9>"$cache_root/$arch/.${old##*/}.lock"
  rm -f "$cache_root/$arch/.${old##*/}.lock"
done < <(find "$cache_root/$arch" -mindepth 1 -maxdepth 1 -type d -regex '.*/[0-9a-f]+' -mtime +7)
echo "$prefix"
