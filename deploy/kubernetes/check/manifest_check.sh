#!/usr/bin/env bash
# The project's manifest through the user's command (check.sh), with the
# project's policy, and the command itself: a misspelt field and a hostPath
# mount of / are refused, a manifest without the priority class passes the
# schema check and fails only the policy. The npm packages are installed
# once into BUILD_DIR/manifest-check; when they are not there yet and the
# registry cannot be reached, the test is skipped (status 77).
#
# Usage: manifest_check.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: manifest_check.sh BUILD_DIR}" && pwd)
manifest=$(realpath "$here/../orvek-agent.yaml")
export ORVEK_MANIFEST_CHECK_DIR=$build/manifest-check
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# check [--policy] FILE OUT: the command's status; a failed installation of
# the packages is a skip when the registry cannot be reached.
check() {
  local out=${*: -1} status=0
  "$here/check.sh" "${@:1:$#-1}" >"$out" 2>"$work/err" || status=$?
  if [ "$status" = 3 ]; then
    if grep -Eq 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|network' "$work/err"; then
      echo "SKIP: the npm registry cannot be reached to install the schema packages"
      exit 77
    fi
    cat "$work/err" >&2
    fail "check.sh could not install the schema packages"
  fi
  return "$status"
}

check --policy "$manifest" "$work/project.out" || { cat "$work/project.out" >&2; fail "the manifest does not pass the check"; }
cat "$work/project.out"
grep -q 'needs Kubernetes 1\.30 (securityContext\.appArmorProfile) or later' "$work/project.out" ||
  fail "the lowest Kubernetes version is not named: $(cat "$work/project.out")"

# A key the schema does not know, and the host's root mounted into the pod.
sed 's/^      hostNetwork: true$/      hostNetwork: true\n      hostNetwrk: true/' "$manifest" >"$work/typo.yaml"
sed 's|^      volumes:$|      volumes:\n        - name: host\n          hostPath:\n            path: /|' "$manifest" >"$work/hostroot.yaml"
# The priority class dropped, as some clusters require: valid, off policy.
grep -v '^      priorityClassName:' "$manifest" >"$work/noclass.yaml"
! cmp -s "$manifest" "$work/noclass.yaml" || fail "the manifest has no priorityClassName line to drop"

check "$work/typo.yaml" "$work/typo.out" && fail "the schema check accepts a misspelt field"
grep -q 'hostNetwrk: unknown field' "$work/typo.out" || fail "misspelt field not named: $(cat "$work/typo.out")"
check --policy "$work/hostroot.yaml" "$work/hostroot.out" && fail "the policy accepts a hostPath mount of /"
grep -q 'policy: volume host: no hostPath mount of /' "$work/hostroot.out" ||
  fail "hostPath of / not refused: $(cat "$work/hostroot.out")"
check "$work/noclass.yaml" "$work/noclass.out" || fail "the schema check refuses a manifest without priorityClassName: $(cat "$work/noclass.out")"
check --policy "$work/noclass.yaml" "$work/noclass-policy.out" && fail "the policy accepts a manifest without priorityClassName"
grep -q 'policy: priorityClassName must be system-node-critical' "$work/noclass-policy.out" ||
  fail "the policy does not name the priority class: $(cat "$work/noclass-policy.out")"
# A Namespace left at the cluster's default level would refuse the pods.
grep -v 'pod-security.kubernetes.io/enforce: privileged' "$manifest" >"$work/nolevel.yaml"
! cmp -s "$manifest" "$work/nolevel.yaml" || fail "the manifest's Namespace carries no Pod Security level"
check --policy "$work/nolevel.yaml" "$work/nolevel.out" && fail "the policy accepts a Namespace without the privileged level"
grep -q 'policy: the Namespace must carry pod-security.kubernetes.io/enforce: privileged' "$work/nolevel.out" ||
  fail "the Pod Security level is not named: $(cat "$work/nolevel.out")"
# Privilege escalation allowed again is off policy.
sed 's/allowPrivilegeEscalation: false/allowPrivilegeEscalation: true/' "$manifest" >"$work/escalate.yaml"
check --policy "$work/escalate.yaml" "$work/escalate.out" && fail "the policy accepts allowPrivilegeEscalation: true"
grep -q 'policy: orvek-agent: allowPrivilegeEscalation false' "$work/escalate.out" ||
  fail "allowPrivilegeEscalation not named: $(cat "$work/escalate.out")"
# The offered seccomp profile refuses the ptrace family and io_uring, and
# allows none of them in any rule.
node -e '
  const p = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const family = ["ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd", "kcmp", "process_madvise",
    "io_uring_setup", "io_uring_enter", "io_uring_register"];
  const allowed = p.syscalls.filter((r) => r.action !== "SCMP_ACT_ERRNO").flatMap((r) => r.names);
  const refused = p.syscalls.filter((r) => r.action === "SCMP_ACT_ERRNO" && !r.includes?.caps && !r.excludes?.caps
    && !(r.args ?? []).length).flatMap((r) => r.names);
  const bad = family.filter((n) => allowed.includes(n) || !refused.includes(n));
  if (p.defaultAction !== "SCMP_ACT_ERRNO" || bad.length) { console.log(bad.join(" ")); process.exit(1); }
' "$here/../seccomp/orvek-agent.json" || fail "the offered seccomp profile allows some of the ptrace family or io_uring"
echo "seccomp/orvek-agent.json refuses the ptrace family and io_uring"
status=0
"$here/check.sh" >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "check.sh without a manifest exits with $status, not 2"
echo "PASS"
