"""The MPSC pool and the MPMC grid: one SPSC ring file per producer."""
import os
import struct
import threading
import time

import pytest

from conftest import start_python


def padded(item):
    return item + bytes(64 - len(item))


# A self-checking item: producer and number, repeated; a torn or foreign item
# does not decode.
def item_of(producer, number):
    head = struct.pack("<IQ", producer, number)
    return head * 5 + bytes(4)


def decode(item):
    head = item[:12]
    assert item == head * 5 + bytes(4), item
    return struct.unpack("<IQ", head)


def test_pool_files_and_shape(q, scratch):
    path = os.path.join(scratch, "jobs")
    producers, consumer = q.mpsc_pool(path, 3, 8)
    assert sorted(os.listdir(scratch)) == ["jobs.0.bin", "jobs.1.bin", "jobs.2.bin"]
    assert all(os.path.getsize(os.path.join(scratch, f)) == 704 for f in os.listdir(scratch))
    assert [type(p) for p in producers] == [q.MpscProducer] * 3
    assert consumer.producers == 3 and consumer.approx_len == 0
    assert repr(consumer) == "<quenlor.MpscConsumer producers=3>"
    assert repr(producers[0]) == "<quenlor.MpscProducer capacity=8>"
    assert producers[0].capacity == 8 and producers[0].payload_size == 64
    for cls in (q.MpscProducer, q.MpscConsumer, q.MpmcProducer, q.MpmcConsumer):
        with pytest.raises(TypeError):
            cls()


def test_pool_rotation(q, scratch):
    producers, consumer = q.mpsc_pool(os.path.join(scratch, "p3"), 3, 8)
    for i, p in enumerate(producers):
        p.push(b"%d" % i)
    assert [consumer.pop() for _ in range(4)] == [padded(b"0"), padded(b"1"), padded(b"2"), None]

    (x, y), consumer = q.mpsc_pool(os.path.join(scratch, "p2"), 2, 8)
    x.push(b"x1")
    x.push(b"x2")
    y.push(b"y1")
    assert consumer.approx_len == 3
    assert consumer.pop_many(10) == [padded(b"x1"), padded(b"y1"), padded(b"x2")]
    assert consumer.pop_many(10) == [] and consumer.pop_many(0) == []


def test_pool_refusals_touch_nothing(q, scratch):
    path = os.path.join(scratch, "p")
    for call in (lambda: q.mpsc_pool(path, 0, 8), lambda: q.mpsc_pool_open(path, 0, 8)):
        with pytest.raises(ValueError, match=r"(?m)^a pool needs at least one producer$"):
            call()
    with pytest.raises(OSError, match=r"(?m)^building the pool: IoError\(OutOfMemory\)$"):
        q.mpsc_pool(path, 2**62, 8)
    with pytest.raises(OverflowError):
        q.mpsc_pool(path, -1, 8)
    assert os.listdir(scratch) == []


def test_pool_attach(q, scratch):
    path = os.path.join(scratch, "p")
    with pytest.raises(OSError, match=r"(?m)^attaching to the pool: IoError\(NotFound\)$"):
        q.mpsc_pool_open(path, 2, 8)
    producers, _ = q.mpsc_pool(path, 3, 8)
    for i, p in enumerate(producers):
        p.push(b"%d" % i)
    with pytest.raises(OSError, match="(?m)^attaching to the pool: LayoutMismatch$"):
        q.mpsc_pool_open(path, 3, 16)
    with pytest.raises(OSError, match="(?m)^building the pool: LayoutMismatch$"):
        q.mpsc_pool(path, 3, 16)
    _, fewer = q.mpsc_pool_open(path, 2, 8)  # only the first two rings, with their items
    assert fewer.pop_many(10) == [padded(b"0"), padded(b"1")]
    _, again = q.mpsc_pool(path, 3, 8)  # a second build attaches the same files
    assert again.pop_many(10) == [padded(b"2")]


def test_handles_belong_to_their_thread(q, scratch):
    producers, consumer = q.mpsc_pool(os.path.join(scratch, "p"), 1, 8)
    grid_producers, grid_consumers = q.mpmc_grid(os.path.join(scratch, "g"), 1, 1, 8)
    calls = {
        "MpscProducer": lambda: producers[0].push(b"x"),
        "MpscConsumer": lambda: consumer.approx_len,
        "MpmcProducer": lambda: repr(grid_producers[0]),
        "MpmcConsumer": lambda: grid_consumers[0].pop(),
    }
    seen = {}

    def elsewhere():
        for name, call in calls.items():
            try:
                call()
            except BaseException as e:
                seen[name] = str(e)

    thread = threading.Thread(target=elsewhere)
    thread.start()
    thread.join(10)
    assert seen == {name: f"_quenlor::{name} is unsendable, but sent to another thread" for name in calls}


def test_grid_dealing(q, scratch):
    producers, consumers = q.mpmc_grid(os.path.join(scratch, "g"), 5, 2, 8)
    assert [c.rings for c in consumers] == [3, 2]
    assert [repr(c) for c in consumers] == ["<quenlor.MpmcConsumer rings=3>", "<quenlor.MpmcConsumer rings=2>"]
    assert repr(producers[4]) == "<quenlor.MpmcProducer capacity=8>"
    assert not hasattr(producers[0], "push_buffer") and not hasattr(producers[0], "payload_size")
    producers[3].push(b"three")
    assert consumers[0].pop() is None  # ring 3 is consumer 1's
    assert consumers[1].approx_len == 1 and consumers[1].pop() == padded(b"three")
    for i in (4, 2, 0):
        producers[i].push(b"%d" % i)
    assert consumers[0].pop_many(5) == [padded(b"0"), padded(b"2"), padded(b"4")]

    # The same arguments attach the same rings and deal them the same way.
    producers[1].push(b"one")
    _, reopened = q.mpmc_grid_open(os.path.join(scratch, "g"), 5, 2, 8)
    assert [c.rings for c in reopened] == [3, 2] and reopened[1].pop() == padded(b"one")

    _, square = q.mpmc_grid(os.path.join(scratch, "s"), 4, 4, 8)
    assert [c.rings for c in square] == [1, 1, 1, 1]


@pytest.mark.parametrize(
    "producers, consumers, message",
    [
        (2, 3, "a grid needs at least as many producers as consumers"),
        (0, 0, "a grid needs at least one consumer"),
        (3, 0, "a grid needs at least one consumer"),
    ],
)
def test_grid_shape_refusals(q, scratch, producers, consumers, message):
    path = os.path.join(scratch, "g")
    for make in (q.mpmc_grid, q.mpmc_grid_open):
        with pytest.raises(ValueError, match=rf"(?m)^{message}$"):
            make(path, producers, consumers, 3)  # refused before the capacity is looked at
    assert os.listdir(scratch) == []


def test_grid_attach_errors(q, scratch):
    path = os.path.join(scratch, "g")
    q.mpmc_grid(path, 2, 1, 8)
    with pytest.raises(OSError, match="(?m)^attaching to the grid: LayoutMismatch$"):
        q.mpmc_grid_open(path, 2, 1, 16)
    with pytest.raises(OSError, match=r"(?m)^attaching to the grid: IoError\(NotFound\)$"):
        q.mpmc_grid_open(path, 3, 1, 8)
    with pytest.raises(OSError, match="(?m)^building the grid: LayoutMismatch$"):
        q.mpmc_grid(path, 2, 1, 4)


PRODUCE = """
import struct, sys, time, _quenlor
path, kind, index, items = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if kind == "pool":
    producers, _ = _quenlor.mpsc_pool_open(path, int(sys.argv[5]), 1024)
else:
    producers, _ = _quenlor.mpmc_grid_open(path, int(sys.argv[5]), int(sys.argv[6]), 1024)
mine = producers[index]
del producers  # this process keeps only its own producer
deadline = time.monotonic() + 90
n = 0
while n < items:
    if time.monotonic() > deadline:
        sys.exit("overstayed")
    k = min(256, items - n)
    run = [struct.pack("<IQ", index, i) * 5 + bytes(4) for i in range(n, n + k)]
    sent = 0
    while sent < k:
        sent += mine.push_many(run[sent:])
    n += k
"""


def test_pool_four_producer_processes_one_consumer(q, scratch):
    path = os.path.join(scratch, "pool")
    per_producer = 250_000
    _, consumer = q.mpsc_pool(path, 4, 1024)
    children = [start_python(PRODUCE, path, "pool", i, per_producer, 4) for i in range(4)]
    next_number = [0] * 4
    got = 0
    deadline = time.monotonic() + 120
    while got < 4 * per_producer and time.monotonic() < deadline:
        for item in consumer.pop_many(4096):
            producer, number = decode(item)
            assert number == next_number[producer]  # none lost or duplicated, each order kept
            next_number[producer] += 1
            got += 1
    for child in children:
        child.wait(60)
        assert child.returncode == 0, child.stderr.read()
    assert next_number == [per_producer] * 4
    assert consumer.pop() is None


CONSUME = """
import struct, sys, time, _quenlor
path, index, producers, consumers, expected = sys.argv[1], *map(int, sys.argv[2:6])
_, all_consumers = _quenlor.mpmc_grid_open(path, producers, consumers, 1024)
mine = all_consumers[index]
del all_consumers
next_number = {}
got = 0
deadline = time.monotonic() + 90
while got < expected and time.monotonic() < deadline:
    for item in mine.pop_many(4096):
        head = item[:12]
        assert item == head * 5 + bytes(4)
        producer, number = struct.unpack("<IQ", head)
        assert producer % consumers == index, (producer, index)
        assert number == next_number.get(producer, 0)
        next_number[producer] = number + 1
        got += 1
print(got, sorted(next_number.items()))
"""


def test_grid_six_producer_and_three_consumer_processes(q, scratch):
    path = os.path.join(scratch, "grid")
    per_producer = 20_000
    q.mpmc_grid(path, 6, 3, 1024)
    consumers = [start_python(CONSUME, path, j, 6, 3, 2 * per_producer) for j in range(3)]
    producers = [start_python(PRODUCE, path, "grid", i, per_producer, 6, 3) for i in range(6)]
    for child in producers:
        child.wait(120)
        assert child.returncode == 0, child.stderr.read()
    for j, child in enumerate(consumers):
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        owned = [i for i in range(6) if i % 3 == j]
        assert out.split(" ", 1)[0] == str(2 * per_producer)
        assert out.strip().endswith(str([(i, per_producer) for i in owned]))
