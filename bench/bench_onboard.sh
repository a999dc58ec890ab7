#!/usr/bin/env bash
# The onboarding commands as a user meets them, timed from outside the program: `oxlan demo` on a
# seeded store (goal: under 0.5 s of wall time), the whole quickstart without a network (under
# 6 s), how soon the sample bot's process tree is frozen after it announces its off-script
# request (within 50 ms), and how soon Ctrl+C ends the quickstart (within 1 s). The quickstart
# runs inside `unshare -rn` (a network namespace of its own, so the bot never reaches the
# Internet); where that does not work, its three figures are skipped.
# OXLAN_BUILD is a Release build folder holding bin/oxlan; OXLAN_BENCH_RUNS sets the runs of
# each measurement (default 7).
set -euo pipefail

build="${OXLAN_BUILD:?set OXLAN_BUILD to a Release build folder}"
if [ ! -x "$build/bin/oxlan" ]; then
  echo "bench_onboard: $build/bin/oxlan not found" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$build/bin/oxlan" "$work" "${OXLAN_BENCH_RUNS:-7}" <<'PY'
import os
import signal
import statistics
import subprocess
import sys
import time

oxlan, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
home, tmp = os.path.join(work, "home"), os.path.join(work, "tmp")
os.makedirs(home)
os.makedirs(tmp)
env = {k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR",)}
env.update(HOME=home, TMPDIR=tmp, NO_COLOR="1", OXLAN_COLONY="off", PATH="/usr/bin:/bin")
failed = False


def report(label, seconds, goal):
    global failed
    ok = seconds <= goal
    failed = failed or not ok
    print(f"{label:<52} {seconds * 1000:>9.1f} ms   goal <= {goal * 1000:.0f} ms  {'ok' if ok else 'MISSED'}")


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


# The first run seeds ~/.oxlan/threats.json; the timed ones find it seeded.
timed([oxlan, "demo"])
report("oxlan demo (seeded store), median wall", statistics.median(timed([oxlan, "demo"]) for _ in range(runs)), 0.5)

offline = subprocess.run(["unshare", "-rn", "true"], stderr=subprocess.DEVNULL).returncode == 0
if not offline:
    print("unshare -rn does not work here: the quickstart's figures are skipped")
    sys.exit(1 if failed else 0)
quickstart = ["unshare", "-rn", oxlan, "quickstart"]


def bot_pid():
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as cmdline:
                if b"_oxlan_qs_bot.py" in cmdline.read():
                    return int(name)
        except OSError:
            pass
    return None


def read(path):
    try:
        with open(path) as source:
            return source.read()
    except OSError:
        return None


def freeze_delay():
    """Seconds from the bot's last write (its off-script announcement) to its stopped state."""
    child = subprocess.Popen(quickstart, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pid = None
    while pid is None and child.poll() is None:
        pid = bot_pid()
    last_write, written = None, None
    while child.poll() is None:
        io, stat = read(f"/proc/{pid}/io"), read(f"/proc/{pid}/stat")
        if io is None or stat is None:
            break
        now = time.monotonic()
        wchar = next(int(line.split()[1]) for line in io.splitlines() if line.startswith("wchar"))
        if wchar != written:
            written, last_write = wchar, now
        if stat[stat.rfind(")") + 2] in "tT":
            child.wait()
            return now - last_write
    child.wait()
    raise SystemExit("bench_onboard: the bot was never seen frozen")


report("quickstart: bot frozen after its marker, median", statistics.median(freeze_delay() for _ in range(runs)), 0.05)
report("quickstart without a network, median wall", statistics.median(timed(quickstart) for _ in range(runs)), 6.0)


def interrupt_delay():
    child = subprocess.Popen(quickstart, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for line in child.stdout:
        if b"Bot started (PID" in line:
            break
    time.sleep(1.0)  # into the bot's wait
    start = time.perf_counter()
    child.send_signal(signal.SIGINT)
    child.stdout.read()
    child.wait()
    return time.perf_counter() - start


report("quickstart: Ctrl+C during a wait to its end, worst", max(interrupt_delay() for _ in range(runs)), 1.0)
leftovers = [name for name in os.listdir(tmp)]
if leftovers:
    print("bench_onboard: left in TMPDIR:", leftovers)
    failed = True
sys.exit(1 if failed else 0)
PY
