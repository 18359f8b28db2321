"""SpscRing and the Lamport pair: the Python faces of one SPSC ring file."""
import os
import struct
import sys
import threading
import time

import pytest

from conftest import run_python, start_python


def padded(item):
    return item + bytes(64 - len(item))


# ---- the push faces: every producer-side handle takes the same pushes ----

def spsc_face(q, path, capacity):
    ring = q.SpscRing(path, capacity)
    return ring, ring.pop


def lamport_face(q, path, capacity):
    producer, consumer = q.lamport_pair(path, capacity)
    return producer, consumer.pop


def pool_face(q, path, capacity):
    producers, consumer = q.mpsc_pool(path, 1, capacity)
    return producers[0], consumer.pop


def grid_face(q, path, capacity):
    producers, consumers = q.mpmc_grid(path, 1, 1, capacity)
    return producers[0], consumers[0].pop


PUSH_FACES = [spsc_face, lamport_face, pool_face, grid_face]
BUFFER_FACES = [spsc_face, lamport_face, pool_face]  # the grid's producer has no push_buffer


def drain(pop):
    out = []
    while (item := pop()) is not None:
        out.append(item)
    return out


@pytest.mark.parametrize("face", PUSH_FACES)
def test_push_and_push_many_rules(q, scratch, face):
    producer, pop = face(q, os.path.join(scratch, "r"), 4)
    assert producer.push(b"abc") is True
    assert pop() == padded(b"abc") and pop() is None
    assert producer.push(b"") is True and pop() == bytes(64)
    assert producer.push(b"x" * 64) is True and pop() == b"x" * 64

    # An item over 64 bytes raises even on a full ring; one of 64 answers False there.
    assert producer.push_many([b"%d" % i for i in range(6)]) == 4
    assert producer.push(b"y") is False
    assert producer.push(b"y" * 64) is False
    with pytest.raises(OSError, match=r"(?m)^pushing: PayloadTooLarge$"):
        producer.push(b"z" * 65)
    assert drain(pop) == [padded(b"%d" % i) for i in range(4)]

    # A run raises at its first over-long item; those before it stay pushed.
    with pytest.raises(OSError, match=r"(?m)^pushing: PayloadTooLarge$"):
        producer.push_many([b"a", b"b" * 65, b"c"])
    assert drain(pop) == [padded(b"a")]
    assert producer.push_many([]) == 0

    # Any bytes-like object for push; a run takes sequences of ints too.
    with pytest.raises(TypeError):
        producer.push([1, 2])
    with pytest.raises(TypeError):
        producer.push_many("not a run")
    assert producer.push_many([bytearray(b"ba"), [1, 2, 3], b"by"]) == 3
    assert drain(pop) == [padded(b"ba"), padded(b"\x01\x02\x03"), padded(b"by")]


@pytest.mark.parametrize("face", BUFFER_FACES)
@pytest.mark.parametrize(
    "data, item_len, outcome, items",
    [
        (b"a" * 130, 64, 3, [b"a" * 64, b"a" * 64, padded(b"aa")]),
        (b"a" * 100, 100, OSError, []),  # the first piece is 100 bytes: nothing pushed
        (b"b" * 50, 100, 1, [padded(b"b" * 50)]),
        (b"", 0, ValueError, []),
        (b"", 8, 0, []),
    ],
)
def test_push_buffer_cases(q, scratch, face, data, item_len, outcome, items):
    producer, pop = face(q, os.path.join(scratch, "r"), 8)
    if isinstance(outcome, type):
        match = "item_len must not be zero" if outcome is ValueError else r"(?m)^pushing: PayloadTooLarge$"
        with pytest.raises(outcome, match=match):
            producer.push_buffer(data, item_len)
    else:
        assert producer.push_buffer(data, item_len) == outcome
    assert drain(pop) == items


@pytest.mark.parametrize("face", BUFFER_FACES)
def test_push_buffer_stops_when_full_and_checks_types(q, scratch, face):
    producer, pop = face(q, os.path.join(scratch, "r"), 4)
    assert producer.push_buffer(bytes(range(10)), 1) == 4
    assert [item[0] for item in drain(pop)] == [0, 1, 2, 3]
    with pytest.raises(TypeError):
        producer.push_buffer("abcd", 1)
    with pytest.raises(OverflowError):
        producer.push_buffer(b"ab", -1)


def test_spsc_ring_pops_and_getters(q, scratch):
    ring = q.SpscRing(os.path.join(scratch, "r"), 8)
    assert repr(ring) == "<quenlor.SpscRing capacity=8>"
    assert ring.capacity == 8 and ring.payload_size == 64
    assert ring.pop_many(0) == [] and ring.pop_buffer(0) == (b"", 0)
    assert ring.pop_buffer(10) == (b"", 0) and ring.pop_many(10) == []
    assert ring.push_many([b"1", b"2", b"3"]) == 3
    assert ring.pop_buffer(10) == (padded(b"1") + padded(b"2") + padded(b"3"), 3)
    ring.push_many([b"4", b"5", b"6"])
    assert ring.pop_many(2) == [padded(b"4"), padded(b"5")]
    # A max_items no buffer could hold costs only what is waiting.
    assert ring.pop_buffer(2**64 - 1) == (padded(b"6"), 1)
    assert ring.pop_many(2**64 - 1) == []
    with pytest.raises(OverflowError):
        ring.pop_many(-1)
    with ring as same:
        assert same is ring
    assert ring.__exit__(None, None, None) is False


@pytest.mark.parametrize("capacity", [0, 1, 3, 6])
def test_capacity_must_be_a_power_of_two(q, scratch, capacity):
    path = os.path.join(scratch, "r")
    for make in (lambda: q.SpscRing(path, capacity), lambda: q.lamport_pair(path, capacity),
                 lambda: q.mpsc_pool(path, 2, capacity), lambda: q.mpmc_grid(path, 2, 1, capacity)):
        with pytest.raises(ValueError, match="capacity must be pow2 >= 2"):
            make()
    assert os.listdir(scratch) == []


@pytest.mark.parametrize("capacity", [2, 4, 1024])
def test_capacities_that_work(q, scratch, capacity):
    ring = q.SpscRing(os.path.join(scratch, "r"), capacity)
    assert ring.push_many([b"i"] * (capacity + 1)) == capacity
    assert os.path.getsize(os.path.join(scratch, "r")) == 192 + 64 * capacity


def test_attach_rules_and_contexts(q, scratch):
    path = os.path.join(scratch, "r")
    ring = q.SpscRing(path, 8)
    ring.push(b"before")
    # Another process attaches to the same ring and its items.
    run_python(
        """
        import sys, _quenlor
        ring = _quenlor.SpscRing(sys.argv[1], 8)
        assert ring.pop()[:6] == b"before"
        ring.push(b"from the child")
        """,
        path,
    )
    assert ring.pop()[:14] == b"from the child"
    assert q.SpscRing.open(path, 8).capacity == 8
    cases = [
        (lambda: q.SpscRing(path, 16), "opening the ring: LayoutMismatch"),
        (lambda: q.SpscRing.open(path, 16), "attaching to the ring: LayoutMismatch"),
        (lambda: q.SpscRing.open(path + ".missing", 8), "attaching to the ring: IoError(NotFound)"),
        (lambda: q.lamport_pair(path, 16), "building the pair: LayoutMismatch"),
        (lambda: q.lamport_pair_open(path + ".missing", 8), "attaching to the pair: IoError(NotFound)"),
        (lambda: q.lamport_pair_open(path, 4), "attaching to the pair: LayoutMismatch"),
    ]
    for call, message in cases:
        with pytest.raises(OSError) as raised:
            call()
        assert str(raised.value) == message
    with pytest.raises(TypeError):
        q.SpscRing(path.encode(), 8)


def test_lamport_pair_halves(q, scratch):
    path = os.path.join(scratch, "l")
    pair = q.lamport_pair(path, 8)
    assert type(pair) is tuple and len(pair) == 2
    producer, consumer = pair
    assert isinstance(producer, q.LamportProducer) and isinstance(consumer, q.LamportConsumer)
    assert producer.capacity == consumer.capacity == 8 and producer.payload_size == 64
    assert repr(producer) == "<quenlor.LamportProducer capacity=8>"
    assert repr(consumer) == "<quenlor.LamportConsumer capacity=8>"
    assert not hasattr(consumer, "pop_buffer") and not hasattr(producer, "pop")
    for cls in (q.LamportProducer, q.LamportConsumer):
        with pytest.raises(TypeError):
            cls()

    producer.push_many([b"1", b"2"])
    _, opened = q.lamport_pair_open(path, 8)
    assert opened.pop() == padded(b"1")  # attached to the items already there
    del producer
    assert consumer.pop_many(5) == [padded(b"2")]  # the consumer outlives its producer


def test_lamport_halves_belong_to_their_thread(q, scratch):
    producer, consumer = q.lamport_pair(os.path.join(scratch, "l"), 8)
    seen = {}

    def elsewhere():
        for name, call in [("push", lambda: producer.push(b"x")), ("pop", consumer.pop),
                           ("repr", lambda: repr(producer)), ("capacity", lambda: consumer.capacity)]:
            try:
                call()
                seen[name] = None
            except BaseException as e:  # the internal-error exception
                seen[name] = str(e)

    thread = threading.Thread(target=elsewhere)
    thread.start()
    thread.join(10)
    assert seen["push"] == "_quenlor::LamportProducer is unsendable, but sent to another thread"
    assert seen["pop"] == "_quenlor::LamportConsumer is unsendable, but sent to another thread"
    assert "unsendable" in seen["repr"] and "unsendable" in seen["capacity"]
    assert producer.push(b"mine") and consumer.pop() == padded(b"mine")


def test_lamport_half_dropped_on_another_thread_is_reported(q, scratch):
    producer, _ = q.lamport_pair(os.path.join(scratch, "l"), 8)
    box = [producer]
    del producer
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append(str(u.exc_value))
    try:
        thread = threading.Thread(target=box.clear)
        thread.start()
        thread.join(10)
    finally:
        sys.unraisablehook = old_hook
    assert reports == ["_quenlor::LamportProducer is unsendable, but is being dropped on another thread"]


def test_two_processes_pass_packed_items_in_order(q, scratch):
    """Self-checking items cross between processes through push_buffer and pop_buffer."""
    path = os.path.join(scratch, "r")
    q.SpscRing(path, 1024)
    items = 200_000
    child = start_python(
        """
        import struct, sys, time, _quenlor
        ring = _quenlor.SpscRing.open(sys.argv[1], 1024)
        items = int(sys.argv[2])
        deadline = time.monotonic() + 60
        n = 0
        while n < items and time.monotonic() < deadline:
            k = min(256, items - n)
            data = b"".join(struct.pack("<Q", i) * 8 for i in range(n, n + k))
            sent = 0
            while sent < k and time.monotonic() < deadline:
                sent += ring.push_buffer(data[64 * sent:], 64)
            n += k
        """,
        path, items,
    )
    ring = q.SpscRing.open(path, 1024)
    expected = 0
    deadline = time.monotonic() + 60
    while expected < items and time.monotonic() < deadline:
        data, count = ring.pop_buffer(512)
        for k in range(count):
            item = data[64 * k: 64 * k + 64]
            assert item == struct.pack("<Q", expected) * 8
            expected += 1
    child.wait(60)
    assert expected == items and child.returncode == 0
    assert ring.pop() is None
