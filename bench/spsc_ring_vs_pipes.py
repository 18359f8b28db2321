"""SpscRing against what a Python user would pick to move small items between two processes:
multiprocessing.Pipe (send_bytes / recv_bytes) and faster-fifo (single and batched calls).

One producer and one consumer process, 16-byte items. Throughput is items per second from the
consumer's first look to its last item, with single calls and with batched calls; the round
trip sends an item to an echoing process over one ring (or pipe, or queue) and back over a
second one. SpscRing never waits, so both of its ends poll; Pipe and faster-fifo block.

    python bench/spsc_ring_vs_pipes.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import os
import shutil
import statistics
import sys
import tempfile

import _quenlor
from _table import Table, per_second, repeat, save, seconds
from _transfer import FasterFifoTransport, PipeTransport, faster_fifo, round_trips, throughput, until_sent, until_there

ITEM = b"q" * 16
BATCH = 256
CAPACITY = 4096
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
SINGLE_ITEMS = max(2000, int(200_000 * SCALE))
BATCHED_ITEMS = max(20_000, int(4_000_000 * SCALE))
ROUND_TRIPS = max(1000, int(20_000 * SCALE))
SCRATCH = None  # the run's temporary directory


def fresh_path():
    fresh_path.count = getattr(fresh_path, "count", 0) + 1
    return os.path.join(SCRATCH, f"ring{fresh_path.count}")


# ---- transports: make() in the parent; each end's calls made in the child -------------------

class RingSingle:
    name = "SpscRing push / pop"

    def make(self):
        path = fresh_path()
        _quenlor.SpscRing(path, CAPACITY)
        return path

    def sender(self, path):
        return until_sent(_quenlor.SpscRing.open(path, CAPACITY).push)

    def receiver(self, path):
        return until_there(_quenlor.SpscRing.open(path, CAPACITY).pop)


class RingBuffer(RingSingle):
    name = "SpscRing push_buffer / pop_buffer"

    def batch_sender(self, path):
        push_buffer = _quenlor.SpscRing.open(path, CAPACITY).push_buffer

        def send_all(batch):
            data = b"".join(batch)
            sent = 0
            while sent < len(batch):
                sent += push_buffer(data[len(ITEM) * sent:], len(ITEM))
        return send_all

    def batch_receiver(self, path):
        pop_buffer = _quenlor.SpscRing.open(path, CAPACITY).pop_buffer
        return lambda: pop_buffer(BATCH)[1]


class RingMany(RingSingle):
    name = "SpscRing push_many / pop_many"

    def batch_sender(self, path):
        push_many = _quenlor.SpscRing.open(path, CAPACITY).push_many

        def send_all(batch):
            sent = 0
            while sent < len(batch):
                sent += push_many(batch[sent:])
        return send_all

    def batch_receiver(self, path):
        pop_many = _quenlor.SpscRing.open(path, CAPACITY).pop_many
        return lambda: len(pop_many(BATCH))


# What each peer's row measures.
SINGLE_LABELS = {"multiprocessing.Pipe": "multiprocessing.Pipe send_bytes / recv_bytes",
                 "faster-fifo": "faster-fifo put / get"}


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def main():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="quenlor-bench-")
    try:
        peers_single = [PipeTransport()] + ([FasterFifoTransport(BATCH)] if faster_fifo else [])
        peers_batched = [FasterFifoTransport(BATCH)] if faster_fifo else []
        if not faster_fifo:
            print("faster-fifo is not installed: its rows are left out", file=sys.stderr)

        single = Table("Items per second between two processes, one call per 16-byte item", per_second)
        single.add(RingSingle.name, repeat(lambda: throughput(RingSingle(), SINGLE_ITEMS, ITEM)), ours=True)
        for peer in peers_single:
            single.add(SINGLE_LABELS[peer.name], repeat(lambda: throughput(peer, SINGLE_ITEMS, ITEM)))
        single.print()

        batched = Table(f"Items per second between two processes, {BATCH} 16-byte items per call", per_second)
        batched.add(RingBuffer.name, repeat(lambda: throughput(RingBuffer(), BATCHED_ITEMS, ITEM, BATCH)), ours=True)
        batched.add(RingMany.name, repeat(lambda: throughput(RingMany(), BATCHED_ITEMS, ITEM, BATCH)), ours=True)
        for peer in peers_batched:
            batched.add("faster-fifo put_many / get_many", repeat(lambda: throughput(peer, BATCHED_ITEMS // 4, ITEM, BATCH)))
        batched.print()

        trips = {SINGLE_LABELS.get(t.name, t.name): [] for t in [RingSingle()] + peers_single}
        for transport in [RingSingle()] + peers_single:
            for _ in range(3):
                trips[SINGLE_LABELS.get(transport.name, transport.name)].append(round_trips(transport, ROUND_TRIPS, ITEM))
        median = Table("Round trip of one 16-byte item over two rings (or pipes, or queues): median",
                       seconds, lower_is_better=True)
        p99 = Table("Round trip of one 16-byte item: 99th percentile", seconds, lower_is_better=True)
        for name, runs in trips.items():
            ours = name == RingSingle.name
            median.add(name, [statistics.median(r) for r in runs], ours=ours)
            p99.add(name, [percentile(r, 0.99) for r in runs], ours=ours)
        median.print()
        p99.print()

        save(__file__, [single, batched, median, p99], notes=(
            "SpscRing polls: its ends spin on push and pop, each on a processor of its own, while "
            "Pipe and faster-fifo block in the kernel. The buffer calls move 16-byte items packed "
            "in one bytes object; each item still takes a 64-byte slot and pops as 64 bytes."))
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)


if __name__ == "__main__":
    main()
