#!/usr/bin/env bash
# Formats every C++ source that git tracks with the tree's .clang-format.
#   scripts/format.sh          rewrite the files in place
#   scripts/format.sh --check  change nothing; list the files that differ and fail;
#                              also fail on an include that climbs out of its
#                              folder ("../"), which would get around the
#                              libraries' include directories
#
# The formatter is pinned to one version (the one scripts/setup.sh installs,
# the same clang as the fuzz build), because versions format differently.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format-16}
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')

if [ "${1:-}" = "--check" ]; then
  if climbing=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"\.\./' "${files[@]}"); then
    echo "format: an include may not climb out of its folder; name the library's folder instead:" >&2
    printf '  %s\n' "$climbing" >&2
    exit 1
  fi
  bad=()
  for f in "${files[@]}"; do
    if ! "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
  done
  if ((${#bad[@]})); then
    echo "format: these files differ from .clang-format (run scripts/format.sh):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files clean"
  exit 0
fi

"$clang_format" -i "${files[@]}"
