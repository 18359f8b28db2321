"""Ring against Channel and faster-fifo: one producer process and one consumer process,
52-byte items, one item per call and batches of 256.

Neither Ring nor a polling Channel waits: each side retries until its call succeeds, which
is how a Ring is used (it has no waiting calls). faster-fifo's put and get wait in the
kernel. The ratios printed compare the first Ring row with each peer.

    python bench/ring_vs_channel.py     # about a minute
    QUENLOR_BENCH_SCALE=0.2 python ...  # shorter runs
"""
import itertools
import os
import tempfile

import _quenlor
from _table import Table, per_second, repeat, save
from _transfer import FasterFifoTransport, PollingChannelTransport, faster_fifo, throughput

ITEM = b"r" * 52
BATCH = 256
CAPACITY = 8192
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
SCRATCH = None
_names = itertools.count()


def items(n):
    return max(1000, int(n * SCALE))


class RingTransport:
    """Children attach by path and register as they would in separate programs."""
    name = "Ring"
    batched = True

    def make(self):
        path = os.path.join(SCRATCH, f"ring{next(_names)}")
        _quenlor.Ring(path, CAPACITY)
        return path

    def _producer(self, path):
        ring = _quenlor.Ring.open(path, CAPACITY)
        return ring, ring.register_producer()

    def _consumer(self, path):
        ring = _quenlor.Ring.open(path, CAPACITY)
        return ring, ring.register_consumer()

    def sender(self, path):
        ring, p = self._producer(path)
        send = ring.send

        def send_until_sent(item):
            while not send(p, item):
                pass
        return send_until_sent

    def receiver(self, path):
        ring, c = self._consumer(path)
        recv = ring.recv

        def recv_until_there():
            while (item := recv(c)) is None:
                pass
            return item
        return recv_until_there

    def batch_sender(self, path):
        ring, p = self._producer(path)
        send_many = ring.send_many

        def send_all(batch):
            sent = send_many(p, batch)
            while sent < len(batch):
                sent += send_many(p, batch[sent:])
        return send_all

    def batch_receiver(self, path):
        ring, c = self._consumer(path)
        recv_many = ring.recv_many
        return lambda: len(recv_many(c, BATCH))


def main():
    global SCRATCH
    with tempfile.TemporaryDirectory(prefix="quenlor-bench-") as SCRATCH:
        run_all()


def run_all():
    ring, channel = RingTransport(), PollingChannelTransport(SCRATCH, CAPACITY, BATCH)
    peers = [channel]
    if faster_fifo is not None:
        peers.append(FasterFifoTransport(BATCH))
    else:
        print("faster-fifo is not installed (make bench installs it); it is left out\n")

    single = Table("One way, one 52-byte item per call: items per second", per_second)
    for t in [ring] + peers:
        n = items(100_000 if t.name == "faster-fifo" else 1_000_000)
        single.add(t.name, repeat(lambda: throughput(t, n, ITEM)), ours=t is ring)
    single.print()

    batched = Table(f"One way, batches of {BATCH} items of 52 bytes: items per second", per_second)
    labels = {"Ring": "Ring, send_many/recv_many", "Channel": "Channel, send_many/recv_many",
              "faster-fifo": "faster-fifo, put_many/get_many"}
    for t in [ring] + peers:
        n = items(1_000_000 if t.name == "faster-fifo" else 4_000_000)
        batched.add(labels[t.name], repeat(lambda: throughput(t, n, ITEM, BATCH)), ours=t is ring)
    batched.print()

    save(__file__, [single, batched], notes="""
Ring and Channel both poll (a Ring has no waiting calls; the Channel is used the same way so
the two are compared like for like); faster-fifo's calls wait in the kernel. Capacity 8,192
slots for both rings; faster-fifo gets a 16 MiB buffer.
""")


if __name__ == "__main__":
    main()
