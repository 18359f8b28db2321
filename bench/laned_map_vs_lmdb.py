"""LanedMap inserts from 1, 2 and 4 writer processes, each through a lane of its own,
against LMDB (py-lmdb) with one commit per insert.

Every writer inserts its own run of new keys (8-byte keys, 8-byte values); the rate is
all inserts over the time from a common start until the last writer is done. `insert`
takes each write's epoch from the one counter every lane shares (an atomic add on one
shared cache line); `insert_at`, with epochs the caller steps itself, shows the lanes
without that. LMDB runs without syncing to disk on each commit (`sync=False`), as the
laned map does not sync either; its writers take turns on LMDB's one write lock. Both
live in /dev/shm when it exists, so that neither waits on a disk.

Each laned writer also times its own loop in processor time (time.thread_time), which
other work on a shared machine does not inflate as it does the rates: what one insert
costs a writer alone, and beside three others on their own lanes, tells what the lanes
share.

    python bench/laned_map_vs_lmdb.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import multiprocessing as mp
import os
import struct
import tempfile
import time

import _quenlor
from _table import Table, load_note, per_second, repeat, save, seconds

try:
    import lmdb
except ImportError:  # installed by `make bench` (bench/requirements.txt)
    lmdb = None

CTX = mp.get_context("spawn")  # LMDB refuses an environment a forked child inherited open
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
PER_WRITER = max(10_000, int(100_000 * SCALE))
NODES = PER_WRITER // 6 + 64  # a lane's tree of PER_WRITER keys, with room to spare


def laned_writes(directory, start, done, w, stamped):
    m = _quenlor.LanedMap.open(directory, 4, NODES)
    with m.claim_lane() as lane:
        insert, insert_at = lane.insert, lane.insert_at
        keys = range(w << 40, (w << 40) + PER_WRITER)
        start.wait()
        cpu = time.thread_time()
        if stamped:
            for k in keys:
                insert_at(k, k, 1)
        else:
            for k in keys:
                insert(k, k)
        cpu = (time.thread_time() - cpu) / PER_WRITER
    done.put((time.perf_counter(), cpu))


def laned_writer(directory, start, done, w):
    laned_writes(directory, start, done, w, stamped=False)


def laned_writer_at(directory, start, done, w):
    laned_writes(directory, start, done, w, stamped=True)


def lmdb_writer(path, start, done, w):
    db = lmdb.open(path, map_size=1 << 30, sync=False, metasync=False)
    base = w << 40
    start.wait()
    for k in range(base, base + PER_WRITER):
        with db.begin(write=True) as txn:
            txn.put(struct.pack(">Q", k), struct.pack(">Q", k))
    done.put((time.perf_counter(), None))
    db.close()


# Each laned run's processor time per insert, averaged over its writers, by row label.
CPU = {}


def run(target, writers, make, label=None):
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as scratch:
        where = make(scratch)
        start, done = CTX.Barrier(writers + 1), CTX.Queue()
        procs = [CTX.Process(target=target, args=(where, start, done, w)) for w in range(writers)]
        for p in procs:
            p.start()
        start.wait()
        began = time.perf_counter()
        ends = [done.get(timeout=600) for _ in procs]
        for p in procs:
            p.join(60)
        if label is not None:
            CPU.setdefault(label, []).append(sum(cpu for _, cpu in ends) / len(ends))
        return writers * PER_WRITER / (max(end for end, _ in ends) - began)


def laned_dir(scratch):
    directory = os.path.join(scratch, "laned")
    _quenlor.LanedMap(directory, 4, NODES)
    return directory


def lmdb_dir(scratch):
    path = os.path.join(scratch, "lmdb")
    lmdb.open(path, map_size=1 << 30).close()
    return path


def processes(n):
    return f"{n} writer process{'es' if n > 1 else ''}"


def main():
    table = Table("Inserts of new keys, one per call and one commit per insert for LMDB", per_second)
    for writers in (1, 2, 4):
        label = f"LanedMap.insert, {processes(writers)} on their own lanes"
        table.add(label, repeat(lambda: run(laned_writer, writers, laned_dir, label)), ours=True)
    for writers in (1, 4):
        label = f"LanedMap.insert_at, {processes(writers)} on their own lanes"
        table.add(label, repeat(lambda: run(laned_writer_at, writers, laned_dir, label)), ours=True)
    if lmdb is not None:
        for writers in (1, 4):
            table.add(f"LMDB, {processes(writers)}", repeat(lambda: run(lmdb_writer, writers, lmdb_dir)),
                      against=f"LanedMap.insert, {processes(writers)} on their own lanes")
    table.print()
    cpu = Table("Processor time of one insert, each writer's own", seconds, lower_is_better=True)
    for label, samples in CPU.items():
        cpu.add(label, samples, ours=True)
    cpu.print()
    rows = {r.label: r.median for r in table.rows}
    ratios = "; ".join(
        f"{call}: 4 lanes against 1 lane {rows[f'LanedMap.{call}, 4 writer processes on their own lanes'] / rows[f'LanedMap.{call}, 1 writer process on their own lanes']:.2f}x"
        for call in ("insert", "insert_at"))
    print(ratios)
    save(__file__, [table, cpu], notes=f"{PER_WRITER} inserts per writer process; the rate counts every writer's "
                                       f"inserts over the time until the last one finished. {ratios}. {load_note()}")


if __name__ == "__main__":
    main()
