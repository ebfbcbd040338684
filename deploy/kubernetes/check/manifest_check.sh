#!/usr/bin/env bash
# Validates deploy/kubernetes/orvek-agent.yaml offline (check.mjs), and
# checks that the check refuses a misspelt field and a hostPath mount of /.
# The npm packages of package-lock.json are installed once into
# BUILD_DIR/manifest-check; when they are not there yet and the registry
# cannot be reached, the test is skipped (status 77).
#
# Usage: manifest_check.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: manifest_check.sh BUILD_DIR}" && pwd)
manifest=$(realpath "$here/../orvek-agent.yaml")
dir=$build/manifest-check
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

command -v node >/dev/null && command -v npm >/dev/null || fail "node and npm are needed"

mkdir -p "$dir"
cp "$here/check.mjs" "$dir/"
if ! cmp -s "$here/package-lock.json" "$dir/package-lock.json" || [ ! -d "$dir/node_modules" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$here/.npmrc" "$dir/"
  if ! (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) >"$work/npm.log" 2>&1; then
    if grep -Eq 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|network' "$work/npm.log"; then
      echo "SKIP: the npm registry cannot be reached to install the schema packages"
      rm -f "$dir/package-lock.json"
      exit 77
    fi
    cat "$work/npm.log" >&2
    fail "npm ci failed"
  fi
fi

node "$dir/check.mjs" "$manifest" || fail "the manifest does not pass the check"

# The check itself: a key the schema does not know, and the host's root
# mounted into the pod.
sed 's/^      hostNetwork: true$/      hostNetwork: true\n      hostNetwrk: true/' "$manifest" >"$work/typo.yaml"
sed 's|^      volumes:$|      volumes:\n        - name: host\n          hostPath:\n            path: /|' "$manifest" >"$work/hostroot.yaml"
for bad in typo hostroot; do
  if node "$dir/check.mjs" "$work/$bad.yaml" >"$work/$bad.out"; then
    fail "the check accepts the $bad variant"
  fi
done
grep -q 'hostNetwrk: unknown field' "$work/typo.out" || fail "misspelt field not named: $(cat "$work/typo.out")"
grep -q 'no hostPath mount of /' "$work/hostroot.out" || fail "hostPath of / not refused: $(cat "$work/hostroot.out")"
echo "PASS"
