"""Channel: the front-door queue between processes."""
import errno
import math
import mmap
import os
import struct
import threading
import time

import pytest

from conftest import run_python, start_python

SIZE_MESSAGE = "a value here is at most 52 bytes, got {}"
CLAIMS = 64 + 64 * 256  # the claims table after the slots: a header line and 256 claim slots
LATENCY_MESSAGE = "a latency is a number of seconds that is not negative"


@pytest.fixture
def path(scratch):
    return os.path.join(scratch, "chan")


@pytest.fixture
def chan(q, path):
    return q.Channel(path, capacity=4)


def forge_length(path, position, length, capacity=4):
    """Write a record length into the slot of `position`, as a damaged or foreign writer would."""
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        at = 192 + 64 * (position % capacity) + 8
        m[at:at + 4] = struct.pack("<I", length)


def test_items_round_trip(q, chan):
    for item in (b"", b"x", bytes(range(52)), b"\0" * 7):
        assert chan.send(item) is True
        assert chan.recv() == item
    assert chan.recv() is None
    assert q.Channel.max_item_size == 52
    assert repr(chan) == "<quenlor.Channel>"


def test_full_ring_and_many_laps(q, path):
    chan = q.Channel(path, capacity=2)
    assert [chan.send(b"a"), chan.send(b"b"), chan.send(b"c")] == [True, True, False]
    assert chan.recv() == b"a"
    assert chan.send(b"c") is True
    assert chan.recv_many() == [b"b", b"c"]
    for i in range(1000):  # positions run far past the capacity
        assert chan.send(i.to_bytes(2, "little"))
        assert chan.recv() == i.to_bytes(2, "little")


def test_batches(chan):
    assert chan.send_many([b"1", bytearray(b"22"), [51, 51, 51], b"4", b"5"]) == 4  # the fifth did not fit
    assert chan.recv_many(0) == []
    assert chan.recv_many(2) == [b"1", b"22"]
    assert chan.recv_many() == [b"333", b"4"]
    assert chan.recv_many() == []
    # An item too long for a slot stops the run where it stands: what went before stays sent.
    with pytest.raises(ValueError) as info:
        chan.send_many([b"first", bytes(60), b"third"])
    assert str(info.value) == SIZE_MESSAGE.format(60)
    assert chan.recv_many() == [b"first"]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda c: c.send(bytes(53)), ValueError, SIZE_MESSAGE.format(53)),
        (lambda c: c.send_for(bytes(53)), ValueError, SIZE_MESSAGE.format(53)),
        (lambda c: c.send(memoryview(bytes(4))[::2]), BufferError, None),
        (lambda c: c.send("text"), TypeError, None),
        (lambda c: c.send_many("text"), TypeError, None),
        (lambda c: c.send_many([b"a", "b"]), TypeError, None),
        (lambda c: c.recv_for(-1), ValueError, LATENCY_MESSAGE),
        (lambda c: c.recv_for(math.nan), ValueError, LATENCY_MESSAGE),
        (lambda c: c.recv_for(-math.inf), ValueError, LATENCY_MESSAGE),
        (lambda c: c.recv_for("1"), TypeError, None),
        (lambda c: c.send_for(b"x", -0.5), ValueError, LATENCY_MESSAGE),
        (lambda c: c.recv_many(-1), OverflowError, None),
        # send_for checks the item's type, reads the timeout, checks the size, then the timeout's value.
        (lambda c: c.send_for("abc", -1), TypeError, None),
        (lambda c: c.send_for(bytes(53), "soon"), TypeError, None),
        (lambda c: c.send_for(bytes(53), -1), ValueError, SIZE_MESSAGE.format(53)),
        (lambda c: c.send_for(bytes(53), math.nan), ValueError, SIZE_MESSAGE.format(53)),
    ],
)
def test_argument_errors(chan, call, exc, text):
    with pytest.raises(exc) as info:
        call(chan)
    if text is not None:
        assert str(info.value) == text
    assert chan.recv() is None  # nothing was sent


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"senders": 0}, ValueError, "a channel needs at least one sender and one reader"),
        ({"readers": 0}, ValueError, "a channel needs at least one sender and one reader"),
        ({"senders": 0, "capacity": 1000}, ValueError, "a channel needs at least one sender and one reader"),
        ({"capacity": 1000}, ValueError, "capacity must be pow2 >= 2"),
        ({"capacity": 1}, ValueError, "capacity must be pow2 >= 2"),
        ({"capacity": 0}, ValueError, "capacity must be pow2 >= 2"),
        ({"capacity": -2}, OverflowError, None),
        ({"senders": -1}, OverflowError, None),
    ],
)
def test_constructor_errors_create_nothing(q, scratch, path, kwargs, exc, text):
    with pytest.raises(exc) as info:
        q.Channel(path, **kwargs)
    if text is not None:
        assert text in str(info.value)
    assert os.listdir(scratch) == []


def test_files_and_a_fresh_start(q, scratch, path):
    first = q.Channel(path, capacity=8)
    assert first.send(b"old")
    assert sorted(os.listdir(scratch)) == ["chan", "chan.cw", "chan.pw"]
    assert os.path.getsize(path) == 192 + 64 * 8 + CLAIMS
    assert os.path.getsize(path + ".cw") == 2112
    del first
    again = q.Channel(path, capacity=16)
    assert os.path.getsize(path) == 192 + 64 * 16 + CLAIMS
    assert again.recv() is None  # the items of the old ring are gone
    assert sorted(os.listdir(scratch)) == ["chan", "chan.cw", "chan.pw"]


@pytest.mark.parametrize(
    "case", ["missing", "other capacity", "not a ring", "short", "no waker table", "forged empty ring"]
)
def test_open_failures(q, path, case):
    capacity = 1024
    if case == "missing":
        pass
    elif case == "other capacity":
        q.Channel(path, capacity=1024)
        capacity = 512
    elif case == "not a ring":
        with open(path, "wb") as f:
            f.write(bytes(192 + 64 * 1024))
    elif case == "short":
        q.Channel(path, capacity=1024)
        os.truncate(path, 1000)
    elif case == "no waker table":
        q.Channel(path, capacity=1024)
        os.remove(path + ".pw")
    elif case == "forged empty ring":  # a header claiming no slots at all
        q.Channel(path, capacity=2)
        with open(path, "r+b") as f:
            f.seek(8)
            f.write(bytes(8))
        capacity = 0
    with pytest.raises(OSError) as info:
        q.Channel.open(path, capacity=capacity)
    # In the words every class says them in: what the system refused, or a file that is
    # not a channel's of this capacity.
    assert str(info.value) == (
        "attaching to the channel: IoError(NotFound)" if case in ("missing", "no waker table")
        else "attaching to the channel: LayoutMismatch"
    )
    # A file not found is FileNotFoundError with its errno; a file refused is OSError without one.
    assert info.value.errno == (errno.ENOENT if case in ("missing", "no waker table") else None)


@pytest.mark.parametrize("capacity", [2**57, 2**63])
def test_a_capacity_no_file_can_hold_says_so(q, scratch, path, capacity):
    """A ring too long for any file is refused with a note that says so, naming the
    capacities a file holds, on create and on open alike, and nothing is made: as any class
    refuses a file larger than a file can be."""
    for make, context in [(q.Channel, "opening the channel"), (q.Channel.open, "attaching to the channel")]:
        with pytest.raises(OSError) as info:
            make(path, capacity=capacity)
        assert str(info.value) == f"{context}: IoError(FileTooLarge)"
        assert info.value.__notes__[-1] == (
            f"capacity must be a power of two from 2 to {2**56} slots; given capacity={capacity}")
    assert os.listdir(scratch) == []


def test_open_shares_the_channel(q, path):
    made = q.Channel(path, capacity=8)
    opened = q.Channel.open(path, capacity=8)
    assert made.send(b"over")
    assert opened.recv() == b"over"


def test_constructor_failure_is_an_os_error(q, scratch):
    with pytest.raises(FileNotFoundError) as info:
        q.Channel(os.path.join(scratch, "no-such-dir", "chan"))
    assert str(info.value) == "opening the channel: IoError(NotFound)"


def test_a_failing_constructor_leaves_the_old_channel_in_place(q, scratch, path):
    old = q.Channel(path, capacity=8)
    assert old.send(b"first") and old.send(b"second")
    # The senders' waker table is unusable (too short): the new ring must not be published.
    os.rename(path + ".pw", path + ".pw.aside")
    with open(path + ".pw", "wb") as f:
        f.write(b"not a waker table")
    failed = run_python("""
        import sys, _quenlor
        try:
            _quenlor.Channel(sys.argv[1], capacity=16)
        except OSError as e:
            print(e)
    """, path).stdout
    assert failed.startswith("opening the channel: ")
    os.replace(path + ".pw.aside", path + ".pw")
    assert sorted(os.listdir(scratch)) == ["chan", "chan.cw", "chan.pw"]  # no staging file left
    assert old.recv() == b"first"
    assert q.Channel.open(path, capacity=8).recv() == b"second"


@pytest.mark.parametrize("receive", ["recv", "recv_many", "recv_for"])
def test_overlong_record_is_consumed_and_reported(q, path, receive):
    chan = q.Channel(path, capacity=4)
    chan.send(b"damaged")
    chan.send(b"next")
    forge_length(path, 0, 53)
    with pytest.raises(OSError) as info:
        getattr(chan, receive)()
    assert info.value.args[0] == "receiving: marshal: InvalidEncoding"
    assert chan.recv() == b"next"


@pytest.mark.parametrize(("after", "receive"), [
    ([b"d"], "recv_many"),
    ([], "recv"),  # the ring empty once the batch took the record: still reported
    ([], "recv_for"),
])
def test_a_batch_keeps_the_items_before_an_overlong_record(q, path, after, receive):
    chan = q.Channel(path, capacity=4)
    items = [b"a", b"b", b"damaged", *after]
    assert chan.send_many(items) == len(items)
    forge_length(path, 2, 60)
    assert chan.recv_many() == [b"a", b"b"]  # answered, not lost with the damaged record
    assert chan.recv_many(0) == []
    with pytest.raises(OSError) as info:  # the damaged record is reported by the next receive
        getattr(chan, receive)(*([0] if receive == "recv_for" else []))
    assert info.value.args[0] == "receiving: marshal: InvalidEncoding"
    assert chan.recv_many() == after


def test_with_block(q, path):
    with q.Channel(path) as chan:
        assert isinstance(chan, q.Channel)
        assert chan.__exit__(None, None, None) is False
    with pytest.raises(KeyError):
        with q.Channel(path):
            raise KeyError("passes through")


def test_a_poll_takes_what_is_there_whichever_zero_it_is_given(q, path):
    chan = q.Channel(path, capacity=4)
    for item in (b"a", b"b", b"c"):
        assert chan.send(item) is True
    assert [chan.recv_for(0), chan.recv_for(0.0), chan.recv_for(False)] == [b"a", b"b", b"c"]
    assert chan.recv_for(0) is None


def test_timed_calls_answer_at_once_or_time_out(q, path):
    chan = q.Channel(path, capacity=2)
    assert chan.recv_for(0) is None
    assert chan.recv_for(-0.0) is None
    start = time.monotonic()
    assert chan.recv_for(0.05) is None
    assert time.monotonic() - start >= 0.05
    assert chan.send_for(b"a", 0) is True
    assert chan.send_for(b"b") is True
    assert chan.send_for(b"c", 0) is False
    start = time.monotonic()
    assert chan.send_for(b"c", 0.05) is False
    assert time.monotonic() - start >= 0.05
    assert chan.recv_for() == b"a"
    assert chan.recv_for(1e12) == b"b"  # a timeout past the clock is no limit, as None
    assert chan.send_for(b"d", 1e19) is True and chan.recv_for(1e19) == b"d"


def test_waiting_lets_other_threads_run(q, path):
    chan = q.Channel(path)
    got = []
    waiter = threading.Thread(target=lambda: got.append(chan.recv_for(5)))
    waiter.start()
    time.sleep(0.05)
    spins = 0
    until = time.monotonic() + 0.1
    while time.monotonic() < until:  # runs only while the waiter has let go of the interpreter
        spins += 1
    chan.send(b"wake")
    waiter.join(5)
    assert not waiter.is_alive()
    assert got == [b"wake"] and spins > 0


def test_a_33rd_waiter_is_refused(q, path):
    chan = q.Channel(path)
    # Every slot of the receivers' table claimed by a live process. (Under this process's
    # own name they would be a dead predecessor's: no thread of ours claimed them.)
    holder = start_python("import time; time.sleep(60)")
    try:
        with open(path + ".cw", "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
            saved = bytes(m)
            for i in range(32):
                m[64 + 64 * i:72 + 64 * i] = struct.pack("<Ii", 1, holder.pid)
            with pytest.raises(OSError) as info:
                chan.recv_for(0.01)
            assert info.value.args[0] == "receiving: transport: Other"
            m[:] = saved
    finally:
        holder.kill()
        holder.wait(timeout=60)
    assert chan.recv_for(0) is None


WAKE_CHILD = """
import sys, time, _quenlor
chan = _quenlor.Channel.open(sys.argv[1], capacity=1024)
print("ready", flush=True)
for _ in range(int(sys.argv[2])):
    item = chan.recv_for(10)
    print(time.monotonic(), item.decode(), flush=True)
"""


def test_a_waiter_in_another_process_gets_the_item_within_milliseconds(q, path):
    chan = q.Channel(path)
    rounds = 5
    child = start_python(WAKE_CHILD, path, rounds)
    try:
        assert child.stdout.readline().strip() == "ready"
        delays = []
        for i in range(rounds):
            time.sleep(0.05)  # the child is parked by now
            sent_at = time.monotonic()
            assert chan.send(str(i).encode())
            at, item = child.stdout.readline().split()
            assert item == str(i)
            delays.append(float(at) - sent_at)
        assert child.wait(10) == 0
    finally:
        child.kill()
    # This end never waited itself; its sends wake the waiter all the same.
    # Loaded machines stretch the delay; the median stays small.
    assert sorted(delays)[rounds // 2] < 0.02, delays


STRESS_SENDER = """
import sys, _quenlor
path, me, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
chan = _quenlor.Channel.open(path, capacity=1024)
for i in range(n):
    length = i % 53
    if length >= 5:
        item = bytes([me]) + i.to_bytes(4, "little") + bytes([i & 0xFF]) * (length - 5)
    else:
        item = b"\\xaa" * length
    if not chan.send_for(item, 30):
        sys.exit("send_for timed out")
"""

STRESS_RECEIVER = """
import sys, array, _quenlor
path, out = sys.argv[1], sys.argv[2]
chan = _quenlor.Channel.open(path, capacity=1024)
ids = array.array("Q")
short = [0] * 5
last = {}
while True:
    item = chan.recv_for(30)
    if item is None:
        sys.exit("recv_for timed out")
    if item == b"\\xff" * 6:
        break
    if len(item) < 5:
        assert item == b"\\xaa" * len(item), item
        short[len(item)] += 1
        continue
    sender, i = item[0], int.from_bytes(item[1:5], "little")
    assert len(item) == i % 53 and item[5:] == bytes([i & 0xFF]) * (len(item) - 5), item
    assert i > last.get(sender, -1), "out of order"
    last[sender] = i
    ids.append(sender << 32 | i)
with open(out, "wb") as f:
    f.write(bytes(array.array("Q", short)))
    ids.tofile(f)
"""


def test_two_senders_two_receivers_lose_and_repeat_nothing(q, scratch, path):
    total = int(os.environ.get("QUENLOR_CHANNEL_STRESS_ITEMS", 1_000_000))
    per_sender = total // 2
    chan = q.Channel(path, capacity=1024)
    outs = [os.path.join(scratch, f"received.{r}") for r in range(2)]
    receivers = [start_python(STRESS_RECEIVER, path, out) for out in outs]
    senders = [start_python(STRESS_SENDER, path, s, per_sender) for s in range(2)]
    try:
        for proc in senders:
            assert proc.wait(110) == 0, proc.stderr.read()
        for _ in receivers:  # after every item: one end mark for each receiver
            assert chan.send_for(b"\xff" * 6, 10)
        for proc in receivers:
            assert proc.wait(30) == 0, proc.stderr.read()
    finally:
        for proc in senders + receivers:
            proc.kill()
    short = [0] * 5
    ids = []
    for out in outs:
        with open(out, "rb") as f:
            data = f.read()
        counts = struct.unpack("<5Q", data[:40])
        short = [a + b for a, b in zip(short, counts)]
        ids.extend(struct.unpack(f"<{(len(data) - 40) // 8}Q", data[40:]))
    expected = sorted(s << 32 | i for s in range(2) for i in range(per_sender) if i % 53 >= 5)
    assert len(ids) == len(expected)
    assert sorted(ids) == expected
    assert short == [2 * sum(1 for i in range(per_sender) if i % 53 == n) for n in range(5)]


REPLACED_END = """
import sys, _quenlor
chan = _quenlor.Channel.open(sys.argv[1], capacity=8)
print("ready", flush=True)
calls = [lambda: chan.recv_for(None), lambda: chan.send(b"x"), chan.recv, lambda: chan.send_many([b"x"]),
         lambda: chan.recv_many(4), lambda: chan.send_for(b"x", 5), lambda: chan.recv_for(0)]
for call in calls:  # the first is parked when the ring is replaced
    try:
        print("answered", call(), flush=True)
    except OSError as e:
        print(e, flush=True)
_quenlor.Channel.open(sys.argv[1], capacity=8).send(b"from the child")
"""


def test_a_replaced_ring_tells_its_ends_to_open_the_channel_again(q, path):
    old = q.Channel(path, capacity=8)
    child = start_python(REPLACED_END, path)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(0.2)  # the child's recv_for parks
        new = q.Channel(path, capacity=8)
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err
        lines = out.splitlines()
        contexts = ["receiving", "sending", "receiving", "sending", "receiving", "sending", "receiving"]
        assert lines == [
            f"{context}: io: a new Channel at this path has replaced the ring this one was using; "
            "open the channel again" for context in contexts
        ]
        assert new.recv_for(10) == b"from the child"
        with pytest.raises(OSError, match="open the channel again"):
            old.send(b"into the old ring")
        assert new.recv() is None
        # A ring left marked at the path (its replacement never went in) is refused
        # by open, with the same advice, once it has stayed so for a moment.
        with open(path, "r+b") as f:
            f.seek(32)
            f.write((1).to_bytes(8, "little"))
        with pytest.raises(OSError, match="^attaching to the channel: io: a new Channel at this path has replaced"):
            q.Channel.open(path, capacity=8)
    finally:
        child.kill()
        child.wait()


LONGER_ITEMS = ("for longer items (file paths, say) keep the bytes in an Arena, whose intern_bytes answers an "
                "int reference, and send the reference as 8 bytes (reference.to_bytes(8, 'little')) for the "
                "receiver's Arena.get_bytes; or send them as frames of up to 8,192 bytes on a Ring that is not "
                "stamped (send_frame, recv_frame)")


@pytest.mark.parametrize("make, send", [
    (lambda q, p: q.Channel(p, 4), lambda c, item: c.send(item)),
    (lambda q, p: q.Channel(p, 4), lambda c, item: c.send_many([b"ok", item])),
    (lambda q, p: q.Channel(p, 4), lambda c, item: c.send_for(item, 0.01)),
    (lambda q, p: q.AdaptiveQueue(p, 4), lambda c, item: c.send(item)),
    (lambda q, p: q.WorkQueue(p, 4), lambda c, item: c.push(item)),
], ids=["send", "send_many", "send_for", "AdaptiveQueue", "WorkQueue"])
def test_a_longer_item_is_refused_with_what_takes_it(q, path, make, send):
    with pytest.raises(ValueError) as info:
        send(make(q, path), b"/usr/share/" + b"p" * 189)
    assert str(info.value) == SIZE_MESSAGE.format(200) and info.value.__notes__ == [LONGER_ITEMS]


# The receiving side of the note's first way: a worker opens the arena and the channel, and
# answers each path its reference names.
WORKER = r"""
import sys
import _quenlor as q
chan, arena = q.Channel.open(sys.argv[1], 4), q.Arena.open(sys.argv[2], 1 << 16)
reference = chan.recv_for(30)
print(arena.get_bytes(int.from_bytes(reference, "little")).decode())
"""


def test_the_ways_the_note_names_carry_longer_items(q, scratch, path):
    """What the note tells a user to do works as it says: a path of 200 bytes reaches a worker
    process through an Arena and an 8-byte reference on the channel, and 5,000 bytes cross an
    unstamped Ring as a frame."""
    long_path = "/usr/share/" + "p" * 189
    chan, arena = q.Channel(path, 4), q.Arena(os.path.join(scratch, "paths"), 1 << 16)
    worker = start_python(WORKER, path, os.path.join(scratch, "paths"))
    try:
        reference = arena.intern_bytes(long_path.encode())
        assert chan.send_for(reference.to_bytes(8, "little"), 30)
        out, err = worker.communicate(timeout=60)
    finally:
        worker.kill()
    assert out.strip() == long_path, err
    ring = q.Ring(os.path.join(scratch, "ring"), 8)
    producer, consumer = ring.register_producer(), ring.register_consumer()
    assert ring.send_frame(producer, b"f" * 5000) and ring.recv_frame(consumer) == b"f" * 5000
    with pytest.raises(OSError, match="(?m)^sending a frame: PayloadTooLarge$"):
        ring.send_frame(producer, b"f" * 8193)
