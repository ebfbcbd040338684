#!/usr/bin/env bash
# Checks a Kubernetes manifest for the agent, such as your own edited copy
# of deploy/kubernetes/orvek-agent.yaml, offline against the Kubernetes API
# schema: every field must be known (a misspelt one would be dropped by the
# cluster without a word) and every value of the right type. It also names
# the lowest Kubernetes version that knows every field the manifest uses.
#
#   deploy/kubernetes/check/check.sh [--policy] MANIFEST.yaml
#
# --policy also holds the DaemonSet to the settings of this project's own
# manifest (hostPID, hostNetwork, the priority class, exactly the three
# capabilities, requests and limits, rolling updates of 10 %, ...). Leave
# it out for a manifest you changed on purpose, for example without
# priorityClassName.
#
# Needs node and npm. The schema packages pinned in package-lock.json are
# installed once, from the npm registry, into ORVEK_MANIFEST_CHECK_DIR
# (default ~/.cache/orvek-agent/manifest-check); later runs are offline.
#
# Exit status: 0 valid, 1 not valid, 2 bad command line, 3 the packages
# could not be installed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage="usage: check.sh [--policy] MANIFEST.yaml"
policy=()
if [ "${1:-}" = --policy ]; then
  policy=(--policy)
  shift
fi
[ "$#" = 1 ] || {
  echo "$usage" >&2
  exit 2
}
manifest=$1
[ -f "$manifest" ] || {
  echo "check.sh: no file $manifest" >&2
  exit 1
}

for tool in node npm; do
  command -v "$tool" >/dev/null || {
    echo "check.sh: $tool is missing (on Debian: apt-get install nodejs npm)" >&2
    exit 3
  }
done

dir=${ORVEK_MANIFEST_CHECK_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orvek-agent/manifest-check}
mkdir -p "$dir"
cp "$here/check.mjs" "$dir/"
if ! cmp -s "$here/package-lock.json" "$dir/package-lock.json" || [ ! -d "$dir/node_modules" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$here/.npmrc" "$dir/"
  log=$(mktemp)
  if ! (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log" "$dir/package-lock.json"
    echo "check.sh: npm could not install the schema packages into $dir" >&2
    exit 3
  fi
  rm -f "$log"
fi

exec node "$dir/check.mjs" "${policy[@]}" "$manifest"
