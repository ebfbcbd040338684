#!/usr/bin/env bash
# The collection's cost on hosts that make one part of it expensive, for one
# build or two side by side.
#
#   bench/hostile_host.sh [BUILD_DIR]        (default: build-bench)
#
# Scenarios (SCENARIOS, default "copies namespaces names"):
#   copies      COPIES_PROCS (25) processes, each holding COPIES (19990)
#               descriptors of one loopback TCP socket (within a descriptor
#               limit of 20000, which the holder raises if need be and can),
#               in the agent's own
#               network namespace; COPIES_NETNS=1 puts each in a network
#               namespace of its own instead;
#   namespaces  NAMESPACES (200) container-like network namespaces (unshare
#               -n, loopback up), each with one process holding SOCKETS (50)
#               loopback TCP sockets and NS_SLEEPERS (4) sleeping processes;
#   names       NAME_PROCS (2000) sleeping processes whose short name has 15
#               characters and whose first argument is 128 KiB long.
# For each it runs orvek-collect-bench of BUILD_DIR, and of BEFORE (a second
# orvek-collect-bench, optional) alternately, ROUNDS (4) times N (10)
# collections each, and prints one Markdown row per program: the median CPU
# and wall time per collection and the TCP count and process sampler shares.
#
# Needs root (namespaces, descriptor limits). Every process it starts is
# recorded by PID and stopped by PID when a scenario is done and, through
# the trap, when the script ends for any reason. Nothing is sent to any
# address but 127.0.0.1 of each namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
scenarios=${SCENARIOS:-copies namespaces names}
rounds=${ROUNDS:-4}
n=${N:-10}
before=${BEFORE:-}

if [[ $(id -u) != 0 ]]; then
  echo "hostile_host: needs root (network namespaces, descriptor limits)" >&2
  exit 1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target orvek-collect-bench orvek-bench-holder >/dev/null
bench=$build/bench/orvek-collect-bench
holder=$build/bench/orvek-bench-holder

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvek-hostile.XXXXXX")
pids=()

stopAll() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stopAll
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until $1 lines are in the ready file, checking that the holders live.
awaitReady() {
  local want=$1 waited=0 pid
  while (($(wc -l <"$tmp/ready") < want)); do
    for pid in "${pids[@]}"; do
      kill -0 "$pid" 2>/dev/null || {
        echo "hostile_host: a holder ended early" >&2
        exit 1
      }
    done
    sleep 0.2
    waited=$((waited + 1))
    ((waited < 900)) || {
      echo "hostile_host: holders not ready after 3 minutes" >&2
      exit 1
    }
  done
}

startCopies() {
  local procs=${COPIES_PROCS:-25} copies=${COPIES:-19990} i
  : >"$tmp/ready"
  for ((i = 0; i < procs; i++)); do
    if [[ ${COPIES_NETNS:-0} == 1 ]]; then
      unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$holder" 1 "$tmp/ready" "$copies" &
    else
      "$holder" 1 "$tmp/ready" "$copies" &
    fi
    pids+=($!)
  done
  awaitReady "$procs"
}

startNamespaces() {
  local spaces=${NAMESPACES:-200} sockets=${SOCKETS:-50} sleepers=${NS_SLEEPERS:-4} i j first
  : >"$tmp/ready"
  first=${#pids[@]}
  for ((i = 0; i < spaces; i++)); do
    unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$holder" "$sockets" "$tmp/ready" &
    pids+=($!)
  done
  awaitReady "$spaces"
  for ((i = 0; i < spaces; i++)); do
    for ((j = 0; j < sleepers; j++)); do
      nsenter --net="/proc/${pids[first + i]}/ns/net" sleep 1000000 &
      pids+=($!)
    done
  done
}

startNames() {
  local procs=${NAME_PROCS:-2000} i big
  # A 17-character file name: the kernel keeps 15 of them as the short name.
  ln -sf "$(command -v sleep)" "$tmp/orvek-bench-sleep"
  big=$(head -c 131071 /dev/zero | tr '\0' 'a')
  for ((i = 0; i < procs; i++)); do
    (exec -a "$big" "$tmp/orvek-bench-sleep" 1000000) &
    pids+=($!)
  done
  sleep 1
}

# Median of column $1 of the "it CPU WALL" lines of the given runs, in ms.
median() {
  local col=$1
  shift
  awk -v c="$col" '$1 == "it" { print $c }' "$@" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print 0; exit } m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m / 1000 }'
}

# Share of a sampler in the last run of a program.
share() { sed -n "s/.* $1=\([0-9.]*%\).*/\1/p" "$2"; }

measure() {
  local label=$1 r prog
  local progs=(after)
  [[ -n $before ]] && progs=(before after)
  for ((r = 0; r < rounds; r++)); do
    for prog in "${progs[@]}"; do
      if [[ $prog == before ]]; then "$before" -n "$n" >"$tmp/$prog.$r"; else "$bench" -n "$n" >"$tmp/$prog.$r"; fi
    done
    progs=("${progs[@]:1}" "${progs[0]}")
  done
  local procs fds
  procs=$(find /proc -mindepth 1 -maxdepth 1 -name '[0-9]*' 2>/dev/null | wc -l) || true
  fds=$(find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 2>/dev/null | wc -l) || true
  for prog in before after; do
    [[ -e $tmp/$prog.0 ]] || continue
    local last=$tmp/$prog.$((rounds - 1))
    printf '| %s | %s | %d | %d | %s | %s | %s | %s | %s |\n' "$label" "$prog" "$procs" "$fds" \
      "$(median 2 "$tmp"/"$prog".*)" "$(median 3 "$tmp"/"$prog".*)" "$(share tcp_conns "$last")" \
      "$(share procs "$last")" "$(sed -n 's/^check //p' "$last")"
  done
}

echo "| scenario | build | processes | descriptors | CPU ms | wall ms | tcp_conns share | procs share | last check |"
echo "|---|---|---|---|---|---|---|---|---|"
for s in $scenarios; do
  case $s in
    copies)
      startCopies
      label="${COPIES_PROCS:-25} x ${COPIES:-19990} copies"
      [[ ${COPIES_NETNS:-0} == 1 ]] && label+=", own namespaces"
      ;;
    namespaces)
      startNamespaces
      label="${NAMESPACES:-200} namespaces x (${SOCKETS:-50} sockets + ${NS_SLEEPERS:-4} sleepers)"
      ;;
    names)
      startNames
      label="${NAME_PROCS:-2000} x 15-char name, 128 KiB argv[0]"
      ;;
    *)
      echo "hostile_host: no scenario $s" >&2
      exit 2
      ;;
  esac
  measure "$label"
  stopAll
done
