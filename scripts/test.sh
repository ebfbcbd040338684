#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh system

# Every C++ source must match .clang-format (scripts/format.sh rewrites them).
scripts/format.sh --check

jobs=$(nproc 2>/dev/null || echo 2)
# The suite, end-to-end and system tests included, runs against the binary
# that ships: the static one (build-static), linked against the prefix that
# scripts/static_deps.sh builds once per recipe and Debian versions and
# then takes from its cache.
static_prefix=$(scripts/static_deps.sh)
cmake -S . -B build-static -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEK_STATIC=ON -DORVEK_STATIC_PREFIX="$static_prefix"
cmake --build build-static -j"$jobs"
ctest --test-dir build-static --output-on-failure -j"$jobs"

# The same suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# with leak checking, in a build folder of its own: any report fails it.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

# Then every fuzz target for a bounded time (build-fuzz).
scripts/fuzz.sh
