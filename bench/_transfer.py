"""Moving items between processes, measured the one way every queue benchmark measures it.

A transport makes its queue in the parent (`make()`) and answers, inside each child, the calls
that child uses: `sender(shared)` and `receiver(shared)` for one item per call, and for batches
`batch_sender(shared)` (takes a list of items) and `batch_receiver(shared)` (answers how many
items it took). Every run is bounded: children are joined with a deadline and killed past it.
"""
import itertools
import multiprocessing as mp
import os
import time

import _quenlor

try:
    import faster_fifo
except ImportError:  # installed by `make bench` (bench/requirements.txt)
    faster_fifo = None

CTX = mp.get_context("fork")
JOIN_SECONDS = 120


# ---- the peers a Python user would pick instead -------------------------------------------

class QueueTransport:
    name = "multiprocessing.Queue"
    batched = False

    def __init__(self, capacity=0):
        self.capacity = capacity

    def make(self):
        return CTX.Queue(self.capacity)

    def sender(self, q):
        return q.put

    def receiver(self, q):
        return q.get


class PipeTransport:
    """send_bytes / recv_bytes, one item per call."""
    name = "multiprocessing.Pipe"
    batched = False

    def make(self):
        return CTX.Pipe(duplex=False)  # (reader, writer)

    def sender(self, pipe):
        return pipe[1].send_bytes

    def receiver(self, pipe):
        return pipe[0].recv_bytes


class FasterFifoTransport:
    """put / get, and put_many / get_many of up to `batch` items. Check `faster_fifo` first:
    None when the package is not installed."""
    name = "faster-fifo"
    batched = True

    def __init__(self, batch=256):
        self.batch = batch

    def make(self):
        return faster_fifo.Queue(max_size_bytes=16 * 1024 * 1024)

    def sender(self, q):
        return q.put

    def receiver(self, q):
        return q.get

    def batch_sender(self, q):
        return q.put_many

    def batch_receiver(self, q):
        return lambda: len(q.get_many(max_messages_to_get=self.batch))


# ---- calls retried until they succeed, for the queues that answer at once ------------------

def until_sent(send):
    """A send that answers False when full, retried until the item went."""
    def send_until_sent(item):
        while not send(item):
            pass
    return send_until_sent


def until_there(recv):
    """A receive that answers None when empty, retried until an item came."""
    def recv_until_there():
        while (item := recv()) is None:
            pass
        return item
    return recv_until_there


def all_sent(send_many):
    """A send_many that answers how many went (fewer when full): the rest sent again."""
    def send_all(batch):
        sent = send_many(batch)
        while sent < len(batch):
            sent += send_many(batch[sent:])
    return send_all


_channel_names = itertools.count()


class ChannelTransport:
    """Channel, made in `directory`; children attach by path, as separate programs would.
    `mode` "plain": send_for and recv_for, each waiting as long as it takes; "polling": send
    and recv retried until they succeed, nobody parks. Batched calls retry send_many/recv_many
    of up to `batch` items until done (they never wait)."""
    batched = True

    def __init__(self, directory, capacity, mode="polling", batch=256, name=None):
        self.directory, self.capacity, self.mode, self.batch = directory, capacity, mode, batch
        self.name = name or f"Channel, {mode}"

    def make(self):
        path = os.path.join(self.directory, f"channel{next(_channel_names)}")
        _quenlor.Channel(path, capacity=self.capacity)
        return path

    def _open(self, path):
        return _quenlor.Channel.open(path, capacity=self.capacity)

    def sender(self, path):
        chan = self._open(path)
        return chan.send_for if self.mode == "plain" else until_sent(chan.send)

    def receiver(self, path):
        chan = self._open(path)
        return chan.recv_for if self.mode == "plain" else until_there(chan.recv)

    def batch_sender(self, path):
        return all_sent(self._open(path).send_many)

    def batch_receiver(self, path):
        recv_many = self._open(path).recv_many
        return lambda: len(recv_many(self.batch))


def PollingChannelTransport(directory, capacity, batch=256):
    """The Channel row of the benchmarks that compare another queue with it: polling."""
    return ChannelTransport(directory, capacity, "polling", batch, name="Channel")


# ---- measurements ------------------------------------------------------------------------


def join_all(procs, seconds=JOIN_SECONDS):
    """Joins every process; raises when one overstayed the deadline or failed."""
    for p in procs:
        p.join(seconds)
    for p in procs:
        if p.is_alive():
            p.kill()
            raise RuntimeError("a benchmark process overstayed its deadline")
        if p.exitcode != 0:
            raise RuntimeError(f"a benchmark process failed with status {p.exitcode}")


def throughput(transport, n, item, batch=None):
    """Items per second from the consumer's first look to its last item: one call per item,
    or `batch` items per call."""
    shared = transport.make()
    ready = CTX.Barrier(3)
    elapsed = CTX.Value("d", 0.0)

    def produce():
        if batch:
            send = transport.batch_sender(shared)
            items = [item] * batch
            ready.wait()
            for start in range(0, n, batch):
                send(items[: min(batch, n - start)])
        else:
            send = transport.sender(shared)
            ready.wait()
            for _ in range(n):
                send(item)

    def consume():
        recv = transport.batch_receiver(shared) if batch else transport.receiver(shared)
        ready.wait()
        start = time.perf_counter()
        if batch:
            got = 0
            while got < n:
                got += recv()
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


def round_trips(transport, n, item):
    """The times of n trips (seconds) of one item to an echoing process and back over a second
    queue, the first tenth (the warm-up) left out. Both ends are open before the first item."""
    there, back = transport.make(), transport.make()
    ready = CTX.Barrier(2)

    def echo():
        recv, send = transport.receiver(there), transport.sender(back)
        ready.wait()
        for _ in range(n):
            send(recv())

    proc = CTX.Process(target=echo)
    proc.start()
    send, recv = transport.sender(there), transport.receiver(back)
    ready.wait()
    times = []
    for _ in range(n):
        start = time.perf_counter()
        send(item)
        recv()
        times.append(time.perf_counter() - start)
    join_all([proc])
    return times[n // 10:]
