"""HashMap and KvMap against LMDB (py-lmdb) and a multiprocessing.Manager dict, the shared
maps a Python user would pick instead: gets, inserts and batched gets of 8-byte keys and
values, from 1 and from 4 processes at once, on maps filled to 50% and to 90% of their
entries. LMDB runs one read transaction per get and one committed write transaction per
put (sync off); its batched get is one read transaction per batch. The Manager dict is
reached through its proxy, one round trip per key.

    python bench/hash_maps.py
    QUENLOR_BENCH_SCALE=0.2 python ...   # shorter runs
"""
import os
import struct
import tempfile
import time

import _quenlor
from _procs import CTX, in_processes
from _table import REPEATS, Table, per_second, save

try:
    import lmdb
except ImportError:  # installed by `make bench` (bench/requirements.txt)
    lmdb = None

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
CAPACITY = 1 << 16
OPS = max(5_000, int(100_000 * SCALE))
MANAGER_OPS = max(500, OPS // 20)  # a proxy round trip costs tens of microseconds
BATCH = 100
LOADS = (0.5, 0.9)
PROCS = (1, 4)


def key_bytes(i):
    return struct.pack("<Q", i)


def spread(n_keys, ops, salt):
    """Keys to visit, all present, in an order of their own per process."""
    return [(i * 7919 + salt * 104_729) % n_keys for i in range(ops)]


def ours(scratch, load):
    """Work makers over a HashMap and a KvMap holding `load` of their entries."""
    n_keys = int(CAPACITY * load)
    hpath, kpath = os.path.join(scratch, f"h{load}"), os.path.join(scratch, f"k{load}")
    h = _quenlor.HashMap(hpath, CAPACITY, 8, 8)
    kv = _quenlor.KvMap(kpath, CAPACITY)
    assert h.insert_many([(key_bytes(i), key_bytes(i)) for i in range(n_keys)]) == n_keys
    kv.insert_many([(i, i) for i in range(n_keys)])

    def hash_map(op):
        def make(p):
            m = _quenlor.HashMap(hpath, CAPACITY, 8, 8)
            keys = [key_bytes(i) for i in spread(n_keys, OPS, p)]
            if op == "get":
                return lambda: [m.get(k) for k in keys]
            if op == "insert":
                return lambda: [m.insert(k, k) for k in keys]
            batches = [keys[i:i + BATCH] for i in range(0, len(keys), BATCH)]
            return lambda: [m.get_many(b) for b in batches]
        return make

    def kv_map(op):
        def make(p):
            m = _quenlor.KvMap(kpath, CAPACITY)
            keys = spread(n_keys, OPS, p)
            if op == "get":
                return lambda: [m.get(k) for k in keys]
            if op == "insert":
                return lambda: [m.insert(k, k) for k in keys]
            batches = [keys[i:i + BATCH] for i in range(0, len(keys), BATCH)]
            return lambda: [m.get_many(b) for b in batches]
        return make

    return n_keys, hash_map, kv_map


def lmdb_peer(scratch, n_keys):
    path = os.path.join(scratch, "lmdb")
    env = lmdb.open(path, map_size=1 << 30, sync=False)
    with env.begin(write=True) as txn:
        for i in range(n_keys):
            txn.put(key_bytes(i), key_bytes(i))
    env.close()

    def make_op(op):
        def make(p):
            e = lmdb.open(path, map_size=1 << 30, sync=False)
            keys = [key_bytes(i) for i in spread(n_keys, OPS, p)]

            def get():
                for k in keys:
                    with e.begin() as txn:
                        txn.get(k)

            def put():
                for k in keys:
                    with e.begin(write=True) as txn:
                        txn.put(k, k)

            def get_many():
                for i in range(0, len(keys), BATCH):
                    with e.begin() as txn:
                        [txn.get(k) for k in keys[i:i + BATCH]]

            return {"get": get, "insert": put, "get_many": get_many}[op]
        return make

    return make_op


def manager_peer(n_keys):
    manager = CTX.Manager()
    d = manager.dict({i: i for i in range(n_keys)})

    def make_op(op):
        def make(p):
            keys = spread(n_keys, MANAGER_OPS, p)
            if op == "get":
                return lambda: [d.get(k) for k in keys]
            if op == "insert":
                def put():
                    for k in keys:
                        d[k] = k
                return put
            return lambda: [[d.get(k) for k in keys[i:i + BATCH]] for i in range(0, len(keys), BATCH)]
        return make

    return manager, make_op


def main():
    titles = {"get": "One get of an 8-byte key", "insert": "One insert over a present key (an update)",
              "get_many": f"Batched gets, {BATCH} keys a call (per key)"}
    tables = {}
    with tempfile.TemporaryDirectory() as scratch:
        for op in titles:
            for procs in PROCS:
                who = "1 process" if procs == 1 else f"{procs} processes at once, in total"
                tables[(op, procs)] = Table(f"{titles[op]}, {who}", per_second)
        peers = {}
        for load in LOADS:
            n_keys, hash_map, kv_map = ours(scratch, load)
            for (op, procs), table in tables.items():
                pct = f"{int(load * 100)}% full"
                table.add(f"HashMap, {pct}", [in_processes(hash_map(op), procs, OPS) for _ in range(REPEATS)],
                          ours=True)
                table.add(f"KvMap, {pct}", [in_processes(kv_map(op), procs, OPS) for _ in range(REPEATS)],
                          ours=True)
            if load == LOADS[0]:
                peers["n_keys"] = n_keys
        n_keys = peers["n_keys"]
        if lmdb is not None:
            make_op = lmdb_peer(scratch, n_keys)
            for (op, procs), table in tables.items():
                label = "LMDB, one read transaction per batch" if op == "get_many" else (
                    "LMDB, one write transaction per put (sync off)" if op == "insert" else
                    "LMDB, one read transaction per get")
                table.add(label, [in_processes(make_op(op), procs, OPS) for _ in range(REPEATS)])
        manager, make_op = manager_peer(n_keys)
        for (op, procs), table in tables.items():
            table.add("multiprocessing.Manager dict", [in_processes(make_op(op), procs, MANAGER_OPS)
                                                       for _ in range(REPEATS)])
        manager.shutdown()
    for table in tables.values():
        table.print()
    save(__file__, list(tables.values()),
         notes=f"A map of {CAPACITY} entries; the peers hold the keys of the 50% map. Each process times its own "
               "loop; the rate of several is all their operations over the slowest one's time. Inserts replace "
               "the value of a present key, so the load stays where it was.")


if __name__ == "__main__":
    main()
