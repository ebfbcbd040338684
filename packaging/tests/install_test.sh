#!/usr/bin/env bash
# cmake --install of the build tree: what lands where, with which modes,
# and that a second install leaves the user's configuration alone.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$(cd "${1:?usage: install_test.sh BUILD_DIR SOURCE_DIR}" && pwd)
source=$(cd "${2:?usage: install_test.sh BUILD_DIR SOURCE_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

install_into() { # PREFIX [DESTDIR]
  if ! DESTDIR=${2:-} cmake --install "$build" --prefix "$1" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    fail "cmake --install --prefix $1 failed"
  fi
}

# A prefix of one's own: everything below it, the unit pointing into it.
prefix=$work/prefix
install_into "$prefix"
bin=$prefix/bin/orvek-agent
conf=$prefix/etc/orvek-agent/agent.yml
unit=$prefix/lib/systemd/system/orvek-agent.service
manpage=$prefix/share/man/man1/orvek-agent.1.gz

[ -x "$bin" ] || fail "no executable $bin"
[ -f "$conf" ] || fail "no configuration $conf"
[ "$(stat -c %a "$conf")" = 600 ] || fail "configuration mode is $(stat -c %a "$conf"), not 600"
cmp -s "$conf" "$source/agent.example.yml" || fail "configuration differs from agent.example.yml"
[ -f "$unit" ] || fail "no unit $unit"
grep -qxF "ExecStart=$bin -config \${CREDENTIALS_DIRECTORY}/agent.yml" "$unit" || fail "unit does not run $bin on the credential"
grep -qxF "LoadCredential=agent.yml:$conf" "$unit" || fail "unit does not load $conf"
if grep -q '@ORVEK_' "$unit"; then fail "unit has unfilled placeholders"; fi
gzip -t "$manpage" || fail "manual page is not a valid gzip file"
zcat "$manpage" | grep -q '^\.TH ORVEK' || fail "manual page lacks its title"

# orvekctl beside the agent, its page, and one version in both.
version=$(sed -nE 's/^project\(orvek-agent VERSION ([^ ]+) .*/\1/p' "$source/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
[ "$("$prefix/bin/orvekctl" version | head -n 1)" = "orvek-agent $version" ] ||
  fail "orvekctl version says '$("$prefix/bin/orvekctl" version | head -n 1)', not orvek-agent $version"
zcat "$manpage" | grep -qF "\"orvek-agent $version\"" || fail "manual page title lacks version $version"
zcat "$prefix/share/man/man1/orvekctl.1.gz" | grep -qxF '.so man1/orvek-agent.1' ||
  fail "orvekctl.1.gz does not lead to orvek-agent.1"

if command -v man >/dev/null; then
  if ! MANWIDTH=80 man --warnings -l "$manpage" >"$work/man.txt" 2>"$work/man.err"; then
    cat "$work/man.err" >&2
    fail "man -l cannot render the page"
  fi
  [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man -l warns about the page"; }
  grep -q 'EXIT STATUS' "$work/man.txt" || fail "rendered page lacks EXIT STATUS"
else
  echo "SKIP: man is not installed; manual page not rendered"
fi

# A configuration that is already there holds the real token: a second
# install must neither replace it nor loosen its mode.
printf 'api_url: http://127.0.0.1:9\ntoken: secret-of-the-user\n' >"$conf"
install_into "$prefix"
grep -q 'secret-of-the-user' "$conf" || fail "reinstall replaced the user's configuration"
[ "$(stat -c %a "$conf")" = 600 ] || fail "reinstall changed the configuration mode"
grep -q 'Keeping:' "$work/install.log" || fail "reinstall did not report the kept configuration"

if command -v systemd-analyze >/dev/null; then
  if ! MANPATH=$prefix/share/man systemd-analyze verify "$unit" >"$work/verify.log" 2>&1; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify rejects the installed unit"
  fi
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warns"; }
else
  echo "SKIP: systemd-analyze is not installed; unit not verified"
fi

# The system prefix /usr, staged with DESTDIR: configuration in /etc and
# the unit in /lib/systemd/system, both naming the real paths.
stage=$work/stage
install_into /usr "$stage"
[ -x "$stage/usr/bin/orvek-agent" ] || fail "no /usr/bin/orvek-agent under DESTDIR"
[ "$(stat -c %a "$stage/etc/orvek-agent/agent.yml")" = 600 ] || fail "no owner-only /etc/orvek-agent/agent.yml under DESTDIR"
sysunit=$stage/lib/systemd/system/orvek-agent.service
grep -qxF 'ExecStart=/usr/bin/orvek-agent -config ${CREDENTIALS_DIRECTORY}/agent.yml' "$sysunit" || fail "/usr unit runs the wrong binary"
grep -qxF "LoadCredential=agent.yml:/etc/orvek-agent/agent.yml" "$sysunit" || fail "/usr unit loads the wrong file"
[ ! -e "$stage/usr/etc" ] || fail "configuration went to /usr/etc"

echo "PASS"
