"""Stack: the shared last-in first-out stack."""
import os
import signal
import struct
import time

import pytest

from conftest import start_python

LAYOUT_MISMATCH = "LayoutMismatch"


@pytest.fixture
def path(scratch):
    return os.path.join(scratch, "stack")


def test_items_are_padded_to_the_element_and_come_back_newest_first(q, path):
    s = q.Stack(path, 2, 4)
    assert s.is_empty() is True
    assert [s.push(b"a"), s.push(b"bc"), s.push(b"d")] == [True, True, False]
    assert s.peek() == b"bc\0\0"
    assert s.approx_len == 2
    assert repr(s) == "<quenlor.Stack about 2 of 2>"
    assert [s.pop(), s.pop(), s.pop()] == [b"bc\0\0", b"a\0\0\0", None]
    assert s.peek() is None
    assert (s.capacity, s.element_size) == (2, 4)
    assert os.path.getsize(path) == (4 + 4) * 2 + 64


def test_a_popped_node_is_reused(q, path):
    s = q.Stack(path, 1, 8)
    for i in range(100):
        assert s.push(bytes([i]) * 8)
        assert s.push(b"x") is False
        assert s.pop() == bytes([i]) * 8


def test_runs(q, path):
    s = q.Stack(path, 8, 4)
    assert s.push_many([b"1", bytearray(b"2"), [51]]) == 3
    assert s.pop_many(0) == []
    assert s.pop_many(10) == [b"3\0\0\0", b"2\0\0\0", b"1\0\0\0"]
    assert s.pop_many(10) == []
    assert s.push_many([b"a"] * 10) == 8  # stops where the stack fills
    assert len(s.pop_many(2**64 - 1)) == 8


@pytest.mark.parametrize("make", ["Stack", "open"])
def test_an_item_one_byte_too_long(q, path, make):
    s = q.Stack(path, 4, 4)
    if make == "open":
        s = q.Stack.open(path, 4, 4)
    assert s.push(bytes(4)) is True
    with pytest.raises(OSError) as info:
        s.push(bytes(5))
    assert str(info.value) == "pushing: LayoutMismatch"
    # A run stops there: the items before it stay pushed.
    with pytest.raises(OSError) as info:
        s.push_many([b"k", bytes(100), b"z"])
    assert str(info.value) == "pushing: LayoutMismatch"
    assert s.pop_many(10) == [b"k\0\0\0", bytes(4)]


@pytest.mark.parametrize(
    "args, exc, text",
    [
        # In their order: capacity 0, the element layout, the capacity bound, the file size.
        ((0, 0, 3), ValueError, "capacity must be at least one"),
        ((8, 0, 3), ValueError, "element_size must be at least one byte"),
        ((8, 2**32, 3), ValueError, "element_size must fit in 32 bits"),
        ((8, 8, 3), ValueError, "alignment must be a power of two"),
        ((8, 8, 0), ValueError, "alignment must be a power of two"),
        ((2**32 - 1, 0, 1), ValueError, "element_size must be at least one byte"),
        ((2**32 - 1, 8, 1), ValueError, "capacity must be < u32::MAX"),
        ((2**64 - 1, 8, 1), ValueError, "capacity must be < u32::MAX"),
        ((2**32 - 2, 2**32 - 1, 1), OSError, None),  # (element_size + 4) x capacity wraps 64 bits
        ((2**31, 2**32 - 1, 1), OSError, None),  # passes the largest signed length
        ((8, 8, 2**32), OSError, None),  # an alignment the header cannot hold
        ((-1, 8, 1), OverflowError, None),
    ],
)
def test_argument_checks_in_order(q, scratch, path, args, exc, text):
    for make, context in [(q.Stack, "opening the stack"), (q.Stack.open, "attaching to the stack")]:
        with pytest.raises(exc) as info:
            make(path, *args[:2], alignment=args[2])
        if exc is OSError:
            expected = "IoError(InvalidInput)" if make is q.Stack and args[2] != 2**32 else LAYOUT_MISMATCH
            assert str(info.value) == f"{context}: {expected}"
        elif text is not None:
            assert str(info.value) == text
    assert os.listdir(scratch) == []


def test_the_largest_capacity_passes_the_checks(q, path):
    # 2^32 - 2 nodes of one byte: checked, but a file of 20 GiB is not made here.
    with pytest.raises(OSError) as info:
        q.Stack.open(path, 2**32 - 2, 1)
    assert str(info.value).startswith("attaching to the stack: IoError(NotFound)")


def test_attach_compares_every_layout_argument(q, path):
    made = q.Stack(path, 8, 16)
    assert made.push(b"kept")
    assert q.Stack(path, 8, 16).pop() == b"kept" + bytes(12)
    for kwargs in [{"tag": 1}, {"alignment": 8}, {"capacity": 4}, {"element_size": 8}]:
        args = {"capacity": 8, "element_size": 16, **kwargs}
        for make, context in [(q.Stack, "opening the stack"), (q.Stack.open, "attaching to the stack")]:
            with pytest.raises(OSError) as info:
                make(path, **args)
            assert str(info.value) == f"{context}: LayoutMismatch", kwargs
    with pytest.raises(OSError) as info:
        q.Stack.open(path + ".missing", 8, 16)
    assert str(info.value).startswith("attaching to the stack: IoError(NotFound)")


def test_with_block_repr_and_flush(q, path):
    with q.Stack(path, 8, 1) as s:
        s.push_many([b"a", b"b", b"c"])
        assert repr(s) == "<quenlor.Stack about 3 of 8>"
        s.flush()
    assert s.__exit__(None, None, None) is False
    assert q.Stack.open(path, 8, 1).approx_len == 3


def test_a_damaged_top_is_reported_not_followed(q, path):
    s = q.Stack(path, 4, 8)
    s.push(b"x")
    with open(path, "r+b") as f:
        f.seek(16)
        f.write(struct.pack("<Q", 1000))  # top names node 1000 of 4
    with pytest.raises(OSError) as info:
        s.pop()
    assert str(info.value) == "popping: LayoutMismatch"
    assert s.peek() is None and s.approx_len == 0


CHURN = """
import os, random, struct, sys
import _quenlor
path, me, ops, capacity = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
s = _quenlor.Stack(path, capacity, 8)
pushed, popped, seq = 0, [], 0
rng = random.Random(me)
for _ in range(ops):
    if rng.random() < 0.5:
        if s.push(struct.pack("<II", me, seq)):
            seq += 1
    else:
        item = s.pop()
        if item is not None:
            popped.append(item)
with open(path + f".{me}.out", "wb") as out:
    out.write(struct.pack("<I", seq) + b"".join(popped))
"""


@pytest.mark.parametrize("processes, capacity", [(4, 64), (4, 2)])
def test_processes_churning_one_stack_lose_and_double_nothing(q, path, processes, capacity):
    q.Stack(path, capacity, 8)
    children = [start_python(CHURN, path, me, 20_000, capacity) for me in range(processes)]
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
    pushed, taken = {}, []
    for me in range(processes):
        with open(path + f".{me}.out", "rb") as f:
            data = f.read()
        pushed[me] = struct.unpack_from("<I", data)[0]
        taken += [data[i:i + 8] for i in range(4, len(data), 8)]
    taken += q.Stack.open(path, capacity, 8).pop_many(capacity)
    expected = sorted(struct.pack("<II", me, n) for me in range(processes) for n in range(pushed[me]))
    assert sorted(taken) == expected


WALKER = """
import sys, time
import _quenlor
s = _quenlor.Stack.open(sys.argv[1], 2**32 - 2, 1)
print("ready", flush=True)
start = time.monotonic()
try:
    s.approx_len
    print("finished", flush=True)
except KeyboardInterrupt:
    print(f"interrupted {time.monotonic() - start:.3f}", flush=True)
"""


def test_ctrl_c_stops_the_walk_of_a_huge_stack(path):
    # The largest stack there is, as a sparse file whose top node links to itself:
    # counting it walks four billion links.
    header = struct.pack("<IIIIQQIIQI", 0x5A525354, 2**32 - 2, 1, 0, 0, 0xFFFFFFFF, 0, 0, 0, 1)
    with open(path, "wb") as f:
        f.write(header)
        f.truncate((1 + 4) * (2**32 - 2) + 64)
    walker = start_python(WALKER, path)
    assert walker.stdout.readline() == "ready\n"
    time.sleep(0.2)
    walker.send_signal(signal.SIGINT)
    out, err = walker.communicate(timeout=30)
    assert walker.returncode == 0, err
    assert out.startswith("interrupted"), out
    assert float(out.split()[1]) < 2.0
