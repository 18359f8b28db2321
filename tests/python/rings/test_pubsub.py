"""PubSub and Subscriber: publishers never wait; a reader that falls behind is told Lagged."""
import os
import re
import struct
import time

import pytest

from conftest import start_python


def padded(item):
    return item + bytes(56 - len(item))


@pytest.mark.parametrize("capacity", [0, 1, 3, 6])
def test_capacity_must_be_a_power_of_two(q, scratch, capacity):
    with pytest.raises(ValueError, match=r"(?m)^capacity must be pow2 >= 2$"):
        q.PubSub(os.path.join(scratch, "p"), capacity)
    assert os.listdir(scratch) == []


def test_capacities_too_large_for_a_file_are_refused_before_any_file(q, scratch):
    path = os.path.join(scratch, "p")
    for make in (q.PubSub, q.PubSub.open):
        with pytest.raises(ValueError, match="too large for a file"):
            make(path, 2**58)
    assert os.listdir(scratch) == []
    for capacity in (2, 4, 1024):
        assert q.PubSub(os.path.join(scratch, f"ok{capacity}"), capacity).capacity == capacity


def test_publish_positions_sizes_and_repr(q, scratch):
    ring = q.PubSub(os.path.join(scratch, "p"), 4)
    assert repr(ring) == "<quenlor.PubSub head=0 capacity=4>" and ring.payload_size == 56
    assert ring.publish(b"a") == 0 and ring.publish(b"b" * 56) == 1
    assert ring.head == 2 and repr(ring) == "<quenlor.PubSub head=2 capacity=4>"
    with pytest.raises(ValueError, match="^an item of 57 bytes does not fit a 56-byte slot$"):
        ring.publish(b"c" * 57)
    with pytest.raises(TypeError):
        ring.publish("x")
    assert ring.publish(b"") == 2 and ring.read_at(2) == bytes(56)
    assert ring.publish_many([]) is None
    assert ring.publish_many([b"1", bytearray(b"2"), [51]]) == 5
    with pytest.raises(ValueError, match="^an item of 57 bytes"):
        ring.publish_many([b"4", b"x" * 57, b"5"])
    assert ring.head == 7 and ring.read_at(6) == padded(b"4")  # the items before it stay published


def test_read_at_and_subscribers_after_ten_publishes(q, scratch):
    ring = q.PubSub(os.path.join(scratch, "p"), 4)
    early = ring.subscribe()
    fresh = ring.subscribe_from(0)
    seen = []
    for i in range(10):
        ring.publish(b"item %d" % i)
        seen.append(early.next())
    assert seen == [padded(b"item %d" % i) for i in range(10)]
    assert ring.read_at(9) == padded(b"item 9")
    assert ring.read_at(10) is None
    with pytest.raises(q.Lagged, match="^position 5 has been overwritten; the publisher is at 10$"):
        ring.read_at(5)
    with pytest.raises(q.Lagged, match="^fell behind by 10 items; skipped to 10$"):
        fresh.next()
    assert fresh.position == 10 and fresh.next() is None
    assert repr(fresh) == "<quenlor.Subscriber at 10>"
    assert issubclass(q.Lagged, Exception)
    with pytest.raises(TypeError):
        q.Subscriber()


def test_subscriber_reads_runs_and_replays(q, scratch):
    ring = q.PubSub(os.path.join(scratch, "p"), 8)
    sub = ring.subscribe()
    assert sub.lag() == 0 and sub.next_many(0) == [] and sub.next_many(5) == []
    ring.publish_many([b"a", b"b", b"c"])
    assert sub.lag() == 3
    assert sub.next_many(2) == [padded(b"a"), padded(b"b")]
    assert sub.next_many(10) == [padded(b"c")] and sub.position == 3
    ahead = ring.subscribe_from(5)  # a position ahead of the head waits for it
    assert ahead.next() is None and ahead.lag() == 0
    ring.publish_many([b"d", b"e", b"f"])
    assert ahead.next() == padded(b"f")
    ring.publish_many([b"%d" % i for i in range(10)])
    with pytest.raises(q.Lagged, match=r"^fell behind by 13 items; skipped to 16$"):
        sub.next_many(100)  # what this call collected goes with it
    assert sub.position == 16 and sub.next_many(100) == []


def test_an_overwrite_met_inside_a_run_counts_what_the_run_collected_as_lost(q, scratch):
    path = os.path.join(scratch, "p")
    ring = q.PubSub(path, 4)
    ring.publish_many([b"a", b"b", b"c", b"d"])
    sub = ring.subscribe_from(0)
    # A later lap, as a publisher racing the reader would leave it: position 6
    # complete in the slot of position 2, while 0 and 1 are still readable.
    with open(path, "r+b") as f:
        f.seek(128 + 64 * 2)
        f.write(struct.pack("<Q", 7))
    with pytest.raises(q.Lagged, match=r"^fell behind by 4 items; skipped to 4$"):
        sub.next_many(10)  # collects 0 and 1, meets 2 overwritten, drops all three
    assert sub.position == 4


def test_attach_texts(q, scratch):
    path = os.path.join(scratch, "p")
    q.PubSub(path, 4).publish(b"kept")
    assert q.PubSub.open(path, 4).read_at(0) == padded(b"kept")
    with pytest.raises(OSError, match="^attaching to the pubsub ring: pubsub file layout mismatch\n"):
        q.PubSub.open(path, 2)
    with pytest.raises(OSError, match="^attaching to the pubsub ring: pubsub file too small for expected capacity\n"):
        q.PubSub.open(path, 8)
    with pytest.raises(OSError, match="^opening the pubsub ring: pubsub file layout mismatch\n"):
        q.PubSub(path, 2)
    with pytest.raises(FileNotFoundError, match=r"(?m)^attaching to the pubsub ring: No such file or directory \(os error 2\)$"):
        q.PubSub.open(path + ".none", 4)
    # A larger capacity finds the file short: the sentence every class gives for that.
    with pytest.raises(OSError) as raised:
        q.PubSub(path, 8)
    assert str(raised.value) == (
        f"opening the pubsub ring: the region at {path} is 384 bytes on disk, a different size than "
        "the 640 requested; it was created at another capacity")


PUBLISH = """
import struct, sys, time, _quenlor
path, me, items = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ring = _quenlor.PubSub.open(path, 4096)
# The two fast subscribers report where they are; staying within half a ring
# of the slower one keeps them from ever being overwritten.
fast = [_quenlor.Atomic.open(p) for p in sys.argv[4:]]
deadline = time.monotonic() + 90
for start in range(0, items, 256):
    while ring.head - min(a.load() for a in fast) > 2048:
        if time.monotonic() > deadline:
            sys.exit("the fast subscribers stopped")
        time.sleep(0.0002)
    ring.publish_many([struct.pack("<IQ", me, n) * 4 + bytes(8) for n in range(start, min(items, start + 256))])
"""

FAST = """
import struct, sys, time, _quenlor
path, total, progress = sys.argv[1], int(sys.argv[2]), _quenlor.Atomic.open(sys.argv[3])
sub = _quenlor.PubSub.open(path, 4096).subscribe_from(0)
last = {}
pad = bytes(8)
deadline = time.monotonic() + 90
while sub.position < total and time.monotonic() < deadline:
    batch = sub.next_many(4096)  # Lagged here fails the test
    if not batch:
        time.sleep(0.0002)
    for item in batch:
        head = item[:12]
        assert item == head * 4 + pad, item
        publisher, n = struct.unpack("<IQ", head)
        assert n == last.get(publisher, -1) + 1  # each publisher's items in order, each once
        last[publisher] = n
    progress.store(sub.position)
print(sub.position, sorted(last.items()))
"""

SLOW = """
import re, struct, sys, time, _quenlor
path, total = sys.argv[1], int(sys.argv[2])
ring = _quenlor.PubSub.open(path, 4096)
sub = ring.subscribe_from(0)
got = skipped = 0
pad = bytes(8)
deadline = time.monotonic() + 90
# Begins once position 0 is overwritten, so that it lags at least once however
# slowly a loaded machine runs the publishers.
while time.monotonic() < deadline:
    try:
        ring.read_at(0)
    except _quenlor.Lagged:
        break
    time.sleep(0.001)
while sub.position < total and time.monotonic() < deadline:
    before = sub.position
    try:
        batch = sub.next_many(64)
    except _quenlor.Lagged as e:
        behind, to = map(int, re.fullmatch(r"fell behind by (\\d+) items; skipped to (\\d+)", str(e)).groups())
        assert to == before + behind and sub.position == to
        skipped += behind
        continue
    for item in batch:
        assert item == item[:12] * 4 + pad, item  # never a mix of two items
    got += len(batch)
    time.sleep(0.001)
print(got, skipped, sub.position)
"""


def test_four_publishers_two_fast_subscribers_and_a_slow_one(q, scratch):
    path = os.path.join(scratch, "p")
    per_publisher, publishers = 250_000, 4
    total = per_publisher * publishers
    q.PubSub(path, 4096)
    progress = [os.path.join(scratch, f"fast{i}") for i in range(2)]
    for p in progress:
        q.Atomic(p)
    children = [start_python(FAST, path, total, p) for p in progress]
    children.append(start_python(SLOW, path, total))
    children += [start_python(PUBLISH, path, i, per_publisher, *progress) for i in range(publishers)]
    try:
        outputs = [child.communicate(timeout=150) for child in children]
    finally:
        for child in children:
            child.kill()
    for child, (out, err) in zip(children, outputs):
        assert child.returncode == 0, err
    for out, _ in outputs[:2]:
        position, rest = out.split(" ", 1)
        assert int(position) == total
        assert rest.strip() == str([(i, per_publisher - 1) for i in range(publishers)])
    got, skipped, position = map(int, outputs[2][0].split())
    assert got + skipped == position >= total  # every position read or counted as lost
    assert skipped > 0
