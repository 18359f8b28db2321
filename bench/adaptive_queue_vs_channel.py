"""AdaptiveQueue, held in each of its shapes, against Channel and faster-fifo: one sender
process and one receiver process, 52-byte items, one item per call and batches of 256.

AdaptiveQueue and Channel are polled (send and recv retried until they succeed), so the two
are compared like for like; faster-fifo's put and get wait in the kernel. Each queue is held
in one shape for the whole run (`change_shape_to`), so the figures are those of the ring and of
the work-stealing deque underneath. The ratios printed compare each AdaptiveQueue row with each
peer.

    python bench/adaptive_queue_vs_channel.py     # about two minutes
    QUENLOR_BENCH_SCALE=0.2 python ...            # shorter runs
"""
import itertools
import os
import tempfile

import _quenlor
from _table import Table, per_second, repeat, save
from _transfer import FasterFifoTransport, PollingChannelTransport, faster_fifo, throughput, until_sent, until_there

ITEM = b"a" * 52
BATCH = 256
CAPACITY = 8192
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

    def __init__(self, shape):
        self.shape = shape
        self.name = f"AdaptiveQueue ({shape})"

    def make(self):
        return os.path.join(SCRATCH, f"aq{next(_names)}.bin")

    def _open(self, path):
        queue = _quenlor.AdaptiveQueue(path, capacity=CAPACITY)
        queue.change_shape_to(self.shape)
        return queue

    def sender(self, path):
        return until_sent(self._open(path).send)

    def receiver(self, path):
        return until_there(self._open(path).recv)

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
    peers = [PollingChannelTransport(SCRATCH, CAPACITY, BATCH)]
    if faster_fifo is not None:
        peers.append(FasterFifoTransport(BATCH))
    else:
        print("faster-fifo is not installed (make bench installs it); it is left out\n")

    single = Table("One way, one 52-byte item per call: items per second", per_second)
    for t in ours + peers:
        n = items(100_000 if t.name == "faster-fifo" else 1_000_000)
        single.add(t.name, repeat(lambda: throughput(t, n, ITEM)), ours=t in ours)
    single.print()

    batched = Table(f"One way, batches of {BATCH} items of 52 bytes: items per second", per_second)
    calls = {"faster-fifo": "put_many/get_many"}
    for t in ours + peers:
        n = items(1_000_000 if t.name == "faster-fifo" else 4_000_000)
        label = f"{t.name}, {calls.get(t.name, 'send_many/recv_many')}"
        batched.add(label, repeat(lambda: throughput(t, n, ITEM, BATCH)), ours=t in ours)
    batched.print()

    deque_ratios = "\n".join(deque_against_peers(table, len(ours)) for table in (single, batched))
    print(deque_ratios + "\n")
    save(__file__, [single, batched], notes=f"""
AdaptiveQueue and Channel both poll (send and recv retried until they succeed; the
AdaptiveQueue's send_many waits for room itself); faster-fifo's calls wait in the kernel. Each
AdaptiveQueue is held in one shape for the run. Capacity 8,192 slots for the AdaptiveQueue and
the Channel; faster-fifo gets a 16 MiB buffer. "ours against it" compares the first
AdaptiveQueue row (the ring) with each peer; the deque against each peer:

{deque_ratios}
""")


def deque_against_peers(table, ours):
    """The second of our rows (the deque) against each peer, one line each."""
    deque = table.rows[1]
    return "\n".join(f"- {deque.label} against {peer.label}: {deque.median / peer.median:.2f}x"
                     for peer in table.rows[ours:])

if __name__ == "__main__":
    main()
