"""Semaphore against multiprocessing.Semaphore: taking a free permit and giving it back
(`try_acquire()` and the permit's release). The hand-off of a permit to a process parked in
`acquire_for`, and the Condvar's ping-pong, are in wake_handoff.py beside every other wake.

    python bench/semaphore.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import os
import shutil
import tempfile
import time

import _quenlor
from _handoff import CTX
from _table import Table, repeat, save, seconds

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
PAIRS = max(2000, int(100_000 * SCALE))


def pair_time(one_pair):
    start = time.perf_counter()
    for _ in range(PAIRS):
        one_pair()
    return (time.perf_counter() - start) / PAIRS


def main():
    scratch = tempfile.mkdtemp(prefix="quenlor-bench-")
    try:
        sem = _quenlor.Semaphore(os.path.join(scratch, "sem"), 1)
        mp_sem = CTX.Semaphore(1)

        def mp_pair():
            mp_sem.acquire(False)
            mp_sem.release()

        uncontended = Table("Take a free permit and give it back", seconds, lower_is_better=True)
        uncontended.add("Semaphore try_acquire() + release", repeat(lambda: pair_time(lambda: sem.try_acquire().release())),
                        ours=True)
        uncontended.add("multiprocessing.Semaphore", repeat(lambda: pair_time(mp_pair)))
        uncontended.print()
        save(__file__, [uncontended], notes=f"{PAIRS} pairs per run.")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
