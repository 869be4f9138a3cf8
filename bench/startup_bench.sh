#!/usr/bin/env bash
# Start-up cost of the commands that only print: version, help and skill, each
# timed as a whole process in turn with /bin/true (A B A B ...), after one
# warm-up run of each. Processes are started with posix_spawn so that the
# starter adds little of its own to either figure. Prints the median wall
# times, the median of the ratios pair by pair, the median page faults and the
# dynamic loader's relocation counts. Goal: version at most 15 ms median
# (the program is linked as Debian links programs, its libraries loaded at
# start).
#
#   bench/startup_bench.sh [runs] [binary]      (default 20, build/quorvell)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-20}
Q=${2:-$PWD/build/quorvell}
[ -x "$Q" ] || { echo "$Q is missing: cmake --build build --target quorvell" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 - "$RUNS" "$Q" "$tmp" <<'EOF'
import os, statistics, subprocess, sys, time

runs, binary, home = int(sys.argv[1]), sys.argv[2], sys.argv[3]
reference = ["/bin/true"]
# An empty HOME: no configuration file is read.
env = dict(os.environ, HOME=home)
devnull = os.open(os.devnull, os.O_WRONLY)


def run(argv):
    """Wall seconds and minor page faults of one run."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, _, usage = os.wait4(pid, 0)
    return time.perf_counter() - start, usage.ru_minflt


def relocations(argv):
    out = subprocess.run(argv, env=dict(env, LD_DEBUG="statistics"), stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True).stderr
    symbol = relative = "?"
    for line in out.splitlines():
        if "final number of relocations:" in line:
            symbol = line.split()[-1]
        elif "number of relative relocations:" in line:
            relative = line.split()[-1]
    return f"{symbol} symbol, {relative} relative"


print(f"{'command':<10} {'median ms':>10} {'true ms':>10} {'ratio':>7} {'faults':>7}  relocations")
for command in ("version", "help", "skill"):
    argv = [binary, command]
    run(argv), run(reference)
    a, b, faults = [], [], []
    for _ in range(runs):
        wall, minflt = run(argv)
        a.append(wall)
        faults.append(minflt)
        b.append(run(reference)[0])
    ratio = statistics.median(x / y for x, y in zip(a, b))
    print(f"{command:<10} {statistics.median(a) * 1e3:>10.2f} {statistics.median(b) * 1e3:>10.2f} "
          f"{ratio:>7.2f} {statistics.median(faults):>7.0f}  {relocations(argv)}")
true_faults = statistics.median(run(reference)[1] for _ in range(5))
print(f"{'true':<10} {'':>10} {'':>10} {'':>7} {true_faults:>7.0f}  {relocations(reference)}")
EOF
