#!/usr/bin/env bash
# The README's way to the three programs: scripts/oxlan, scripts/oxlan-module and
# scripts/oxlan-colony each build (here: in this test build, where they are up to date) and run
# the program of their name. Usage: program_scripts_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$1"
export OXLAN_BUILD_DIR="$2"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" OXLAN_COLONY=off NO_COLOR=1
failed=0
expect() {
  local what="$1" pattern="$2"
  shift 2
  local output
  if ! output="$("$@" 2>/dev/null)"; then
    echo "FAILED: $what: '$*' ended with a failure" >&2
    failed=1
  elif ! grep -q -- "$pattern" <<<"$output"; then
    echo "FAILED: $what: '$*' did not print '$pattern'; it printed:" >&2
    echo "$output" | head -n 20 >&2
    failed=1
  fi
}
expect "oxlan" "Usage: oxlan" "$source_dir/scripts/oxlan" --help
expect "oxlan-module" "COLONY THREAT PROTOCOL" "$source_dir/scripts/oxlan-module" hive_wire
expect "oxlan-colony" "Node ID" "$source_dir/scripts/oxlan-colony" --status
[ "$failed" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$failed"
