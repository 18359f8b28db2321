"""A dropped ring handle gives back the producer and consumer ids it registered, so
the next handle on the same files starts afresh and what it sends is received."""
import gc
import os
import queue
import subprocess
import threading
import time

import pytest

from conftest import run_python, start_python


def received(recv, want, within=10.0):
    """What `recv` answers until `want` items came or `within` seconds passed."""
    got, deadline = [], time.monotonic() + within
    while len(got) < want and time.monotonic() < deadline:
        item = recv()
        if item is None:
            time.sleep(0.001)
        else:
            got.append(bytes(item).rstrip(b"\0"))  # slots come back padded
    return got


# Each maker answers (handle, producer id, consumer id, send, recv) for a fresh handle on
# `path`; the queue registers for itself, so its ids are None.
def ring_with(stamps):
    def make(q, path):
        ring = q.Ring(path, 16, max_producers=2, stamps=stamps)
        p, c = ring.register_producer(), ring.register_consumer()
        return ring, p, c, (lambda item: ring.send(p, item)), (lambda: ring.recv(c))
    return make


def capacity_ring(q, path):
    ring = q.CapacityRing(path, 16, max_producers=2, stamped=True)
    p, c = ring.register_producer(), ring.register_consumer()
    return ring, p, c, (lambda item: ring.send(p, item)), (lambda: ring.recv(c))


def locale_ring(q, path):
    ring = q.LocaleRing(path, 16, max_producers=2, stamped=True)
    p, c = ring.register_producer(), ring.register_consumer()
    return ring, p, c, (lambda item: ring.send(p, item)), (lambda: ring.recv(c))


def adaptive_queue(q, path):
    queue = q.AdaptiveQueue(path, 16)
    return queue, None, None, queue.send, queue.recv


MAKERS = {
    "ring-tsc": ring_with("tsc"),
    "ring-counter": ring_with("counter"),
    "ring-monotonic": ring_with("monotonic"),
    "ring-unstamped": ring_with(None),
    "capacity-ring": capacity_ring,
    "locale-ring": locale_ring,
    "adaptive-queue": adaptive_queue,
}


@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_handle_after_a_dropped_one_registers_afresh_and_loses_nothing(q, scratch, kind):
    make = MAKERS[kind]
    path = os.path.join(scratch, "r")
    for round_ in range(3):
        handle, p, c, send, recv = make(q, path)
        items = [b"%d-%d" % (round_, i) for i in range(5)]
        for item in items:
            assert send(item)
        assert received(recv, len(items)) == items, f"round {round_}: a sent item was lost"
        if p is not None:
            assert (p, c) == (0, 0), f"round {round_}: ids of a dropped handle still held"
        del handle, send, recv
        gc.collect()


def test_ids_of_a_live_handle_stay_taken(q, scratch):
    path = os.path.join(scratch, "r")
    first = q.Ring(path, 16, max_producers=2, stamps="tsc")
    assert (first.register_producer(), first.register_consumer()) == (0, 0)
    second = q.Ring.open(path, 16, max_producers=2, stamps="tsc")
    assert (second.register_producer(), second.register_consumer()) == (1, 1)
    del first
    gc.collect()
    # The second handle's consumer takes over the ring the dropped one read, and
    # the drainer lease it held, at once.
    third = q.Ring.open(path, 16, max_producers=2, stamps="tsc")
    assert third.register_producer() == 0
    items = [b"a%d" % i for i in range(3)] + [b"b%d" % i for i in range(3)]
    for item in items[:3]:
        assert third.send(0, item)
    for item in items[3:]:
        assert second.send(1, item)
    assert sorted(received(lambda: second.recv(1), len(items))) == sorted(items)


def test_a_process_that_dropped_its_handle_and_lives_on_holds_nothing(q, scratch):
    """One process registers, drops its handle and stays alive; another process's
    handle must receive what it sends, which it could not while the first held the
    consumer id (and with it the rings it owned and the drainer lease)."""
    path = os.path.join(scratch, "r")
    holder = start_python(
        "import _quenlor as q, gc, sys, time\n"
        "r = q.Ring(sys.argv[1], 16, max_producers=2, stamps='tsc')\n"
        "r.register_producer(); r.register_consumer()\n"
        "r.send(0, bytes(8)); assert r.recv(0) is not None\n"
        "del r; gc.collect()\n"
        "print('dropped', flush=True)\n"
        "sys.stdin.readline()\n",
        path, stdin=subprocess.PIPE)
    try:
        assert holder.stdout.readline().strip() == "dropped"
        out = run_python(
            "import _quenlor as q, sys, time\n"
            "r = q.Ring.open(sys.argv[1], 16, max_producers=2, stamps='tsc')\n"
            "p, c = r.register_producer(), r.register_consumer()\n"
            "items = [bytes([i]) * 8 for i in range(1, 6)]\n"
            "assert all(r.send(p, x) for x in items)\n"
            "got, until = [], time.monotonic() + 10\n"
            "while len(got) < 5 and time.monotonic() < until:\n"
            "    x = r.recv(c)\n"
            "    if x is not None: got.append(x.rstrip(b'\\0'))\n"
            "print(p, c, got == items)\n",
            path, timeout=60)
        assert out.stdout.split() == ["0", "0", "True"]
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)



class Worker:
    """One thread that runs what it is given, one call at a time, until stopped:
    a thread that lives on past a drop, as a pool's would."""

    def __init__(self):
        self.jobs, self.done = queue.Queue(), queue.Queue()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while (job := self.jobs.get()) is not None:
            try:
                self.done.put((job(), None))
            except BaseException as e:  # handed to the caller
                self.done.put((None, e))

    def run(self, job):
        self.jobs.put(job)
        result, error = self.done.get(timeout=30)
        if error is not None:
            raise error
        return result

    def stop(self):
        self.jobs.put(None)
        self.thread.join(timeout=30)
        assert not self.thread.is_alive()


# Each case resizes through `sizes` with one item sent and received before each
# resize, the resize last, as the handle drops; "in-a-thread" has a worker thread
# that lives on send and receive, so another thread's cached view holds the older
# rings past the drop.
RESIZES = {
    "up-down": ((64, 16), False),
    "down-up": ((8, 16), False),
    "up-up-down": ((64, 128, 16), False),
    "up-down-in-a-thread": ((64, 16), True),
}


@pytest.mark.parametrize("case", sorted(RESIZES))
def test_a_resized_capacity_ring_gives_back_its_ids_on_every_ring_it_made(q, scratch, case):
    sizes, threaded = RESIZES[case]
    path = os.path.join(scratch, "r")
    worker = Worker() if threaded else None
    try:
        for round_ in range(3):
            ring = q.CapacityRing(path, 16, max_producers=2, stamped=True)
            p, c = ring.register_producer(), ring.register_consumer()
            assert (p, c) == (0, 0), f"round {round_}: ids of a dropped handle still held"
            items = [b"%d-%d" % (round_, i) for i in range(len(sizes))]
            got = []

            def trip(item):
                assert ring.send(p, item)
                got.extend(received(lambda: ring.recv(c), 1))

            for item, size in zip(items, sizes):
                if worker:
                    worker.run(lambda: trip(item))
                else:
                    trip(item)
                ring.morph_to(size)
            assert got == items, f"round {round_}: a sent item was lost"
            del ring, trip
            gc.collect()
    finally:
        if worker:
            worker.stop()
