#!/usr/bin/env bash
# Builds the prefix that the static agent links against, or reuses a cached
# one, and prints its path on standard output (the only line it prints
# there; progress goes to standard error).
#
#   scripts/static_deps.sh [--arch ARCH]            build or reuse; print the prefix
#   scripts/static_deps.sh [--arch ARCH] --versions print "source-package version"
#                                     for every component linked into the static agent
#
# ARCH is a Debian architecture: the machine's own (the default) or arm64,
# which is cross-built with the aarch64 cross compiler (g++-aarch64-linux-gnu)
# and cmake/aarch64-linux-gnu.cmake.
#
# Every library but one comes from Debian's static archives as installed
# (libssl-dev, zlib1g-dev, libyaml-dev, libnghttp2-dev, libc-ares-dev,
# libstdc++-12-dev, libc6-dev). Debian's own libcurl.a needs GSSAPI, LDAP
# and others that have no static archive, so libcurl is rebuilt from
# Debian's source package of the installed libcurl4-openssl-dev version:
# fetched with apt-get source through a private apt configuration whose
# deb-src entries are derived from this machine's deb entries (no system
# file is changed), with Debian's patches applied, and configured with only
# what the agent uses: HTTP and HTTPS, HTTP/2, proxies (https and SOCKS
# included), gzip, IPv6 and c-ares as the resolver.
#
# For arm64 the prefix also holds sysroot/: the arm64 builds of the same
# development packages (with the C library, the C++ runtime and, for the
# tests, GoogleTest), each at exactly the version installed for the host,
# so that both architectures link the same versions. They are fetched with
# apt-get download through the private apt configuration and unpacked
# there; none is installed, so the host's packages never move (a package
# that is Multi-Arch: same must be at one version for all architectures,
# and installing arm64 ones would upgrade the host's in lockstep). It fails
# when the archive no longer has one of those versions: bring the host's
# package up to date first (scripts/release.sh does).
#
# The prefix is kept in ORVEK_STATIC_CACHE (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/orvek-agent/static) under a key made of
# this script's text and the Debian versions it used, so that it is built
# again only when one of them changes.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian binary package of each linked component's static archive.
linked_packages=(
  libcurl4-openssl-dev libssl-dev zlib1g-dev libyaml-dev libnghttp2-dev
  libc-ares-dev libstdc++-12-dev libgcc-12-dev libc6-dev
)

# The arm64 sysroot: the linked packages (but libcurl, rebuilt), the
# shared C and C++ runtimes that the compiler checks of configure and CMake
# link against, and GoogleTest and the JSON library for the tests and the
# receiver. linux-libc-dev holds only headers: the host's version when the
# archive still has it, else the archive's.
sysroot_packages=(
  libssl-dev zlib1g-dev libyaml-dev libnghttp2-dev libc-ares-dev libc6-dev
  libstdc++-12-dev libgcc-12-dev libc6 libstdc++6 libgcc-s1 libgtest-dev
  nlohmann-json3-dev
)

native=$(dpkg --print-architecture)
arch=$native
want_versions=0
while (($# > 0)); do
  case $1 in
    --arch)
      arch=${2:?--arch needs an architecture}
      shift 2
      ;;
    --versions)
      want_versions=1
      shift
      ;;
    *)
      echo "usage: static_deps.sh [--arch ARCH] [--versions]" >&2
      exit 2
      ;;
  esac
done
case $arch in
  "$native") cross="" ;;
  arm64) cross=aarch64-linux-gnu ;;
  *)
    echo "static_deps: no cross build for the architecture $arch" >&2
    exit 2
    ;;
esac

versions() {
  local p line
  for p in "${linked_packages[@]}"; do
    line=$(dpkg-query -W -f='${db:Status-Status} ${source:Package} ${source:Version}\n' "$p" 2>/dev/null) ||
      line=""
    if [[ $line != installed\ * ]]; then
      echo "static_deps: $p is not installed (scripts/setup.sh installs it)" >&2
      return 1
    fi
    echo "${line#installed }"
  done | sort -u
}

if ((want_versions)); then
  versions
  exit 0
fi

log() { echo "static_deps: $*" >&2; }

cache_root=${ORVEK_STATIC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvek-agent/static}
[[ -z $cross ]] || cache_root=$cache_root/$arch
deps_versions=$(versions)
key_extra=$(uname -m)
key_files=("$0")
if [[ -n $cross ]]; then
  command -v "$cross-gcc" >/dev/null || {
    echo "static_deps: no $cross-gcc (scripts/setup.sh arm64 installs it)" >&2
    exit 1
  }
  key_extra="$arch $("$cross-gcc" --version | head -1) $(dpkg-query -W -f='${Version}' "linux-libc-dev:$native")"
  key_files+=(cmake/$cross.cmake)
fi
key=$( (cat "${key_files[@]}" && echo "$deps_versions" && echo "$key_extra") | sha256sum | cut -c1-16)
prefix=$cache_root/$key
if [[ -f $prefix/.complete ]]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

curl_version=$(dpkg-query -W -f='${source:Version}' libcurl4-openssl-dev)
mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.build.XXXXXX")
trap '[[ -n ${ORVEK_STATIC_KEEP:-} ]] || rm -rf "$work"' EXIT
log "building libcurl $curl_version into $prefix"

# A private apt configuration: its own source lists, state and cache, with
# a deb-src entry for every deb entry of the system's lists.
apt_dir=$work/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
if [[ -f /etc/apt/sources.list ]]; then
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$apt_dir/sources.list"
fi
for f in /etc/apt/sources.list.d/*.list; do
  [[ -f $f ]] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"
done
n=0
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -f $f ]] || continue
  # deb822 stanzas: keep those whose Types hold "deb", as deb-src only.
  awk '
    function flush() {
      if (keep && text != "") printf "%s\n", text
      text = ""; keep = 0
    }
    /^[[:space:]]*$/ { flush(); next }
    /^#/ { next }
    tolower($1) == "types:" {
      for (i = 2; i <= NF; i++) if ($i == "deb") keep = 1
      text = text "Types: deb-src\n"
      next
    }
    { text = text $0 "\n" }
    END { flush() }
  ' "$f" >"$apt_dir/sources.list.d/$((n++)).sources"
done
# For a cross build, also the machine's deb entries as they are, for the
# target architecture only, against an empty package status.
status=/var/lib/dpkg/status
if [[ -n $cross ]]; then
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    grep -E '^[[:space:]]*deb[[:space:]]' "$f" >>"$apt_dir/sources.list" || true
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    cp "$f" "$apt_dir/sources.list.d/bin-$(basename "$f")"
  done
  status=$apt_dir/status
  : >"$status"
fi
cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::sourcelist "$apt_dir/sources.list";
Dir::Etc::sourceparts "$apt_dir/sources.list.d";
Dir::State "$apt_dir/state";
Dir::State::status "$status";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "root";
EOF
if [[ -n $cross ]]; then
  printf 'APT::Architecture "%s";\nAPT::Architectures { "%s"; };\n' "$arch" "$arch" >>"$apt_dir/apt.conf"
fi
export APT_CONFIG=$apt_dir/apt.conf
apt-get -q update >"$work/apt-update.log" 2>&1 || {
  log "apt-get update (private lists) reported a failure; trying the sources anyway:"
  grep -E '^(E|W):' "$work/apt-update.log" >&2 || true
}
(cd "$work" && apt-get -q source --download-only "curl=$curl_version" >"$work/apt-source.log" 2>&1) || {
  cat "$work/apt-source.log" >&2
  exit 1
}
if [[ -n $cross ]]; then
  # The sysroot: each package at the host's version, unpacked, with a list
  # of the package each file came from ("PATH<TAB>PACKAGE SOURCE VERSION",
  # where VERSION is the source's; the release's SBOM reads it).
  sysroot=$work/destdir$prefix/sysroot
  mkdir -p "$work/debs" "$sysroot"
  requests=()
  for p in "${sysroot_packages[@]}"; do
    # (Architecture: all packages are installed without a qualifier.)
    v=$(dpkg-query -W -f='${Version}' "$p:$native" 2>/dev/null || dpkg-query -W -f='${Version}' "$p:all" 2>/dev/null) || v=""
    [[ -n $v ]] || {
      log "$p is not installed for $native: the $arch build takes the host's version of it (scripts/setup.sh installs it)"
      exit 1
    }
    requests+=("$p:$arch=$v")
  done
  v=$(dpkg-query -W -f='${Version}' "linux-libc-dev:$native")
  if [[ -n $(apt-cache show "linux-libc-dev:$arch=$v" 2>/dev/null) ]]; then
    requests+=("linux-libc-dev:$arch=$v")
  else
    requests+=("linux-libc-dev:$arch")
  fi
  (cd "$work/debs" && apt-get -q download "${requests[@]}" >"$work/apt-download.log" 2>&1) || {
    log "the archive does not offer the $arch packages at the versions installed for $native:"
    grep -E '^E:' "$work/apt-download.log" >&2 || cat "$work/apt-download.log" >&2
    log "bring the host's packages up to date (apt-get install --only-upgrade ...), then try again"
    exit 1
  }
  for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$sysroot"
    pkg=$(dpkg-deb -f "$deb" Package)
    src=$(dpkg-deb -f "$deb" Source)
    ver=$(dpkg-deb -f "$deb" Version)
    [[ -n $src ]] || src=$pkg
    if [[ $src == *\(*\) ]]; then
      ver=${src#*(}
      ver=${ver%)}
    fi
    src=${src%% *}
    dpkg-deb -c "$deb" | awk -v o="$pkg $src $ver" '$1 !~ /^d/ { p = $6; sub(/^\./, "", p); print p "\t" o }'
  done >"$work/owners"
  mv "$work/owners" "$sysroot/.owners"
  log "unpacked ${#requests[@]} $arch packages into the sysroot"
fi
unset APT_CONFIG
dpkg-source --no-check --skip-patches -x "$work"/curl_*.dsc "$work/src" >"$work/dpkg-source.log" 2>&1 || {
  cat "$work/dpkg-source.log" >&2
  exit 1
}
unset APT_CONFIG
cd "$work/src"
# Debian's rules build the OpenSSL flavour from the source with every patch
# of debian/patches/series applied but the last two (which turn it into the
# GnuTLS and the NSS flavours): the same here, checked by name.
mapfile -t patches < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' debian/patches/series)
n=${#patches[@]}
if ((n < 2)) || [[ ${patches[n - 2]} != *gnutls* || ${patches[n - 1]} != *nss* ]]; then
  log "debian/patches/series no longer ends with the GnuTLS and NSS patches: check the recipe"
  exit 1
fi
for p in "${patches[@]:0:n-2}"; do
  patch -p1 --quiet --forward <"debian/patches/$p" >>"$work/patch.log" 2>&1 || {
    log "patch $p does not apply:"
    cat "$work/patch.log" >&2
    exit 1
  }
done
# Then the build system is regenerated (Debian's rules run ./buildconf,
# that is autoreconf -fi).
autoreconf -fi >"$work/autoreconf.log" 2>&1 || {
  tail -20 "$work/autoreconf.log" >&2
  exit 1
}
stage=$work/destdir$prefix
mkdir -p build
cd build
# -fPIC: the objects go into a position-independent (static-pie) program.
# The trusted roots: the same default directory as Debian's OpenSSL
# flavour; no default bundle (the agent passes its own when one is set).
configure_env=()
host_args=()
if [[ -n $cross ]]; then
  # The same compiler and search paths as cmake/aarch64-linux-gnu.cmake:
  # the C library's headers and archives from the sysroot, not the cross
  # toolchain's own copy.
  gcc_include=$("$cross-gcc" -print-file-name=include)
  configure_env=(
    CC="$cross-gcc"
    CPPFLAGS="-nostdinc -isystem $gcc_include -isystem $sysroot/usr/include/$cross -isystem $sysroot/usr/include"
    LDFLAGS="--sysroot=$sysroot -B$sysroot/usr/lib/$cross/ -L$sysroot/usr/lib/$cross"
    PKG_CONFIG_LIBDIR="$sysroot/usr/lib/$cross/pkgconfig:$sysroot/usr/share/pkgconfig"
    PKG_CONFIG_SYSROOT_DIR="$sysroot"
  )
  host_args=(--host="$cross" --build="$(gcc -dumpmachine)")
fi
env "${configure_env[@]}" CFLAGS="-O2 -g -fPIC -ffunction-sections -fdata-sections" \
  ../configure "${host_args[@]}" --prefix="$prefix" --disable-shared --enable-static --with-pic \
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
# What was used, kept with the prefix (the SBOM and the licences read it).
echo "$deps_versions" >"$stage/versions"
cp ../COPYING "$stage/curl-COPYING"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "built $prefix"
echo "$prefix"
