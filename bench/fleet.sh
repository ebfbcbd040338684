#!/usr/bin/env bash
# What a fleet of agents costs the server: AGENTS agents (default 200) on
# this machine, each in a UTS namespace of its own (so each has its own host
# name, as the hosts of a fleet do), all started at the same moment, against
# one nginx over TLS on loopback that answers every heartbeat 200. Everything
# runs in a private network namespace: nothing leaves it, and no port of the
# machine is used.
#
#   bench/fleet.sh [BUILD_DIR]        the agent of BUILD_DIR (default build-static)
#
# Settings, one run each (SETTINGS, default all of them): h1 or h2 (HTTP/1.1
# only, or HTTP/2 offered by the server), body or empty (the answer is
# {"status":"ok"} or has no body), and -spread (spread: true). A run lasts
# 2 intervals of warm-up and CYCLES intervals (default 6) of measurement, at
# INTERVAL seconds (default 5). AGENT=path measures another agent binary
# (LABEL names its rows). It prints one Markdown table row per setting:
#
#   - peak/100 ms: the most heartbeats that arrived in any 100 ms of the
#     whole run, from the start on, and peak/mean: that against the mean
#     per 100 ms over the run;
#   - connections and TLS handshakes (full ones in brackets: not resumed
#     from a session ticket) per 100 heartbeats, after the warm-up;
#   - bytes on the wire per heartbeat, agent to server and back (every TCP
#     segment of the server's port, headers included, counted by iptables
#     in the namespace), after the warm-up;
#   - the nginx worker's CPU time (user + system) per heartbeat, after the
#     warm-up.
#
# Needs root (namespaces, iptables in the private namespace) and nginx:
# nginx-light from the Debian archive is installed when no nginx is there,
# its service neither started (policy-rc.d) nor enabled. The private nginx
# runs from a temporary folder with a throw-away authority; the agents trust
# it through SSL_CERT_FILE. Every process is ended by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-static}
agent=$(realpath "${AGENT:-$build/orvek-agent}")
agents=${AGENTS:-200}
interval=${INTERVAL:-5}
cycles=${CYCLES:-6}
settings=${SETTINGS:-h1-body h1-body-spread h1-empty h1-empty-spread h2-body h2-body-spread h2-empty-spread}
label=${LABEL:-}

die() {
  echo "fleet: $*" >&2
  exit 2
}

[[ $(id -u) == 0 ]] || die "needs root (namespaces, iptables)"
[[ -x $agent ]] || die "no agent at $agent (build it first: cmake --build $build --target orvek-agent)"

# ---- nginx, from the archive, never as a service -------------------------------

ensure_nginx() {
  command -v nginx >/dev/null && return
  echo "fleet: installing nginx-light" >&2
  local policy=/usr/sbin/policy-rc.d made=
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    made=1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
  [[ -n $made ]] && rm -f "$policy"
  # Installed, not enabled: the benchmark starts its own.
  DPKG_MAINTSCRIPT_PACKAGE=nginx-light deb-systemd-helper disable nginx.service >/dev/null 2>&1 || true
  update-rc.d nginx disable >/dev/null 2>&1 || true
}

if [[ -z ${FLEET_INSIDE:-} ]]; then
  ensure_nginx
  command -v iptables >/dev/null || die "needs iptables"
  exec unshare --net --fork -- env FLEET_INSIDE=1 "$0" "$@"
fi

# ---- From here on, inside the private network namespace ----------------------

ip link set lo up
work=$(mktemp -d /tmp/orvek-fleet.XXXXXX)
pids=()
nginx_pid=

stop_all() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  if [[ -n $nginx_pid ]]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT

# A throw-away authority and the server's certificate for 127.0.0.1.
make_pki() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=fleet authority" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
}

# nginx.conf for PROTO (h1 or h2) and BODY (body or empty). One worker, so
# that its CPU time is the server's.
write_nginx_conf() {
  local proto=$1 body=$2 http2='' answer="'{\"status\":\"ok\"}'"
  [[ $proto == h2 ]] && http2=" http2"
  [[ $body == empty ]] && answer="''"
  cat >"$work/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 4096; }
http {
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  log_format fleet '\$msec \$connection \$connection_requests \$ssl_session_reused \$status \$server_protocol';
  access_log $work/access.log fleet;
  keepalive_timeout 75s;
  keepalive_requests 1000000;
  ssl_session_cache shared:fleet:10m;
  server {
    listen 127.0.0.1:8443 ssl$http2;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    default_type application/json;
    location / { return 200 $answer; }
  }
}
EOF
}

# The worker's CPU time in clock ticks (utime + stime).
worker_ticks() {
  local worker
  worker=$(pgrep -P "$nginx_pid" | head -n 1)
  awk '{ print $14 + $15 }' "/proc/$worker/stat"
}

now_ms() { date +%s%3N; }

run_setting() {
  local setting=$1 proto body spread=false
  proto=${setting%%-*}
  body=$(cut -d- -f2 <<<"$setting")
  [[ $setting == *-spread ]] && spread=true
  rm -f "$work/access.log" "$work/error.log"
  mkdir -p "$work/agents"
  write_nginx_conf "$proto" "$body"
  nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" &
  nginx_pid=$!
  local tries=0
  until (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null; do
    ((++tries < 100)) || die "nginx did not start: $(cat "$work/error.log" 2>/dev/null)"
    sleep 0.1
  done

  iptables -w -F INPUT
  iptables -w -A INPUT -p tcp --dport 8443
  iptables -w -A INPUT -p tcp --sport 8443

  # The agents wait at one barrier: a FIFO held open here, from which each
  # reads one line before it starts.
  local fifo=$work/barrier i
  rm -f "$fifo"
  mkfifo "$fifo"
  exec 7<>"$fifo"
  for ((i = 1; i <= agents; i++)); do
    printf 'api_url: https://127.0.0.1:8443\ntoken: fleet-%d\ninterval: %d\nspread: %s\n' \
      "$i" "$interval" "$spread" >"$work/agents/$i.yml"
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --uts -- sh -c 'hostname "$1" && read -r _ <"$2" && exec env -i PATH=/usr/bin:/bin SSL_CERT_FILE="$3" "$4" -config "$5" 2>>"$6"' \
      sh "fleet-host-$(printf %04d "$i")" "$fifo" "$work/ca.pem" "$agent" "$work/agents/$i.yml" \
      "$work/agents/$i.log" &
    pids+=($!)
  done
  sleep 1
  local start
  start=$(now_ms)
  for ((i = 1; i <= agents; i++)); do echo go; done >&7

  sleep $((2 * interval))
  # Every agent has read its line by now.
  exec 7>&-
  local from t0 bytes
  from=$(now_ms)
  t0=$(worker_ticks)
  iptables -w -Z INPUT
  sleep $((cycles * interval))
  local to t1
  t1=$(worker_ticks)
  bytes=$(iptables -w -L INPUT -v -x -n | awk '/dpt:8443/ { up = $2 } /spt:8443/ { down = $2 } END { print up + 0, down + 0 }')
  to=$(now_ms)
  stop_all

  local tick
  tick=$(getconf CLK_TCK)
  awk -v from="$from" -v to="$to" -v start="$start" -v bytes="$bytes" -v ticks=$((t1 - t0)) -v hz="$tick" \
    -v name="${label:+$label, }$setting" '
    {
      ms = $1 * 1000
      if (ms < start) next
      n++
      bucket[int((ms - start) / 100)]++
      if (first == "" || ms < first) first = ms
      if (ms > last) last = ms
      if (ms >= from && ms <= to) {
        w++
        if ($3 == 1) { conns++; if ($4 != "r") full++ }
        if ($5 != 200) refused++
      }
    }
    END {
      peak = 0
      for (b in bucket) if (bucket[b] > peak) peak = bucket[b]
      windows = (last - start) / 100
      mean = windows > 0 ? n / windows : n
      split(bytes, by, " ")
      printf "| %s | %d | %d | %.1f | %.1f | %.1f (%.1f) | %.0f / %.0f | %.0f |\n", name, n, peak, \
        (mean > 0 ? peak / mean : 0), (w ? 100 * conns / w : 0), (w ? 100 * conns / w : 0), \
        (w ? 100 * full / w : 0), (w ? by[1] / w : 0), (w ? by[2] / w : 0), \
        (w ? ticks * 1e6 / hz / w : 0)
      if (refused) printf "fleet: %d answers other than 200\n", refused > "/dev/stderr"
    }' "$work/access.log"
}

make_pki
printf '%s agents at %ss, %s cycles measured after %ss of warm-up; agent %s\n\n' "$agents" "$interval" \
  "$cycles" "$((2 * interval))" "$agent"
echo "| setting | heartbeats | peak/100 ms | peak/mean | connections /100 hb | handshakes /100 hb (full) | bytes up / down per hb | nginx µs CPU per hb |"
echo "|---|---|---|---|---|---|---|---|"
for s in $settings; do run_setting "$s"; done
