#!/usr/bin/env bash
# Sets up the machine, builds the agent, starts a heartbeat receiver on
# loopback and runs the agent against it. Each heartbeat is printed as it
# arrives, with its record decoded. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
# A build folder of its own, without the tests, so that the demo needs only
# what building and running need.
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc 2>/dev/null || echo 2)" --target orvek-agent orvek-receiver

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

build-demo/orvek-receiver --port "$port" &
pids+=($!)
build-demo/orvek-agent -config "$cfg" &
pids+=($!)
wait
