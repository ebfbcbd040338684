#!/usr/bin/env bash
# The collection's cost at three host sizes, against the floor program, and
# the running agent's memory after 100 heartbeats over HTTPS.
#
#   bench/scale_host.sh [BUILD_DIR]        (default: build-bench)
#
# It builds the benchmark targets and the floor program (from
# ../shared/bench/floor.c, or FLOOR_SRC) into BUILD_DIR, then for each size
# of SCALES (default "0 2000 4000" extra processes) starts that many
# sleeping processes, one in ten of them holding SOCKETS (default 50)
# loopback TCP sockets, and runs bench/compare.sh there: agent and floor
# alternated, ROUNDS x N collections each. At the size MEMORY_SCALE
# (default 2000; "none" to skip) it also measures the running agent's
# memory there with bench/memory.sh (CYCLES heartbeats, default 100).
#
# BENCH names another orvek-collect-bench to measure (an earlier build,
# say) in place of the one built here.
#
# Every process it starts is recorded by PID and stopped by PID when a size
# is done and, through the trap, when the script ends for any reason.
# Nothing is sent to any address but 127.0.0.1. The memory run needs root
# (see bench/memory.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

build=${1:-build-bench}
scales=${SCALES:-0 2000 4000}
sockets=${SOCKETS:-50}
memoryScale=${MEMORY_SCALE:-2000}
cycles=${CYCLES:-100}
floorSrc=${FLOOR_SRC:-$repo/../shared/bench/floor.c}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target orvek-collect-bench orvek-bench-holder orvek-tls-sink orvek-agent >/dev/null
gcc -O2 -o "$build/floor" "$floorSrc"
bench=${BENCH:-$build/bench/orvek-collect-bench}
holder=$build/bench/orvek-bench-holder
sink=$build/bench/orvek-tls-sink
agent=$build/orvek-agent

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvek-scale.XXXXXX")
pids=()

stopAll() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stopAll
  exec 3>&- 4<&- 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# extra processes: one in ten holds $sockets sockets, the rest sleep.
startHost() {
  local extra=$1 holders i
  holders=$((extra / 10))
  : >"$tmp/ready"
  for ((i = 0; i < holders; i++)); do
    "$holder" "$sockets" "$tmp/ready" &
    pids+=($!)
  done
  for ((i = holders; i < extra; i++)); do
    sleep 1000000 &
    pids+=($!)
  done
  # Wait until every holder has its sockets open.
  local waited=0
  while (($(wc -l <"$tmp/ready") < holders)); do
    for ((i = 0; i < holders; i++)); do
      kill -0 "${pids[i]}" 2>/dev/null || {
        echo "scale_host: a socket holder ended early" >&2
        exit 1
      }
    done
    sleep 0.2
    waited=$((waited + 1))
    ((waited < 600)) || {
      echo "scale_host: socket holders not ready after 2 minutes" >&2
      exit 1
    }
  done
}

# The running agent's memory on the host as it stands now (bench/memory.sh,
# with the agent and sink built above); appends its table row.
measureMemory() {
  local label=$1
  if [[ $(id -u) != 0 ]]; then
    echo "scale_host: the HTTPS memory run needs root (private mount namespace); skipped" >&2
    return
  fi
  AGENT=$agent SINK=$sink CYCLES=$cycles LABEL=$label TOP=0 bench/memory.sh "$build" >"$tmp/memory-run"
  head -n 1 "$tmp/memory-run" >>"$tmp/memory"
}

for extra in $scales; do
  startHost "$extra"
  if ((extra == 0)); then label="as is"; else label="+$extra processes, +$((extra / 10 * sockets)) sockets"; fi
  bench/compare.sh "$bench" "$build/floor" "$label" >>"$tmp/cost"
  if [[ $memoryScale == "$extra" ]]; then measureMemory "$label"; fi
  stopAll
done

echo "CPU per collection, agent against floor (median of alternated runs):"
echo
echo "| host | processes | descriptors | agent CPU ms | floor CPU ms | agent / floor | agent wall ms |"
echo "|---|---|---|---|---|---|---|"
cat "$tmp/cost"
if [[ -s $tmp/memory ]]; then
  echo
  echo "The running agent after $cycles heartbeats over HTTPS to 127.0.0.1 (bench/memory.sh):"
  echo
  echo "| host | heartbeats | Rss MB | Pss MB | USS MB | Private_Dirty MB |"
  echo "|---|---|---|---|---|---|"
  cat "$tmp/memory"
fi
