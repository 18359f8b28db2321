"""Channel against multiprocessing.Queue, multiprocessing.Pipe and faster-fifo, side by side,
and what each way of using a Channel costs.

One producer and one consumer process, 16-byte items. Measured: items per second one way
with one item per call and with batched calls; items per second through a ring of only 8
slots, where both ends keep waiting for each other; and the round trip of one item sent to
an echoing process and back.

The three ways of using a Channel's waiting calls:
- plain: send_for and recv_for as they come. A Channel object wakes the other side's
  parked waiters only once it has itself run a timed call of that side, so a parked
  receiver notices a plain sender's item (and a parked sender a plain receiver's free slot)
  only when its park of at most 1 ms ends;
- primed: right after opening, before items flow, each sending object runs one
  recv_for(0) and each receiving object one send_for of an item its receivers skip, so
  both sides wake each other at once;
- polling: send and recv retried until they succeed; nobody parks, a processor spins.

    python bench/channel_vs_queues.py     # about two minutes
    QUENLOR_BENCH_SCALE=0.2 python ...    # shorter runs
"""
import itertools
import os
import tempfile

import _quenlor
from _table import Table, per_second, repeat, save, seconds
from _transfer import (FasterFifoTransport, PipeTransport, QueueTransport, all_sent, faster_fifo, round_trips,
                       throughput, until_sent, until_there)

ITEM = b"q" * 16
PRIMER = b""  # what a receiving Channel object sends to prime its end; receivers skip it
BATCH = 256
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
CAPACITY = 8192
SMALL = 8  # the ring of the blocking-on-both-ends measurement
SCRATCH = None  # the run's temporary directory, made and removed by main()
_names = itertools.count()


def items(n):
    return max(500, int(n * SCALE))


# ---- transports: each makes its queue in the parent and answers the calls the children use ----

class ChannelTransport:
    """Children attach by path, as separate programs would. Batched calls retry
    send_many/recv_many until done (they never wait)."""

    batched = True
    LABELS = {"plain": "Channel, plain", "primed": "Channel, primed", "polling": "Channel, polling"}

    def __init__(self, mode, capacity=CAPACITY):
        self.mode, self.capacity = mode, capacity
        self.name = self.LABELS[mode]

    def make(self):
        path = os.path.join(SCRATCH, f"channel{next(_names)}")
        _quenlor.Channel(path, capacity=self.capacity)
        return path

    def _open(self, path):
        return _quenlor.Channel.open(path, capacity=self.capacity)

    def sender(self, path):
        chan = self._open(path)
        if self.mode == "primed":
            # Before items flow, so it takes nothing (or a receiving object's primer);
            # from now on this object's sends wake parked receivers.
            assert chan.recv_for(0) in (None, PRIMER)
        return chan.send_for if self.mode != "polling" else until_sent(chan.send)

    def receiver(self, path):
        chan = self._open(path)
        if self.mode == "primed":
            # Before items flow: a send_for (it really sends, so an item the receivers
            # skip), and from now on this object's receives wake parked senders. No
            # real item is there yet, so it takes the primer straight back (unless the
            # sending object's own priming took it first).
            chan.send_for(PRIMER, 0)
            assert chan.recv() in (None, PRIMER)
        return chan.recv_for if self.mode != "polling" else until_there(chan.recv)

    def batch_sender(self, path):
        return all_sent(self._open(path).send_many)

    def batch_receiver(self, path):
        recv_many = self._open(path).recv_many
        return lambda: len(recv_many(BATCH))


# ---- measurements -----------------------------------------------------------------------

def round_trip(transport, n):
    """Median time of send-and-wait-for-the-echo, in seconds."""
    times = sorted(round_trips(transport, n, ITEM))
    return times[len(times) // 2]


def main():
    global SCRATCH
    with tempfile.TemporaryDirectory(prefix="quenlor-bench-") as SCRATCH:
        run_all()


def run_all():
    peers = [QueueTransport(), PipeTransport()]
    if faster_fifo is not None:
        peers.append(FasterFifoTransport(BATCH))
    else:
        print("faster-fifo is not installed (make bench installs it); it is left out\n")
    plain, primed, polling = (ChannelTransport(m) for m in ("plain", "primed", "polling"))
    counts = {"multiprocessing.Queue": 100_000, "multiprocessing.Pipe": 200_000, "faster-fifo": 100_000}
    tables = []

    single = Table("One way, one 16-byte item per call: items per second", per_second)
    for t in [primed, plain, polling] + peers:
        n = items(counts.get(t.name, 1_000_000))
        single.add(t.name, repeat(lambda: throughput(t, n, ITEM)), ours=t in (plain, primed, polling))
    single.print()
    tables.append(single)

    batched = Table(f"One way, batches of {BATCH} items of 16 bytes: items per second", per_second)
    for t in [plain] + [p for p in peers if p.batched]:
        n = items(counts.get(t.name, 4_000_000) * 5)
        batched.add("Channel, send_many/recv_many" if t is plain else "faster-fifo, put_many/get_many",
                    repeat(lambda: throughput(t, n, ITEM, BATCH)), ours=t is plain)
    batched.print()
    tables.append(batched)

    small = Table(f"One way through a ring of {SMALL} slots, both ends waiting: items per second", per_second)
    for t in [ChannelTransport(m, SMALL) for m in ("primed", "plain", "polling")] + [QueueTransport(SMALL)]:
        ours = isinstance(t, ChannelTransport)
        n = items(20_000 if t.name == "Channel, plain" else 100_000)  # plain: about 8 items a millisecond
        small.add(t.name if ours else f"multiprocessing.Queue({SMALL})", repeat(lambda: throughput(t, n, ITEM)),
                  ours=ours)
    small.print()
    tables.append(small)

    trips = Table("Round trip: one 16-byte item to an echoing process and back, median trip", seconds,
                  lower_is_better=True)
    for t in [primed, plain, polling] + peers:
        n = items(2_000 if t is plain else 10_000)  # plain: a waited-out park takes about a millisecond
        trips.add(t.name, repeat(lambda: round_trip(t, n)), ours=t in (plain, primed, polling))
    trips.print()
    tables.append(trips)

    save(__file__, tables, notes="""
Channel rows: "plain" uses send_for/recv_for as they come; "primed" has each sending object
run one recv_for(0) and each receiving object one send_for of a skipped item, right after
opening and before items flow; "polling" retries send/recv without waiting. A Channel object
wakes the other side's parked waiters only once it has run a timed call of that side itself,
so unprimed, a parked receiver or sender notices an item or a free slot only when its park of
at most 1 ms ends: that sets the plain round trip, and the plain rate through a small ring
(about its capacity in items per millisecond).
""")


if __name__ == "__main__":
    main()
