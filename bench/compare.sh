#!/usr/bin/env bash
# Side-by-side CPU cost of one collection: the agent's (orvek-collect-bench)
# against the floor program's (floor -N: the same sources read with the least
# work, TCP sockets from sock_diag), on the host as it stands.
#
#   bench/compare.sh BENCH_BIN FLOOR_BIN [LABEL]
#
# The two run alternately, ROUNDS times (default 6) with N collections each
# (default 50), first one then the other, then the other way round, so that
# a change in the host's load falls on both alike. Prints one Markdown table
# row: label, processes, descriptors, agent and floor median CPU ms per
# collection (user + system), the ratio agent / floor and the agent's median
# wall ms. With VERBOSE=1 the runs' last lines go to standard error.
set -euo pipefail

bench=${1:?usage: compare.sh BENCH_BIN FLOOR_BIN [LABEL]}
floor=${2:?usage: compare.sh BENCH_BIN FLOOR_BIN [LABEL]}
label=${3:-as is}
rounds=${ROUNDS:-6}
n=${N:-50}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvek-compare.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

runAgent() { "$bench" -n "$n" >"$tmp/agent.$1"; }
runFloor() { "$floor" -N -n "$n" >"$tmp/floor.$1"; }
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then
    runAgent "$r"
    runFloor "$r"
  else
    runFloor "$r"
    runAgent "$r"
  fi
done

# Median of the "it CPU WALL" lines of every run of one program, column $1.
median() {
  local col=$1
  shift
  awk -v c="$col" '$1 == "it" { print $c }' "$@" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print 0; exit } m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m }'
}

agentCpu=$(median 2 "$tmp"/agent.*)
floorCpu=$(median 2 "$tmp"/floor.*)
agentWall=$(median 3 "$tmp"/agent.*)
# Processes come and go while these are counted: find's complaints about
# the ones that vanished are no failure.
procs=$(find /proc -mindepth 1 -maxdepth 1 -name '[0-9]*' 2>/dev/null | wc -l) || true
fds=$(find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 2>/dev/null | wc -l) || true

if [[ ${VERBOSE:-0} == 1 ]]; then
  {
    echo "--- $label: agent, last run"
    grep -E '^(shares|rss_kb|check)' "$tmp/agent.$((rounds - 1))"
    echo "--- $label: floor, last run"
    grep -E '^(rss_kb|check)' "$tmp/floor.$((rounds - 1))"
  } >&2
fi

awk -v l="$label" -v p="$procs" -v f="$fds" -v a="$agentCpu" -v b="$floorCpu" -v w="$agentWall" 'BEGIN {
  printf "| %s | %d | %d | %.2f | %.2f | %.2f | %.2f |\n", l, p, f, a / 1000, b / 1000, (b > 0 ? a / b : 0), w / 1000
}'
