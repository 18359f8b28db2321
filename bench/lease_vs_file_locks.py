"""OwnerLease against the file locks a Python user would reach for instead, side by side.

One process takes and gives back a free lease in a loop: `try_acquire` plus `release`, and
`hold()` plus its release, against a non-blocking acquire and release of
fasteners.InterProcessLock and of filelock.FileLock (each an flock on a lock file).

    python bench/lease_vs_file_locks.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import os
import tempfile
import time

import _quenlor
from _table import Table, per_second, repeat, save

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
PEER_ROUNDS = max(500, ROUNDS // 20)  # the file locks make system calls: fewer rounds suffice


def rate(one_round, rounds):
    """Rounds per second of `one_round` over `rounds` rounds."""
    start = time.perf_counter()
    for _ in range(rounds):
        one_round()
    return rounds / (time.perf_counter() - start)


def main():
    with tempfile.TemporaryDirectory() as scratch:
        lease = _quenlor.OwnerLease(os.path.join(scratch, "lease"))

        def take_and_release():
            lease.try_acquire()
            lease.release()

        def hold_and_release():
            with lease.hold():
                pass

        peers = []
        if fasteners is not None:
            flock = fasteners.InterProcessLock(os.path.join(scratch, "fasteners.lock"))

            def fasteners_round():
                flock.acquire(blocking=False)
                flock.release()
            peers.append(("fasteners.InterProcessLock, non-blocking acquire + release",
                          repeat(lambda: rate(fasteners_round, PEER_ROUNDS))))
        if filelock is not None:
            fl = filelock.FileLock(os.path.join(scratch, "filelock.lock"))

            def filelock_round():
                fl.acquire(blocking=False)
                fl.release()
            peers.append(("filelock.FileLock, non-blocking acquire + release",
                          repeat(lambda: rate(filelock_round, PEER_ROUNDS))))

        tables = []
        for title, label, ours in (
                ("Take and give back a free lease, one process", "OwnerLease try_acquire + release",
                 take_and_release),
                ("Hold a free lease for an empty with block, one process", "OwnerLease hold() + its release",
                 hold_and_release)):
            t = Table(title, per_second)
            t.add(label, repeat(lambda: rate(ours, ROUNDS)), ours=True)
            for peer_label, samples in peers:
                t.add(peer_label, samples)
            t.print()
            tables.append(t)
        missing = [name for name, mod in (("fasteners", fasteners), ("filelock", filelock)) if mod is None]
        if missing:
            print(f"(not installed, left out: {', '.join(missing)})")
        save(__file__, tables,
             notes="Rounds per second of taking and giving back a lock nobody else holds. The file locks "
                   "each open or lock a file per round; the lease is two atomic operations on a mapped file.")


if __name__ == "__main__":
    main()
