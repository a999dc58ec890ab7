#!/usr/bin/env bash
# Whole-process time of the browser cell's demonstration, `oxlan-module sight_pod` (start-up,
# every part of the cell and its report). Prints its median beside the median of /bin/true from
# the same run; fails when the median reaches the 15 ms budget. OXLAN_BUILD is a Release build
# folder holding bin/oxlan-module.
set -euo pipefail

build="${OXLAN_BUILD:?set OXLAN_BUILD to a Release build folder}"
module="$build/bin/oxlan-module"
if [ ! -x "$module" ]; then
  echo "bench_sight_pod: $module not found" >&2
  exit 1
fi
runs="${OXLAN_BENCH_RUNS:-30}"
budget_ms=15

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" NO_COLOR=1

python3 - "$runs" "$budget_ms" "$module" <<'PY'
import statistics
import subprocess
import sys
import time

runs, budget_ms, module = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
cases = [("/bin/true", ["/bin/true"], False), ("oxlan-module sight_pod", [module, "sight_pod"], True)]


def once(argv):
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = (time.perf_counter() - start) * 1000.0
    if done.returncode != 0:
        sys.exit(f"bench_sight_pod: {argv} exited with {done.returncode}")
    return elapsed


for _, argv, _ in cases:
    once(argv)  # warm the page cache
# Interleaved, so a change in the machine's load touches both alike.
samples = {label: [] for label, _, _ in cases}
for _ in range(runs):
    for label, argv, _ in cases:
        samples[label].append(once(argv))
medians = {label: statistics.median(values) for label, values in samples.items()}

baseline = medians["/bin/true"]
over = False
print(f"{'command':<32} {'median ms':>10} {'/bin/true ms':>13} {'difference':>11} {'budget ms':>10}")
for label, _, budgeted in cases:
    median = medians[label]
    budget = f"{budget_ms:.0f}" if budgeted else "-"
    verdict = ""
    if budgeted:
        ok = median < budget_ms
        over = over or not ok
        verdict = "  ok" if ok else "  OVER BUDGET"
    print(f"{label:<32} {median:>10.2f} {baseline:>13.2f} {median - baseline:>11.2f} {budget:>10}{verdict}")
print(f"({runs} runs each, whole process)")
sys.exit(1 if over else 0)
PY
