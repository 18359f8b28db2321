"""OwnerLease against the file locks a Python user would reach for instead, side by side.

One process takes and gives back a free lease in a loop: `try_acquire` plus `release`,
and `hold()` plus its release, against a non-blocking acquire and release of
fasteners.InterProcessLock and of filelock.FileLock (each an flock on a lock file).
Each figure is the median over REPEATS runs of ROUNDS rounds, with the spread (lowest
to highest run) beside it.

    python bench/lease_vs_file_locks.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import os
import shutil
import statistics
import tempfile
import time

import _quenlor

try:
    import fasteners
except ImportError:  # installed by `make bench` (bench/requirements.txt)
    fasteners = None
try:
    import filelock
except ImportError:
    filelock = None

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
ROUNDS = max(2000, int(100_000 * SCALE))
REPEATS = 7


def rounds_per_second(one_round):
    """Median and spread of the rate of `one_round` over REPEATS runs."""
    rates = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(ROUNDS):
            one_round()
        rates.append(ROUNDS / (time.perf_counter() - start))
    return statistics.median(rates), min(rates), max(rates)


def main():
    scratch = tempfile.mkdtemp(prefix="quenlor-bench-")
    try:
        lease = _quenlor.OwnerLease(os.path.join(scratch, "lease"))

        def take_and_release():
            lease.try_acquire()
            lease.release()

        def hold_and_release():
            with lease.hold():
                pass

        ours = [("OwnerLease try_acquire + release", take_and_release),
                ("OwnerLease hold() + release", hold_and_release)]
        peers = []
        if fasteners is not None:
            flock = fasteners.InterProcessLock(os.path.join(scratch, "fasteners.lock"))

            def fasteners_round():
                flock.acquire(blocking=False)
                flock.release()
            peers.append(("fasteners.InterProcessLock", fasteners_round))
        if filelock is not None:
            fl = filelock.FileLock(os.path.join(scratch, "filelock.lock"))

            def filelock_round():
                fl.acquire(blocking=False)
                fl.release()
            peers.append(("filelock.FileLock", filelock_round))

        results = {label: rounds_per_second(fn) for label, fn in ours + peers}
        print(f"{ROUNDS} take-and-release rounds of a free lock, {REPEATS} runs each (rounds per second)\n")
        print(f"| {'lock':34} | {'median':>11} | {'spread':>23} |")
        print(f"|{'-' * 36}|{'-' * 13}|{'-' * 25}|")
        for label, (median, low, high) in results.items():
            print(f"| {label:34} | {median:11,.0f} | {low:10,.0f} - {high:10,.0f} |")
        if peers:
            print(f"\n| {'ratio (ours / peer)':64} | {'median':>7} |")
            print(f"|{'-' * 66}|{'-' * 9}|")
            for label, _ in ours:
                for peer, _ in peers:
                    ratio = results[label][0] / results[peer][0]
                    print(f"| {label + ' / ' + peer:64} | {ratio:6.1f}x |")
        missing = [name for name, mod in (("fasteners", fasteners), ("filelock", filelock)) if mod is None]
        if missing:
            print(f"\n(not installed, left out: {', '.join(missing)})")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
