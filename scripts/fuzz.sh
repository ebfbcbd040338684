#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 (AddressSanitizer and
# UndefinedBehaviorSanitizer on, leak checking on) in build-fuzz and runs
# every target at the same time for a bounded time, starting from its seed
# corpus under tests/fuzz/corpus. Fails when any target reports a crash, a
# leak, a sanitizer error, a slow input or an out-of-memory input.
#
# New corpus entries and crash artifacts stay in build-fuzz/runs/<target>/;
# the checked-in seeds are only read.
#
#   scripts/fuzz.sh [--build-only]
#
#   --build-only   build the targets and stop
#   FUZZ_SECONDS   run time per target (default 25)
#   FUZZ_TARGETS   blank-separated subset of targets (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-25}
jobs=$(nproc 2>/dev/null || echo 2)

CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEK_FUZZ=ON -DORVEK_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target orvek_fuzz -j"$jobs"
[[ ${1:-} == --build-only ]] && exit 0

bin=build-fuzz/tests/fuzz
runs=build-fuzz/runs
rm -rf "$runs"
mkdir -p "$runs"

if [[ -n "${FUZZ_TARGETS:-}" ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for f in "$bin"/fuzz_*; do targets+=("$(basename "$f")"); done
  targets=("${targets[@]#fuzz_}")
fi

dictFor() {
  case "$1" in
    config) echo tests/fuzz/dict/config.dict ;;
    options) echo tests/fuzz/dict/options.dict ;;
    proc_*) echo tests/fuzz/dict/proc.dict ;;
  esac
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

echo "fuzzing ${#targets[@]} targets for ${seconds}s each"
declare -A pids
for t in "${targets[@]}"; do
  dir="$runs/$t"
  mkdir -p "$dir/corpus"
  args=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
        -artifact_prefix="$dir/")
  [[ "$t" == config ]] && args+=(-max_len=8192)
  dict=$(dictFor "$t")
  [[ -n "$dict" ]] && args+=(-dict="$dict")
  # New units go to the first folder (in the build tree); the seeds are read.
  "$bin/fuzz_$t" "${args[@]}" "$dir/corpus" "tests/fuzz/corpus/$t" >"$dir/log" 2>&1 &
  pids[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
  status=0
  wait "${pids[$t]}" || status=$?
  dir="$runs/$t"
  artifacts=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'slow-unit-*' \) | sort)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$dir/log" | tail -1)
  if [[ $status -ne 0 || -n "$artifacts" ]]; then
    failed=1
    echo "FAIL  $t (exit $status)"
    grep -E 'ERROR|SUMMARY|property broken|runtime error' "$dir/log" | head -20 || true
    for a in $artifacts; do echo "      artifact: $a"; done
    echo "      log: $dir/log"
  else
    printf 'ok    %-16s %ss  %s runs  peak %s MB\n' "$t" "$seconds" "${execs:-?}" "${rss:-?}"
  fi
done
exit $failed
