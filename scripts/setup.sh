#!/usr/bin/env bash
# Installs the Debian packages that a step needs, in four sets:
#
#   scripts/setup.sh            build: what building and running the agent
#                               and the demo's receiver need
#   scripts/setup.sh test       build, and what the test suite adds (test
#                               libraries, sanitizer and fuzzer runtimes,
#                               the format and shell checkers, a test proxy)
#   scripts/setup.sh arm64      build and test, and what the arm64 build and
#                               its emulated tests add: the aarch64 cross
#                               compiler, qemu-user-static and mmdebstrap
#   scripts/setup.sh system     all of the above, and what the package, system
#                               and pod tests add (systemd, mmdebstrap,
#                               podman; the manifest check's Node.js is the
#                               machine's own): the whole of scripts/test.sh
#
# Does nothing when the set is already present, and never moves a package
# that is installed (the static build takes no library of the machine:
# scripts/static_deps.sh fetches its own). Each apt-get waits while another
# process holds the package manager's lock (apt_wait). Installing starts no
# service and leaves none enabled: a package's own service (a proxy, a
# scheduler, a container service) is of no use here and must not run on the
# machine afterwards.
set -euo pipefail
# shellcheck source=scripts/lib/apt.sh
source "$(dirname "$0")/lib/apt.sh"

level=${1:-build}

build=(
  g++ cmake ninja-build pkg-config
  libyaml-dev libcurl4-openssl-dev libssl-dev ca-certificates
  nlohmann-json3-dev
)
test=(
  libgtest-dev libssl-dev openssl procps
  tinyproxy
  clang-16 libclang-rt-16-dev clang-format-16 shellcheck
  file
  # The suite runs against the static binary: scripts/static_deps.sh fetches
  # the libraries it links and libcurl's Debian source package, which these
  # tools unpack and rebuild.
  dpkg-dev autoconf automake libtool patch
)
system=(
  man-db systemd systemd-container rpm libcap2-bin zstd
  mmdebstrap podman runc jq
)

# ---- arm64: the cross build and its tests under emulation ----
# The cross compiler, the emulator that runs the arm64 tests, and
# mmdebstrap for the arm64 root of the system test. The arm64 libraries
# are not installed: scripts/static_deps.sh --arch arm64 unpacks them, at
# the same pinned versions as the machine's architecture, into a sysroot of
# its own.
arm64=(
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static mmdebstrap arch-test iproute2
)

case "$level" in
  build) packages=("${build[@]}") ;;
  test) packages=("${build[@]}" "${test[@]}") ;;
  system) packages=("${build[@]}" "${test[@]}" "${arm64[@]}" "${system[@]}") ;;
  arm64) packages=("${build[@]}" "${test[@]}" "${arm64[@]}") ;;
  *)
    echo "usage: setup.sh [build|test|system|arm64]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Service units and init scripts that are enabled before the install; any
# other one enabled afterwards was enabled by the install and is switched
# off again.
enabled_units() {
  find /etc/systemd/system -path '*.wants/*' -o -path '*.requires/*' 2>/dev/null | sed 's|.*/||' | sort -u
}
enabled_scripts() {
  find /etc/rc[2-5].d -name 'S*' 2>/dev/null | sed 's|.*/S[0-9]*||' | sort -u
}
units_before=$(enabled_units)
scripts_before=$(enabled_scripts)

# invoke-rc.d asks policy-rc.d before it starts anything; 101 means "not
# now". It is put in place only for this install, and only where the
# machine has none of its own.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  $sudo sh -c "printf '#!/bin/sh\nexit 101\n' >$policy && chmod 755 $policy"
  own_policy=1
fi
restore_policy() { if ((own_policy)); then $sudo rm -f "$policy"; fi; }
trap restore_policy EXIT

apt_wait $sudo apt-get update
apt_wait $sudo apt-get install -y --no-install-recommends "${missing[@]}"

for unit in $(comm -13 <(echo "$units_before") <(enabled_units)); do
  $sudo deb-systemd-helper disable "$unit" >/dev/null 2>&1 || true
done
for script in $(comm -13 <(echo "$scripts_before") <(enabled_scripts)); do
  $sudo update-rc.d "$script" disable >/dev/null 2>&1 || true
done
