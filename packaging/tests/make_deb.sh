#!/usr/bin/env bash
# Builds the Debian package of the build tree into OUT_DIR/orvek-agent.deb,
# for the tests that install it into a booted root or an image.
#
# Usage: make_deb.sh BUILD_DIR OUT_DIR
set -euo pipefail

build=$(cd "${1:?usage: make_deb.sh BUILD_DIR OUT_DIR}" && pwd)
out=$(realpath -m "${2:?usage: make_deb.sh BUILD_DIR OUT_DIR}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$out"
if ! (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB failed" >&2
  exit 1
fi
debs=("$work"/out/orvek-agent_*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || {
  echo "FAIL: expected one orvek-agent_*.deb, found: ${debs[*]}" >&2
  exit 1
}
mv "${debs[0]}" "$out/orvek-agent.deb.tmp"
mv "$out/orvek-agent.deb.tmp" "$out/orvek-agent.deb"
echo "PASS: $(basename "${debs[0]}")"
