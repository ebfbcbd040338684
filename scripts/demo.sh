#!/usr/bin/env bash
# Sets up the machine, builds the agent, starts a heartbeat receiver on
# loopback and runs the agent against it. Each heartbeat is printed as it
# arrives, with its record decoded. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target orvek-agent orvek-receiver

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

build/orvek-receiver --port "$port" &
pids+=($!)
build/orvek-agent -config "$cfg" &
pids+=($!)
wait
