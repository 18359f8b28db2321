"""Deque and WorkQueue: the work-stealing deque, with element slots and with record slots."""
import os
import struct
import time

import pytest

from conftest import start_python

SIZE_MESSAGE = "a value here is at most 52 bytes, got {}"


@pytest.fixture
def path(scratch):
    return os.path.join(scratch, "deque")


def forge(path, capacity, slot_size=56, length=None, alignment=4, tag=0):
    """A deque file written by hand, as a damaged or foreign writer would leave it."""
    header = struct.pack("<QQIIQqqQQ", (0x57444551 << 32) | 1, capacity, slot_size, alignment, 0, 0, 0, 0, tag)
    with open(path, "wb") as f:
        f.write(header + bytes((64 + 56 * 4 if length is None else length) - 64))


def set_record_length(path, position, length, capacity):
    with open(path, "r+b") as f:
        f.seek(64 + 56 * (position % capacity))
        f.write(struct.pack("<I", length))


# ---- Deque ----------------------------------------------------------------------------------

def test_owner_end_and_thief_end(q, path):
    d = q.Deque(path, 4, 8)
    assert [d.push(bytes([i])) for i in range(5)] == [True] * 4 + [False]
    assert repr(d) == "<quenlor.Deque about 4 of 4>"
    assert d.pop() == b"\3" + bytes(7)
    assert d.steal() == b"\0" + bytes(7)
    assert d.steal_many(10) == [b"\1" + bytes(7), b"\2" + bytes(7)]
    assert d.steal_many(10) == [] and d.steal_many(0) == [] and d.pop() is None and d.steal() is None
    assert (d.capacity, d.element_size, d.approx_len) == (4, 8, 0)


@pytest.mark.parametrize("capacity, ok", [(0, False), (1, True), (3, False), (2**63, True), (2**64 - 1, False)])
def test_capacity_must_be_a_power_of_two(q, scratch, path, capacity, ok):
    if ok and capacity > 1:
        with pytest.raises(OSError) as info:  # a power of two, but larger than any file
            q.Deque(path, capacity, 8)
        assert str(info.value).startswith('opening the deque: Io("')
    elif ok:
        d = q.Deque(path, capacity, 8)
        assert d.push(b"a") and not d.push(b"b") and d.pop() == b"a" + bytes(7)
        return
    else:
        with pytest.raises(ValueError) as info:
            q.Deque(path, capacity, 8)
        assert str(info.value) == "capacity must be a power of two"
    assert os.listdir(scratch) == []


def test_elements_round_up_to_eight_byte_slots(q, path):
    d = q.Deque(path, 4, 5)
    assert os.path.getsize(path) == 96
    assert d.push(b"12345") and d.pop() == b"12345"
    assert d.push(b"ab") and d.steal() == b"ab\0\0\0"
    with pytest.raises(OSError) as info:
        d.push(b"123456")
    assert str(info.value) == "pushing: Marshal(ShortBuffer { expected: 5, got: 6 })"
    with pytest.raises(OSError):
        d.push_many([b"k", b"123456", b"z"])
    assert d.steal_many(5) == [b"k\0\0\0\0"]


@pytest.mark.parametrize(
    "element_size, kwargs, error",
    [
        (8, {}, None),
        (5, {}, None),  # rounds to the same 8-byte slots
        (16, {}, "SlotBytesMismatch { file_slot_bytes: 8, type_slot_bytes: 16 }"),
        (8, {"tag": 7}, "InvalidMagic"),
        (8, {"alignment": 8}, "InvalidMagic"),
    ],
)
def test_thieves_attach_by_element_size_alignment_and_tag(q, path, element_size, kwargs, error):
    owner = q.Deque(path, 8, 8)
    owner.push(b"abcdefgh")
    if error is None:
        thief = q.Deque.open_as_thief(path, element_size, **kwargs)
        assert thief.capacity == 8 and thief.element_size == element_size
        assert thief.steal() == b"abcdefgh"[:element_size]
    else:
        with pytest.raises(OSError) as info:
            q.Deque.open_as_thief(path, element_size, **kwargs)
        assert str(info.value) == f"attaching to the deque: {error}"


def test_thief_argument_checks_and_a_missing_file(q, path):
    with pytest.raises(ValueError, match="element_size must be at least one byte"):
        q.Deque.open_as_thief(path, 0)
    with pytest.raises(ValueError, match="alignment must be a power of two"):
        q.Deque.open_as_thief(path, 8, alignment=6)
    with pytest.raises(OSError) as info:
        q.Deque.open_as_thief(path, 8)
    assert str(info.value) == 'attaching to the deque: Io("No such file or directory (os error 2)")'


def test_a_new_deque_empties_the_path_and_flushes(q, path):
    d = q.Deque(path, 4, 8)
    d.push(b"old")
    with q.Deque(path, 8, 8) as fresh:
        assert fresh.approx_len == 0 and fresh.pop() is None
        fresh.push(b"new")
        fresh.flush()
        assert repr(fresh) == "<quenlor.Deque about 1 of 8>"
    assert fresh.__exit__() is False
    assert q.Deque.open_as_thief(path, 8).steal() == b"new" + bytes(5)
    assert d.pop() == b"old" + bytes(5)  # the old deque stays whole for whoever still holds it


# ---- WorkQueue ------------------------------------------------------------------------------

@pytest.mark.parametrize("capacity, slots", [(0, 2), (1, 2), (2, 2), (3, 4), (1000, 1024), (1025, 2048)])
def test_work_queue_capacities_round_up_to_a_power_of_two(q, path, capacity, slots):
    w = q.WorkQueue(path, capacity=capacity)
    assert os.path.getsize(path) == 64 + 56 * slots
    assert w.push_many([b"x"] * (slots + 1)) == slots


def test_work_queue_thieves_is_only_checked(q, path):
    with pytest.raises(ValueError) as info:
        q.WorkQueue(path, thieves=0)
    assert str(info.value) == "a queue needs at least one thief"
    assert not os.path.exists(path)
    q.WorkQueue(path, thieves=5)
    assert os.path.getsize(path) == 64 + 56 * 1024


def test_work_queue_items_keep_their_own_length(q, path):
    w = q.WorkQueue(path, capacity=64)
    items = [bytes(range(n)) for n in range(53)]
    assert w.push_many(items) == 53
    assert [w.steal() for _ in range(26)] == items[:26]
    assert [w.pop() for _ in range(27)] == items[26:][::-1]
    assert w.pop() is None and w.steal() is None
    for call in (lambda: w.push(bytes(53)), lambda: w.push_many([b"a", bytes(60), b"b"])):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) in (SIZE_MESSAGE.format(53), SIZE_MESSAGE.format(60))
    assert w.steal_many() == [b"a"]
    assert q.WorkQueue.max_item_size == 52 and repr(w) == "<quenlor.WorkQueue>"
    with w as same:
        assert same is w
    assert w.__exit__(1, 2, 3) is False


def test_work_queue_ends_and_steal_many_takes_at_most_64(q, path):
    w = q.WorkQueue(path, capacity=256)
    w.push_many([b"a", b"b", b"c"])
    assert w.pop() == b"c" and w.steal() == b"a"
    w.push_many([i.to_bytes(2, "little") for i in range(100)])
    thief = q.WorkQueue.steal_from(path)
    first = thief.steal_many()
    assert len(first) == 64 and first[0] == b"b" and first[1] == (0).to_bytes(2, "little")
    assert thief.steal_many(0) == []
    assert len(thief.steal_many(1000)) == 37


def test_a_damaged_record_is_dropped_by_pop_and_never_passed_by_steal(q, path):
    w = q.WorkQueue(path, capacity=4)
    w.push_many([b"1", b"2", b"3"])
    set_record_length(path, 1, 53, 4)
    thief = q.WorkQueue.steal_from(path)
    assert thief.steal() == b"1"
    assert thief.steal() is None and thief.steal_many() == []  # stuck before the damaged slot
    assert w.pop() == b"3"
    assert w.pop() is None  # the damaged slot, dropped
    assert w.pop() is None and thief.steal() is None
    assert w.push(b"4") and thief.steal() == b"4"


@pytest.mark.parametrize(
    "make",
    [
        lambda q, p: open(p, "wb").close(),
        lambda q, p: open(p, "wb").write(b"x" * 63),
        lambda q, p: q.Deque(p, 4, 8),  # 8-byte slots
        lambda q, p: q.Deque(p, 4, 48),  # 48-byte slots
        lambda q, p: forge(p, 4, slot_size=64),
        lambda q, p: forge(p, 0),  # a mask of all ones
        lambda q, p: forge(p, 3),
        lambda q, p: forge(p, 2**59),  # 56 x capacity wraps 64 bits
        lambda q, p: forge(p, 2**58),  # passes the largest signed length
        lambda q, p: forge(p, 8),  # longer than the file
        lambda q, p: None,  # missing
    ],
)
def test_files_a_thief_refuses(q, path, make):
    make(q, path)
    with pytest.raises(OSError) as info:
        q.WorkQueue.steal_from(path)
    # As every class refuses its file: no file there, or one that is not a work queue's.
    assert str(info.value) == (
        "attaching to the queue: " + ("LayoutMismatch" if os.path.exists(path) else "IoError(NotFound)"))
    if os.path.exists(path) and os.path.getsize(path) >= 64:
        with pytest.raises(OSError) as info:
            q.Deque.open_as_thief(path, 56, alignment=4)
        assert str(info.value).startswith("attaching to the deque: ")


def test_deque_files_with_56_byte_slots_are_work_queues_to_a_thief(q, path):
    q.Deque(path, 4, 49).push(struct.pack("<I", 2) + b"hi")
    assert q.WorkQueue.steal_from(path).steal() == b"hi"


def test_a_queue_too_large_for_any_file(q, scratch, path):
    # Past 2^63 no slot count rounds up (the queue's own refusal); below, as any class
    # refuses a file longer than a file can be.
    for capacity, text in ((2**63 + 1, "transport: Other"), (2**63, "IoError(InvalidInput)"),
                           (2**62, "IoError(InvalidInput)")):
        with pytest.raises(OSError) as info:
            q.WorkQueue(path, capacity=capacity)
        assert str(info.value) == f"opening the queue: {text}"
    assert os.listdir(scratch) == []


# ---- thieves in other processes -------------------------------------------------------------

THIEF = """
import sys, time
import _quenlor
path, kind, stop = sys.argv[1], sys.argv[2], sys.argv[3]
import os
taken = 0
while not os.path.exists(stop):
    try:
        t = _quenlor.WorkQueue.steal_from(path) if kind == "queue" else _quenlor.Deque.open_as_thief(path, 4096)
    except OSError:
        continue
    for _ in range(50):
        taken += len(t.steal_many(16))
print(taken)
"""


def test_starting_afresh_never_crashes_a_thief(q, scratch, path):
    stop = os.path.join(scratch, "stop")
    for kind in ("deque", "queue"):
        make = (lambda c: q.Deque(path, c, 4096)) if kind == "deque" else (lambda c: q.WorkQueue(path, capacity=c))
        make(256)
        thieves = [start_python(THIEF, path, kind, stop) for _ in range(3)]
        item = bytes(40)
        deadline = time.monotonic() + 1.5
        big = True
        while time.monotonic() < deadline:
            owner = make(256 if big else 2)  # each new file far shorter or longer than the last
            big = not big
            for _ in range(300):
                if not owner.push(item):
                    owner.pop()
        open(stop, "w").close()
        for t in thieves:
            out, err = t.communicate(timeout=60)
            assert t.returncode == 0, err
        os.remove(stop)


@pytest.mark.parametrize("make, at_file, at_link", [
    (lambda q, p: q.Deque(p, 4, 8), "opening the deque: Io(", "opening the deque: Io("),
    (lambda q, p: q.WorkQueue(p), "opening the queue: LayoutMismatch", "opening the queue: IoError(FilesystemLoop)"),
])
def test_starting_afresh_leaves_a_file_of_another_kind_and_links_alone(q, scratch, path, make, at_file, at_link):
    with open(path, "wb") as f:
        f.write(b"somebody's data")
    link = os.path.join(scratch, "link")
    os.symlink(path, link)
    for target, context in ((path, at_file), (link, at_link)):
        with pytest.raises(OSError) as info:
            make(q, target)
        assert str(info.value).startswith(context)
    with open(path, "rb") as f:
        assert f.read() == b"somebody's data"
    assert os.path.islink(link) and sorted(os.listdir(scratch)) == ["deque", "link"]
