"""One-to-many delivery: BroadcastRing (one producer) and PubSub (four publishers) against the
fan-out a Python user would write instead, one multiprocessing.Queue per consumer.

Eight consumer processes each receive every item (16 bytes). The figure is items delivered per
second: items x consumers, from the moment every process is ready to the moment the last
consumer has its last item. Our rings are driven with their batch calls (256 items per publish,
up to 4096 per read); the queues once with one put per item and consumer, and once with 256
items per put (a list the consumer unpacks).

    python bench/broadcast_vs_queues.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import os
import shutil
import sys
import tempfile
import time

import _quenlor
from _table import Table, per_second, repeat, save
from _transfer import CTX, join_all

CONSUMERS = 8
PUBLISHERS = 4
ITEM = b"b" * 16
BATCH = 256
# One batch of distinct items (pickle would send one object 256 times as one).
ITEMS_OF_A_BATCH = [ITEM[:-2] + i.to_bytes(2, "little") for i in range(BATCH)]
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
ITEMS = max(8192, int(200_000 * SCALE)) // (BATCH * PUBLISHERS) * (BATCH * PUBLISHERS)
SCRATCH = None


def fresh_path():
    fresh_path.count = getattr(fresh_path, "count", 0) + 1
    return os.path.join(SCRATCH, f"ring{fresh_path.count}")


def run(producers, consumers):
    """Runs the producer and consumer bodies in processes of their own; answers items delivered
    per second. Each body gets (ready, finished) and calls ready.wait() once set up; a consumer
    stores its finishing time."""
    ready = CTX.Barrier(len(producers) + len(consumers) + 1)
    finished = CTX.Array("d", len(consumers))
    procs = [CTX.Process(target=body, args=(ready,)) for body in producers]
    procs += [CTX.Process(target=body, args=(ready, finished, i)) for i, body in enumerate(consumers)]
    for p in procs:
        p.start()
    ready.wait()
    start = time.perf_counter()
    join_all(procs, 180)
    return ITEMS * len(consumers) / (max(finished) - start)


def broadcast_ring():
    path = fresh_path()
    ring = _quenlor.BroadcastRing(path, 4096)
    ids = [ring.register_consumer() for _ in range(CONSUMERS)]  # registered before anything is published

    def produce(ready):
        push_many = _quenlor.BroadcastRing.open(path, 4096).push_many
        batch = ITEMS_OF_A_BATCH
        ready.wait()
        for _ in range(ITEMS // BATCH):
            sent = 0
            while sent < BATCH:
                if not (n := push_many(batch[sent:])):
                    os.sched_yield()  # the slowest reader is a ring behind
                sent += n

    def consumer(me):
        def consume(ready, finished, index):
            recv_many = _quenlor.BroadcastRing.open(path, 4096).recv_many
            ready.wait()
            got = 0
            while got < ITEMS:
                if not (n := len(recv_many(me, 4096))):
                    os.sched_yield()  # reads never wait: an idle reader lets the others run
                got += n
            finished[index] = time.perf_counter()
        return consume

    return run([produce], [consumer(me) for me in ids])


def pubsub():
    path = fresh_path()
    capacity = 1 << max(12, (ITEMS - 1).bit_length())  # keeps every item: nobody lags
    _quenlor.PubSub(path, capacity)

    def publisher(ready):
        publish_many = _quenlor.PubSub.open(path, capacity).publish_many
        batch = ITEMS_OF_A_BATCH
        ready.wait()
        for _ in range(ITEMS // BATCH // PUBLISHERS):
            publish_many(batch)

    def consume(ready, finished, index):
        next_many = _quenlor.PubSub.open(path, capacity).subscribe_from(0).next_many
        ready.wait()
        got = 0
        while got < ITEMS:
            if not (n := len(next_many(4096))):
                os.sched_yield()
            got += n
        finished[index] = time.perf_counter()

    return run([publisher] * PUBLISHERS, [consume] * CONSUMERS)


def queue_fan_out(batched):
    queues = [CTX.Queue() for _ in range(CONSUMERS)]

    def produce(ready):
        ready.wait()
        if batched:
            batch = ITEMS_OF_A_BATCH
            for _ in range(ITEMS // BATCH):
                for q in queues:
                    q.put(batch)
        else:
            for _ in range(ITEMS):
                for q in queues:
                    q.put(ITEM)

    def consume(ready, finished, index):
        get = queues[index].get
        ready.wait()
        got = 0
        while got < ITEMS:
            got += len(get()) if batched else (get() is not None)
        finished[index] = time.perf_counter()

    return run([produce], [consume] * CONSUMERS)


def main():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="quenlor-bench-")
    try:
        table = Table(f"Items delivered per second to {CONSUMERS} consumer processes, 16-byte items", per_second)
        table.add("BroadcastRing, one producer", repeat(broadcast_ring), ours=True)
        table.add(f"PubSub, {PUBLISHERS} publishers", repeat(pubsub), ours=True)
        table.add("a multiprocessing.Queue per consumer, one put per item", repeat(lambda: queue_fan_out(False)))
        table.add(f"a multiprocessing.Queue per consumer, {BATCH} items per put", repeat(lambda: queue_fan_out(True)))
        table.print()
        save(__file__, [table], notes=(
            f"{ITEMS} items per run, each batch 256 distinct items. The ring readers poll (their "
            "reads never wait) and yield when idle; the queue readers block in the kernel. With "
            "eight readers on eight shared processors the ring figures swing with the machine's load."))
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
