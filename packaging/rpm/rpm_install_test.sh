#!/usr/bin/env bash
# Installs the RPM package with rpm --root into a root of its own (nothing
# of this machine is touched) and checks what RPM distributions rely on:
# the files, their modes and owners, that rpm verifies them, that an
# upgrade keeps a changed configuration, and that an erase removes the
# package's files. The root holds a shell (this machine's, with the
# libraries it needs), so the scriptlets run too; with no systemd running
# in it they only check their arguments. A package of another architecture
# (aarch64 on an x86-64 machine) is installed all the same (--ignorearch:
# the shell is this machine's), and its agent runs under the emulator
# (qemu-aarch64-static, scripts/setup.sh arm64).
#
#   packaging/rpm/rpm_install_test.sh PACKAGE.rpm
set -euo pipefail
rpmfile=$(realpath "${1:?usage: rpm_install_test.sh PACKAGE.rpm}")
work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-rpm-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
log_as "rpm test"
fail() { die "$@"; }
pkgarch=$(rpm -qp --qf '%{ARCH}' "$rpmfile")
foreign=()
run=()
if [[ $pkgarch != "$(rpm --eval '%{_arch}')" ]]; then
  foreign=(--ignorearch)
  emulator=$(arch_field "$(arch_of_rpm "$pkgarch")" qemu)
  command -v "$emulator" >/dev/null || fail "$emulator is missing for the $pkgarch package (scripts/setup.sh arm64 installs it)"
  run=("$emulator")
fi
root=$work/root
mkdir -p "$root/bin"
cp "$(readlink -f /bin/sh)" "$root/bin/sh"
for lib in $(ldd "$(readlink -f /bin/sh)" | grep -oE '/[^ ]+'); do
  mkdir -p "$root$(dirname "$lib")"
  cp "$lib" "$root$lib"
done
# Debian's rpm warns on every install that dpkg is this machine's package
# manager; that line is not the package's.
r() {
  rpm --root "$root" --dbpath /var/lib/rpm "$@" 2> >(grep -v -e 'should not be used directly' -e 'assuming you know what you are doing' >&2)
}
r --initdb

# No requirement on any library: the only one is the scriptlets' shell.
reqs=$(rpm -qp --requires "$rpmfile" | grep -v '^rpmlib(' | sort -u)
[[ $reqs == /bin/sh ]] || fail "requires more than /bin/sh: $reqs"
# The scriptlets of the systemd macros: preset on the first install, stop
# and disable on the last removal, try-restart on an upgrade.
scriptlets=$(rpm -qp --scripts "$rpmfile")
for w in "postinstall scriptlet" "preset orvek-agent.service" "preuninstall scriptlet" \
  "disable --now orvek-agent.service" "postuninstall scriptlet" "try-restart orvek-agent.service"; do
  [[ $scriptlets == *"$w"* ]] || fail "the package's scriptlets lack '$w': $scriptlets"
done
r -i --nodeps "${foreign[@]}" "$rpmfile" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "rpm -i failed"
}
[[ ! -s $work/install.log ]] || { cat "$work/install.log" >&2; fail "rpm -i printed warnings"; }

want=(
  "-rwxr-xr-x root root /usr/bin/orvek-agent"
  "-rw------- root root /etc/orvek-agent/agent.yml"
  "-rw-r--r-- root root /usr/lib/systemd/system/orvek-agent.service"
  "-rw-r--r-- root root /usr/share/man/man1/orvek-agent.1.gz"
  "-rw-r--r-- root root /usr/share/doc/orvek-agent/copyright"
  "-rw-r--r-- root root /usr/share/doc/orvek-agent/sbom.spdx.json"
)
r -q --qf '[%{FILEMODES:perms} %{FILEUSERNAME} %{FILEGROUPNAME} %{FILENAMES}\n]' orvek-agent >"$work/files"
for w in "${want[@]}"; do
  grep -qxF -- "$w" "$work/files" || fail "installed package lacks: $w"
done
r -qc orvek-agent | grep -qxF /etc/orvek-agent/agent.yml || fail "agent.yml is not a configuration file"
r -V --nodeps orvek-agent || fail "rpm -V finds changed files right after the install"
"${run[@]}" "$root/usr/bin/orvek-agent" -h 2>&1 | grep -q '^Usage of ' || fail "the installed agent gives no usage text"

# An upgrade (here: the same package again) keeps the changed configuration.
echo '# local change' >>"$root/etc/orvek-agent/agent.yml"
r -U --replacepkgs --nodeps "${foreign[@]}" "$rpmfile" >"$work/upgrade.log" 2>&1 || {
  cat "$work/upgrade.log" >&2
  fail "rpm -U failed"
}
grep -qxF '# local change' "$root/etc/orvek-agent/agent.yml" || fail "the upgrade replaced the configuration"

# An erase removes the files; the changed configuration is kept aside.
r -e orvek-agent >"$work/erase.log" 2>&1 || {
  cat "$work/erase.log" >&2
  fail "rpm -e failed"
}
for f in /usr/bin/orvek-agent /usr/lib/systemd/system/orvek-agent.service /usr/share/man/man1/orvek-agent.1.gz; do
  [[ ! -e $root$f ]] || fail "$f left behind by rpm -e"
done
echo "rpm test: PASS ($pkgarch)"
