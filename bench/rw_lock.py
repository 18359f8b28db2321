"""RWLock against the locks a Python user would pick instead, side by side.

From Python: taking and giving back a free write lock (`try_write()` and the hold's release)
against fasteners' inter-process reader-writer lock, filelock, a bare fcntl.flock and
multiprocessing.Lock; and the hand-off to another process waiting for the write hold
(`write_for`, parked on a futex) against the blocking forms of the same peers (median and
99th percentile of the rounds of each run). Natively (build/bench/rw_lock): the lock core
against a process-shared pthread_rwlock_t in a mapped file.

    python bench/rw_lock.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import fcntl
import functools
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import _quenlor
from _handoff import CTX, handoff_latencies, percentile
from _table import REPEATS, Table, per_second, repeat, save, seconds

try:
    import fasteners
except ImportError:  # installed by `make bench` (bench/requirements.txt)
    fasteners = None
try:
    import filelock
except ImportError:
    filelock = None

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
PAIRS = max(2000, int(100_000 * SCALE))
ROUNDS = max(50, int(500 * SCALE))
SLOW_ROUNDS = max(10, int(40 * SCALE))  # the peers that poll with sleeps of 10 ms and more


def pair_time(one_pair):
    start = time.perf_counter()
    for _ in range(PAIRS):
        one_pair()
    return (time.perf_counter() - start) / PAIRS


def flock_fd(path):
    return os.open(path, os.O_RDWR | os.O_CREAT, 0o600)


def peers(scratch):
    """(label, uncontended pair, hand-off side maker, rounds) for every peer available."""
    out = []
    path = os.path.join(scratch, "flock")
    fd = flock_fd(path)

    def flock_pair():
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)

    def flock_side():
        own = flock_fd(path)  # a descriptor of each process's own: flock locks belong to open files
        return (lambda: fcntl.flock(own, fcntl.LOCK_EX)), (lambda _held: fcntl.flock(own, fcntl.LOCK_UN))

    out.append(("fcntl.flock", flock_pair, flock_side, ROUNDS))

    mp_lock = CTX.Lock()

    def mp_pair():
        mp_lock.acquire(False)
        mp_lock.release()

    out.append(("multiprocessing.Lock", mp_pair, lambda: (mp_lock.acquire, lambda _held: mp_lock.release()), ROUNDS))

    if fasteners is not None:
        rw_path = os.path.join(scratch, "fasteners.lock")
        rw = fasteners.InterProcessReaderWriterLock(rw_path)

        def fasteners_pair():
            rw.acquire_write_lock(blocking=False)
            rw.release_write_lock()

        def fasteners_side():
            own = fasteners.InterProcessReaderWriterLock(rw_path)
            return own.acquire_write_lock, lambda _held: own.release_write_lock()

        out.append(("fasteners.InterProcessReaderWriterLock", fasteners_pair, fasteners_side, SLOW_ROUNDS))
    if filelock is not None:
        fl_path = os.path.join(scratch, "filelock.lock")
        fl = filelock.FileLock(fl_path)

        def filelock_pair():
            fl.acquire(blocking=False)
            fl.release()

        def filelock_side():
            own = filelock.FileLock(fl_path)
            return own.acquire, lambda _held: own.release()

        out.append(("filelock.FileLock", filelock_pair, filelock_side, SLOW_ROUNDS))
    return out


def native_tables():
    binary = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "rw_lock"
    if not binary.exists():
        print(f"{binary} is not built (make build): no native figures")
        return []
    out = subprocess.run([str(binary), str(REPEATS), str(SCALE)], check=True, timeout=600,
                         capture_output=True, text=True).stdout
    runs = {}
    for line in out.splitlines():
        what, who, value = line.split("|")
        runs.setdefault(what, {}).setdefault(who, []).append(float(value))
    titles = {
        "try_write": ("Native: one attempt at the write lock and its release, free lock", seconds, True),
        "read": ("Native: one read acquire and its release, free lock", seconds, True),
        "mixed": ("Native: 4 threads on one lock, one acquire in ten a write (holds per second)", per_second, False),
    }
    tables = []
    for what, (title, unit, lower) in titles.items():
        t = Table(title, unit, lower_is_better=lower)
        for who, values in runs.get(what, {}).items():
            t.add(who, [v / 1e9 for v in values] if unit is seconds else values, ours=who.startswith("RWLock"))
        tables.append(t)
    return tables


def main():
    scratch = tempfile.mkdtemp(prefix="quenlor-bench-")
    try:
        lock_path = os.path.join(scratch, "lock")
        lock = _quenlor.RWLock(lock_path)

        def ours_pair():
            lock.try_write().release()

        def ours_side():
            own = _quenlor.RWLock.open(lock_path)
            return functools.partial(own.write_for, 10), lambda hold: hold.release()

        uncontended = Table("From Python: take a free write lock and give it back", seconds, lower_is_better=True)
        handoff = Table("Hand-off to a process waiting for the write lock, median of each run's rounds",
                        seconds, lower_is_better=True)
        tail = Table("Hand-off to a process waiting for the write lock, 99th percentile of each run's rounds",
                     seconds, lower_is_better=True)
        rows = [("RWLock try_write() + release / write_for", ours_pair, ours_side, ROUNDS, True)]
        rows += [(label, pair, side, rounds, False) for label, pair, side, rounds in peers(scratch)]
        for label, pair, side, rounds, ours in rows:
            uncontended.add(label, repeat(lambda: pair_time(pair)), ours=ours)
            runs = repeat(lambda: handoff_latencies(side, rounds), max(1, REPEATS if rounds == ROUNDS else 2))
            handoff.add(label, [percentile(r, 0.5) for r in runs], ours=ours)
            tail.add(label, [percentile(r, 0.99) for r in runs], ours=ours)
        tables = [uncontended, handoff, tail, *native_tables()]
        for t in tables:
            t.print()
        save(__file__, tables, notes=(
            f"Uncontended: {PAIRS} pairs per run. Hand-off: {ROUNDS} rounds per run ({SLOW_ROUNDS} for fasteners "
            "and filelock, whose blocking acquires poll with sleeps of 10 ms and more, over 2 runs); the waiting "
            "process is given 0.5 ms to go to sleep before the lock is given back. The peers' hand-offs use "
            "their blocking acquires (fcntl.flock and multiprocessing.Lock sleep in the kernel)."))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
