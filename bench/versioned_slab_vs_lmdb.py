"""VersionedSlab reads against LMDB (py-lmdb), each with a writer process busy on the
same data meanwhile.

Reads of 16 slots of 44 bytes as a reader would make them: a pin taken, `get_many` of
the 16 slots, the pin given back; against one LMDB read transaction with 16 gets. The
writer process rewrites the same 16 slots (or keys) one after another for the whole run.

    python bench/versioned_slab_vs_lmdb.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import multiprocessing as mp
import os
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
BATCHES = max(5_000, int(100_000 * SCALE))
SLOTS = list(range(16))
VALUE = bytes(range(44))
KEYS = [b"key%02d" % i for i in SLOTS]


def slab_writer(path, epochs_path, stop):
    slab = _quenlor.VersionedSlab.open(path, 16, epochs_path)
    i = 0
    while not stop.is_set():
        try:
            slab.set(i % 16, VALUE)
        except OSError:  # Pinned while readers hold every kept version
            pass
        i += 1


def lmdb_writer(path, stop):
    db = lmdb.open(path, map_size=1 << 24)
    i = 0
    while not stop.is_set():
        with db.begin(write=True) as txn:
            txn.put(KEYS[i % 16], VALUE)
        i += 1
    db.close()


def with_writer(target, args, measure):
    stop = CTX.Event()
    writer = CTX.Process(target=target, args=(*args, stop))
    writer.start()
    try:
        time.sleep(0.05)
        return measure()
    finally:
        stop.set()
        writer.join(30)
        if writer.is_alive():
            writer.kill()


def reads_per_second(batch):
    start = time.perf_counter()
    for _ in range(BATCHES):
        batch()
    return BATCHES * len(SLOTS) / (time.perf_counter() - start)


def main():
    with tempfile.TemporaryDirectory() as scratch:
        path, epochs = os.path.join(scratch, "slab"), os.path.join(scratch, "epochs")
        slab = _quenlor.VersionedSlab(path, 16, epochs)
        for s in SLOTS:
            slab.set(s, VALUE)

        def slab_batch():
            with slab.pin() as pin:
                pin.get_many(SLOTS)

        table = Table("Reads of 16 slots of 44 bytes under a pin, a writer busy on them meanwhile", per_second)
        table.add("VersionedSlab pin and get_many",
                  repeat(lambda: with_writer(slab_writer, (path, epochs), lambda: reads_per_second(slab_batch))),
                  ours=True)
        if lmdb is not None:
            lpath = os.path.join(scratch, "lmdb")
            db = lmdb.open(lpath, map_size=1 << 24)
            with db.begin(write=True) as txn:
                for k in KEYS:
                    txn.put(k, VALUE)

            def lmdb_batch():
                with db.begin() as txn:
                    for k in KEYS:
                        txn.get(k)

            table.add("LMDB read transaction with 16 gets",
                      repeat(lambda: with_writer(lmdb_writer, (lpath,), lambda: reads_per_second(lmdb_batch))))
        table.print()
        if lmdb is not None:
            db.close()
        save(__file__, [table],
             notes="Reads per second, counting each slot or key read once; each batch of 16 takes and "
                   "gives back its own pin or read transaction.")


if __name__ == "__main__":
    main()
