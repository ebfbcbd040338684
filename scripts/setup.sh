#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Does nothing when all of them are already present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libyaml-dev libcurl4-openssl-dev ca-certificates
  libgtest-dev nlohmann-json3-dev libssl-dev
  tinyproxy openssl procps
  clang-16 libclang-rt-16-dev
  libbenchmark-dev
  dpkg-dev file man-db systemd
  clang-format
  mmdebstrap systemd-container podman jq
  # The static build (scripts/static_deps.sh, scripts/release.sh): static
  # archives of libcurl's dependencies, the tools that rebuild libcurl from
  # its Debian source package, and the RPM package tools.
  libnghttp2-dev libc-ares-dev zlib1g-dev
  autoconf automake libtool patch
  rpm
)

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
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
