#!/usr/bin/env bash
# apt_wait (scripts/lib/apt.sh) against a real lock: a process holds the
# fcntl lock of a private dpkg database, as a running apt-get or dpkg holds
# the machine's, and apt-get install runs against that database:
#   - apt_wait says who holds the lock and waits; once the holder is gone,
#     the command runs and succeeds;
#   - with the holder kept, it gives up after APT_LOCK_WAIT seconds with
#     apt's own error and status.
# Nothing of the machine's package state is read or changed.
#
#   apt_wait_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: apt_wait_test.sh SOURCE_DIR}
# shellcheck source=scripts/lib/apt.sh
source "$src/scripts/lib/apt.sh"

fail() {
  echo "apt_wait_test: FAIL: $*" >&2
  exit 1
}
command -v apt-get >/dev/null || {
  echo "apt_wait_test: SKIP: no apt-get" >&2
  exit 77
}

work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-apt-wait.XXXXXX")
holder=""
waiter=""
cleanup() {
  [[ -z $holder ]] || kill "$holder" 2>/dev/null || true
  [[ -z $waiter ]] || kill "$waiter" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The private database and an apt configuration that uses it (no sources,
# no packages: "apt-get install" with nothing to do takes the lock, then
# ends).
mkdir -p "$work/dpkg/updates" "$work/dpkg/info" "$work/state/lists/partial" "$work/cache/archives/partial" "$work/etc"
: >"$work/dpkg/status"
: >"$work/etc/sources.list"
cat >"$work/apt.conf" <<EOF
Dir::State "$work/state";
Dir::State::status "$work/dpkg/status";
Dir::Cache "$work/cache";
Dir::Etc::sourcelist "$work/etc/sources.list";
Dir::Etc::sourceparts "$work/etc/sources.list.d";
Dir::Log "$work/log";
EOF
export APT_CONFIG=$work/apt.conf
apt-get -q -y install >/dev/null 2>&1 || fail "apt-get install on the free private database failed"

# hold: a process that takes the write lock of the database's frontend lock
# as apt and dpkg take it (fcntl F_SETLK), says so, and keeps it until ended.
hold() {
  rm -f "$work/held"
  perl -MFcntl -e '
    open(my $f, ">>", $ARGV[0]) or die "open: $!";
    my $lock = pack("ssx4qqix4", F_WRLCK, 0, 0, 0, 0);
    fcntl($f, F_SETLK, $lock) or die "lock: $!";
    open(my $m, ">", $ARGV[1]) or die "marker: $!"; close $m;
    sleep 3600' "$work/dpkg/lock-frontend" "$work/held" &
  holder=$!
  local i
  for ((i = 0; i < 600; i++)); do
    [[ -e $work/held ]] && return
    kill -0 "$holder" 2>/dev/null || fail "the lock holder ended before it held the lock"
    sleep 0.1
  done
  fail "the lock holder did not take the lock within a minute"
}
let_go() {
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  holder=""
}

# 1. It waits while the lock is held, says so with the holder, and succeeds
#    once the holder is gone.
hold
held_by=$holder
APT_LOCK_WAIT=600 apt_wait apt-get -q -y install >"$work/out1" 2>"$work/err1" &
waiter=$!
for ((i = 0; i < 1200; i++)); do
  grep -q 'the package manager is busy' "$work/err1" 2>/dev/null && break
  kill -0 "$waiter" 2>/dev/null || break
  sleep 0.1
done
grep -q "setup: the package manager is busy (held by process $held_by (perl)); waiting for it, up to 600 s" "$work/err1" ||
  fail "while the lock is held, apt_wait does not say that it waits: $(cat "$work/err1")"
kill -0 "$waiter" 2>/dev/null || fail "apt_wait ended while the lock was still held: $(cat "$work/err1")"
let_go
rc=0
wait "$waiter" || rc=$?
waiter=""
((rc == 0)) || fail "apt_wait failed (status $rc) after the lock was let go: $(cat "$work/err1")"
grep -q 'Could not get lock' "$work/err1" && fail "apt_wait printed the lock error although it got the lock in the end"
grep -q 'newly installed' "$work/out1" || fail "the command did not run after the wait: $(cat "$work/out1")"
echo "apt_wait_test: waited while process $held_by held the lock, then ran" >&2

# 2. With the lock kept, it gives up after APT_LOCK_WAIT with apt's error
#    and a failing status.
hold
rc=0
APT_LOCK_WAIT=1 apt_wait apt-get -q -y install >"$work/out2" 2>"$work/err2" || rc=$?
((rc != 0)) || fail "apt_wait succeeded although the lock stayed held"
grep -q 'the package manager is busy' "$work/err2" || fail "apt_wait gave up without saying that it waited: $(cat "$work/err2")"
grep -q "Could not get lock $work/dpkg/lock-frontend" "$work/err2" ||
  fail "apt_wait gave up without apt's own error: $(cat "$work/err2")"
let_go
echo "apt_wait_test: gave up after APT_LOCK_WAIT with status $rc and apt's error" >&2
echo "apt_wait_test: PASS" >&2
