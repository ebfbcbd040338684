#!/usr/bin/env bash
# What the unit's capabilities allow, and what the agent reports without
# them, checked against the kernel rather than taken on trust: an ordinary
# user holding exactly the capabilities of the unit, or of the drop-in that
# removes the descriptor walk's pair, against a process of root's that holds
# a TCP connection, a secret in its memory and a root-only file open. Also
# that the unit forbids core dumps. Needs root and setpriv for the
# experiments (skipped otherwise), and python3 for the root process.
#
# Usage: unit_capabilities_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$(cd "${1:?usage: unit_capabilities_test.sh BUILD_DIR SOURCE_DIR}" && pwd)
source=$(cd "${2:?usage: unit_capabilities_test.sh BUILD_DIR SOURCE_DIR}" && pwd)
unit=$source/packaging/orvek-agent.service
dropin=$source/packaging/orvek-agent-no-ptrace.conf
work=$(mktemp -d)
target=
cleanup() {
  [ -z "$target" ] || kill "$target" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

grep -qxF "LimitCORE=0" "$unit" || fail "the unit allows core dumps, which would carry the token"
[ -f "$dropin" ] || fail "no drop-in $dropin"

# The capabilities a file leaves in effect: its last non-empty assignment.
caps_of() { # FILE KEY
  grep "^$2=." "$1" | tail -n 1 | cut -d= -f2-
}
unitCaps=$(caps_of "$unit" AmbientCapabilities)
dropinCaps=$(caps_of "$dropin" AmbientCapabilities)
[ "$unitCaps" = "$(caps_of "$unit" CapabilityBoundingSet)" ] || fail "unit: bounding and ambient sets differ"
[ "$dropinCaps" = "$(caps_of "$dropin" CapabilityBoundingSet)" ] || fail "drop-in: bounding and ambient sets differ"
grep -qxF "AmbientCapabilities=" "$dropin" || fail "drop-in does not reset the ambient set"
grep -qxF "CapabilityBoundingSet=" "$dropin" || fail "drop-in does not reset the bounding set"

# The system's python3, which an ordinary user can run (root's PATH may
# lead into root's home).
py=/usr/bin/python3
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null || [ ! -x "$py" ]; then
  echo "SKIP: needs root, setpriv and $py for the capability experiments"
  exit 0
fi

# "CAP_A CAP_B" -> "+a,+b" for setpriv.
setpriv_caps() {
  local out=
  for c in $1; do
    c=${c#CAP_}
    out+=",+${c,,}"
  done
  echo "$out"
}
# The ordinary user is one that nothing else on the machine runs as, so
# that what it may see of its own user's processes is nothing (other tests,
# and other runs of this one, run programs as users of their own at the
# same time): an ID picked at random that no account or group has and no
# process runs as, read from the files and /proc directly.
unused_id() {
  local id
  while :; do
    id=$((1000000000 + (RANDOM << 15 | RANDOM) % 1000000000))
    awk -F: -v id="$id" '$3 == id { found = 1 } END { exit !found }' /etc/passwd /etc/group && continue
    # Processes end while they are read: cat goes on past them.
    { cat /proc/[0-9]*/status 2>/dev/null || true; } |
      awk -v id="$id" '/^Uid:/ { for (i = 2; i <= 5; i++) if ($i == id) found = 1 } END { exit !found }' && continue
    echo "$id"
    return
  done
}
user=$(unused_id)
as_nobody() { # CAPS COMMAND...
  local caps
  caps=$(setpriv_caps "$1")
  shift
  setpriv --reuid="$user" --regid="$user" --clear-groups --inh-caps=-all"$caps" \
    --ambient-caps=-all"$caps" --bounding-set=-all"$caps" -- "$@"
}

# The root process: a loopback connection, a marker in its memory and a
# root-only file open; it prints its PID and the descriptors.
chmod 755 "$work"
echo "root-only" >"$work/secret" && chmod 600 "$work/secret"
"$py" - "$work/secret" >"$work/target.out" <<'EOF' &
import os, socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
c = socket.create_connection(s.getsockname()); a, _ = s.accept()
f = open(sys.argv[1])
marker = bytearray(b"ORVEK-MEMORY-MARKER")
print(os.getpid(), c.fileno(), f.fileno(), flush=True)
time.sleep(120)
EOF
target=$!
# Generous bounds here and below: a loaded machine may take seconds to start
# a process, and a bound only ends a run that would hang.
for _ in $(seq 1200); do [ -s "$work/target.out" ] && break; sleep 0.05; done
read -r pid sockFd fileFd <"$work/target.out" || fail "the root process did not start"

cat >"$work/probe.py" <<'EOF'
import os, sys
pid, sock_fd, file_fd = sys.argv[1:4]
def attempt(name, fn):
    try:
        fn()
        print(name, "yes")
    except OSError:
        print(name, "no")
def walk():
    os.listdir(f"/proc/{pid}/fd")
    if not os.readlink(f"/proc/{pid}/fd/{sock_fd}").startswith("socket:["):
        raise OSError("not a socket")
def memory():
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb") as mem:
        for line in maps:
            span, perms = line.split()[:2]
            lo, hi = (int(x, 16) for x in span.split("-"))
            if not perms.startswith("rw") or hi - lo > 1 << 26:
                continue
            try:
                mem.seek(lo)
                if b"ORVEK-MEMORY-MARKER" in mem.read(hi - lo):
                    return
            except OSError:
                pass
    raise OSError("marker not found")
attempt("walk", walk)
attempt("memory", memory)
attempt("environ", lambda: open(f"/proc/{pid}/environ", "rb").read())
attempt("openfile", lambda: open(f"/proc/{pid}/fd/{file_fd}").read())
attempt("shadow", lambda: open("/etc/shadow").read())
attempt("memwrite", lambda: os.close(os.open(f"/proc/{pid}/mem", os.O_WRONLY)))
EOF
probe() { # CAPS
  as_nobody "$1" "$py" "$work/probe.py" "$pid" "$sockFd" "$fileFd" | tr '\n' ' '
}
expect() { # CAPS WANT
  local got
  got=$(probe "$1")
  [ "$got" = "$2" ] || fail "with [${1:-no capabilities}]: got '$got', want '$2'"
}

# The walk needs both capabilities of the unit, and they allow much more.
expect "$unitCaps" "walk yes memory yes environ yes openfile yes shadow yes memwrite no "
expect "CAP_DAC_READ_SEARCH" "walk no memory no environ no openfile no shadow yes memwrite no "
expect "CAP_SYS_PTRACE" "walk no memory no environ no openfile no shadow no memwrite no "
# The drop-in takes all of it away.
expect "$dropinCaps" "walk no memory no environ no openfile no shadow no memwrite no "

# And what the agent reports under each: tcp_conns counts the root process's
# connection with the unit's set, only the agent's own (none) without it;
# the top processes are listed either way.
cp "$build/orvek-agent" "$work/agent"
printf 'api_url: http://127.0.0.1:9\ntoken: t\ndebug: true\n' >"$work/agent.yml"
chmod 644 "$work/agent.yml"
# The indented record of one cycle: the agent runs until its debug dump is
# complete (the line after the last top process), at most a minute.
record() { # CAPS
  local out=$work/record.$RANDOM agent caps
  caps=$(setpriv_caps "$1")
  # setpriv itself in the background (not the shell function), so that $!
  # is the agent's PID once setpriv has run it.
  setpriv --reuid="$user" --regid="$user" --clear-groups --inh-caps=-all"$caps" \
    --ambient-caps=-all"$caps" --bounding-set=-all"$caps" -- "$work/agent" -config "$work/agent.yml" >"$out" 2>&1 &
  agent=$!
  for _ in $(seq 1200); do
    grep -q '^  "top_procs": \(null\|\[\)' "$out" && grep -q '^}' "$out" && break
    sleep 0.05
  done
  kill "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
  cat "$out"
}
record "$unitCaps" >"$work/unit.log"
record "$dropinCaps" >"$work/dropin.log"
tcp=$(sed -n 's/^  "tcp_conns": \([0-9]*\),$/\1/p' "$work/unit.log")
[ -n "$tcp" ] && [ "$tcp" -ge 2 ] || fail "with the unit's capabilities tcp_conns is '$tcp', want the root process's 2 or more"
tcp=$(sed -n 's/^  "tcp_conns": \([0-9]*\),$/\1/p' "$work/dropin.log")
[ "$tcp" = 0 ] || fail "with the drop-in tcp_conns is '$tcp', want 0"
grep -q '^  "top_procs": \[$' "$work/dropin.log" || fail "with the drop-in top_procs is not a list"

echo "PASS"
