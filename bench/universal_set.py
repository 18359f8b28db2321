"""Universal against a multiprocessing.Manager dict used as a set, the shared set a Python
user would reach for: inserts and lookups of u64 values in a set of 10,000, in the list
form and in the map form, from 1 process and from 4 at once; and how long a migration
takes per million values.

    python bench/universal_set.py
    QUENLOR_BENCH_SCALE=0.2 python ...   # shorter runs
"""
import os
import tempfile
import time

import _quenlor
from _procs import CTX, in_processes
from _table import REPEATS, Table, per_second, save, seconds

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
VALUES = 10_000
OPS = max(2_000, int(50_000 * SCALE))
LIST_LOOKUPS = max(50, int(500 * SCALE))  # a list-form lookup walks all 10,000 values
MANAGER_OPS = max(500, OPS // 20)
MIGRATED = max(100_000, int(1_000_000 * SCALE))


def spread(p, ops):
    return [(i * 7919 + p * 104_729) % VALUES for i in range(ops)]


def universal_work(path, capacity, op, ops):
    def make(p):
        s = _quenlor.Universal.open(path, capacity)
        values = spread(p, ops)
        if op == "insert":
            return lambda: [s.insert(v) for v in values]
        return lambda: [s.contains(v) for v in values]
    return make


def main():
    tables = {}
    with tempfile.TemporaryDirectory() as scratch:
        manager = CTX.Manager()
        d = manager.dict({v: True for v in range(VALUES)})

        def manager_work(op):
            def make(p):
                values = spread(p, MANAGER_OPS)
                if op == "insert":
                    def put():
                        for v in values:
                            d[v] = True
                    return put
                return lambda: [v in d for v in values]
            return make

        for op in ("insert", "contains"):
            for procs in (1, 4):
                who = "1 process" if procs == 1 else f"{procs} processes at once, in total"
                tables[(op, procs)] = Table(f"Universal.{op} in a set of {VALUES:,} values, {who}", per_second)
        for form in ("map", "list"):
            for (op, procs), table in tables.items():
                samples = []
                for r in range(REPEATS):
                    # The list form keeps every insert: a fresh set per run keeps it at its size.
                    path = os.path.join(scratch, f"{form}-{op}-{procs}-{r}")
                    capacity = VALUES + procs * OPS + 1 if form == "list" else 1 << 16
                    s = _quenlor.Universal(path, capacity)
                    s.insert_many(range(VALUES))
                    s.migrate_to(form)
                    ops = LIST_LOOKUPS if (form, op) == ("list", "contains") else OPS
                    samples.append(in_processes(universal_work(path, capacity, op, ops), procs, ops))
                table.add(f"{form} form", samples, ours=True)
        for (op, procs), table in tables.items():
            table.add("multiprocessing.Manager dict as a set",
                      [in_processes(manager_work(op), procs, MANAGER_OPS) for _ in range(REPEATS)])
        manager.shutdown()

        moves = Table(f"migrate_to, per million values (a set of {MIGRATED:,})", seconds, lower_is_better=True)
        to_map, to_list = [], []
        for r in range(REPEATS):
            s = _quenlor.Universal(os.path.join(scratch, f"move{r}"), 2 * MIGRATED)
            s.insert_many(range(MIGRATED))
            start = time.perf_counter()
            s.migrate_to("map")
            to_map.append((time.perf_counter() - start) * 1_000_000 / MIGRATED)
            start = time.perf_counter()
            s.migrate_to("list")
            to_list.append((time.perf_counter() - start) * 1_000_000 / MIGRATED)
        moves.add("list to map", to_map, ours=True)
        moves.add("map to list", to_list, ours=True)
    out = [*tables.values(), moves]
    for table in out:
        table.print()
    save(__file__, out, notes="A list-form lookup walks the whole list, so its rate is per lookup over 10,000 "
                              "values; the map form probes. Each process times its own loop; the rate of several "
                              "is all their operations over the slowest one's time.")


if __name__ == "__main__":
    main()
