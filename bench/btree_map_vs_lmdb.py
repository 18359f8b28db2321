"""BTreeMap against LMDB, the ordered memory-mapped store a user would pick instead.

From Python, 8-byte keys and values, a million keys in random order: inserts (ours one
`insert` each; LMDB one write transaction committed per insert) measured over each tenth of
the fill, then `get` of random present keys (ours one call; LMDB one read transaction per
get). LMDB is opened without a sync per commit, since an insert here does not flush either.

    python bench/btree_map_vs_lmdb.py
    QUENLOR_BENCH_SCALE=0.1 python ...           # shorter runs
"""
import os
import random
import tempfile
import time

import _quenlor
from _table import Table, per_second, repeat, save

try:
    import lmdb
except ImportError:  # installed by `make bench` (bench/requirements.txt)
    lmdb = None

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
KEYS = max(20_000, int(1_000_000 * SCALE))
GETS = max(20_000, int(200_000 * SCALE))
BATCHES = 10


def rate(loop, items):
    start = time.perf_counter()
    loop(items)
    return len(items) / (time.perf_counter() - start)


def fill_rates(insert_all, pairs):
    step = len(pairs) // BATCHES
    return [rate(insert_all, pairs[i * step:(i + 1) * step]) for i in range(BATCHES)]


def main():
    rnd = random.Random(1)
    keys = rnd.sample(range(1 << 62), KEYS)
    pairs = [(k.to_bytes(8, "big"), (k * 7 % (1 << 64)).to_bytes(8, "little")) for k in keys]
    probes = [pairs[rnd.randrange(KEYS)][0] for _ in range(GETS)]
    with tempfile.TemporaryDirectory() as scratch:
        inserts = Table(f"Inserting {KEYS:,} 8-byte keys with 8-byte values, one call each", per_second)
        gets = Table(f"Getting a present key out of {KEYS:,}, one call each", per_second)

        m = _quenlor.BTreeMap(os.path.join(scratch, "map"), KEYS // 3, 8, 8)

        def ours_insert(batch):
            insert = m.insert
            for k, v in batch:
                insert(k, v)

        def ours_get(batch):
            get = m.get
            for k in batch:
                get(k)

        inserts.add("BTreeMap.insert", fill_rates(ours_insert, pairs), ours=True)
        gets.add("BTreeMap.get", repeat(lambda: rate(ours_get, probes)), ours=True)
        assert len(m) == KEYS and m.get(probes[0]) is not None

        if lmdb is not None:
            env = lmdb.open(os.path.join(scratch, "lmdb"), map_size=1 << 31, sync=False, metasync=False)

            def lmdb_insert(batch):
                begin = env.begin
                for k, v in batch:
                    with begin(write=True) as txn:
                        txn.put(k, v)

            def lmdb_get(batch):
                begin = env.begin
                for k in batch:
                    with begin() as txn:
                        txn.get(k)

            inserts.add("LMDB, one commit per put (py-lmdb)", fill_rates(lmdb_insert, pairs))
            gets.add("LMDB, one read transaction per get (py-lmdb)", repeat(lambda: rate(lmdb_get, probes)))
            env.close()

        for table in (inserts, gets):
            table.print()
        save(__file__, [inserts, gets],
             notes="Every figure includes the cost of one call from Python. The insert rows are the "
                   "ten tenths of one fill of an empty map, so their spread includes the map growing. "
                   "LMDB runs without a sync per commit (sync=False, metasync=False).")


if __name__ == "__main__":
    main()
