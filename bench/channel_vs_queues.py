"""Channel against multiprocessing.Queue, multiprocessing.Pipe and faster-fifo, side by side.

One producer and one consumer process, 16-byte items. Throughput is measured with
single calls and with batched calls where the transport has them; the ping-pong
round trip sends an item to an echoing process and waits for it to come back.
Every run is bounded: a fixed number of items per transport, each run repeated
and the best kept, and every child joined with a deadline.

    python bench/channel_vs_queues.py            # everything (about half a minute)
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import multiprocessing as mp
import os
import sys
import tempfile
import time

import _quenlor

try:
    import faster_fifo
except ImportError:  # installed by `make bench` (bench/requirements.txt)
    faster_fifo = None

CTX = mp.get_context("fork")
ITEM = b"q" * 16
BATCH = 256
REPEATS = 3
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
JOIN_SECONDS = 60
CAPACITY = 8192
SCRATCH = tempfile.mkdtemp(prefix="quenlor-bench-")


def items(n):
    return max(1000, int(n * SCALE))


# ---- transports: each makes its queue in the parent and answers the calls the children use ----

class QueueTransport:
    name = "multiprocessing.Queue"
    batched = False

    def make(self):
        return CTX.Queue()

    def sender(self, q):
        return q.put

    def receiver(self, q):
        return q.get


class PipeTransport:
    name = "multiprocessing.Pipe"
    batched = False

    def make(self):
        return CTX.Pipe(duplex=False)  # (reader, writer)

    def sender(self, pipe):
        return pipe[1].send_bytes

    def receiver(self, pipe):
        return pipe[0].recv_bytes


class FasterFifoTransport:
    name = "faster-fifo"
    batched = True

    def make(self):
        return faster_fifo.Queue(max_size_bytes=16 * 1024 * 1024)

    def sender(self, q):
        return q.put

    def receiver(self, q):
        return q.get

    def batch_sender(self, q):
        return q.put_many

    def batch_receiver(self, q):
        return lambda: q.get_many(max_messages_to_get=BATCH)


class ChannelTransport:
    """Children attach by path, as separate programs would. The single calls are the timed
    send_for/recv_for ("timed"), the same on sending objects that have run one timed receive
    first, which makes their sends wake parked receivers ("woken"), or send/recv retried until
    they succeed ("polling"). Batched calls retry send_many/recv_many until done."""

    batched = True
    LABELS = {"timed": "Channel", "woken": "Channel (senders wake)", "polling": "Channel (polling)"}

    def __init__(self, mode):
        self.mode = mode
        self.name = self.LABELS[mode]

    def make(self):
        path = tempfile.mktemp(dir=SCRATCH)
        _quenlor.Channel(path, capacity=CAPACITY)
        return path

    def _open(self, path):
        return _quenlor.Channel.open(path, capacity=CAPACITY)

    def sender(self, path):
        chan = self._open(path)
        if self.mode == "woken":
            chan.recv_for(0)  # from now on this object's sends wake parked receivers
        if self.mode != "polling":
            return chan.send_for
        send = chan.send

        def send_until_sent(item):
            while not send(item):
                pass
        return send_until_sent

    def receiver(self, path):
        chan = self._open(path)
        if self.mode != "polling":
            return chan.recv_for
        recv = chan.recv

        def recv_until_there():
            while (item := recv()) is None:
                pass
            return item
        return recv_until_there

    def batch_sender(self, path):
        send_many = self._open(path).send_many

        def send_all(batch):  # a short answer means the ring filled: send the rest
            sent = send_many(batch)
            while sent < len(batch):
                sent += send_many(batch[sent:])
        return send_all

    def batch_receiver(self, path):
        recv_many = self._open(path).recv_many
        return lambda: recv_many(BATCH)


# ---- measurements -----------------------------------------------------------------------

def join_all(procs):
    for p in procs:
        p.join(JOIN_SECONDS)
    for p in procs:
        if p.is_alive():
            p.kill()
            raise RuntimeError("a benchmark process overstayed its deadline")


def throughput(transport, n, batched):
    """Items per second from the consumer's first look to its last item."""
    shared = transport.make()
    ready = CTX.Barrier(3)
    elapsed = CTX.Value("d", 0.0)

    def produce():
        if batched:
            send = transport.batch_sender(shared)
            batch = [ITEM] * BATCH
            ready.wait()
            for start in range(0, n, BATCH):
                send(batch[: min(BATCH, n - start)])
        else:
            send = transport.sender(shared)
            ready.wait()
            for _ in range(n):
                send(ITEM)

    def consume():
        if batched:
            recv = transport.batch_receiver(shared)
        else:
            recv = transport.receiver(shared)
        ready.wait()
        start = time.perf_counter()
        if batched:
            got = 0
            while got < n:
                got += len(recv())
        else:
            for _ in range(n):
                recv()
        elapsed.value = time.perf_counter() - start

    procs = [CTX.Process(target=produce), CTX.Process(target=consume)]
    for p in procs:
        p.start()
    ready.wait()
    join_all(procs)
    return n / elapsed.value


def round_trip(transport, n):
    """Median and 99th percentile of send-and-wait-for-the-echo, in seconds."""
    there, back = transport.make(), transport.make()

    def echo():
        recv, send = transport.receiver(there), transport.sender(back)
        for _ in range(n):
            send(recv())

    proc = CTX.Process(target=echo)
    proc.start()
    send, recv = transport.sender(there), transport.receiver(back)
    times = []
    for _ in range(n):
        start = time.perf_counter()
        send(ITEM)
        recv()
        times.append(time.perf_counter() - start)
    join_all([proc])
    times = sorted(times[n // 10:])  # the first tenth warms up
    return times[len(times) // 2], times[int(len(times) * 0.99)]


def best(measure, higher_is_better=True):
    runs = [measure() for _ in range(REPEATS)]
    return max(runs) if higher_is_better else min(runs)


def main():
    transports = [QueueTransport(), PipeTransport()]
    if faster_fifo is not None:
        transports.append(FasterFifoTransport())
    else:
        print("faster-fifo is not installed (make bench installs it); it is left out")
    channel, woken, polling = (ChannelTransport(m) for m in ("timed", "woken", "polling"))
    counts = {"multiprocessing.Queue": 200_000, "multiprocessing.Pipe": 300_000, "faster-fifo": 200_000}

    print(f"one producer and one consumer process, {len(ITEM)}-byte items; best of {REPEATS} runs\n")
    single, batched = {}, {}
    print(f"{'throughput':28} {'single calls':>16} {'batched calls':>16}")
    for t in transports + [channel, polling]:
        n = items(counts.get(t.name, 2_000_000))
        single[t.name] = best(lambda: throughput(t, n, False))
        if t.batched and t is not polling:  # the Channel's batched calls never wait
            batched[t.name] = best(lambda: throughput(t, items(counts.get(t.name, 5_000_000)), True))
        shown = f"{batched[t.name] / 1e6:13.2f} M/s" if t.name in batched else f"{'-':>16}"
        print(f"{t.name:28} {single[t.name] / 1e6:13.2f} M/s {shown}")

    print(f"\n{'ping-pong round trip':28} {'median':>12} {'99th pct':>12}")
    trips = {}
    for t in transports + [channel, woken, polling]:
        n = items(2000 if t is channel else 20_000)  # a waited-out park takes about a millisecond
        trips[t.name] = best(lambda: round_trip(t, n), higher_is_better=False)
        median, p99 = trips[t.name]
        print(f"{t.name:28} {median * 1e6:9.1f} us {p99 * 1e6:9.1f} us")

    print("\nratios")
    base = "multiprocessing.Queue"
    best_single = max(single[channel.name], single[polling.name])
    print(f"  Channel single calls vs {base}: {single[channel.name] / single[base]:.1f}x timed, "
          f"{single[polling.name] / single[base]:.1f}x polling (aim: 20x)")
    print(f"  Channel batched vs {base}: {batched[channel.name] / single[base]:.1f}x")
    if faster_fifo is not None:
        ff = "faster-fifo"
        print(f"  Channel vs faster-fifo: {best_single / single[ff]:.1f}x single, "
              f"{batched[channel.name] / batched[ff]:.1f}x batched (aim: 2x)")
    for t in (channel, woken, polling):
        print(f"  {t.name} round trip vs {base}: {trips[t.name][0] / trips[base][0]:.3f} of its median, "
              f"{trips[t.name][1] / trips[base][1]:.3f} of its 99th percentile (aim: under 0.1)")
    print("  (A sending Channel object that never waited wakes nobody: a receiver parked in another\n"
          "   process notices the item when its park of at most 1 ms ends, which sets the timed\n"
          "   round trip. Once the sending object has run a timed receive, its sends wake parked\n"
          "   receivers at once. Polling receivers never park.)")


if __name__ == "__main__":
    sys.exit(main())
