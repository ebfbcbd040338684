#!/usr/bin/env bash
# Builds the Debian package of the build tree into OUT_DIR/orvek-agent.deb,
# for the tests that install it into a booted root or an image.
#
# Usage: make_deb.sh BUILD_DIR OUT_DIR
set -euo pipefail
# shellcheck source=../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
log_as make_deb

build=$(cd "${1:?usage: make_deb.sh BUILD_DIR OUT_DIR}" && pwd)
out=$(realpath -m "${2:?usage: make_deb.sh BUILD_DIR OUT_DIR}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

deb=$(cpack_deb "$build" "$work")
mkdir -p "$out"
mv "$deb" "$out/orvek-agent.deb.tmp"
mv "$out/orvek-agent.deb.tmp" "$out/orvek-agent.deb"
echo "PASS: ${deb##*/}"
