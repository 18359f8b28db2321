"""Channel against multiprocessing.Queue, multiprocessing.Pipe and faster-fifo, side by side,
and what each way of using a Channel costs.

One producer and one consumer process, 16-byte items. Measured: items per second one way
with one item per call and with batched calls; items per second through a ring of only 8
slots, where both ends keep waiting for each other; and the round trip of one item sent to
an echoing process and back.

The two ways of using a Channel:
- plain: send_for and recv_for, which wait (parked) until they can go on; every send wakes
  a parked receiver and every receive a parked sender;
- polling: send and recv retried until they succeed; nobody parks, a processor spins.

    python bench/channel_vs_queues.py     # about two minutes
    QUENLOR_BENCH_SCALE=0.2 python ...    # shorter runs
"""
import os
import tempfile

from _table import Table, per_second, repeat, save, seconds
from _transfer import (ChannelTransport, FasterFifoTransport, PipeTransport, QueueTransport, faster_fifo, round_trips,
                       throughput)

ITEM = b"q" * 16
BATCH = 256
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
CAPACITY = 8192
SMALL = 8  # the ring of the blocking-on-both-ends measurement
SCRATCH = None  # the run's temporary directory, made and removed by main()


def items(n):
    return max(500, int(n * SCALE))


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
    plain, polling = (ChannelTransport(SCRATCH, CAPACITY, mode, BATCH) for mode in ("plain", "polling"))
    ours = (plain, polling)
    counts = {"multiprocessing.Queue": 100_000, "multiprocessing.Pipe": 200_000, "faster-fifo": 100_000}
    tables = []

    single = Table("One way, one 16-byte item per call: items per second", per_second)
    for t in [plain, polling] + peers:
        n = items(counts.get(t.name, 1_000_000))
        single.add(t.name, repeat(lambda: throughput(t, n, ITEM)), ours=t in ours)
    single.print()
    tables.append(single)

    batched = Table(f"One way, batches of {BATCH} items of 16 bytes: items per second", per_second)
    for t in [polling] + [p for p in peers if p.batched]:
        n = items(counts.get(t.name, 4_000_000) * 5)
        batched.add("Channel, send_many/recv_many" if t is polling else "faster-fifo, put_many/get_many",
                    repeat(lambda: throughput(t, n, ITEM, BATCH)), ours=t is polling)
    batched.print()
    tables.append(batched)

    small = Table(f"One way through a ring of {SMALL} slots, both ends waiting: items per second", per_second)
    for t in [ChannelTransport(SCRATCH, SMALL, m) for m in ("plain", "polling")] + [QueueTransport(SMALL)]:
        mine = isinstance(t, ChannelTransport)
        small.add(t.name if mine else f"multiprocessing.Queue({SMALL})",
                  repeat(lambda: throughput(t, items(100_000), ITEM)), ours=mine)
    small.print()
    tables.append(small)

    trips = Table("Round trip: one 16-byte item to an echoing process and back, median trip", seconds,
                  lower_is_better=True)
    for t in [plain, polling] + peers:
        trips.add(t.name, repeat(lambda: round_trip(t, items(10_000))), ours=t in ours)
    trips.print()
    tables.append(trips)

    save(__file__, tables, notes="""
Channel rows: "plain" uses send_for/recv_for, which park until they can go on (every send
wakes a parked receiver and every receive a parked sender, in whichever process); "polling"
retries send/recv without waiting, keeping a processor busy on each side.
""")


if __name__ == "__main__":
    main()
