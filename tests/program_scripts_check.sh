#!/usr/bin/env bash
# The README's way to the three programs: scripts/oxlan and its links scripts/oxlan-module and
# scripts/oxlan-colony each install the missing packages that the programs need (and only those:
# scripts/deps without options), build the program of their name and run it with the words they
# were given. Checked on a copy of the script beside stand-ins for
# scripts/deps, cmake and the built programs, so nothing is installed or built here.
# Usage: program_scripts_check.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=1
}

for name in oxlan-module oxlan-colony; do
  [ "$(readlink "$source_dir/scripts/$name")" = oxlan ] || fail "scripts/$name is not a link to oxlan"
done

mkdir -p "$work/tree/scripts" "$work/stubs"
cp "$source_dir/scripts/oxlan" "$work/tree/scripts/oxlan"
ln -s oxlan "$work/tree/scripts/oxlan-module"
ln -s oxlan "$work/tree/scripts/oxlan-colony"
log="$work/log"
cat >"$work/tree/scripts/deps" <<EOF
#!/bin/sh
echo "deps\${1:+ \$*}" >>"$log"
EOF
# cmake: configuring writes build.ninja, building a target makes that program, which says who it
# is and what it was given.
cat >"$work/stubs/cmake" <<EOF
#!/bin/sh
echo "cmake \$*" >>"$log"
if [ "\$1" = "--build" ]; then
  mkdir -p "\$2/bin"
  printf '#!/bin/sh\necho "%s \$*"\n' "\$4" >"\$2/bin/\$4"
  chmod +x "\$2/bin/\$4"
else
  while [ "\$1" != "-B" ]; do shift; done
  mkdir -p "\$2" && : >"\$2/build.ninja"
fi
EOF
chmod +x "$work/tree/scripts/deps" "$work/stubs/cmake"
export PATH="$work/stubs:$PATH"

check() {
  local program="$1" build="$2" configured="$3"
  shift 3
  : >"$log"
  local output
  if ! output="$("$work/tree/scripts/$program" "$@" 2>/dev/null)"; then
    fail "scripts/$program $* ended with a failure"
    return
  fi
  [ "$output" = "$program $*" ] || fail "scripts/$program $* ran '$output'"
  local expected="deps"
  if [ "$configured" = configure ]; then
    expected+=$'\n'"cmake -S $work/tree -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DOXLAN_TESTS=OFF"
  fi
  expected+=$'\n'"cmake --build $build --target $program"
  [ "$(cat "$log")" = "$expected" ] || fail "scripts/$program $*: expected the calls
$expected
but made
$(cat "$log")"
}

# The first call configures the release build; later ones and every program only build.
check oxlan "$work/tree/build/release" configure scan cmd "ls -la"
check oxlan-module "$work/tree/build/release" no hive_wire
check oxlan-colony "$work/tree/build/release" no --status
OXLAN_BUILD_DIR="$work/other" check oxlan-colony "$work/other" configure --demo

# When scripts/deps cannot install what is missing, each program's road stops there with its
# status, before building anything.
mv "$work/tree/scripts/deps" "$work/tree/scripts/deps.kept"
printf '#!/bin/sh\necho deps >>"%s"\nexit 3\n' "$log" >"$work/tree/scripts/deps"
chmod +x "$work/tree/scripts/deps"
for program in oxlan oxlan-module oxlan-colony; do
  : >"$log"
  status=0
  "$work/tree/scripts/$program" --help >/dev/null 2>&1 || status=$?
  [ "$status" = 3 ] || fail "scripts/$program ended with $status when scripts/deps ended with 3"
  [ "$(cat "$log")" = deps ] || fail "scripts/$program went on after scripts/deps failed: $(cat "$log")"
done
mv "$work/tree/scripts/deps.kept" "$work/tree/scripts/deps"

# scripts/deps on a machine that has nothing: the programs' road asks for what builds and runs
# them and nothing of the tests', the benchmarks' or the browser's; --tests and --bench add theirs.
mkdir -p "$work/apt"
cp "$source_dir/scripts/deps" "$work/apt/deps"
printf '#!/bin/sh\nexit 1\n' >"$work/apt/dpkg-query"
printf '#!/bin/sh\n[ "$1" = install ] && echo "$*" >"%s"\nexit 0\n' "$work/apt/asked" >"$work/apt/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$work/apt/sudo"
chmod +x "$work/apt/deps" "$work/apt/dpkg-query" "$work/apt/apt-get" "$work/apt/sudo"
# The packages scripts/deps ARGS asks for, one a line, in $asked_for.
asked_for=""
ask() {
  rm -f "$work/apt/asked"
  PATH="$work/apt:$PATH" "$work/apt/deps" "$@" 2>/dev/null || fail "scripts/deps $* failed"
  asked_for=""
  [ -f "$work/apt/asked" ] || {
    fail "scripts/deps $* installed nothing on a bare machine"
    return
  }
  case "$(cat "$work/apt/asked")" in
    "install -y -q --no-install-recommends "*) ;;
    *) fail "scripts/deps $* does not install as expected: $(cat "$work/apt/asked")" ;;
  esac
  asked_for="$(tr ' ' '\n' <"$work/apt/asked" | grep -v -e '^-' -e '^install$' -e '^$' || true)"
}
expect() {
  local what="$1" list="$2" wanted="$3"
  shift 3
  for package in "$@"; do
    if grep -q -x -F "$package" <<<"$list"; then
      [ "$wanted" = yes ] || fail "$what installs $package"
    else
      [ "$wanted" = no ] || fail "$what does not install $package"
    fi
  done
}
ask
expect "scripts/deps" "$asked_for" yes build-essential cmake ninja-build lld libboost1.81-dev libcli11-dev python3
expect "scripts/deps" "$asked_for" no chromium nodejs npm g++-mingw-w64-x86-64 googletest libgtest-dev libgmock-dev \
  libbenchmark-dev python3-aiosmtpd fonts-liberation fonts-noto-color-emoji
ask --tests
expect "scripts/deps --tests" "$asked_for" yes cmake libboost1.81-dev chromium nodejs g++-mingw-w64-x86-64 libgtest-dev \
  libgmock-dev python3-aiosmtpd
expect "scripts/deps --tests" "$asked_for" no libbenchmark-dev
ask --bench
expect "scripts/deps --bench" "$asked_for" yes cmake libbenchmark-dev
expect "scripts/deps --bench" "$asked_for" no chromium nodejs libgtest-dev
ask clang-16 llvm-16
expect "scripts/deps clang-16 llvm-16" "$asked_for" yes cmake clang-16 llvm-16
expect "scripts/deps clang-16 llvm-16" "$asked_for" no libgtest-dev chromium
if PATH="$work/apt:$PATH" "$work/apt/deps" --everything 2>/dev/null; then fail "scripts/deps took --everything"; fi

# A machine without sudo (Debian installed with a root password): a PATH of the stand-ins and
# the few commands scripts/deps runs, with an `id` that says who is asking. A user who is not
# root is told what to do instead, with the packages named, and the status is the script's own;
# root installs without sudo; with nothing missing nobody is asked for anything.
mkdir -p "$work/bare"
for command in bash grep; do ln -s "$(command -v "$command")" "$work/bare/$command"; done
ln -s "$work/apt/apt-get" "$work/bare/apt-get"
printf '#!/bin/sh\nexit 1\n' >"$work/bare/dpkg-query-none"
# dpkg-query -W -f='${Package} ${Status}\n' PACKAGE...: a line for each package named.
printf '#!/bin/sh\nfor p; do case "$p" in -*) ;; *) echo "$p install ok installed" ;; esac; done\n' \
  >"$work/bare/dpkg-query-all"
chmod +x "$work/bare/dpkg-query-none" "$work/bare/dpkg-query-all"
# bare_deps UID INSTALLED ARGS...: scripts/deps run as UID on the bare PATH, INSTALLED none or all;
# its status in $status, its standard error in $said, and what it installed in $work/apt/asked.
bare_deps() {
  local uid="$1" installed="$2"
  shift 2
  printf '#!/bin/sh\necho %s\n' "$uid" >"$work/bare/id"
  chmod +x "$work/bare/id"
  ln -sf "dpkg-query-$installed" "$work/bare/dpkg-query"
  rm -f "$work/apt/asked"
  status=0
  said="$(PATH="$work/bare" "$work/apt/deps" "$@" 2>&1 >/dev/null)" || status=$?
}
bare_deps 1000 none --bench
[ "$status" = 3 ] || fail "scripts/deps without sudo ended with $status, not 3: $said"
[ ! -f "$work/apt/asked" ] || fail "scripts/deps without sudo installed $(cat "$work/apt/asked")"
grep -q -F "run it once as root, or install sudo" <<<"$said" || fail "scripts/deps without sudo said: $said"
missing_line="$(grep -F "missing Debian packages:" <<<"$said" || true)"
for package in build-essential cmake libboost1.81-dev python3 libbenchmark-dev; do
  grep -q -w -F "$package" <<<"$missing_line" || fail "scripts/deps without sudo does not name $package: $said"
done
bare_deps 0 none
[ "$status" = 0 ] || fail "scripts/deps as root without sudo ended with $status: $said"
grep -q -w -F cmake "$work/apt/asked" 2>/dev/null || fail "scripts/deps as root without sudo installed nothing"
for uid in 0 1000; do
  bare_deps "$uid" all --tests
  if [ "$status" != 0 ] || [ -n "$said" ] || [ -f "$work/apt/asked" ]; then
    fail "scripts/deps as $uid with everything installed ended with $status: $said"
  fi
done

# Called by any other name, it refuses before doing anything.
ln -s oxlan "$work/tree/scripts/oxlan-other"
: >"$log"
if "$work/tree/scripts/oxlan-other" 2>/dev/null; then fail "scripts/oxlan-other ran"; fi
[ ! -s "$log" ] || fail "scripts/oxlan-other called $(cat "$log")"

# scripts/test names at its end every test that needed its retry, whatever CTest printed after
# the name (a parametrised test's "# GetParam() = ...") or before the stars (a crash): run on a
# copy beside stand-ins for the build and for a CTest that prints lines as CTest 3.25 does.
suite="$work/suite"
mkdir -p "$suite/scripts" "$suite/tests/browser" "$suite/build/test" "$suite/stubs"
cp "$source_dir/scripts/test" "$suite/scripts/test"
for stand_in in scripts/check-seams scripts/check-format scripts/deps tests/browser/run.sh stubs/cmake; do
  printf '#!/bin/sh\nexit 0\n' >"$suite/$stand_in"
  chmod +x "$suite/$stand_in"
done
: >"$suite/build/test/build.ninja"
echo "OXLAN_TEST_ENDPOINTS:BOOL=ON" >"$suite/build/test/CMakeCache.txt"
cat >"$suite/stubs/ctest" <<'EOF_CTEST'
#!/bin/sh
cat <<'EOF_LINES'
 1/6 Test  #4: PlainTest.FailsOnce ..................................***Failed    0.04 sec
     Test  #4: PlainTest.FailsOnce ..................................   Passed    0.05 sec
 2/6 Test  #2: PlainTest.Crashes ....................................Subprocess aborted***Exception:   0.04 sec
     Test  #2: PlainTest.Crashes ....................................   Passed    0.06 sec
 3/6 Test  #3: PlainTest.PassesAtOnce ...............................   Passed    0.05 sec
 4/6 Test #95: EveryMeans/HoldTest.Waits/freezer  # GetParam() = 4-byte object <02-00 00-00> ...***Failed   34.50 sec
     Test #95: EveryMeans/HoldTest.Waits/freezer  # GetParam() = 4-byte object <02-00 00-00> ...   Passed    2.10 sec
 5/6 Test #96: EveryMeans/HoldTest.Waits/ptrace  # GetParam() = 4-byte object <03-00 00-00> ...   Passed    2.20 sec
 6/6 Test  #7: SlowTest.Sleeps ......................................***Timeout   1.01 sec
     Test  #7: SlowTest.Sleeps ......................................   Passed    0.50 sec
EOF_LINES
EOF_CTEST
chmod +x "$suite/stubs/ctest"
if named="$(PATH="$suite/stubs:$PATH" "$suite/scripts/test" 2>&1 >/dev/null)"; then
  expected="scripts/test: these tests failed their first try (a retry saved any that passed):
  EveryMeans/HoldTest.Waits/freezer
  PlainTest.Crashes
  PlainTest.FailsOnce
  SlowTest.Sleeps
scripts/test: browser tests of the dashboard page"
  [ "$named" = "$expected" ] || fail "scripts/test named as retried:
$named
instead of
$expected"
else
  fail "scripts/test failed beside stand-ins that pass: $named"
fi

[ "$failed" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$failed"
