"""Semaphore and Condvar against multiprocessing.Semaphore and multiprocessing.Condition,
side by side.

Taking and giving back a free permit (`try_acquire()` and the permit's release); the hand-off
of a permit to another process waiting for it (`acquire_for`, parked on a futex, against
multiprocessing.Semaphore's blocking acquire; median and 99th percentile of each run's rounds);
and the round trip of a ping-pong between two processes over a shared counter, each side
waiting with `Condvar.wait_for(predicate, 1.0)` and answering with `notify_one()`, against the
same game on a multiprocessing.Condition.

    python bench/semaphore.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import os
import shutil
import tempfile
import time

import _quenlor
from _handoff import CTX, LIMIT, handoff_latencies, percentile
from _table import Table, repeat, save, seconds

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
PAIRS = max(2000, int(100_000 * SCALE))
ROUNDS = max(50, int(500 * SCALE))
VOLLEYS = max(500, int(10_000 * SCALE))


def pair_time(one_pair):
    start = time.perf_counter()
    for _ in range(PAIRS):
        one_pair()
    return (time.perf_counter() - start) / PAIRS


# ---- ping-pong: the parent plays the even turns and times each volley ----------------------

def condvar_player(path, counter, me, volleys):
    cv, turn = _quenlor.Condvar.open(path), _quenlor.Atomic.open(counter)
    times = []
    for r in range(me, 2 * volleys, 2):
        start = time.perf_counter()
        if not cv.wait_for(lambda: turn.load() == r, LIMIT):
            raise TimeoutError("a volley was lost")
        times.append(time.perf_counter() - start)
        turn.store(r + 1)
        cv.notify_one()
    return times


def condition_player(cond, turn, me, volleys):
    times = []
    for r in range(me, 2 * volleys, 2):
        start = time.perf_counter()
        with cond:
            if not cond.wait_for(lambda: turn.value == r, LIMIT):
                raise TimeoutError("a volley was lost")
            times.append(time.perf_counter() - start)
            turn.value = r + 1
            cond.notify()
    return times


def volley_times(player, args):
    """Round trips seen by the parent (even turns): the wait for the child's answer."""
    child = CTX.Process(target=player, args=(*args, 1, VOLLEYS))
    child.start()
    try:
        times = player(*args, 0, VOLLEYS)
    finally:
        child.join(timeout=LIMIT)
        if child.is_alive():
            child.kill()
    return times[1:]  # the first wait includes the child's start


def main():
    scratch = tempfile.mkdtemp(prefix="quenlor-bench-")
    try:
        sem_path = os.path.join(scratch, "sem")
        sem = _quenlor.Semaphore(sem_path, 1)
        mp_sem = CTX.Semaphore(1)

        def ours_side():
            own = _quenlor.Semaphore.open(sem_path, 1)
            permits = []
            return (lambda: permits.append(own.acquire_for(10))), (lambda: permits.pop().release())

        def mp_pair():
            mp_sem.acquire(False)
            mp_sem.release()

        uncontended = Table("Take a free permit and give it back", seconds, lower_is_better=True)
        uncontended.add("Semaphore try_acquire() + release", repeat(lambda: pair_time(lambda: sem.try_acquire().release())),
                        ours=True)
        uncontended.add("multiprocessing.Semaphore", repeat(lambda: pair_time(mp_pair)))

        handoff = Table("Hand-off of a permit to a process waiting for it, median of each run's rounds",
                        seconds, lower_is_better=True)
        tail = Table("Hand-off of a permit to a process waiting for it, 99th percentile of each run's rounds",
                     seconds, lower_is_better=True)
        for label, side, ours in (("Semaphore acquire_for", ours_side, True),
                                  ("multiprocessing.Semaphore", lambda: (lambda: mp_sem.acquire(timeout=10), mp_sem.release), False)):
            runs = repeat(lambda: handoff_latencies(side, ROUNDS))
            handoff.add(label, [percentile(r, 0.5) for r in runs], ours=ours)
            tail.add(label, [percentile(r, 0.99) for r in runs], ours=ours)

        cv_path, counter = os.path.join(scratch, "cv"), os.path.join(scratch, "turn")
        _quenlor.Condvar(cv_path)

        def ours_volleys():
            _quenlor.Atomic(counter).store(0)
            return volley_times(condvar_player, (cv_path, counter))

        def condition_volleys():
            return volley_times(condition_player, (CTX.Condition(), CTX.Value("q", 0, lock=False)))

        pong = Table("Ping-pong round trip between two processes, median of each run's volleys",
                     seconds, lower_is_better=True)
        pong_tail = Table("Ping-pong round trip between two processes, 99th percentile of each run's volleys",
                          seconds, lower_is_better=True)
        for label, run, ours in (("Condvar wait_for + notify_one", ours_volleys, True),
                                 ("multiprocessing.Condition", condition_volleys, False)):
            runs = repeat(run)
            pong.add(label, [percentile(r, 0.5) for r in runs], ours=ours)
            pong_tail.add(label, [percentile(r, 0.99) for r in runs], ours=ours)

        tables = [uncontended, handoff, tail, pong, pong_tail]
        for t in tables:
            t.print()
        save(__file__, tables, notes=(
            f"Uncontended: {PAIRS} pairs per run. Hand-off: {ROUNDS} rounds per run; the waiting process is "
            f"given 0.5 ms to go to sleep before the permit is given back. Ping-pong: {VOLLEYS} volleys per run, "
            "timed by the process that serves. Figures from a machine shared with other work vary by tens of "
            "microseconds in the tails."))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
