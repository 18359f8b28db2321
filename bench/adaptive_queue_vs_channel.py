"""AdaptiveQueue, held in each of its shapes, against Channel, faster-fifo and multiprocessing:
one sender process and one receiver process, 52-byte items, one item per call and batches of
256; then blocking use, with a queue of 8 slots both ends keep waiting for and the round trip
of one item to an echoing process and back.

"polling" rows retry send and recv until they succeed (the AdaptiveQueue's send_many waits for
room itself); "plain" rows use send_for and recv_for, which park until they can go on, every
send waking a parked receiver and every receive a parked sender, in whichever process.
faster-fifo's and multiprocessing's calls wait in the kernel. Each queue is held in one shape
for the whole run (`change_shape_to`), so the figures are those of the ring and of the
work-stealing deque underneath. The ratios printed compare each AdaptiveQueue row with each
peer.

    python bench/adaptive_queue_vs_channel.py     # about two minutes
    QUENLOR_BENCH_SCALE=0.2 python ...            # shorter runs
"""
import itertools
import os
import tempfile

import _quenlor
from _table import Table, per_second, repeat, save, seconds
from _transfer import (ChannelTransport, FasterFifoTransport, PipeTransport, PollingChannelTransport, QueueTransport,
                       faster_fifo, round_trips, throughput, until_sent, until_there)

ITEM = b"a" * 52
BATCH = 256
CAPACITY = 8192
SMALL = 8  # the queue of the blocking-on-both-ends measurement
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
SCRATCH = None
_names = itertools.count()


def items(n):
    return max(1000, int(n * SCALE))


class AdaptiveQueueTransport:
    """Every process builds its own handle on the path, as separate programs would. A
    constructor puts the queue back on the ring, so each side asks for the shape after its
    own constructor: whichever builds last, the queue ends in the shape asked for before the
    first item is sent."""
    batched = True

    def __init__(self, shape, mode="polling", capacity=CAPACITY):
        self.shape, self.mode, self.capacity = shape, mode, capacity
        self.name = f"AdaptiveQueue ({shape})" + (", plain" if mode == "plain" else "")

    def make(self):
        return os.path.join(SCRATCH, f"aq{next(_names)}.bin")

    def _open(self, path):
        queue = _quenlor.AdaptiveQueue(path, capacity=self.capacity)
        queue.change_shape_to(self.shape)
        return queue

    def sender(self, path):
        queue = self._open(path)
        return queue.send_for if self.mode == "plain" else until_sent(queue.send)

    def receiver(self, path):
        queue = self._open(path)
        return queue.recv_for if self.mode == "plain" else until_there(queue.recv)

    def batch_sender(self, path):
        # send_many waits for room itself.
        return self._open(path).send_many

    def batch_receiver(self, path):
        recv_many = self._open(path).recv_many
        return lambda: len(recv_many(BATCH))


def main():
    global SCRATCH
    with tempfile.TemporaryDirectory(prefix="quenlor-bench-") as SCRATCH:
        run_all()


def run_all():
    ours = [AdaptiveQueueTransport("ring"), AdaptiveQueueTransport("work_stealing")]
    plain = AdaptiveQueueTransport("ring", "plain")
    peers = [PollingChannelTransport(SCRATCH, CAPACITY, BATCH)]
    if faster_fifo is not None:
        peers.append(FasterFifoTransport(BATCH))
    else:
        print("faster-fifo is not installed (make bench installs it); it is left out\n")
    counts = {"faster-fifo": 100_000}
    tables = []

    single = Table("One way, one 52-byte item per call: items per second", per_second)
    for t in ours + [plain] + peers:
        n = items(counts.get(t.name, 1_000_000))
        single.add(t.name, repeat(lambda: throughput(t, n, ITEM)), ours=t in ours or t is plain)
    single.print()
    tables.append(single)

    batched = Table(f"One way, batches of {BATCH} items of 52 bytes: items per second", per_second)
    calls = {"faster-fifo": "put_many/get_many"}
    for t in ours + peers:
        n = items(1_000_000 if t.name == "faster-fifo" else 4_000_000)
        label = f"{t.name}, {calls.get(t.name, 'send_many/recv_many')}"
        batched.add(label, repeat(lambda: throughput(t, n, ITEM, BATCH)), ours=t in ours)
    batched.print()
    tables.append(batched)

    blocking = [AdaptiveQueueTransport("ring", "plain", SMALL), AdaptiveQueueTransport("work_stealing", "plain", SMALL),
                AdaptiveQueueTransport("ring", "polling", SMALL)]
    small = Table(f"One way through a queue of {SMALL} slots, both ends waiting: items per second", per_second)
    for t in blocking + [ChannelTransport(SCRATCH, SMALL, "plain"), QueueTransport(SMALL)]:
        label = f"multiprocessing.Queue({SMALL})" if isinstance(t, QueueTransport) else t.name
        small.add(label, repeat(lambda: throughput(t, items(100_000), ITEM)), ours=t in blocking)
    small.print()
    tables.append(small)

    # A constructor puts the queue back on the ring, and both processes build handles on both
    # queues: the round trip runs on the ring.
    trips = Table("Round trip: one 52-byte item to an echoing process and back, median trip", seconds,
                  lower_is_better=True)
    mine = [plain, AdaptiveQueueTransport("ring")]
    for t in mine + [ChannelTransport(SCRATCH, CAPACITY, "plain"), PipeTransport(), QueueTransport()]:
        trips.add(t.name, repeat(lambda: median(round_trips(t, items(10_000), ITEM))), ours=t in mine)
    trips.print()
    tables.append(trips)

    deque_ratios = "\n".join(deque_against_peers(table, ours) for table in (single, batched))
    print(deque_ratios + "\n")
    save(__file__, tables, notes=f"""
"polling" rows retry send and recv until they succeed (the AdaptiveQueue's send_many waits for
room itself); "plain" rows use send_for and recv_for, which park until they can go on: every
send wakes a parked receiver and every receive a parked sender, whichever handle or process
made them. faster-fifo's and multiprocessing's calls wait in the kernel. Each AdaptiveQueue is
held in one shape for the run. Capacity 8,192 slots for the AdaptiveQueue and the Channel
(8 in the table of both ends waiting); faster-fifo gets a 16 MiB buffer. "ours against it"
compares the first AdaptiveQueue row with each peer; the deque against each peer:

{deque_ratios}
""")


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def deque_against_peers(table, ours):
    """The second of our rows (the deque) against each peer, one line each."""
    deque = table.rows[1]
    return "\n".join(f"- {deque.label} against {peer.label}: {deque.median / peer.median:.2f}x"
                     for peer in table.rows if not peer.ours)

if __name__ == "__main__":
    main()
