"""Hand-off latency between two processes, for the lock and wake benchmarks: how long
after one process gives a lock (or a permit) back the process waiting for it runs again;
and the round trips of a ping-pong between two processes.

    latencies = handoff_latencies(make_side, rounds)   # seconds, one per round
    trips = volley_times(player, args, volleys)        # seconds, one per volley

`make_side()` runs in each process (after a fork) and answers (take, give): `take()` blocks
until the lock is held and answers what stands for the hold (a hold object, or anything),
`give(that)` gives it back. So a side needs no Python-level bookkeeping of its own between
the two calls that are timed. Each round the parent holds the lock, lets the
child start waiting for it, pauses long enough for the child to go to sleep, notes the time
and gives the lock back; the child notes when its `take()` returned. Both read the monotonic
clock, which is one clock for every process. Every wait here is bounded."""
import multiprocessing as mp
import mmap
import struct
import time

CTX = mp.get_context("fork")
SETTLE = 0.0005  # how long the parent lets the child sleep before giving the lock back
# Rounds played first and not counted: in the first tens of milliseconds after the child's
# fork a round takes about 40 us where later ones take 8, whichever lock is measured (seen in
# the first 60 rounds of a process's first run; the fork's copy-on-write faults are the likely
# cost), and they made the 99th percentile of whichever row ran first.
WARMUP = 100
LIMIT = 60.0     # no round waits longer than this

# The board in shared memory: words 0-3 are ready, released_at, done, retaken; the latencies follow.
READY, RELEASED_AT, DONE, RETAKEN = 0, 8, 16, 24
LATENCY = 64


def _get(board, at):
    return struct.unpack_from("<q", board, at)[0]


def _put(board, at, value):
    struct.pack_into("<q", board, at, value)


def _await(board, at, value):
    deadline = time.monotonic() + LIMIT
    while _get(board, at) < value:
        if time.monotonic() > deadline:
            raise TimeoutError("a hand-off round did not finish")
        time.sleep(0)


def _child(make_side, board, rounds):
    take, give = make_side()
    for r in range(1, rounds + 1):
        _await(board, RETAKEN, r)  # the parent holds the lock again
        _put(board, READY, r)
        held = take()
        woke = time.monotonic_ns()
        _put(board, LATENCY + 8 * r, woke - _get(board, RELEASED_AT))
        give(held)
        _put(board, DONE, r)


def handoff_latencies(make_side, rounds):
    counted, rounds = rounds, rounds + WARMUP
    board = mmap.mmap(-1, LATENCY + 8 * (rounds + 1))  # shared with the forked child
    take, give = make_side()
    held = take()
    child = CTX.Process(target=_child, args=(make_side, board, rounds))
    child.start()
    try:
        for r in range(1, rounds + 1):
            _put(board, RETAKEN, r)
            _await(board, READY, r)
            time.sleep(SETTLE)
            _put(board, RELEASED_AT, time.monotonic_ns())
            give(held)
            _await(board, DONE, r)
            held = take()
        give(held)
    finally:
        child.join(timeout=LIMIT)
        if child.is_alive():
            child.kill()
    return [_get(board, LATENCY + 8 * r) / 1e9 for r in range(rounds - counted + 1, rounds + 1)]


def volley_times(player, args, volleys):
    """Round trips seen by the parent: `player(*args, me, volleys)` runs in the parent (me = 0,
    the even turns) and in a forked child (me = 1) and answers each of its volleys' times. The
    first is left out: it includes the child's start."""
    child = CTX.Process(target=player, args=(*args, 1, volleys))
    child.start()
    try:
        times = player(*args, 0, volleys)
    finally:
        child.join(timeout=LIMIT)
        if child.is_alive():
            child.kill()
    return times[1:]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]
