#!/usr/bin/env bash
# The relay connection sees the client only through its host interface: neither of its files
# includes the client's header, and the client grants no friend access to the loop.
set -euo pipefail
dir="$1/oxlan_darize/hive_link"
status=0
for file in "$dir/relay_connection.hpp" "$dir/relay_connection.cpp"; do
  if grep -nE '^#include "hive_link/(hive_link|bridge|colony_command)\.hpp"' "$file"; then
    echo "$file: the connection loop includes the whole client" >&2
    status=1
  fi
done
if grep -nE '^\s*friend ' "$dir/hive_link.hpp"; then
  echo "$dir/hive_link.hpp: the client lets another class into its private members" >&2
  status=1
fi
exit "$status"
