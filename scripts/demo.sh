#!/usr/bin/env bash
# Sets up the machine, builds the agent, starts a heartbeat receiver on
# loopback and runs the agent against it. Each heartbeat is printed as it
# arrives, with its record decoded. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
# Build folders of their own, without the tests, so that the demo needs only
# what building and running need: the agent's, and the receiver's (its
# compile is the longest, and runs alongside the agent's from the start).
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S tools -B build-demo/receiver -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-demo/receiver -j"$jobs" &
receiverBuild=$!
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j"$jobs" --target orvek-agent
wait "$receiverBuild"

port=${PORT:-8089}
cfg=$(mktemp)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -f "$cfg"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cat >"$cfg" <<YAML
api_url: http://127.0.0.1:$port
token: demo-token
interval: ${INTERVAL:-5}
YAML

build-demo/receiver/orvek-receiver --port "$port" &
pids+=($!)
build-demo/orvek-agent -config "$cfg" &
pids+=($!)
wait
