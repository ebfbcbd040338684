#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh system

# Every C++ source must match .clang-format (scripts/format.sh rewrites them).
scripts/format.sh --check
# And every shell script passes shellcheck at warning level.
git ls-files -z '*.sh' | xargs -0 shellcheck -S warning

jobs=$(nproc 2>/dev/null || echo 2)
# The suite, end-to-end and system tests included, runs against the binary
# that ships: the static one (build-static). Its libraries are pinned once
# for the whole run, at the archive's newest versions for both
# architectures (fetched now, so that the archive moving during the run
# changes nothing), and linked from the prefix that scripts/static_deps.sh
# builds once per pin and recipe and then takes from its cache.
# shellcheck source=scripts/lib/static.sh
source scripts/lib/static.sh
pin=$(scripts/static_deps.sh --pin-now)
static_prefix=$(scripts/static_deps.sh --pin "$pin")
configure_static build-static "$static_prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-static -j"$jobs"

# The other builds of the run: arm64 (cross-compiled for aarch64 against
# the prefix and sysroot of the same pin, which scripts/static_deps.sh
# --arch arm64 caches),
# AddressSanitizer with UndefinedBehaviorSanitizer, and the fuzz targets.
# They are made while the static suite runs, which waits on sockets,
# processes and roots far more than it computes. (At the normal priority:
# lowered, they would starve on a machine kept busy by other work, and the
# run would wait for them long after the suite.) Their output follows the
# suite's.
other_builds() {
  local arm64_prefix
  arm64_prefix=$(scripts/static_deps.sh --arch arm64 --pin "$pin")
  configure_static build-arm64 "$arm64_prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
  cmake --build build-arm64 -j"$jobs"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_SANITIZE=ON
  cmake --build build-asan -j"$jobs"
  scripts/fuzz.sh --build-only
}
mkdir -p build-logs
other_builds >build-logs/other-builds.log 2>&1 &
builds=$!

suite=0
ctest --test-dir build-static --output-on-failure -j"$jobs" || suite=$?
# Nothing is left running, whatever the suite's outcome.
built=0
wait "$builds" || built=$?
cat build-logs/other-builds.log
((suite == 0)) || exit "$suite"
((built == 0)) || {
  echo "test: the arm64, sanitizer or fuzz build failed (above)" >&2
  exit "$built"
}

# The arm64 suite under qemu-user, with every arm64 program that a test
# starts run by the emulator too (scripts/emulate.sh), in a network
# namespace of its own (the tests use loopback only, and the resolver test
# binds port 53 there). The package, system and deploy tests are the
# host's. Left out, for what the emulator cannot do
# (docs/supported-systems.md):
#   KeepsReportingWhenNoThreadCanBeStarted  a limit of one task: the emulator
#                                          itself needs threads
#   SockDiagLive.*, NotDumpableReader...   qemu-user does not translate
#                                          sock_diag netlink messages
#   HostViewTree.Pid1View...               qemu-user has no openat2
#   NameOfAHugeChosenArgumentZeroIsCut     an emulated process's comm is the
#                                          emulator's
#   RunnerTest.ExitStatusesAndSignals      posix_spawn's report of a failed
#                                          exec needs a vfork that shares memory
#   AnswerCutShortOnAKeptConnection...     qemu-user does not translate
#                                          TCP_INFO, so no answer is counted
#   AttackByHand.*, SplitAgent.Each...    qemu-user keeps a program from
#                                          installing its own seccomp filter
#                                          and lacks process_vm_writev, ptrace
#                                          and io_uring, so nothing is confined
#   SplitAgent.TokenIsOnly...              the emulator keeps a copy of the
#                                          command line of its own
# The emulator's private registration needs Linux 6.7 or later: on an
# older kernel the arm64 build is still made, and the run says plainly that
# its tests could not run.
read -r major minor _ < <(uname -r | tr '.-' '  ')
if ((major > 6 || (major == 6 && minor >= 7))); then
  scripts/emulate.sh --net ctest --test-dir build-arm64 --output-on-failure -j"$jobs" \
    -LE 'system|package|deploy' \
    -E 'KeepsReportingWhenNoThreadCanBeStarted|^SockDiagLive\.|NotDumpableReaderStillPassesOverOtherNamespaces|^HostViewTree\.Pid1View|NameOfAHugeChosenArgumentZeroIsCut|^RunnerTest\.ExitStatusesAndSignals$|AnswerCutShortOnAKeptConnectionIsNeverSentAgain|^AttackByHand\.|^SplitAgent\.EachProcessHoldsItsShare|^SplitAgent\.TokenIsOnlyInTheSendersMemory'
  # And the arm64 agent in a whole arm64 Debian root (its own emulation; the
  # root is made once a week and kept in the user's cache).
  ctest --test-dir build-arm64 --output-on-failure -R '^arm64_root$'
else
  echo "test: NOT RUN: the arm64 suite and root, since Linux $(uname -r) cannot register binfmt_misc in a user namespace (6.7 or later can)" >&2
fi

# The suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# with leak checking: any report fails it.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

# Then every fuzz target for a bounded time (build-fuzz).
scripts/fuzz.sh
