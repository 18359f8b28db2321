"""A shared counter and a rate limit: four processes count their work in one Atomic and take
tokens from one RateLimiter (a bucket of 100 that refills at 1,000 a second) for 0.3 s.
The counter loses no add, and the grants stay within the bucket plus the refill.

    python examples/counter_and_rate.py
"""
import os
import tempfile
import time

import _quenlor
from _processes import run_together

PROCESSES = 4
ADDS = 10_000
CAPACITY, PER_SECOND = 100, 1000
SECONDS = 0.3


def work(directory: str) -> None:
    done = _quenlor.Atomic.open(os.path.join(directory, "done"))
    granted = _quenlor.Atomic.open(os.path.join(directory, "granted"))
    limit = _quenlor.RateLimiter.open(os.path.join(directory, "limit"), CAPACITY, PER_SECOND)
    for _ in range(ADDS):
        done.fetch_add(1)
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        if limit.try_acquire():
            granted.fetch_add(1)  # one call of a rate-limited service would go here
        else:
            time.sleep(0.001)


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="quenlor-counter-") as directory:
        done = _quenlor.Atomic(os.path.join(directory, "done"))
        granted = _quenlor.Atomic(os.path.join(directory, "granted"))
        _quenlor.RateLimiter(os.path.join(directory, "limit"), CAPACITY, PER_SECOND)
        start = time.monotonic()
        run_together(work, [(directory,)] * PROCESSES, timeout=30)
        elapsed = time.monotonic() - start
        assert done.load() == PROCESSES * ADDS
        assert granted.load() <= CAPACITY + PER_SECOND * elapsed
        print(f"counter and rate: {done.load()} adds counted; {granted.load()} calls granted "
              f"in {elapsed:.2f} s (at most {CAPACITY} + {PER_SECOND}/s)")


if __name__ == "__main__":
    main()
