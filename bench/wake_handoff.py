"""Waking a parked waiter in another process, through every blocking class, beside
multiprocessing's own, all in one run: the hand-off of the write lock (`RWLock.write_for`)
against multiprocessing.Lock and fcntl.flock, of a permit (`Semaphore.acquire_for`) against
multiprocessing.Semaphore, and the ping-pong of two processes over a Condvar (against
multiprocessing.Condition) and over a pair of Channels whose ends block in `recv_for`
(against multiprocessing.Pipe and multiprocessing.Queue). Every table also shows
multiprocessing.Lock's hand-off, the mark each of ours aims at; the lock and permit tables
also show that lock taken with a time limit, since every wait of ours parks with one. Median and 99th percentile
of each run's rounds; the runs of every row are taken in turns, so load from elsewhere on
the machine falls on all of them alike.

A ping-pong volley is two hand-offs (there and back); its tables show half a volley, one
hand-off, so that they read against the lock's.

    python bench/wake_handoff.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import fcntl
import functools
import os
import shutil
import tempfile
import time

import _quenlor
from _handoff import CTX, LIMIT, WARMUP, handoff_latencies, percentile, volley_times
from _table import Table, in_turns, save, seconds

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
ROUNDS = max(50, int(500 * SCALE))
VOLLEYS = max(500, int(10_000 * SCALE))
MP_LOCK = "multiprocessing.Lock hand-off"
# The same lock taken with a time limit, as every wait of ours is: its park arms a kernel timer.
MP_LOCK_TIMED = "multiprocessing.Lock acquire(timeout)"


# ---- ping-pong players: each waits for its turn, takes it and hands the next one over -------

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


def channel_player(paths, me, volleys):
    """Player 0 sends on the first channel and hears on the second; player 1 the other way."""
    out_path, in_path = paths if me == 0 else paths[::-1]
    out, inbox = _quenlor.Channel.open(out_path), _quenlor.Channel.open(in_path)
    ball = b"b" * 8
    times = []
    for _ in range(volleys):
        start = time.perf_counter()
        if me == 0:
            out.send(ball)
        if inbox.recv_for(LIMIT) is None:
            raise TimeoutError("a volley was lost")
        if me == 1:
            out.send(ball)
        times.append(time.perf_counter() - start)
    return times


def connection_player(ends, me, volleys):
    end = ends[me]
    times = []
    for _ in range(volleys):
        start = time.perf_counter()
        if me == 0:
            end.send_bytes(b"b" * 8)
        if not end.poll(LIMIT):
            raise TimeoutError("a volley was lost")
        end.recv_bytes()
        if me == 1:
            end.send_bytes(b"b" * 8)
        times.append(time.perf_counter() - start)
    return times


def queue_player(queues, me, volleys):
    out, inbox = queues if me == 0 else queues[::-1]
    times = []
    for _ in range(volleys):
        start = time.perf_counter()
        if me == 0:
            out.put(b"b" * 8)
        inbox.get(timeout=LIMIT)
        if me == 1:
            out.put(b"b" * 8)
        times.append(time.perf_counter() - start)
    return times


def main():
    scratch = tempfile.mkdtemp(prefix="quenlor-bench-")
    try:
        def at(name):
            return os.path.join(scratch, name)

        _quenlor.RWLock(at("lock"))
        _quenlor.Semaphore(at("sem"), 1)
        _quenlor.Condvar(at("cv"))
        for name in ("ping", "pong"):
            _quenlor.Channel(at(name))
        mp_lock, mp_sem = CTX.Lock(), CTX.Semaphore(1)
        open(at("flock"), "w").close()

        def rw_lock_side():
            own = _quenlor.RWLock.open(at("lock"))
            return functools.partial(own.write_for, LIMIT), lambda hold: hold.release()

        def semaphore_side():
            own = _quenlor.Semaphore.open(at("sem"), 1)
            return functools.partial(own.acquire_for, LIMIT), lambda permit: permit.release()

        def flock_side():
            own = os.open(at("flock"), os.O_RDWR)  # flock locks belong to open files: one each
            return functools.partial(fcntl.flock, own, fcntl.LOCK_EX), lambda _held: fcntl.flock(own, fcntl.LOCK_UN)

        def condvar_volleys():
            _quenlor.Atomic(at("turn")).store(0)
            return volley_times(condvar_player, (at("cv"), at("turn")), VOLLEYS)

        def pipe_volleys():
            return volley_times(connection_player, (CTX.Pipe(),), VOLLEYS)

        def queue_volleys():
            return volley_times(queue_player, ((CTX.Queue(), CTX.Queue()),), VOLLEYS)

        def handoffs(side):
            return lambda: handoff_latencies(side, ROUNDS)

        def halves(volleys):  # one hand-off each way per volley
            return lambda: [t / 2 for t in volleys()]

        runs = in_turns({
            "RWLock write_for": handoffs(rw_lock_side),
            MP_LOCK: handoffs(lambda: (mp_lock.acquire, lambda _held: mp_lock.release())),
            MP_LOCK_TIMED: handoffs(
                lambda: (functools.partial(mp_lock.acquire, timeout=LIMIT), lambda _held: mp_lock.release())),
            "fcntl.flock": handoffs(flock_side),
            "Semaphore acquire_for": handoffs(semaphore_side),
            "multiprocessing.Semaphore": handoffs(
                lambda: (functools.partial(mp_sem.acquire, timeout=LIMIT), lambda _held: mp_sem.release())),
            "Condvar wait_for + notify_one": halves(condvar_volleys),
            "multiprocessing.Condition": halves(lambda: volley_times(
                condition_player, (CTX.Condition(), CTX.Value("q", 0, lock=False)), VOLLEYS)),
            "Channel recv_for + send": halves(lambda: volley_times(channel_player, ((at("ping"), at("pong")),),
                                                                   VOLLEYS)),
            "multiprocessing.Pipe": halves(pipe_volleys),
            "multiprocessing.Queue": halves(queue_volleys),
        })

        groups = [
            ("Write lock handed to a process parked in write_for", "RWLock write_for",
             [MP_LOCK_TIMED, "fcntl.flock"]),
            ("Permit handed to a process parked in acquire_for", "Semaphore acquire_for",
             [MP_LOCK_TIMED, "multiprocessing.Semaphore"]),
            ("Condvar ping-pong between two processes, per hand-off", "Condvar wait_for + notify_one",
             ["multiprocessing.Condition"]),
            ("Channel ping-pong between two processes blocked in recv_for, per hand-off",
             "Channel recv_for + send", ["multiprocessing.Pipe", "multiprocessing.Queue"]),
        ]
        tables = []
        for title, ours, peers in groups:
            for what, fraction in (("median", 0.5), ("99th percentile", 0.99)):
                t = Table(f"{title}, {what} of each run's rounds", seconds, lower_is_better=True)
                for label in [ours, MP_LOCK, *peers]:
                    t.add(label, [percentile(r, fraction) for r in runs[label]], ours=label == ours)
                tables.append(t)
        for t in tables:
            t.print()
        save(__file__, tables, notes=(
            f"Hand-offs: {ROUNDS} rounds per run, after {WARMUP} not counted; the parent holds the lock (or the permit), lets the child start "
            "waiting, gives the child 0.5 ms to go to sleep, notes the time and gives it back; the child notes "
            f"when its take returned. Ping-pong: {VOLLEYS} volleys per run, timed by the parent, halved. "
            "Every peer sleeps in the kernel as ours do (multiprocessing's locks and semaphores on a futex, "
            "flock in the kernel's lock wait, Pipe in poll; Queue hands its items to a feeder thread). "
            "Figures from a machine shared with other work vary by tens of microseconds in the tails."))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
