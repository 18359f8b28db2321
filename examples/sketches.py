"""Sketches filled by several processes: four processes each see a stream of 20,000 user
ids (a quarter of them shared with the others) and feed one HyperLogLog (how many distinct
users), one CountMinSketch (how often each) and one BloomFilter (seen or not); the parent
reads the answers, which no process could give alone.

    python examples/sketches.py
"""
import os
import tempfile

import _quenlor
from _processes import run_together

PROCESSES = 4
EACH = 20_000
SHARED = 5_000  # ids every process sees
DEPTH, WIDTH = _quenlor.CountMinSketch.suggest_config(0.0001, 0.01)
BITS, HASHES = _quenlor.BloomFilter.suggest_config(100_000, 0.01)


def open_sketches(directory: str) -> tuple[_quenlor.HyperLogLog, _quenlor.CountMinSketch, _quenlor.BloomFilter]:
    return (_quenlor.HyperLogLog(os.path.join(directory, "users.hll"), precision=14),
            _quenlor.CountMinSketch(os.path.join(directory, "users.cms"), DEPTH, WIDTH),
            _quenlor.BloomFilter(os.path.join(directory, "users.bloom"), BITS, HASHES))


def ids(worker: int) -> list[bytes]:
    own = [b"user-%d-%d" % (worker, i) for i in range(EACH - SHARED)]
    return own + [b"user-shared-%d" % i for i in range(SHARED)]


def feed(directory: str, worker: int) -> None:
    hll, cms, bloom = open_sketches(directory)  # each constructor makes the file or attaches
    stream = ids(worker)
    hll.insert_many(stream)
    cms.insert_many(stream)
    bloom.insert_many(stream)


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="quenlor-sketches-") as directory:
        hll, cms, bloom = open_sketches(directory)
        run_together(feed, [(directory, w) for w in range(PROCESSES)], timeout=60)
        distinct = PROCESSES * (EACH - SHARED) + SHARED
        estimate = hll.estimate()
        assert abs(estimate - distinct) < 0.05 * distinct, estimate
        assert cms.estimate_count(b"user-shared-7") >= PROCESSES  # never below the truth
        assert b"user-0-1" in bloom and all(bloom.contains_many(ids(3)))
        print(f"sketches: {estimate} distinct users estimated ({distinct} true); "
              f"user-shared-7 seen {cms.estimate_count(b'user-shared-7')} times; "
              f"'user-9-9' in the filter: {b'user-9-9' in bloom}")


if __name__ == "__main__":
    main()
