#!/usr/bin/env bash
# Whole-process cost of the commands that scripts and agent hooks run most, each judged against
# a program every machine has, measured in the same run: start-up against /bin/true, the scan of
# a large file against `openssl dgst -sha256` of it, the scan of a 1 MiB file against a command
# scan, and the signature store's cost with a 100,000-record threats.json in absolute terms.
# The commands run interleaved (A B C ... A B C ...), so a change in the machine's load touches
# every one alike; medians of user+system CPU and of wall time are printed with their ratios.
# OXLAN_BUILD is a Release build folder holding bin/oxlan and bin/oxlan-module (OXLAN_BASELINE,
# when set, another one, measured in the same rounds for comparison);
# OXLAN_BENCH_RUNS sets the runs of each short command (the large ones take a third).
set -euo pipefail

build="${OXLAN_BUILD:?set OXLAN_BUILD to a Release build folder}"
for program in oxlan oxlan-module; do
  if [ ! -x "$build/bin/$program" ]; then
    echo "bench_cli: $build/bin/$program not found" >&2
    exit 1
  fi
done
command -v openssl >/dev/null || { echo "bench_cli: openssl not found" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 - "$build" "$work" "${OXLAN_BENCH_RUNS:-21}" <<'PY'
import hashlib
import json
import os
import shutil
import subprocess
import sys

build, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
oxlan = os.path.join(build, "bin", "oxlan")
module = os.path.join(build, "bin", "oxlan-module")

# A `docker` whose engine does not answer: the real client when this machine has one (its own
# start-up is part of what the probe costs), else a stand-in that fails as it would.
tools = os.path.join(work, "tools")
os.makedirs(tools)
real_docker = shutil.which("docker")
if real_docker and open(real_docker, "rb").read(4) == b"\x7fELF":
    os.symlink(real_docker, os.path.join(tools, "docker"))
    docker_kind = "the docker client, no engine"
else:
    with open(os.path.join(tools, "docker"), "w") as stand_in:
        stand_in.write("#!/bin/sh\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n")
    os.chmod(os.path.join(tools, "docker"), 0o755)
    docker_kind = "a stand-in script (no docker client here)"
with open(os.path.join(work, "docker-kind"), "w") as out:
    out.write(docker_kind)


def environment(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DOCKER_")}
    env.update(HOME=home, NO_COLOR="1", OXLAN_COLONY="off", PATH=tools + ":/usr/bin:/bin")
    return env


home = os.path.join(work, "home")
big_home = os.path.join(work, "big-home")
os.makedirs(home)
os.makedirs(big_home)
env, big_env = environment(home), environment(big_home)

# Both homes are a set-up user's: the first-run wizard answered once (balanced, community on),
# as a user does, so no timed command meets the wizard instead of doing its work.
for run_env in (env, big_env):
    subprocess.run([oxlan, "setup"], env=run_env, input=b"2\nY\n", stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    settings = os.path.join(run_env["HOME"], ".oxlan", "config.json")
    if not os.path.exists(settings) or json.load(open(settings)).get("first_run_complete") is not True:
        sys.exit("bench_cli: the first-run set-up did not complete in " + run_env["HOME"])

# The first scan seeds ~/.oxlan/threats.json from the built-in catalogue.
subprocess.run([oxlan, "scan", "cmd", "ls -la"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
store = os.path.join(home, ".oxlan", "threats.json")
if not os.path.getsize(store):
    sys.exit("bench_cli: the first scan did not seed " + store)

# A store as a colony fills it: 100,000 records shaped like the seeded ones.
with open(store) as seeded:
    records = list(json.load(seeded).values())
big = {}
for i in range(100_000):
    record = dict(records[i % len(records)])
    key = f"colony_{i:010x}"
    record["signature_id"] = key
    record["threat_hash"] = hashlib.sha256(key.encode()).hexdigest()
    record["pattern"] = f"{record['pattern']} variant {i}"
    record["source_node"] = "node_bench"
    big[key] = record
big_store = os.path.join(big_home, ".oxlan", "threats.json")
with open(big_store, "w") as out:
    json.dump(big, out, indent=2)
store_mib = os.path.getsize(big_store) / 2**20

small_file = os.path.join(work, "sample-1m.dat")
large_file = os.path.join(work, "sample-100m.dat")
with open(small_file, "wb") as out:
    out.write(os.urandom(1 << 20))
with open(large_file, "wb") as out:
    for _ in range(100):
        out.write(os.urandom(1 << 20))

PY
# Measured by a process of its own, kept small: a child's peak memory counts what its parent
# held when it was forked.
python3 - "$build" "$work" "${OXLAN_BENCH_RUNS:-21}" <<'PY'
import os
import statistics
import subprocess
import sys
import time

build, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
oxlan = os.path.join(build, "bin", "oxlan")
module = os.path.join(build, "bin", "oxlan-module")

tools = os.path.join(work, "tools")


def environment(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DOCKER_")}
    env.update(HOME=home, NO_COLOR="1", OXLAN_COLONY="off", PATH=tools + ":/usr/bin:/bin")
    return env


home = os.path.join(work, "home")
big_home = os.path.join(work, "big-home")
env, big_env = environment(home), environment(big_home)
big_store = os.path.join(big_home, ".oxlan", "threats.json")
store_mib = os.path.getsize(big_store) / 2**20
small_file = os.path.join(work, "sample-1m.dat")
large_file = os.path.join(work, "sample-100m.dat")
docker_kind = open(os.path.join(work, "docker-kind")).read()

# label, argv, environment, reference label, goals (cpu ratio, wall ratio), runs divisor
TRUE, OPENSSL, SCAN_CMD = "/bin/true", "openssl dgst -sha256 (100 MiB)", 'oxlan scan cmd "ls -la"'
cases = [
    (TRUE, ["/bin/true"], env, None, None, 1),
    ("oxlan --help", [oxlan, "--help"], env, TRUE, (2.0, None), 1),
    (SCAN_CMD, [oxlan, "scan", "cmd", "ls -la"], env, TRUE, (2.5, None), 1),
    ("oxlan policies", [oxlan, "policies"], env, TRUE, (2.5, None), 1),
    ("oxlan-module sight_pod", [module, "sight_pod"], env, TRUE, (2.5, None), 1),
    ("oxlan-module hive_wire", [module, "hive_wire"], env, TRUE, (2.5, None), 1),
    ("oxlan scan file (1 MiB)", [oxlan, "scan", "file", small_file], env, SCAN_CMD, (1.3, None), 1),
    (OPENSSL, ["openssl", "dgst", "-sha256", large_file], env, None, None, 3),
    ("oxlan scan file (100 MiB)", [oxlan, "scan", "file", large_file], env, OPENSSL, (1.35, 1.15), 3),
    ("true (docker on PATH)", ["true"], env, None, None, 3),
    ("darize run --policy web_scrape true", [oxlan, "darize", "run", "--policy", "web_scrape", "true"], env,
     "true (docker on PATH)", None, 3),
    ("scan cmd ls, 100k store", [oxlan, "scan", "cmd", "ls"], big_env, None, None, 3),
    ("darize --status, 100k store", [oxlan, "darize", "--status"], big_env, None, None, 3),
]
# OXLAN_BASELINE (another build folder) adds each command as that build runs it, in the same
# rounds, for a before-and-after table from one run.
baseline = os.environ.get("OXLAN_BASELINE")
if baseline:
    twins = []
    ours = {oxlan: os.path.join(baseline, "bin", "oxlan"), module: os.path.join(baseline, "bin", "oxlan-module")}
    own_labels = {label for label, argv, *_ in cases if argv[0] in ours}
    for label, argv, run_env, reference, goals, divisor in cases:
        twins.append((label, argv, run_env, reference, goals, divisor))
        if argv[0] in ours:
            twin_reference = "before: " + reference if reference in own_labels else reference
            twins.append(("before: " + label, [ours[argv[0]]] + argv[1:], run_env, twin_reference, None, divisor))
    cases = twins
# Absolute bounds: seconds of wall time and peak memory against the store file.
absolute = {"scan cmd ls, 100k store": 0.4, "darize --status, 100k store": 0.5}
added_bound = {"darize run --policy web_scrape true": 0.100}


def once(argv, run_env):
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss / 1024.0


for _, argv, run_env, _, _, _ in cases:
    once(argv, run_env)  # warm the page cache
samples = {label: [] for label, *_ in cases}
for round_ in range(runs):
    for label, argv, run_env, _, _, divisor in cases:
        if round_ % divisor == 0:
            samples[label].append(once(argv, run_env))


def median(label, index):
    return statistics.median(sample[index] for sample in samples[label])


failed = False
print(f"{'command':<46} {'cpu ms':>8} {'wall ms':>8} {'peak MiB':>9}  {'against':<28} {'cpu x':>6} {'wall x':>6}  goal")
for label, _, _, reference, goals, _ in cases:
    cpu, wall, peak = median(label, 0), median(label, 1), median(label, 2)
    against, ratios, goal = "", "", ""
    if reference:
        cpu_ratio, wall_ratio = cpu / median(reference, 0), wall / median(reference, 1)
        against = reference
        ratios = f"{cpu_ratio:>6.2f} {wall_ratio:>6.2f}"
        if goals:
            cpu_goal, wall_goal = goals
            ok = cpu_ratio <= cpu_goal and (wall_goal is None or wall_ratio <= wall_goal)
            goal = f"cpu <= {cpu_goal}x" + (f", wall <= {wall_goal}x" if wall_goal else "")
            goal += "  ok" if ok else "  MISSED"
            failed = failed or not ok
    else:
        ratios = f"{'':>6} {'':>6}"
    if label in absolute or label.startswith("before: ") and label[8:] in absolute:
        bound = absolute.get(label, absolute.get(label[8:]))
        ok = wall <= bound and peak <= 2 * store_mib
        goal = f"wall <= {bound * 1000:.0f} ms, peak <= {2 * store_mib:.0f} MiB" + ("  ok" if ok else "  MISSED")
        failed = failed or (not ok and label in absolute)
    if label in added_bound or label.startswith("before: ") and label[8:] in added_bound:
        bound = added_bound.get(label, added_bound.get(label[8:]))
        added = wall - median(reference, 1)
        ratios = f"{'':>6} +{added * 1000:>4.0f}ms"
        ok = added < bound
        goal = f"adds < {bound * 1000:.0f} ms wall" + ("  ok" if ok else "  MISSED")
        failed = failed or (not ok and label in added_bound)
    print(f"{label:<46} {cpu * 1000:>8.1f} {wall * 1000:>8.1f} {peak:>9.1f}  {against:<28} {ratios}  {goal}")
print(f"(medians of {runs} interleaved runs, the 100 MiB, store and darize rows of {len(range(0, runs, 3))};")
print(f" whole processes; store {store_mib:.0f} MiB of 100,000 records; docker: {docker_kind})")
sys.exit(1 if failed else 0)
PY
