"""Arena and HandleTable against LMDB (py-lmdb), the shared-memory store a Python user
would pick instead: interning a 32-byte string, or inserting a 32-byte value behind a
handle, against one committed write transaction per put keyed by an integer; resolving
a reference or reading a handle against one read transaction per get; removing a value
against one write transaction per delete.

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

        table = _quenlor.HandleTable(os.path.join(scratch, "handles"), ITEMS)
        handles = []

        def insert(n):
            put = table.insert
            for v in values[:n]:
                handles.append(put(v))

        def read(n):
            look = table.get
            for h in handles[:n]:
                look(h)

        def remove(n):
            take = table.remove
            for h in handles[:n]:
                take(h)
            handles.clear()

        writes = Table("Storing a 32-byte string", per_second)
        reads = Table("Reading it back by its key, reference or handle", per_second)
        removes = Table("Removing a value", per_second)
        writes.add("Arena.intern", repeat(lambda: rate(intern, ITEMS)), ours=True)
        reads.add("Arena.get", repeat(lambda: rate(get, ITEMS)), ours=True)
        ins, rd, rm = [], [], []
        for _ in range(len(repeat(lambda: 0))):
            ins.append(rate(insert, ITEMS))
            rd.append(rate(read, ITEMS))
            rm.append(rate(remove, ITEMS))
        writes.add("HandleTable.insert", ins, ours=True)
        reads.add("HandleTable.get", rd, ours=True)
        removes.add("HandleTable.remove", rm, ours=True)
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

            def lmdb_delete(n):
                for k in keys[:n]:
                    with env.begin(write=True) as txn:
                        txn.delete(k)

            def put_then_delete(n):
                put(n)
                return rate(lmdb_delete, n)

            writes.add("LMDB, one write transaction per put (sync off)", repeat(lambda: rate(put, ITEMS)))
            reads.add("LMDB, one read transaction per get", repeat(lambda: rate(lmdb_get, ITEMS)))
            removes.add("LMDB, one write transaction per delete", repeat(lambda: put_then_delete(ITEMS)))
            env.close()
        for t in (writes, reads, removes):
            t.print()
        save(__file__, [writes, reads, removes], notes="LMDB runs with sync off, so its puts are not waiting for the disk; "
                                              "an arena string is never rewritten or freed, where LMDB's values can be.")


if __name__ == "__main__":
    main()
