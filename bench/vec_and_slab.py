"""Vec and Slab against what a Python user would pick instead for a shared array of
fixed-size records: multiprocessing.shared_memory.ShareableList (one bytes value per
item) and a raw mmap of a file read and written with slices. Single elements are
counted in operations per second from one process, on 16-byte elements; `read_range`
in bytes per second against copying the same bytes out of the raw mmap.

    python bench/vec_and_slab.py
    QUENLOR_BENCH_SCALE=0.2 python ...   # shorter runs
"""
import mmap
import os
import tempfile
import time
from multiprocessing import shared_memory

import _quenlor
from _table import Table, per_second, repeat, save

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
N = max(5_000, int(100_000 * SCALE))
SIZE = 16
VALUES = [i.to_bytes(SIZE, "little") for i in range(N)]


def rate(body):
    start = time.perf_counter()
    body()
    return N / (time.perf_counter() - start)


# The element that fills its 64-byte slot (8 bytes of version word and padding before it).
FULL = 56
NOTES = """Every Vec and Slab element is read and written under its slot's version word, so a
reader never sees a torn element; the raw mmap has no such protection and is the floor of what
a Python loop can do. `read_range` copies a run of slots in one pass (payloads with word loads,
then one look back at the version words of each batch of 32). Every slot is 64 bytes, so a
16-byte element run makes the memory system move four times the bytes of the packed raw copy;
with 56-byte elements the slot is full and the two copies move the same bytes."""


def copy_table(scratch, vec, slab, raw, size):
    """`read_range` of all N elements of `size` bytes against the raw mmap slice copy."""
    total = N * size
    opened = []
    if vec is None:
        vec = _quenlor.Vec(os.path.join(scratch, f"vec{size}"), N, size)
        vec.push_many([bytes([i % 251]) * size for i in range(N)])
        slab = _quenlor.Slab(os.path.join(scratch, f"slab{size}"), N, size)
        path = os.path.join(scratch, f"raw{size}")
        with open(path, "wb") as f:
            f.truncate(total)
        with open(path, "r+b") as f:
            raw = mmap.mmap(f.fileno(), total)
        opened.append(raw)

    def bandwidth(copy):
        start = time.perf_counter()
        for _ in range(20):
            copy()
        return 20 * total / (time.perf_counter() - start)

    table = Table(f"Copying all {total // 1024} KiB of {size}-byte elements out at once (bytes per second)",
                  per_second)
    table.add("Vec.read_range", repeat(lambda: bandwidth(lambda: vec.read_range(0, N))), ours=True)
    table.add("Slab.read_range", repeat(lambda: bandwidth(lambda: slab.read_range(0, N))), ours=True)
    table.add("raw mmap slice copy (no torn-read protection)", repeat(lambda: bandwidth(lambda: raw[0:total])))
    for r in opened:
        r.close()
    return table


def main():
    with tempfile.TemporaryDirectory() as scratch:
        vec = _quenlor.Vec(os.path.join(scratch, "vec"), N, SIZE)
        slab = _quenlor.Slab(os.path.join(scratch, "slab"), N, SIZE)

        def vec_fill():
            vec.clear()
            push = vec.push
            for v in VALUES:
                push(v)

        def vec_read():
            get = vec.get
            for i in range(N):
                get(i)

        def slab_write():
            put = slab.set
            for i, v in enumerate(VALUES):
                put(i, v)

        def slab_read():
            get = slab.get
            for i in range(N):
                get(i)

        shared = shared_memory.ShareableList([bytes(SIZE)] * N)
        try:
            def list_write():
                for i, v in enumerate(VALUES):
                    shared[i] = v

            def list_read():
                for i in range(N):
                    shared[i]

            path = os.path.join(scratch, "raw")
            with open(path, "wb") as f:
                f.truncate(N * SIZE)
            with open(path, "r+b") as f:
                raw = mmap.mmap(f.fileno(), N * SIZE)

            def raw_write():
                for i, v in enumerate(VALUES):
                    raw[i * SIZE:(i + 1) * SIZE] = v

            def raw_read():
                for i in range(N):
                    raw[i * SIZE:(i + 1) * SIZE]

            writes = Table(f"Writing {SIZE}-byte elements", per_second)
            writes.add("Vec.push", repeat(lambda: rate(vec_fill)), ours=True)
            writes.add("Slab.set", repeat(lambda: rate(slab_write)), ours=True)
            writes.add("ShareableList item assignment", repeat(lambda: rate(list_write)))
            writes.add("raw mmap slice assignment (no torn-read protection)", repeat(lambda: rate(raw_write)))
            reads = Table(f"Reading {SIZE}-byte elements", per_second)
            reads.add("Vec.get", repeat(lambda: rate(vec_read)), ours=True)
            reads.add("Slab.get", repeat(lambda: rate(slab_read)), ours=True)
            reads.add("ShareableList item read", repeat(lambda: rate(list_read)))
            reads.add("raw mmap slice read (no torn-read protection)", repeat(lambda: rate(raw_read)))
            copies = copy_table(scratch, vec, slab, raw, SIZE)
            full = copy_table(scratch, None, None, None, FULL)
            raw.close()
        finally:
            shared.shm.close()
            shared.shm.unlink()
        for t in (writes, reads, copies, full):
            t.print()
        save(__file__, [writes, reads, copies, full], notes=NOTES)


if __name__ == "__main__":
    main()
