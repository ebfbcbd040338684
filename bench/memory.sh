#!/usr/bin/env bash
# What the running agent costs the host in memory, after CYCLES heartbeats
# (default 100) over HTTPS to a sink on 127.0.0.1 at interval 1.
#
#   bench/memory.sh [BUILD_DIR]            the static agent, as it ships
#                                          (default: build-static)
#   BUILD=dynamic bench/memory.sh [BUILD_DIR]
#                                          the dynamic build (default:
#                                          build-bench), for comparison
#
# It builds orvek-agent and orvek-tls-sink into BUILD_DIR: by default the
# static-pie program that the packages hold, linked against the prefix of
# scripts/static_deps.sh (the release strips it afterwards, which changes
# none of its mapped pages); with BUILD=dynamic the build that loads the
# system's shared libraries. AGENT=path runs another agent binary instead
# (SINK=path another sink), to compare builds. It starts the sink, runs
# the agent against it and, once the sink has received CYCLES heartbeats,
# reads the agent's /proc/PID/smaps_rollup and /proc/PID/smaps. It prints:
#
#   - one Markdown table row: the heartbeats, the agent's processes, their
#     Rss, Pss, USS (Private_Clean + Private_Dirty) and Private_Dirty in MB,
#     summed over the processes, and their CPU time per heartbeat in ms
#     (LABEL names the row, default the build's kind, "static" or
#     "dynamic");
#   - the mappings that hold the private part, largest first (TOP, default
#     15; 0 leaves the table out), summed per file; the agent's own file is
#     split by the mappings' permissions, so that its code (r-x), its
#     read-only data and relocated pointers (r--: the relocated part is the
#     dirty one) and its writable data (rw-) show apart. Anonymous mappings are
#     named by where they sit: right after a file's last mapping ("[anon after FILE]": that file's
#     zero-filled data, or memory the loader or a library mapped next to
#     it), behind a guard page (a thread's stack), or followed by the
#     reserved rest of a 64 MiB region (another thread's malloc arena).
#
# With SMAPS_OUT=FILE the raw smaps is kept there. The agent runs with an
# empty environment but PATH and the assignments of AGENT_ENV (for example
# AGENT_ENV="SSL_CERT_FILE=/path/bundle.pem").
#
# Needs root: the sink's throw-away authority is added to a copy of the
# system's certificate directory, rehashed, that is bind-mounted over it in
# a private mount namespace of the agent alone (the machine's own store is
# untouched). Every process it starts is stopped by PID when it ends.
# Nothing is sent to any address but 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${BUILD:-static}
case $kind in
  static) build=${1:-build-static} ;;
  dynamic) build=${1:-build-bench} ;;
  *)
    echo "memory: BUILD is static or dynamic, not \"$kind\"" >&2
    exit 2
    ;;
esac
cycles=${CYCLES:-100}
label=${LABEL:-$kind}
top=${TOP:-15}

if [[ $(id -u) != 0 ]]; then
  echo "memory: needs root (private mount namespace for the test authority)" >&2
  exit 2
fi

if [[ -z ${AGENT:-} || -z ${SINK:-} ]]; then
  if [[ $kind == static ]]; then
    prefix=$(scripts/static_deps.sh)
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DORVEK_STATIC=ON -DORVEK_STATIC_PREFIX="$prefix" >/dev/null
  else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_STATIC=OFF >/dev/null
  fi
  cmake --build "$build" --target orvek-agent orvek-tls-sink >/dev/null
fi
agent=${AGENT:-$build/orvek-agent}
sink=${SINK:-$build/bench/orvek-tls-sink}
# A freshly linked binary's page-cache pages are dirty until written back,
# and smaps would count its code as the agent's dirty memory.
sync "$agent"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvek-memory.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  exec 3>&- 4<&- 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

certs=/etc/ssl/certs
mkfifo "$tmp/sink.in" "$tmp/sink.out"
"$sink" <"$tmp/sink.in" >"$tmp/sink.out" &
pids+=($!)
exec 3>"$tmp/sink.in" 4<"$tmp/sink.out"
read -r _ ca <&4
read -r _ url <&4
cp -a "$certs" "$tmp/certs"
cp "$ca" "$tmp/certs/orvek-bench-ca.pem"
openssl rehash "$tmp/certs" >/dev/null 2>&1
cat >"$tmp/agent.yml" <<YAML
api_url: $url
token: bench-token
interval: 1
YAML

# unshare, the shell and env exec into the agent: the PID is the agent's.
# The agent gets the bare environment a service manager gives (so that the
# caller's SSL_CERT_FILE, proxies and the like do not change what is
# measured), plus the assignments in AGENT_ENV.
# shellcheck disable=SC2086
unshare --mount --propagation private sh -c \
  'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh \
  "$tmp/certs" "$certs" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ${AGENT_ENV:-} \
  "$agent" -config "$tmp/agent.yml" 2>"$tmp/agent.log" &
agentPid=$!
pids+=("$agentPid")

received=0
while ((received < cycles)); do
  sleep 0.5
  kill -0 "$agentPid" 2>/dev/null || {
    echo "memory: the agent ended early:" >&2
    tail -5 "$tmp/agent.log" >&2
    exit 1
  }
  echo >&3
  read -r _ received <&4
done
# The heartbeat is in; give the cycle time to finish (trim included) and
# read the agent while it sleeps until the next one.
sleep 0.3
# Every process of the agent: the collector and the helpers it started
# (the sender and the prober), each summed into the figures; the CPU time
# of all of them since start, per heartbeat.
procs=("$agentPid")
read -ra helpers <<<"$(cat "/proc/$agentPid/task/"*/children 2>/dev/null || true)"
procs+=("${helpers[@]}")
: >"$tmp/rollup"
: >"$tmp/smaps"
ticks=0
for p in "${procs[@]}"; do
  cat "/proc/$p/smaps_rollup" >>"$tmp/rollup"
  cat "/proc/$p/smaps" >>"$tmp/smaps"
  # utime and stime, fields 14 and 15 (the name, "orvek-agent", has no blank).
  ticks=$((ticks + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
done
cpuMs=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$received" 'BEGIN { printf "%.2f", t * 1000 / hz / n }')
[[ -n ${SMAPS_OUT:-} ]] && cp "$tmp/smaps" "$SMAPS_OUT"
sent=$(grep -c '✅' "$tmp/agent.log" || true)
failed=$(grep -c '⚠️' "$tmp/agent.log" || true)
if ((failed > 0)); then
  echo "memory: $failed heartbeats failed:" >&2
  grep '⚠️' "$tmp/agent.log" | tail -3 >&2
  exit 1
fi

awk -v l="$label" -v h="$received" -v s="$sent" -v n="${#procs[@]}" -v cpu="$cpuMs" '
  $1 == "Rss:" { rss += $2 }
  $1 == "Pss:" { pss += $2 }
  $1 == "Private_Clean:" { pc += $2 }
  $1 == "Private_Dirty:" { pd += $2 }
  END {
    printf "| %s | %d | %d | %.2f | %.2f | %.2f | %.2f | %s |\n", l, h, n, rss / 1024, pss / 1024, (pc + pd) / 1024,
      pd / 1024, cpu
  }' "$tmp/rollup"
((top > 0)) || exit 0
echo
echo "| mapping | Private_Clean kB | Private_Dirty kB | private kB |"
echo "|---|---|---|---|"
awk -v self="$(readlink -f "$agent")" '
  function hex(s,   i, c, v) {
    v = 0
    for (i = 1; i <= length(s); i++) {
      c = index("0123456789abcdef", substr(s, i, 1)) - 1
      v = v * 16 + c
    }
    return v
  }
  # A header line: "start-end perms offset dev inode [path]".
  $1 ~ /^[0-9a-f]+-[0-9a-f]+$/ {
    n++
    split($1, r, "-")
    start[n] = hex(r[1]); end[n] = hex(r[2]); perms[n] = $2
    path[n] = $6
    for (i = 7; i <= NF; i++) path[n] = path[n] " " $i
    next
  }
  $1 == "Private_Clean:" { pc[n] = $2 }
  $1 == "Private_Dirty:" { pd[n] = $2 }
  END {
    for (i = 1; i <= n; i++) {
      name = path[i]
      if (name == "") {
        name = "[anon]"
        if (i > 1 && path[i - 1] != "" && end[i - 1] == start[i] && path[i - 1] !~ /^\[/) {
          lib = path[i - 1]
          sub(/.*\//, "", lib)
          name = "[anon after " lib "]"
        } else if (i > 1 && path[i - 1] == "" && perms[i - 1] ~ /^---/ && end[i - 1] == start[i] &&
                   end[i - 1] - start[i - 1] <= 65536) {
          name = "[thread stack]"
        } else if (i < n && path[i + 1] == "" && perms[i + 1] ~ /^---/ && end[i] == start[i + 1] &&
                   end[i + 1] - start[i] == 67108864) {
          name = "[malloc arena]"
        }
      }
      if (name == self) name = name " " perms[i]
      if (name !~ /^\[/) sub(/.*\//, "", name)
      c[name] += pc[i]; d[name] += pd[i]
    }
    for (name in c) if (c[name] + d[name] > 0) printf "%d\t%d\t%d\t%s\n", c[name] + d[name], c[name], d[name], name
  }' "$tmp/smaps" | sort -rn -k1,1 | head -n "$top" |
  awk -F '\t' '{ printf "| %s | %d | %d | %d |\n", $4, $2, $3, $1 }'
