#!/usr/bin/env bash
# The static agent in roots of other layouts, each run the way a container
# runtime runs a program (fresh mount and PID namespaces, pivot_root into
# the root, a fresh /proc, a /dev of its own):
#
#   empty      nothing but the binary, its configuration, /etc/hosts,
#              /etc/resolv.conf and one roots file (the bundle
#              /etc/ssl/certs/ca-certificates.crt, no hashed directory)
#   debian11   Debian 11, 12 and 13 minbase roots made with mmdebstrap, with
#   debian12   ca-certificates, the test authority added the Debian way
#   debian13   (update-ca-certificates: hashed directory and bundle)
#   rhel       the bundle /etc/pki/tls/certs/ca-bundle.crt only, and
#              /etc/ssl/certs a link to its folder, as on RHEL
#   alpine     the bundle /etc/ssl/cert.pem only
#
# In each, four agents post heartbeats to http:// and https:// URLs of a
# name from /etc/hosts and of a name that only a name server on loopback
# knows, trusting the roots they find by themselves. Then, in the Debian 12
# root, the name server of /etc/resolv.conf is replaced while the agent
# runs, and its heartbeats must follow the name to the new server's address.
# Last, in the empty root, the agent runs with every system call from a
# number up failing with ENOSYS, as on an older kernel.
#
# Everything runs in a network namespace of its own (loopback only), so
# the name servers can take port 53. The table of layouts and what each run
# logged is printed and kept in BUILD_DIR/system-test/anywhere-table.txt.
#
# Usage: anywhere_test.sh BUILD_DIR AGENT RECEIVER NAME_SERVER FRONT CONTAIN
# The Debian roots are kept in BUILD_DIR/system-test between runs.
set -euo pipefail

usage="usage: anywhere_test.sh BUILD_DIR AGENT RECEIVER NAME_SERVER FRONT CONTAIN"
build=$(cd "${1:?$usage}" && pwd)
agent=$(realpath "${2:?$usage}")
receiver=$(realpath "${3:?$usage}")
nameServer=$(realpath "${4:?$usage}")
front=$(realpath "${5:?$usage}")
contain=$(realpath "${6:?$usage}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=node_lib.sh
source "$here/node_lib.sh"

cache=$build/system-test
suites=(bullseye bookworm trixie)
declare -A debianName=([bullseye]=debian11 [bookworm]=debian12 [trixie]=debian13)

# The apt sources of this machine with its release's name replaced by
# SUITE's, in CACHE (mmdebstrap reads them from the files).
suite_sources() {
  local suite=$1 dir=$2 own f n=0 out=()
  own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$own" ] || node_fail "/etc/os-release names no release"
  mkdir -p "$dir"
  for f in $(node_apt_sources); do
    local ext=list
    [[ $f == *.sources ]] && ext=sources
    sed -E "s/\\b$own\\b/$suite/g" "$f" >"$dir/$n.$ext"
    out+=("$dir/$n.$ext")
    n=$((n + 1))
  done
  echo "${out[*]}"
}

# A Debian minbase root of SUITE with ca-certificates, made once per set of
# sources and kept in the cache.
suite_root() {
  local suite=$1 sources
  read -r -a sources <<<"$(suite_sources "$suite" "$cache/anywhere-sources-$suite")"
  cached_root "$cache" "anywhere-$suite" "$suite minbase ca-certificates" mmdebstrap --variant=minbase \
    --include=ca-certificates --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' "$suite" @ROOT@ "${sources[@]}"
}

if [ "${ORVEK_ANYWHERE_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || node_skip "needs root (mmdebstrap, namespaces, mounts)"
  for tool in mmdebstrap unshare openssl ip jq flock; do
    command -v "$tool" >/dev/null || node_fail "$tool is missing (scripts/setup.sh installs it)"
  done
  if ldd "$agent" 2>/dev/null | grep -q "=>"; then
    node_skip "$agent is a dynamic program: this test is for the static build"
  fi
  mkdir -p "$cache"
  roots=()
  for suite in "${suites[@]}"; do roots+=("$suite=$(suite_root "$suite")"); done
  export ORVEK_ANYWHERE_INSIDE=1 ORVEK_ANYWHERE_ROOTS="${roots[*]}"
  exec unshare --net --mount --propagation private bash "$0" "$@"
fi

# --- From here on, in a network and mount namespace of our own. ---
ip link set lo up
work=$(mktemp -d "$cache/anywhere-run.XXXXXX")
pids=()
cleanup() {
  local pid m
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The overlays of the Debian roots (made in subshells, so found here).
  awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/self/mounts | while read -r m; do
    umount -l "$m" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# waits until FILE holds a line matching PATTERN; false after SECONDS.
await_line() {
  local file=$1 pattern=$2 seconds=$3 deadline
  deadline=$((SECONDS + seconds))
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# A test authority and a server certificate for both names.
hostsName=api.hosts.test
dnsName=api.dns.test
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=orvek anywhere test authority" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" -addext basicConstraints=critical,CA:true \
  -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 || node_fail "openssl: the authority"
openssl req -newkey rsa:2048 -nodes -subj "/CN=$hostsName" -keyout "$pki/server.key" -out "$pki/server.csr" \
  >/dev/null 2>&1 || node_fail "openssl: the request"
printf 'subjectAltName=DNS:%s,DNS:%s\nextendedKeyUsage=serverAuth\n' "$hostsName" "$dnsName" >"$pki/ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/ext" -out "$pki/server.pem" >/dev/null 2>&1 || node_fail "openssl: the server certificate"

# The receiver on 127.0.0.1:8080; fronts on ports 80 (plain) and 443 (TLS)
# of every address, IPv6 too; the name server of the roots on 127.0.0.2.
start() { # LOG COMMAND...: runs COMMAND in the background with its error output in LOG.err
  local log=$1
  shift
  "$@" >"$log" 2>"$log.err" &
  pids+=($!)
}
start "$work/received.jsonl" "$receiver" --jsonl --host 127.0.0.1 --port 8080
start "$work/front-http" "$front" 80 8080
start "$work/front-https" "$front" 443 8080 "$pki/server.pem" "$pki/server.key"
start "$work/dns1" "$nameServer" 127.0.0.2 "$dnsName" 127.0.0.1 ::1
await_line "$work/received.jsonl.err" listening 30 || node_fail "the receiver did not start"
for f in front-http front-https dns1; do
  await_line "$work/$f.err" ready 30 || { cat "$work/$f.err" >&2; node_fail "$f did not start"; }
done

# layout_root NAME: prints the folder of the layout's root, made afresh
# (the Debian ones as overlays of the cached roots).
layout_root() {
  local name=$1 dir suite entry lower=
  dir=$work/roots/$name
  for entry in $ORVEK_ANYWHERE_ROOTS; do
    suite=${entry%%=*}
    [ "${debianName[$suite]}" = "$name" ] && lower=${entry#*=}
  done
  if [ -n "$lower" ]; then
    mkdir -p "$work/ovl-$name/upper" "$work/ovl-$name/work" "$dir"
    mount -t overlay orvek-anywhere -o "lowerdir=$lower,upperdir=$work/ovl-$name/upper,workdir=$work/ovl-$name/work" \
      "$dir" || node_fail "cannot mount an overlay for $name"
    mkdir -p "$dir/usr/local/share/ca-certificates"
    cp "$pki/ca.pem" "$dir/usr/local/share/ca-certificates/orvek-anywhere-test.crt"
    chroot "$dir" update-ca-certificates >"$work/update-ca-$name.log" 2>&1 ||
      { cat "$work/update-ca-$name.log" >&2; node_fail "update-ca-certificates failed in $name"; }
  else
    mkdir -p "$dir/etc"
    case $name in
      empty)
        mkdir -p "$dir/etc/ssl/certs"
        cp "$pki/ca.pem" "$dir/etc/ssl/certs/ca-certificates.crt"
        ;;
      rhel)
        mkdir -p "$dir/etc/pki/tls/certs" "$dir/etc/ssl"
        cp "$pki/ca.pem" "$dir/etc/pki/tls/certs/ca-bundle.crt"
        ln -s ../pki/tls/certs "$dir/etc/ssl/certs"
        ;;
      alpine)
        mkdir -p "$dir/etc/ssl"
        cp "$pki/ca.pem" "$dir/etc/ssl/cert.pem"
        ;;
      *) node_fail "no layout $name" ;;
    esac
  fi
  mkdir -p "$dir/usr/bin" "$dir/etc/orvek-agent"
  cp "$agent" "$dir/usr/bin/orvek-agent"
  printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n' "$hostsName" >"$dir/etc/hosts"
  printf 'nameserver 127.0.0.2\n' >"$dir/etc/resolv.conf"
  echo "$dir"
}

# unshare ignores SIGTERM while it waits for its child; killed, it kills
# the child (--kill-child), and with it the PID namespace.
stop_agent() {
  kill -KILL "$AGENT_PID" 2>/dev/null || true
  wait "$AGENT_PID" 2>/dev/null || true
}

# run_agent ROOT URL TOKEN LOG [N]: starts the agent in ROOT against URL
# (with the system calls from N up failing), and waits until the receiver
# got its heartbeat, the agent logged a failure or ended. Leaves the agent
# running in AGENT_PID when asked to (KEEP=1); stops it otherwise. True when
# the heartbeat arrived.
AGENT_PID=
run_agent() {
  local root=$1 url=$2 token=$3 log=$4 from=${5:-} received=${RECEIVED:-$work/received.jsonl} deadline
  printf 'api_url: %s\ntoken: %s\ninterval: 1\n' "$url" "$token" >"$root/etc/orvek-agent/agent.yml"
  local limit=()
  [ -n "$from" ] && limit=(--enosys-from "$from")
  unshare --mount --pid --fork --propagation private --kill-child \
    "$contain" "$root" "${limit[@]}" -- /usr/bin/orvek-agent -config /etc/orvek-agent/agent.yml 2>"$log" &
  AGENT_PID=$!
  deadline=$((SECONDS + 30))
  local ok=1
  while ! grep -q "\"token\":\"$token\"" "$received" 2>/dev/null; do
    if ((SECONDS >= deadline)) || grep -q "Error" "$log" || ! kill -0 "$AGENT_PID" 2>/dev/null; then
      ok=0
      break
    fi
    sleep 0.1
  done
  # The agent's own line for the heartbeat (it may follow the receiver's).
  if [ "$ok" = 1 ]; then await_line "$log" "Heartbeat" 10 || true; fi
  if [ "${KEEP:-0}" != 1 ]; then
    stop_agent
    wait "$AGENT_PID" 2>/dev/null || true
    AGENT_PID=
  else
    pids+=("$AGENT_PID")
  fi
  [ "$ok" = 1 ]
}

# What a run logged: its heartbeat line, or its failure, without the time.
logged() {
  local line
  line=$(grep -m1 -E 'Heartbeat|Error|orvek-test-contain' "$1" || true)
  [ -n "$line" ] || line="(nothing; exit or time-out) $(tail -n1 "$1")"
  echo "${line#????/??/?? ??:??:?? }"
}

table=$work/table.txt
failures=0
printf '| Layout | Roots | Run | Logged |\n|---|---|---|---|\n' >"$table"
declare -A rootsOf=(
  [empty]="/etc/ssl/certs/ca-certificates.crt only"
  [debian11]="/etc/ssl/certs (update-ca-certificates)"
  [debian12]="/etc/ssl/certs (update-ca-certificates)"
  [debian13]="/etc/ssl/certs (update-ca-certificates)"
  [rhel]="/etc/pki/tls/certs/ca-bundle.crt only"
  [alpine]="/etc/ssl/cert.pem only"
)
for layout in empty debian11 debian12 debian13 rhel alpine; do
  root=$(layout_root "$layout")
  for run in "http $hostsName" "https $hostsName" "http $dnsName" "https $dnsName"; do
    scheme=${run% *}
    name=${run#* }
    token="$layout-$scheme-${name%%.test}"
    log=$work/$token.log
    if run_agent "$root" "$scheme://$name" "$token" "$log"; then status=ok; else
      status=FAILED
      failures=$((failures + 1))
      cat "$log" >&2
    fi
    printf '| %s | %s | %s://%s | %s %s |\n' "$layout" "${rootsOf[$layout]}" "$scheme" "$name" "$status" \
      "$(logged "$log")" >>"$table"
  done
done

# A new name server while the agent runs: the heartbeats follow the name to
# the new server's address (127.0.0.4, where a second receiver listens).
root=$work/roots/debian12
start "$work/dns2" "$nameServer" 127.0.0.3 "$dnsName" 127.0.0.4
start "$work/received-new.jsonl" "$receiver" --jsonl --host 127.0.0.4 --port 8080
await_line "$work/dns2.err" ready 30 || node_fail "the second name server did not start"
await_line "$work/received-new.jsonl.err" listening 30 || node_fail "the second receiver did not start"
log=$work/debian12-resolv-change.log
KEEP=1 run_agent "$root" "http://$dnsName:8080" resolv-change "$log" || node_fail "no first heartbeat before the change"
printf 'nameserver 127.0.0.3\n' >"$root/etc/resolv.conf.new"
mv "$root/etc/resolv.conf.new" "$root/etc/resolv.conf"
before=$(grep -c "$dnsName" "$work/dns1" || true)
if await_line "$work/received-new.jsonl" '"token":"resolv-change"' 30; then
  status=ok
else
  status=FAILED
  failures=$((failures + 1))
fi
stop_agent
after=$(grep -c "$dnsName" "$work/dns1" || true)
printf '| debian12 | %s | resolv.conf changed while running | %s heartbeats at the new address: %s; queries to the old server after the change: %s |\n' \
  "${rootsOf[debian12]}" "$status" "$(grep -c resolv-change "$work/received-new.jsonl" || true)" \
  "$((after - before))" >>"$table"

# Older kernels: every system call from N up fails with ENOSYS (x86_64
# numbers). The agent must work with every call after getrandom (318,
# Linux 3.17) blocked; below that, OpenSSL finds no randomness ("Insufficient
# randomness"), even with /dev/urandom there. The lower bounds are shown,
# not required.
root=$work/roots/empty
if [ "$(uname -m)" = x86_64 ]; then
  for from in 435 424 334 333 332 319 318 317 314 310; do
    token=enosys-$from
    log=$work/$token.log
    if run_agent "$root" "https://$dnsName" "$token" "$log" "$from"; then status=ok; else
      status=failed
      if ((from >= 319)); then
        status=FAILED
        failures=$((failures + 1))
        cat "$log" >&2
      fi
    fi
    printf '| empty | %s | https://%s, system calls from %s up: ENOSYS | %s %s |\n' "${rootsOf[empty]}" \
      "$dnsName" "$from" "$status" "$(logged "$log")" >>"$table"
  done
fi

cat "$table"
cp "$table" "$cache/anywhere-table.txt"
((failures == 0)) || node_fail "$failures run(s) failed"
echo "PASS: the agent posted from every layout"
