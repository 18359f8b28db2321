"""VersionedMap reads against LMDB (py-lmdb), each with a writer process busy on the
same map meanwhile.

Two reads a user of an ordered index makes: point lookups through one pin (`MapPin.get`)
against gets in one LMDB read transaction, and a walk of 1,000 entries in key order
(`MapPin.scan`) against an LMDB cursor positioned with `set_range` and stepped 1,000
times. Both maps hold 10,000 keys of 8 bytes mapping to 8-byte values; the writer
process rewrites random keys, one write (one commit for LMDB) at a time, for the whole
run.

    python bench/versioned_map_vs_lmdb.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import multiprocessing as mp
import os
import random
import struct
import tempfile
import time

import _quenlor
from _table import Table, per_second, repeat, save

try:
    import lmdb
except ImportError:  # installed by `make bench` (bench/requirements.txt)
    lmdb = None

# Writers start afresh (spawn): LMDB refuses an environment a forked child inherited open.
CTX = mp.get_context("spawn")
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
KEYS = 10_000
CAPACITY = 4_000
GETS = max(20_000, int(400_000 * SCALE))
SCANS = max(200, int(4_000 * SCALE))
BATCH = 1_000  # gets per pin or read transaction


def be(k):
    return struct.pack(">Q", k)  # LMDB orders keys as bytes: big-endian keeps number order


def map_writer(path, epochs_path, stop):
    m = _quenlor.VersionedMap.open(path, CAPACITY, epochs_path)
    rng = random.Random(1)
    while not stop.is_set():
        m.insert(rng.randrange(KEYS), rng.randrange(1 << 32))


def lmdb_writer(path, stop):
    db = lmdb.open(path, map_size=1 << 26)
    rng = random.Random(1)
    while not stop.is_set():
        with db.begin(write=True) as txn:
            txn.put(be(rng.randrange(KEYS)), be(rng.randrange(1 << 32)))
    db.close()


def with_writer(target, args, measure):
    stop = CTX.Event()
    writer = CTX.Process(target=target, args=(*args, stop))
    writer.start()
    try:
        time.sleep(0.1)
        return measure()
    finally:
        stop.set()
        writer.join(30)
        if writer.is_alive():
            writer.kill()


def rate(count, run):
    start = time.perf_counter()
    run()
    return count / (time.perf_counter() - start)


def main():
    rng = random.Random(7)
    lookups = [rng.randrange(KEYS) for _ in range(BATCH)]
    starts = [rng.randrange(KEYS - BATCH) for _ in range(64)]
    with tempfile.TemporaryDirectory() as scratch:
        path, epochs = os.path.join(scratch, "map"), os.path.join(scratch, "epochs")
        m = _quenlor.VersionedMap(path, CAPACITY, epochs)
        m.insert_many([(k, k) for k in range(KEYS)])

        def map_gets():
            for _ in range(GETS // BATCH):
                with m.pin() as pin:
                    get = pin.get
                    for k in lookups:
                        get(k)

        def map_scans():
            for i in range(SCANS):
                with m.pin() as pin:
                    pin.scan(low=starts[i % 64], limit=BATCH)

        gets = Table("Point lookups, 1,000 per pin or read transaction, a writer process busy meanwhile",
                     per_second)
        scans = Table("Walks of 1,000 entries in key order, a writer process busy meanwhile", per_second)
        writer = (map_writer, (path, epochs))
        gets.add("VersionedMap: MapPin.get", repeat(lambda: with_writer(*writer, lambda: rate(GETS, map_gets))),
                 ours=True)
        scans.add("VersionedMap: MapPin.scan(limit=1000)",
                  repeat(lambda: with_writer(*writer, lambda: rate(SCANS, map_scans))), ours=True)

        if lmdb is not None:
            lpath = os.path.join(scratch, "lmdb")
            db = lmdb.open(lpath, map_size=1 << 26)
            with db.begin(write=True) as txn:
                for k in range(KEYS):
                    txn.put(be(k), be(k))
            lookup_keys = [be(k) for k in lookups]
            start_keys = [be(k) for k in starts]

            def lmdb_gets():
                for _ in range(GETS // BATCH):
                    with db.begin() as txn:
                        get = txn.get
                        for k in lookup_keys:
                            get(k)

            def lmdb_scans():
                for i in range(SCANS):
                    with db.begin() as txn:
                        cursor = txn.cursor()
                        cursor.set_range(start_keys[i % 64])
                        walked = [cursor.item()]
                        for _ in range(BATCH - 1):
                            if not cursor.next():
                                break
                            walked.append(cursor.item())

            lwriter = (lmdb_writer, (lpath,))
            gets.add("LMDB: Transaction.get", repeat(lambda: with_writer(*lwriter, lambda: rate(GETS, lmdb_gets))))
            scans.add("LMDB: cursor set_range and 1,000 steps",
                      repeat(lambda: with_writer(*lwriter, lambda: rate(SCANS, lmdb_scans))))
        gets.print()
        scans.print()
        if lmdb is not None:
            db.close()
        save(__file__, [gets, scans],
             notes="Lookups per second, and walks of 1,000 entries per second, each answer made into Python "
                   "objects (the walk's entries as a list of pairs). Each batch takes and gives back its own "
                   "pin or read transaction.")


if __name__ == "__main__":
    main()
