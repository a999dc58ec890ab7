#!/bin/sh
# Runs a test program with a `docker` in /usr/bin whose engine answers (the fake one), inside a
# private mount namespace, so the darize suite is checked against a machine that has docker
# where most distributions install it. The real /usr/bin is never changed. Status 77 (skipped)
# where private mount namespaces or overlay mounts are not allowed.
set -eu
fakes=$(cd "$(dirname "$0")/../fakes" && pwd)
lower=$(mktemp -d)
trap 'rm -rf "$lower"' EXIT
cp "$fakes/docker" "$lower/docker"
chmod 0755 "$lower/docker"
unshare -rm true 2>/dev/null || { echo "private mount namespaces are not available: skipped"; exit 77; }
exec unshare -rm sh -c '
  mount -t overlay overlay -o "lowerdir=$1:/usr/bin" /usr/bin 2>/dev/null || {
    echo "overlay mounts are not available: skipped"; exit 77; }
  /usr/bin/docker info >/dev/null || exit 1
  shift
  exec "$@"' sh "$lower" "$@"
