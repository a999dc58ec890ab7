#!/usr/bin/env bash
# Drives the dashboard page in Debian's chromium against a built `oxlan ui`:
#   tests/browser/run.sh <build dir>          (e.g. tests/browser/run.sh build/test)
# Installs playwright-core from the lockfile first when node_modules is missing or stale.
# Screenshots of each tab land in $OXLAN_BROWSER_ARTIFACTS (default <build dir>/browser-artifacts).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 <build dir>" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
oxlan="$build/bin/oxlan"
if [ ! -x "$oxlan" ]; then
  echo "$0: $oxlan is not built" >&2
  exit 2
fi
cd "$here"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ] ||
   [ package.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund >&2
fi
export OXLAN_BIN="$oxlan"
export OXLAN_BROWSER_ARTIFACTS="${OXLAN_BROWSER_ARTIFACTS:-$build/browser-artifacts}"
exec node --test dashboard.test.mjs
