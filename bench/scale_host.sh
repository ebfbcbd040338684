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
# (default 2000; "none" to skip) it also runs the agent itself for 100
# cycles against an HTTPS sink on 127.0.0.1 and reads its smaps_rollup.
#
# Every process it starts is recorded by PID and stopped by PID when a size
# is done and, through the trap, when the script ends for any reason.
# Nothing is sent to any address but 127.0.0.1. The HTTPS run needs root:
# the sink's throw-away authority is added to a copy of the system's
# certificate directory, rehashed, that is bind-mounted over it in a private
# mount namespace of the agent alone (the machine's own is untouched).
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
bench=$build/bench/orvek-collect-bench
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

# The agent for $cycles cycles against the HTTPS sink; prints a table row
# with its resident and private dirty memory.
measureMemory() {
  local label=$1
  if [[ $(id -u) != 0 ]]; then
    echo "scale_host: the HTTPS memory run needs root (private mount namespace); skipped" >&2
    return
  fi
  local certs=/etc/ssl/certs
  mkfifo "$tmp/sink.in" "$tmp/sink.out"
  "$sink" <"$tmp/sink.in" >"$tmp/sink.out" &
  pids+=($!)
  exec 3>"$tmp/sink.in" 4<"$tmp/sink.out"
  local key ca url
  read -r key ca <&4
  read -r key url <&4
  cp -a "$certs" "$tmp/certs"
  cp "$ca" "$tmp/certs/orvek-bench-ca.pem"
  openssl rehash "$tmp/certs" >/dev/null 2>&1
  cat >"$tmp/agent.yml" <<YAML
api_url: $url
token: bench-token
interval: 1
YAML
  # unshare and the shell exec into the agent: the PID is the agent's.
  unshare --mount --propagation private sh -c \
    'mount --bind "$1" "$2" && exec "$3" -config "$4"' sh \
    "$tmp/certs" "$certs" "$agent" "$tmp/agent.yml" 2>"$tmp/agent.log" &
  local agentPid=$!
  pids+=("$agentPid")
  local done=0 n
  while ((done < cycles)); do
    sleep 1
    kill -0 "$agentPid" 2>/dev/null || {
      echo "scale_host: the agent ended early:" >&2
      tail -5 "$tmp/agent.log" >&2
      exit 1
    }
    echo >&3
    read -r key n <&4
    done=$n
  done
  local rss dirty ok
  rss=$(awk '$1 == "Rss:" { print $2 }' "/proc/$agentPid/smaps_rollup")
  dirty=$(awk '$1 == "Private_Dirty:" { print $2 }' "/proc/$agentPid/smaps_rollup")
  ok=$(grep -c '✅' "$tmp/agent.log" || true)
  awk -v l="$label" -v d="$done" -v o="$ok" -v r="$rss" -v p="$dirty" \
    'BEGIN { printf "| %s | %d | %d | %.2f | %.2f |\n", l, d, o, r / 1024, p / 1024 }' >>"$tmp/memory"
  kill "$agentPid"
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
  echo "The running agent after $cycles heartbeats over HTTPS to 127.0.0.1 (smaps_rollup):"
  echo
  echo "| host | heartbeats received | cycles logged as sent | Rss MB | Private_Dirty MB |"
  echo "|---|---|---|---|---|"
  cat "$tmp/memory"
fi
