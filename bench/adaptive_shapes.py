"""Nanoseconds per 64-byte item through the adaptive ring in its Spsc shape (one producer)
and its Mpsc shape (two producers), between threads and between processes, beside
boost::lockfree::spsc_queue and moodycamel::ConcurrentQueue (Debian's libboost1.81-dev and
libconcurrentqueue-dev, installed by make bench), and the cost of one Mpmc receive over 64
rings. The native part runs build/bench/adaptive_shapes."""
import os
import pathlib
import subprocess

import _quenlor
from _table import REPEATS, Table, save, seconds

ITEMS = int(2_000_000 * float(os.environ.get("QUENLOR_BENCH_SCALE", "1")))
BINARY = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "adaptive_shapes"


def runs():
    rows = {}
    for i in range(REPEATS):
        out = subprocess.run([str(BINARY), f"bench_shapes_{os.getpid()}_{i}", str(ITEMS)], check=True,
                             capture_output=True, text=True, timeout=600)
        for line in out.stdout.splitlines():
            name, ns = line.split()
            rows.setdefault(name, []).append(float(ns) * 1e-9)
    return rows


def table(title, rows, ours, peers):
    t = Table(title, seconds, lower_is_better=True)
    for label, key in ours:
        t.add(label, rows[key], ours=True)
    for label, key in peers:
        if key in rows:
            t.add(label, rows[key])
    t.print()
    return t


def main():
    rows = runs()
    tables = [
        table("One 64-byte item between two threads, one producer", rows,
              [("adaptive ring, Spsc shape", "spsc_threads")],
              [("boost::lockfree::spsc_queue", "boost_threads"),
               ("moodycamel::ConcurrentQueue", "moodycamel_spsc_threads")]),
        table("One 64-byte item between two processes, one producer", rows,
              [("adaptive ring, Spsc shape (shared memory)", "spsc_processes")],
              [("boost::lockfree::spsc_queue in shared memory", "boost_processes")]),
        table("One 64-byte item from two producer threads to one consumer", rows,
              [("adaptive ring, Mpsc shape", "mpsc_threads")],
              [("moodycamel::ConcurrentQueue", "moodycamel_mpsc_threads")]),
        table("One 64-byte item from two producer processes to one consumer", rows,
              [("adaptive ring, Mpsc shape (shared memory)", "mpsc_processes")], []),
        table("One Mpmc receive over 64 rings, one thread", rows,
              [("every ring empty", "mpmc_scan_empty"), ("the item in the last ring scanned", "mpmc_scan_last")],
              []),
    ]
    save(__file__, tables, notes=(
        "Items carry a number the consumer checks for each producer's order; each figure is the whole "
        "run's time over its items. moodycamel's queue cannot live in memory two processes share, so the "
        "process tables compare with boost's queue only. An Mpmc receive reads every ring's owner word in "
        "the peer table, so an empty scan costs about 9 ns a ring."))


if __name__ == "__main__":
    main()
