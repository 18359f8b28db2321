"""LruCache against diskcache (its Cache with least-recently-used eviction), the shared
on-disk cache a Python user would pick instead: gets and puts of 8-byte keys and values,
from 1 process and from 4 at once; and LinkedList pushes and pops per second.

The cache's writers must take turns (it takes no lock of its own), so the 4-process puts
hold an fcntl lock around each put; diskcache serialises its writers inside SQLite.

    python bench/lru_and_lists.py
    QUENLOR_BENCH_SCALE=0.2 python ...   # shorter runs
"""
import fcntl
import os
import struct
import tempfile
import time

import _quenlor
from _procs import in_processes
from _table import REPEATS, Table, per_second, save

try:
    import diskcache
except ImportError:  # installed by `make bench` (bench/requirements.txt)
    diskcache = None

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
CAPACITY = 10_000
OPS = max(5_000, int(100_000 * SCALE))
DISK_OPS = max(1_000, OPS // 20)  # an SQLite transaction per operation


def keys_for(p, ops):
    return [struct.pack("<Q", (i * 7919 + p * 104_729) % CAPACITY) for i in range(ops)]


def lru_work(path, lock_path, op, procs):
    def make(p):
        c = _quenlor.LruCache.open(path, CAPACITY, 8, 8)
        keys = keys_for(p, OPS)
        if op == "get":
            return lambda: [c.get(k) for k in keys]
        if procs == 1:
            return lambda: [c.put(k, k) for k in keys]
        fd = os.open(lock_path, os.O_RDWR | os.O_CREAT)

        def put():
            for k in keys:
                fcntl.flock(fd, fcntl.LOCK_EX)
                c.put(k, k)
                fcntl.flock(fd, fcntl.LOCK_UN)
        return put
    return make


def disk_work(path, op):
    def make(p):
        c = diskcache.Cache(path, eviction_policy="least-recently-used")
        keys = keys_for(p, DISK_OPS)
        if op == "get":
            return lambda: [c.get(k) for k in keys]
        return lambda: [c.set(k, k) for k in keys]
    return make


def list_rates(path):
    """Pushes and pops per second on one list, from one process."""
    l = _quenlor.LinkedList(path, OPS + 1, 8)
    values = [struct.pack("<Q", i) for i in range(OPS)]
    start = time.perf_counter()
    push = l.push_back
    for v in values:
        push(v)
    pushed = OPS / (time.perf_counter() - start)
    start = time.perf_counter()
    pop = l.pop_front
    for _ in values:
        pop()
    return pushed, OPS / (time.perf_counter() - start)


def main():
    tables = {}
    with tempfile.TemporaryDirectory() as scratch:
        path, lock_path = os.path.join(scratch, "lru"), os.path.join(scratch, "lock")
        cache = _quenlor.LruCache(path, CAPACITY, 8, 8)
        cache.put_many([(struct.pack("<Q", i),) * 2 for i in range(CAPACITY)])
        disk_path = os.path.join(scratch, "disk")
        if diskcache is not None:
            with diskcache.Cache(disk_path, eviction_policy="least-recently-used") as d:
                for i in range(CAPACITY):
                    d.set(struct.pack("<Q", i), struct.pack("<Q", i))
        for op, title in (("get", "One get of an 8-byte key"), ("put", "One put over a present key")):
            for procs in (1, 4):
                who = "1 process" if procs == 1 else f"{procs} processes at once, in total"
                lock = " (each put under an fcntl lock)" if op == "put" and procs > 1 else ""
                table = Table(f"{title}, {who}{lock}", per_second)
                table.add("LruCache", [in_processes(lru_work(path, lock_path, op, procs), procs, OPS)
                                       for _ in range(REPEATS)], ours=True)
                if diskcache is not None:
                    table.add("diskcache.Cache, least-recently-used eviction",
                              [in_processes(disk_work(disk_path, op), procs, DISK_OPS) for _ in range(REPEATS)])
                tables[(op, procs)] = table
        lists = [list_rates(os.path.join(scratch, f"list{r}")) for r in range(REPEATS)]
        pushes = Table("LinkedList.push_back of an 8-byte value, 1 process", per_second)
        pushes.add("LinkedList.push_back", [p for p, _ in lists], ours=True)
        pops = Table("LinkedList.pop_front, 1 process", per_second)
        pops.add("LinkedList.pop_front", [p for _, p in lists], ours=True)
    out = [*tables.values(), pushes, pops]
    for table in out:
        table.print()
    save(__file__, out, notes=f"A cache of {CAPACITY} entries, full, every key present. Each process times its own "
                              "loop; the rate of several is all their operations over the slowest one's time. "
                              "diskcache writes each access's time on a get (its least-recently-used policy).")


if __name__ == "__main__":
    main()
