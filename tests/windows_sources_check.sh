#!/usr/bin/env bash
# Compile-checks the Windows-only sources (files whose first line is `#ifdef _WIN32`) with the
# mingw-w64 cross compiler. Exit status 77 (skipped) when no cross compiler is installed.
set -euo pipefail
root="$1"
# The POSIX thread model first: the common headers use std::mutex, which GCC 12's win32
# thread model does not offer.
compiler=""
for candidate in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++; do
  if command -v "$candidate" >/dev/null 2>&1; then
    compiler="$candidate"
    break
  fi
done
if [ -z "$compiler" ]; then
  echo "skipped: no mingw-w64 cross compiler (scripts/deps --tests installs g++-mingw-w64-x86-64)"
  exit 77
fi
files=()
while IFS= read -r -d '' file; do
  if [ "$(head -n 1 "$file")" = "#ifdef _WIN32" ]; then files+=("$file"); fi
done < <(find "$root/oxlan_darize" -name '*.cpp' -print0 | sort -z)
if [ ${#files[@]} -eq 0 ]; then
  echo "no Windows-only sources found under $root/oxlan_darize"
  exit 1
fi
status=0
for file in "${files[@]}"; do
  echo "== ${file#"$root"/}"
  "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I "$root/oxlan_darize" "$file" || status=1
done
exit $status
