"""Putting stamped items back in order: ReorderWindow against the same window written with
heapq, and a drainer's merged receive against an unordered receive of the same ring.

The window: 200,000 items of 16 bytes whose stamps arrive out of order by up to 6 places,
pushed one at a time and taken as soon as more than 8 are held (the receiver's window),
then flushed. Both windows release the same items in the same order.

The ring: a counter-stamped Ring with two producers whose rings hold 32,768 items each,
received in one process with recv_many of 4,096: once unordered (the shapes' own order)
and once merged by stamp (the drainer's lease and a scan of both rings per item); and
through an OrderedReceiver's drain, which adds the window.

    python bench/reorder_window.py      # about half a minute
"""
import heapq
import os
import random
import tempfile
import time

import _quenlor
from _table import Table, in_turns, per_second, repeat, save

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
ITEMS = max(10_000, int(200_000 * SCALE))
WINDOW = 8
PER_RING = 32_768


class HeapqWindow:
    """The same window over heapq: (stamp, arrival, payload) entries, the same growth."""

    def __init__(self, floor=8, cap=1024):
        self.held, self.window, self.cap = [], floor, max(cap, floor)
        self.arrivals = self.corrections = 0
        self.last = None

    def push(self, stamp, payload):
        heapq.heappush(self.held, (stamp, self.arrivals, payload[:56]))
        self.arrivals += 1

    def flush(self):
        if not self.held:
            return None
        stamp, _, payload = heapq.heappop(self.held)
        if self.last is not None and stamp < self.last:
            self.corrections += 1
            self.window = max(1, min(self.cap, 2 * self.window))
        self.last = stamp
        return payload, stamp

    def take(self):
        return self.flush() if len(self.held) > self.window else None


def jittered_stamps(n):
    rng = random.Random(7)
    stamps = list(range(1, n + 1))
    for i in range(0, n - 6, 6):  # shuffle within runs of six
        run = stamps[i:i + 6]
        rng.shuffle(run)
        stamps[i:i + 6] = run
    return stamps


STAMPS = jittered_stamps(ITEMS)
PAYLOAD = b"p" * 16


def window_rate(make):
    w = make()
    push, take = w.push, w.take
    start = time.perf_counter()
    out = 0
    for s in STAMPS:
        push(s, PAYLOAD)
        if take() is not None:
            out += 1
    while w.flush() is not None:
        out += 1
    elapsed = time.perf_counter() - start
    assert out == ITEMS
    return ITEMS / elapsed


def filled_ring(scratch, n):
    path = os.path.join(scratch, f"r{n}")
    ring = _quenlor.Ring(path, PER_RING, max_producers=2, stamps="counter")
    producers = [ring.register_producer(), ring.register_producer()]
    consumer = ring.register_consumer()
    item = b"i" * 16
    for _ in range(PER_RING):
        for p in producers:
            assert ring.send(p, item)
    return ring, consumer


def receive_rate(scratch, mode, counter=[0]):
    counter[0] += 1
    ring, consumer = filled_ring(scratch, counter[0])
    total = 2 * PER_RING
    got = 0
    if mode == "drain":
        drain = ring.ordered_receiver(consumer).drain
        start = time.perf_counter()
        while got < total:
            got += len(drain(4096))
    else:
        if mode == "merged":
            ring.ordered_receiver(consumer)  # sets merge_by_stamp and nothing else
        recv_many = ring.recv_many
        start = time.perf_counter()
        while got < total:
            got += len(recv_many(consumer, 4096))
    return total / (time.perf_counter() - start)


def main():
    windows = Table(f"Reorder window, push and take {ITEMS:,} items out of order by up to 6: items per second",
                    per_second)
    rates = in_turns({"ReorderWindow": lambda: window_rate(_quenlor.ReorderWindow),
                      "heapq": lambda: window_rate(HeapqWindow)})
    windows.add("ReorderWindow", rates["ReorderWindow"], ours=True)
    windows.add("the same window over heapq", rates["heapq"])
    windows.print()

    with tempfile.TemporaryDirectory(prefix="quenlor-bench-") as scratch:
        merged = Table(f"Receiving {2 * PER_RING:,} stamped items from two producers' rings: items per second",
                       per_second)
        merged.add("merged by stamp (recv_many)", repeat(lambda: receive_rate(scratch, "merged")), ours=True)
        merged.add("OrderedReceiver.drain (merged, with its window)",
                   repeat(lambda: receive_rate(scratch, "drain")), ours=True)
        merged.add("unordered (recv_many)", repeat(lambda: receive_rate(scratch, "unordered")))
        merged.print()

    save(__file__, [windows, merged], notes="""
The heapq window is the Python a user would write: heappush of (stamp, arrival, payload)
and heappop once more than the window are held, with the same correction rule. Both windows
take the same calls per item (push, then take) and answer the same (payload, stamp) tuples,
and their runs alternate, so load from elsewhere falls on both alike. The ring
rows receive in one process what two producers left in their rings, so they measure the
receive alone; the unordered row is the peer the merged receive is held against.
""")


if __name__ == "__main__":
    main()
