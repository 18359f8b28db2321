"""Arena against LMDB (py-lmdb), the shared-memory store a Python user would pick
instead: interning a 32-byte string against one committed write transaction per put
keyed by an integer, and resolving a reference against one read transaction per get.

    python bench/arena.py
    QUENLOR_BENCH_SCALE=0.2 python ...   # shorter runs
"""
import os
import tempfile
import time

import _quenlor
from _table import Table, per_second, repeat, save

try:
    import lmdb
except ImportError:  # installed by `make bench` (bench/requirements.txt)
    lmdb = None

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
ITEMS = max(2_000, int(50_000 * SCALE))
TEXT = "x" * 28


def rate(body, n):
    start = time.perf_counter()
    body(n)
    return n / (time.perf_counter() - start)


def main():
    with tempfile.TemporaryDirectory() as scratch:
        arena = _quenlor.Arena(os.path.join(scratch, "arena"), 64 * ITEMS * 12)
        # Items and keys are made before the clock starts: the loops time the stores alone.
        texts = [TEXT + "%04d" % (i % 10_000) for i in range(ITEMS)]
        values = [t.encode() for t in texts]
        keys = [i.to_bytes(8, "little") for i in range(ITEMS)]
        refs = []

        def intern(n):
            refs.clear()
            put = arena.intern
            for t in texts[:n]:
                refs.append(put(t))

        def get(n):
            resolve = arena.get
            for r in refs[:n]:
                resolve(r)

        writes = Table("Storing a 32-byte string", per_second)
        reads = Table("Reading it back by its key or reference", per_second)
        writes.add("Arena.intern", repeat(lambda: rate(intern, ITEMS)), ours=True)
        reads.add("Arena.get", repeat(lambda: rate(get, ITEMS)), ours=True)
        if lmdb is not None:
            env = lmdb.open(os.path.join(scratch, "lmdb"), map_size=1 << 30, sync=False)

            def put(n):
                for k, v in zip(keys[:n], values[:n]):
                    with env.begin(write=True) as txn:
                        txn.put(k, v)

            def lmdb_get(n):
                for k in keys[:n]:
                    with env.begin() as txn:
                        txn.get(k).decode()

            writes.add("LMDB, one write transaction per put (sync off)", repeat(lambda: rate(put, ITEMS)))
            reads.add("LMDB, one read transaction per get", repeat(lambda: rate(lmdb_get, ITEMS)))
            env.close()
        for t in (writes, reads):
            t.print()
        save(__file__, [writes, reads], notes="LMDB runs with sync off, so its puts are not waiting for the disk; "
                                              "an arena string is never rewritten or freed, where LMDB's values can be.")


if __name__ == "__main__":
    main()
