"""BroadcastRing: one producer, up to sixteen consumers, each reading every item."""
import math
import mmap
import os
import signal
import struct
import subprocess
import threading
import time

import pytest

from conftest import run_python, start_python


def padded(item, size=52):
    return item + bytes(size - len(item))


def test_capacity_checks_and_attach(q, scratch):
    path = os.path.join(scratch, "b")
    # Each end of the range in the ring's own words, with a note stating the range.
    for capacity, exception, message in [(1, ValueError, "assertion failed: capacity >= 2"),
                                         (2**32, ValueError, "a broadcast ring's header counts at most 4294967295 slots"),
                                         (-1, OverflowError, "can't convert negative int to unsigned")]:
        with pytest.raises(exception) as info:
            q.BroadcastRing(path, capacity)
        assert str(info.value) == message
        assert info.value.__notes__[0] == f"capacity must be 2 to 4294967295 slots; given capacity={capacity}"
    assert os.listdir(scratch) == []
    ring = q.BroadcastRing(path, 3)
    assert ring.capacity == 3 and ring.payload_size == 52
    assert q.BroadcastRing.open(path, 3).capacity == 3
    cases = [
        (lambda: q.BroadcastRing.open(path + ".none", 3), r"(?m)^attaching to the broadcast ring: IoError\(NotFound\)$"),
        (lambda: q.BroadcastRing.open(path, 4), "(?m)^attaching to the broadcast ring: LayoutMismatch$"),
        (lambda: q.BroadcastRing(path, 4), "(?m)^opening the broadcast ring: LayoutMismatch$"),
    ]
    for call, message in cases:
        with pytest.raises(OSError, match=message):
            call()


def test_push_and_recv_rules(q, scratch):
    ring = q.BroadcastRing(os.path.join(scratch, "b"), 8)
    c = ring.register_consumer()
    assert repr(ring) == "<quenlor.BroadcastRing capacity=8 consumers=1>"
    assert ring.push(b"") is True and ring.recv(c) == bytes(52)
    assert ring.recv(c) is None and ring.recv_many(c, 5) == [] and ring.recv_many(16, 0) == []
    with pytest.raises(TypeError):
        ring.push("x")
    with pytest.raises(OSError, match="(?m)^publishing: PayloadTooLarge$"):
        ring.push(b"x" * 53)
    assert ring.push(b"y" * 52) and ring.recv(c) == b"y" * 52
    assert ring.push_many([]) == 0
    with pytest.raises(OSError, match="(?m)^publishing: PayloadTooLarge$"):
        ring.push_many([b"1", b"z" * 60, b"2"])
    assert ring.recv_many(c, 10) == [padded(b"1")]
    assert ring.push_many([b"a", bytearray(b"b"), [99]]) == 3
    assert ring.lag(c) == 3 and ring.producer_position == 6
    assert ring.recv_many(c, 2) == [padded(b"a"), padded(b"b")]
    assert ring.recv_many(c, 10) == [padded(b"c")]
    for call in (lambda: ring.recv(16), lambda: ring.recv_many(16, 1), lambda: ring.recv(c + 1)):
        with pytest.raises(OSError, match="(?m)^receiving: InvalidConsumer$"):
            call()
    assert ring.lag(16) is None and ring.lag(c + 1) is None
    assert ring.unregister_consumer(16) is None


def test_consumer_slots(q, scratch):
    ring = q.BroadcastRing(os.path.join(scratch, "b"), 4)
    assert [ring.register_consumer() for _ in range(16)] == list(range(16))
    with pytest.raises(OSError, match="(?m)^registering a consumer: NoConsumerSlot$"):
        ring.register_consumer()
    assert ring.active_consumers == 16
    ring.unregister_consumer(5)
    assert ring.register_consumer() == 5
    with ring as same:
        assert same is ring
    assert ring.active_consumers == 16  # the block gave nothing back


def test_a_stalled_consumer_holds_the_producer_until_unregistered(q, scratch):
    path = os.path.join(scratch, "b")
    ring = q.BroadcastRing(path, 4)
    stalled = ring.register_consumer()
    assert [ring.push(b"%d" % i) for i in range(5)] == [True] * 4 + [False]  # nothing overwritten
    assert ring.push_many([b"x", b"y"]) == 0
    assert ring.recv(stalled) == padded(b"0")
    assert ring.push(b"4") is True and ring.push(b"5") is False
    run_python(
        """
        import sys, _quenlor
        _quenlor.BroadcastRing.open(sys.argv[1], 4).unregister_consumer(int(sys.argv[2]))
        """,
        path, stalled,
    )
    assert all(ring.push(b"more") for _ in range(10))


CONSUMER = """
import sys, _quenlor
ring = _quenlor.BroadcastRing.open(sys.argv[1], 4)
print(ring.register_consumer(), flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("fate", ["killed", "stopped", "its pid taken by a later process"])
def test_a_consumer_whose_process_ended_stops_holding_the_producer_back(q, scratch, fate):
    """A consumer is named by its process's pid and start time: a producer it holds
    back frees it once that process has ended (or the pid names a process that started
    at another time), never while it lives, however stopped."""
    path = os.path.join(scratch, "b")
    ring = q.BroadcastRing(path, 4)
    mine = ring.register_consumer()
    child = start_python(CONSUMER, path, stdin=subprocess.PIPE)
    try:
        theirs = int(child.stdout.readline())
        if fate == "killed":
            child.kill()
            child.wait(timeout=60)
        elif fate == "stopped":
            child.send_signal(signal.SIGSTOP)
        else:
            with open(path, "r+b") as f, mmap.mmap(f.fileno(), 256) as m:
                start = struct.unpack_from("<H", m, 16 + 2 * theirs)[0]  # its start time's low bits
                struct.pack_into("<H", m, 16 + 2 * theirs, 1 if start != 1 else 2)
        assert [ring.push(b"%d" % i) for i in range(4)] == [True] * 4
        assert [ring.recv(mine) for _ in range(4)] == [padded(b"%d" % i) for i in range(4)]
        # Held back by the child's consumer: a push looks at its process at most once
        # per check period (10 ms).
        deadline, pushed = time.monotonic() + 0.3, ring.push(b"4")
        while not pushed and time.monotonic() < deadline:
            time.sleep(0.005)
            pushed = ring.push(b"4")
        if fate == "stopped":
            assert not pushed and ring.active_consumers == 2 and ring.lag(theirs) == 4
        else:
            assert pushed and ring.active_consumers == 1 and ring.lag(theirs) is None
            assert ring.recv(mine) == padded(b"4")
            assert all(ring.push(b"%d" % i) and ring.recv(mine) == padded(b"%d" % i) for i in range(5, 15))
            assert ring.register_consumer() == theirs  # free again
    finally:
        if fate == "stopped":
            child.send_signal(signal.SIGCONT)
        child.kill()
        child.wait(timeout=60)


@pytest.mark.parametrize("fate", ["killed", "stopped"])
def test_a_registration_finding_every_slot_taken_frees_those_of_ended_processes(q, scratch, fate):
    path = os.path.join(scratch, "b")
    ring = q.BroadcastRing(path, 4)
    mine = ring.register_consumer()
    child = start_python(
        """
        import sys, _quenlor
        ring = _quenlor.BroadcastRing.open(sys.argv[1], 4)
        print([ring.register_consumer() for _ in range(15)], flush=True)
        sys.stdin.readline()
        """,
        path, stdin=subprocess.PIPE,
    )
    try:
        assert child.stdout.readline().strip() == str(list(range(1, 16)))
        if fate == "killed":
            child.kill()
            child.wait(timeout=60)
            assert ring.register_consumer() == 1  # all fifteen freed, the lowest taken
            assert ring.active_consumers == 2
        else:
            child.send_signal(signal.SIGSTOP)
            with pytest.raises(OSError, match="^registering a consumer: NoConsumerSlot$"):
                ring.register_consumer()
            assert ring.active_consumers == 16
        assert ring.lag(mine) == 0
    finally:
        if fate == "stopped":
            child.send_signal(signal.SIGCONT)
        child.kill()
        child.wait(timeout=60)


@pytest.mark.parametrize("timeout", [0, -1, math.nan])
def test_wait_for_consumers_refuses_timeouts_that_are_not_positive(q, scratch, timeout):
    ring = q.BroadcastRing(os.path.join(scratch, "b"), 4)
    with pytest.raises(ValueError, match="^the timeout must be positive$"):
        ring.wait_for_consumers(1, timeout)


def test_wait_for_consumers(q, scratch):
    ring = q.BroadcastRing(os.path.join(scratch, "b"), 4)
    assert ring.wait_for_consumers(0) == 0
    with pytest.raises(ValueError, match="(?m)^the timeout reaches past the range of the monotonic clock$"):
        ring.wait_for_consumers(1, 1e300)
    start = time.monotonic()
    assert ring.wait_for_consumers(1, 0.05) == 0
    assert time.monotonic() - start >= 0.05
    # Other threads run while it waits.
    threading.Timer(0.05, ring.register_consumer).start()
    assert ring.wait_for_consumers(1, 10.0) == 1


# A loaded machine, in the small: the waiting thread shares one processor with busy
# processes, so that each of its yields gives that processor away for a slice.
BUSY_WAITS = """
import os, subprocess, sys, time, _quenlor
cpu = min(os.sched_getaffinity(0))
busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
try:
    for b in busy:
        os.sched_setaffinity(b.pid, {cpu})
    os.sched_setaffinity(0, {cpu})
    ring = _quenlor.BroadcastRing(sys.argv[1], 4)
    took = []
    for _ in range(3):
        start = time.monotonic()
        assert ring.wait_for_consumers(1, 0.01) == 0
        took.append(time.monotonic() - start)
    print(min(took))  # the shortest, so that a stall of the machine's own does not count
finally:
    for b in busy:
        b.kill()
        b.wait()
"""


def test_a_timed_wait_for_consumers_ends_near_its_timeout_on_a_busy_processor(scratch):
    # The deadline is read while the wait yields, not only once its yields are over
    # (64 yields made a wait of 10 ms last some 0.4 s here, and 0.9 s at a load of 45).
    took = float(run_python(BUSY_WAITS, os.path.join(scratch, "b"), timeout=120).stdout)
    assert took < 0.1


WAITER = """
import sys, time, _quenlor
ring = _quenlor.BroadcastRing(sys.argv[1], 4)
print("waiting", flush=True)
start = time.monotonic()
try:
    ring.wait_for_consumers(1, 60.0)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start < 30, flush=True)
"""


def test_ctrl_c_stops_wait_for_consumers(scratch):
    proc = start_python(WAITER, os.path.join(scratch, "b"))
    try:
        assert proc.stdout.readline().strip() == "waiting"
        time.sleep(0.1)  # inside the wait by now
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
        assert out.strip() == "interrupted True", err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_observe_records_the_rings_operations(q, scratch):
    ring = q.BroadcastRing(os.path.join(scratch, "b"), 4)
    registration = ring.observe()
    try:
        c = ring.register_consumer()
        ring.push(b"x")
        ring.recv(c)
        ring.recv(c)
        q.sidecar_scan_now()
        counts = registration.stats().op_kind_counts
        assert counts[1:5] == [1, 2, 1, 0]  # push, recv (one empty), register, unregister
    finally:
        registration.close()


CONSUME = """
import struct, sys, time, _quenlor
path, items = sys.argv[1], int(sys.argv[2])
ring = _quenlor.BroadcastRing.open(path, 1024)
me = ring.register_consumer()
print("registered", flush=True)
expected = 0
deadline = time.monotonic() + 90
pad = bytes(4)
while expected < items and time.monotonic() < deadline:
    batch = ring.recv_many(me, 4096)
    if not batch:
        time.sleep(0.0005)  # nine processes share the processors: leave them to the producer
    for item in batch:
        assert item == struct.pack("<Q", expected) * 6 + pad, (expected, item)
        expected += 1
ring.unregister_consumer(me)
print(expected)
"""


def test_eight_consumer_processes_receive_every_item_in_order(q, scratch):
    path = os.path.join(scratch, "b")
    items = 1_000_000
    ring = q.BroadcastRing(path, 1024)
    consumers = [start_python(CONSUME, path, items) for _ in range(8)]
    try:
        assert ring.wait_for_consumers(8, 60.0) == 8
        deadline = time.monotonic() + 90
        n = 0
        while n < items and time.monotonic() < deadline:
            batch = [struct.pack("<Q", i) * 6 for i in range(n, min(items, n + 256))]
            sent = 0
            while sent < len(batch):
                sent += ring.push_many(batch[sent:])  # a short count: retry the rest
            n += len(batch)
        for child in consumers:
            out, err = child.communicate(timeout=120)
            assert child.returncode == 0, err
            assert out.split() == ["registered", str(items)]
    finally:
        for child in consumers:
            child.kill()
