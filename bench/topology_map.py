"""TopologyMap.record_send from 4 processes at once, against the counter matrix a
Python user would build instead: a multiprocessing.Array of counts updated under its
lock. Each process records sends to the three others in turn; the figure is sends
recorded per second over all four processes.

    python bench/topology_map.py
    QUENLOR_BENCH_SCALE=0.2 python ...   # shorter runs
"""
import multiprocessing
import os
import tempfile
import time

import _quenlor
from _table import Table, per_second, repeat, save

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
SENDS = max(10_000, int(200_000 * SCALE))
PROCESSES = 4


def topology_worker(path, me, start, sends):
    m = _quenlor.TopologyMap.open(path, PROCESSES)
    record = m.record_send
    start.wait()
    for i in range(sends):
        record(me, (me + 1 + i % 3) % PROCESSES)


def array_worker(counts, me, start, sends):
    start.wait()
    for i in range(sends):
        r = (me + 1 + i % 3) % PROCESSES
        with counts.get_lock():
            counts[me * PROCESSES + r] += 1


def run(target, args_of, sends):
    """Sends per second over all processes, from the common start to the last end."""
    start = multiprocessing.Barrier(PROCESSES + 1)
    workers = [multiprocessing.Process(target=target, args=(*args_of(me), start, sends)) for me in range(PROCESSES)]
    for w in workers:
        w.start()
    start.wait()
    began = time.perf_counter()
    for w in workers:
        w.join(timeout=300)
        assert w.exitcode == 0
    return PROCESSES * sends / (time.perf_counter() - began)


def main():
    multiprocessing.set_start_method("fork", force=True)
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "topology")
        _quenlor.TopologyMap(path, PROCESSES)
        ours = repeat(lambda: run(topology_worker, lambda me: (path, me), SENDS))
    counts = multiprocessing.Array("Q", PROCESSES * PROCESSES)
    peer = repeat(lambda: run(array_worker, lambda me: (counts, me), max(2_000, SENDS // 10)))
    table = Table(f"Sends recorded per second, {PROCESSES} processes at once", per_second)
    table.add("TopologyMap.record_send", ours, ours=True)
    table.add("multiprocessing.Array under its lock", peer)
    table.print()
    save(__file__, [table], notes="Each count of the map is one atomic add in the shared file; the peer takes "
                                  "the array's lock for every update.")


if __name__ == "__main__":
    main()
