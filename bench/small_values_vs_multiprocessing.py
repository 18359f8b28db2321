"""RateLimiter and SharedArc against what the standard library offers instead, side by side.

- A token bucket taken from 4 processes at once: RateLimiter.try_acquire against the same
  bucket (tokens and the time of the last refill) kept in a multiprocessing.Value array under
  its lock. The bucket is large enough never to run dry, so every call is a take.
- Attaching to a shared value and copying it out, 64 bytes: SharedArc.open plus get (and the
  letting go when the object is dropped) against attaching a
  multiprocessing.shared_memory.SharedMemory by name and copying its bytes (and closing it).

    python bench/small_values_vs_multiprocessing.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import multiprocessing as mp
import os
import tempfile
import time
from multiprocessing import shared_memory

import _quenlor
from _table import Table, per_second, repeat, save

CTX = mp.get_context("fork")
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
PROCESSES = 4
TAKES = max(2000, int(200_000 * SCALE))       # per process
PEER_TAKES = max(1000, TAKES // 10)           # the locked Value is slower: fewer rounds suffice
ATTACHES = max(1000, int(50_000 * SCALE))
BIG = 2**32 - 1
JOIN_SECONDS = 120


def mp_bucket_take(bucket, capacity, rate):
    """The same bucket as RateLimiter's: refill from the stamp, then take one token."""
    with bucket.get_lock():
        now = time.time()
        tokens = min(capacity, bucket[0] + (now - bucket[1]) * rate)
        if tokens < 1:
            return False
        bucket[0], bucket[1] = tokens - 1, now
        return True


def takes_per_second(make_taker, takes):
    """Takes per second of PROCESSES processes together, each making `takes` calls."""
    ready = CTX.Barrier(PROCESSES + 1)
    done = CTX.Array("d", PROCESSES)

    def run(i):
        take = make_taker()
        ready.wait()
        start = time.perf_counter()
        for _ in range(takes):
            take()
        done[i] = time.perf_counter() - start

    procs = [CTX.Process(target=run, args=(i,)) for i in range(PROCESSES)]
    for p in procs:
        p.start()
    ready.wait()
    for p in procs:
        p.join(JOIN_SECONDS)
        if p.is_alive():
            p.kill()
            raise RuntimeError("a benchmark process overstayed its deadline")
    return PROCESSES * takes / max(done)


def attaches_per_second(attach_and_copy):
    start = time.perf_counter()
    for _ in range(ATTACHES):
        attach_and_copy()
    return ATTACHES / (time.perf_counter() - start)


def main():
    with tempfile.TemporaryDirectory() as scratch:
        limiter_path = os.path.join(scratch, "limiter")
        _quenlor.RateLimiter(limiter_path, BIG, BIG)
        bucket = CTX.Array("d", [float(BIG), time.time()])

        def ours_taker():
            return _quenlor.RateLimiter.open(limiter_path, BIG, BIG).try_acquire

        def peer_taker():
            return lambda: mp_bucket_take(bucket, BIG, BIG)

        limiter = Table(f"Token-bucket takes from {PROCESSES} processes at once", per_second)
        limiter.add("RateLimiter.try_acquire", repeat(lambda: takes_per_second(ours_taker, TAKES)), ours=True)
        limiter.add("multiprocessing.Value bucket under its lock",
                    repeat(lambda: takes_per_second(peer_taker, PEER_TAKES)))
        limiter.print()

        arc_path = os.path.join(scratch, "arc")
        value = bytes(range(64))
        anchor = _quenlor.SharedArc(arc_path, value)
        shm = shared_memory.SharedMemory(create=True, size=64)
        shm.buf[:64] = value
        try:
            def ours_attach():
                return _quenlor.SharedArc.open(arc_path, 64).get()

            def peer_attach():
                other = shared_memory.SharedMemory(name=shm.name)
                copied = bytes(other.buf[:64])
                other.close()
                return copied

            assert ours_attach() == value and peer_attach() == value
            arc = Table("Attach to a 64-byte shared value and copy it out", per_second)
            arc.add("SharedArc.open + get", repeat(lambda: attaches_per_second(ours_attach)), ours=True)
            arc.add("SharedMemory(name) + copy + close", repeat(lambda: attaches_per_second(peer_attach)))
            arc.print()
        finally:
            del anchor
            shm.close()
            shm.unlink()
        save(__file__, [limiter, arc],
             notes="The limiter rows count takes per second over all four processes. An attach of either "
                   "kind opens and maps the file and unmaps and closes it again when dropped; SharedArc also "
                   "takes and gives back a holder slot.")


if __name__ == "__main__":
    main()
