#!/usr/bin/env python3
"""The mover on a host of a GlusterFS volume beside the same host's local
disk (tests/cluster/cluster.py starts both): a fresh process's idle cycle
over 10,000 pairs too young to move, and the moves a minute of one cycle
over 30 old enough pairs (paced at one a second at most). Prints Markdown
table rows, as scripts/bench does. Run as root: scripts/bench cluster.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "cluster"))
import cluster  # noqa: E402

MAKE_PAIRS = """
import os, sys, time
spool, count, old = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "old"
os.makedirs(spool, exist_ok=True)
when = time.time() - 120 if old else time.time()
for i in range(count):
    for name, data in ((f"m{i}.eml", b"body\\n" * 200), (f"m{i}.hdr", b"To: x\\r\\n")):
        path = os.path.join(spool, name)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (when, when))
"""


def first_cycle_seconds(host, binary, source, output, delay):
    """From the start of a fresh process to its first status line."""
    started = time.monotonic()
    process = host.popen([binary, f"i={source}", f"o={output}", f"d={delay}"],
                         stdout=__import__("subprocess").PIPE, text=True)
    line = process.stdout.readline()
    took = time.monotonic() - started
    for child in cluster.children(process.pid):
        os.kill(child, 9)
    process.kill()
    process.wait()
    return took, line.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--pairs", type=int, default=10000)
    parser.add_argument("--moves", type=int, default=30)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    why = cluster.missing_requirements()
    if why:
        sys.exit(f"cannot run: {why}")
    scratch = tempfile.mkdtemp(prefix="spoolpacer-cluster-bench-")
    os.chmod(scratch, 0o755)
    binary = os.path.join(scratch, "spoolpacer")
    shutil.copy(args.binary, binary)
    helper = os.path.join(scratch, "make_pairs.py")
    with open(helper, "w") as f:
        f.write(MAKE_PAIRS)
    c = cluster.Cluster(scratch, 1)
    rows = []
    try:
        host = c.hosts[0]
        places = {"GlusterFS volume": c.mount, "local disk": os.path.join(scratch, "local")}
        idle = {}
        moves = {}
        for place, top in places.items():
            # Just written: too young for d=30 in every run.
            host.sh(f"python3 {helper} {top}/idle/in {args.pairs} young && mkdir -p {top}/idle/out")
            times = []
            for _ in range(args.runs + 1):
                took, line = first_cycle_seconds(host, binary, f"{top}/idle/in", f"{top}/idle/out",
                                                 30)
                if not line.startswith(f"Queue: {args.pairs}"):
                    sys.exit(f"unexpected status line on the {place}: {line!r}")
                times.append(took)
            idle[place] = statistics.median(times[1:])  # the first warms the caches
            host.sh(f"python3 {helper} {top}/move/in {args.moves} old && mkdir -p {top}/move/out")
            took, line = first_cycle_seconds(host, binary, f"{top}/move/in", f"{top}/move/out", 0)
            if line != f"Queue: {args.moves} Processed: {args.moves}":
                sys.exit(f"unexpected status line on the {place}: {line!r}")
            moves[place] = args.moves * 60 / took
        volume, local = idle["GlusterFS volume"], idle["local disk"]
        rows.append(f"| idle cycle, fresh process, {args.pairs:,} too-young pairs on a GlusterFS "
                    f"volume (median of {args.runs}) | {volume * 1000:.0f} ms | "
                    f"{local * 1000:.0f} ms on the host's local disk | {volume / local:.1f} | — |")
        rows.append(f"| moves a minute, one cycle of {args.moves} pairs on a GlusterFS volume | "
                    f"{moves['GlusterFS volume']:.1f} | {moves['local disk']:.1f} on the host's "
                    f"local disk | {moves['GlusterFS volume'] / moves['local disk']:.2f} | "
                    f"60 at most (one a second) |")
    finally:
        c.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    print("\n".join(rows))


if __name__ == "__main__":
    main()
