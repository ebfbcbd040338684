#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks its contents and
# control data, installs it (onto this machine when run as root, no other
# run of this test holds the machine and no orvek-agent package is known to
# dpkg, else into a temporary root), runs
# the installed agent's -h, checks the configuration file and the unit, and
# removes the package again. The package never stays installed, also when a
# check fails.
#
# Usage: package_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
# shellcheck source=../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
log_as "package test"
work=$(mktemp -d)
installed=0
# The claim on this machine's package database: a folder made atomically,
# holding the PID of the run that made it. One run at a time installs onto
# the machine; another one at the same time installs into a temporary root.
claim=/run/orvek-agent-package-test.claim
claimed=0

cleanup() {
  if [ "$installed" = 1 ]; then
    run_dpkg --purge orvek-agent >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
  fi
  if [ "$claimed" = 1 ]; then rm -rf "$claim"; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { die "$@"; }

# dpkg, waiting (up to 300 s) while another program holds its lock, an
# upgrade or another test, instead of failing at once.
# shellcheck source=../../scripts/lib/apt.sh
source "$(dirname "$0")/../../scripts/lib/apt.sh"
run_dpkg() { APT_WAIT_NAME=package_test apt_wait dpkg "$@"; }

# Takes the claim (also over a run that has ended without letting it go);
# fails when another live run holds it.
take_claim() {
  local holder
  for _ in 1 2 3; do
    if mkdir "$claim" 2>/dev/null; then
      echo $$ >"$claim/pid"
      claimed=1
      return 0
    fi
    holder=$(cat "$claim/pid" 2>/dev/null || true)
    # Made an instant ago: the PID may not be written yet.
    [ -n "$holder" ] || { sleep 1; holder=$(cat "$claim/pid" 2>/dev/null || true); }
    if [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null; then return 1; fi
    rm -rf "$claim"
  done
  return 1
}

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done

# Build the package.
deb=$(cpack_deb "$build" "$work/out")

# Control data.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orvek-agent ] || fail "package name is '$(field Package)'"
depends=$(field Depends)
dpkg-deb -e "$deb" "$work/control"
grep -qxF /etc/orvek-agent/agent.yml "$work/control/conffiles" || fail "agent.yml is not a conffile"
for script in "$work"/control/preinst "$work"/control/postinst "$work"/control/prerm "$work"/control/postrm; do
  [ -e "$script" ] || continue
  if grep -v '^[[:space:]]*#' "$script" |
    grep -Eq 'systemctl( +--?[a-z-]+)* +(enable|start|restart)|deb-systemd-helper +enable|deb-systemd-invoke +(start|restart)'; then
    fail "$(basename "$script") enables or starts the unit"
  fi
done

# Contents: paths and modes.
dpkg-deb -c "$deb" >"$work/contents"
has() { # MODE PATH
  grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" "$work/contents" || fail "package lacks $1 ./$2"
}
has '-rwxr-xr-x' usr/bin/orvek-agent
has '-rwxr-xr-x' usr/bin/orvekctl
has '-rw-r--r--' usr/share/man/man1/orvekctl.1.gz
has '-rw-------' etc/orvek-agent/agent.yml
has '-rw-r--r--' lib/systemd/system/orvek-agent.service
has '-rw-r--r--' usr/share/man/man1/orvek-agent.1.gz

# Every shared library the binary needs comes from a package in Depends; a
# static binary (no program interpreter) needs none and depends on nothing.
dpkg-deb -x "$deb" "$work/extracted"
if command -v readelf >/dev/null; then
  needed=$(readelf -d "$work/extracted/usr/bin/orvek-agent" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
  if ! readelf -l "$work/extracted/usr/bin/orvek-agent" | grep -q 'Requesting program interpreter'; then
    [ -z "$needed" ] || fail "the static binary needs $needed"
    [ -z "$depends" ] || fail "the static binary's package depends on: $depends"
  else
    [ -n "$depends" ] || fail "no Depends field"
    depends_names=" $(echo "$depends" | sed -E 's/\([^)]*\)//g; s/[,|]/ /g') "
    [ -n "$needed" ] || fail "readelf finds no NEEDED entries"
    for soname in $needed; do
      owners=$(dpkg -S "$soname" 2>/dev/null | awk -F': ' -v so="$soname" '{ n = split($2, p, "/"); if (p[n] == so) { sub(/:.*/, "", $1); print $1 } }' | sort -u)
      [ -n "$owners" ] || fail "no installed package ships $soname"
      found=0
      for owner in $owners; do
        case "$depends_names" in *" $owner "*) found=1 ;; esac
      done
      [ "$found" = 1 ] || fail "$soname (from $owners) is not in Depends: $depends"
    done
  fi
else
  [ -n "$depends" ] || fail "no Depends field"
  echo "SKIP: readelf is missing; Depends not compared with the linked libraries"
fi

# Install: onto the machine only when root, no other run of this test holds
# the machine, and no orvek-agent package is known to dpkg in any state (a
# real installation, or the configuration left by a removal, must not be
# touched), else into a temporary root.
if [ "$(id -u)" = 0 ] && take_claim && ! dpkg-query -W orvek-agent >/dev/null 2>&1; then
  mode=machine
  root=
  installed=1
  if ! run_dpkg -i "$deb" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    fail "dpkg -i failed"
  fi
else
  mode=root
  root=$work/extracted
  echo "NOTE: installing into a temporary root (not root, another run holds the machine, or orvek-agent already known to dpkg)"
fi

bin=$root/usr/bin/orvek-agent
conf=$root/etc/orvek-agent/agent.yml
unit=$root/lib/systemd/system/orvek-agent.service

# The installed agent answers -h with its usage text and status 0.
status=0
"$bin" -h >"$work/help.out" 2>"$work/help.err" || status=$?
[ "$status" = 0 ] || fail "orvek-agent -h exited with $status"
grep -q "^Usage of .*orvek-agent:" "$work/help.err" || { cat "$work/help.err" >&2; fail "-h printed no usage text"; }
grep -q -- '-config string' "$work/help.err" || fail "usage text lacks -config"

# orvekctl reports the package's own version.
[ "$("$root/usr/bin/orvekctl" version | head -n 1)" = "orvek-agent $(field Version)" ] ||
  fail "orvekctl version says '$("$root/usr/bin/orvekctl" version | head -n 1)', package $(field Version)"

# The configuration holds the token: root only.
[ "$(stat -c %a "$conf")" = 600 ] || fail "configuration mode is $(stat -c %a "$conf"), not 600"
if [ "$mode" = machine ]; then
  [ "$(stat -c %U:%G "$conf")" = root:root ] || fail "configuration is owned by $(stat -c %U:%G "$conf")"
fi

grep -qxF 'ExecStart=/usr/bin/orvek-agent -config ${CREDENTIALS_DIRECTORY}/agent.yml' "$unit" ||
  fail "unit does not run /usr/bin/orvek-agent"
grep -qxF "LoadCredential=agent.yml:/etc/orvek-agent/agent.yml" "$unit" || fail "unit does not load /etc/orvek-agent/agent.yml"

if command -v systemd-analyze >/dev/null; then
  if [ "$mode" = machine ]; then
    verify_unit=$unit
  else
    # The unit names /usr/bin and /etc; point a copy at the temporary root.
    mkdir -p "$work/unit"
    verify_unit=$work/unit/orvek-agent.service
    sed -e "s|=/usr/bin/orvek-agent|=$root/usr/bin/orvek-agent|" \
      -e "s|:/etc/orvek-agent/|:$root/etc/orvek-agent/|" "$unit" >"$verify_unit"
  fi
  if ! MANPATH=$root/usr/share/man systemd-analyze verify "$verify_unit" >"$work/verify.log" 2>&1; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify rejects the unit"
  fi
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warns"; }
else
  echo "SKIP: systemd-analyze is not installed; unit not verified"
fi

if [ "$mode" = machine ]; then
  # Nothing is enabled by the installation.
  links=$(find /etc/systemd/system -name orvek-agent.service 2>/dev/null || true)
  [ -z "$links" ] || fail "installation enabled the unit: $links"

  # dpkg knows the file as a conffile, and a reinstall keeps local changes.
  dpkg-query -W -f='${Conffiles}\n' orvek-agent | grep -q '/etc/orvek-agent/agent.yml' ||
    fail "dpkg does not list agent.yml as a conffile"
  echo '# local change' >>"$conf"
  if ! run_dpkg -i "$deb" >"$work/reinstall.log" 2>&1; then
    cat "$work/reinstall.log" >&2
    fail "reinstall failed"
  fi
  grep -qxF '# local change' "$conf" || fail "reinstall overwrote the configuration"
  [ "$(stat -c %a "$conf")" = 600 ] || fail "reinstall changed the configuration mode"

  # Purge removes every file of the package, the configuration included.
  if ! run_dpkg --purge orvek-agent >"$work/purge.log" 2>&1; then
    cat "$work/purge.log" >&2
    fail "dpkg --purge failed"
  fi
  installed=0
  if dpkg-query -W orvek-agent >/dev/null 2>&1; then
    fail "dpkg still knows orvek-agent after purge: $(dpkg-query -W -f='${Status}' orvek-agent)"
  fi
  for path in /usr/bin/orvek-agent /usr/bin/orvekctl /etc/orvek-agent /lib/systemd/system/orvek-agent.service \
    /usr/share/man/man1/orvek-agent.1.gz /usr/share/man/man1/orvekctl.1.gz; do
    [ ! -e "$path" ] || fail "$path left behind by purge"
  done
fi

echo "PASS ($mode)"
