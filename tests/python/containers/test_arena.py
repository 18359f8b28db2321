"""Arena: interned strings in a shared file, eight bytes per reference."""
import os
import random
import struct

import pytest

from conftest import start_python


def test_references_and_their_edges(q, scratch):
    path = os.path.join(scratch, "a")
    a = q.Arena(path, 10)
    assert os.path.getsize(path) == 74
    assert repr(a) == "<quenlor.Arena used=0 of 10 bytes>"
    r = a.intern("abc")
    assert r == (0 << 24) | 3 and a.get(r) == "abc"
    assert a.intern("abc") != r  # every call appends
    assert a.used_bytes == 6 and a.remaining_bytes == 4
    assert a.intern("12345") is None and a.used_bytes == 6  # one byte too many: nothing claimed
    assert a.intern_bytes(b"\xff\x00\x01\x02") == (6 << 24) | 4  # exactly what is left
    assert a.intern("") == 10 << 24  # the empty string fits a full arena
    assert a.get(0) == "" and a.get(10 << 24) == ""
    assert a.get_bytes((6 << 24) | 4) == b"\xff\x00\x01\x02"
    with pytest.raises(OSError) as e:
        a.get((6 << 24) | 4)
    assert str(e.value) == "resolving: InvalidUtf8"
    with pytest.raises(OSError, match="(?m)^resolving: InvalidRef$"):
        a.get_bytes((9 << 24) | 2)
    assert a.get((1 << 24) | 4) == "bcab"  # spanning two items
    assert a.intern_bytes(b"x" * 16_777_216) is None
    assert a.get_many([r, 0]) == ["abc", ""]
    with pytest.raises(OSError, match="resolving: InvalidRef"):
        a.get_many([r, 99 << 24 | 1])
    with pytest.raises(TypeError):
        a.intern(b"bytes")
    with pytest.raises(TypeError):
        a.intern_bytes("text")
    with a as same:
        assert same is a
    assert a.writable


def test_intern_many_stops_at_the_first_that_does_not_fit(q, scratch):
    a = q.Arena(os.path.join(scratch, "a"), 8)
    assert a.intern_many(["a", "x" * 20, "b"]) == [(0 << 24) | 1]
    assert a.used_bytes == 1
    with pytest.raises(TypeError):
        a.intern_many("ab")
    with pytest.raises(TypeError):
        a.intern_many(["a", 1])
    assert a.used_bytes == 1


def test_capacities_magics_and_attach_forms(q, scratch):
    path = os.path.join(scratch, "a")
    for capacity in (0, 2**40):
        with pytest.raises(OSError, match="(?m)^opening the arena: LayoutMismatch$"):
            q.Arena(path, capacity)
    assert os.listdir(scratch) == []
    with pytest.raises(OSError, match="attaching to the arena: IoError\\(NotFound\\)"):
        q.Arena.open(path, 10)
    a = q.Arena(path, 16)
    ref = a.intern("shared")
    with pytest.raises(OSError, match="attaching to the arena: LayoutMismatch"):
        q.Arena.open(path, 17)
    ro = q.Arena.open_read_only(path, 16)
    assert not ro.writable and ro.get(ref) == "shared" and ro.intern_many([]) == []
    with pytest.raises(OSError, match="(?m)^interning: ReadOnly$"):
        ro.intern("x")
    old = os.path.join(scratch, "old")
    with open(old, "wb") as f:
        f.write(struct.pack("<Q", int.from_bytes(b"ZRSARNA1", "big")) + bytes(100))
    with pytest.raises(OSError, match="opening the arena: LayoutMismatch"):
        q.Arena(old, 16)
    # The largest capacity is a valid geometry: it is refused, if at all, only for
    # want of space to reserve its terabyte.
    try:
        assert q.Arena(os.path.join(scratch, "big"), 2**40 - 1).capacity_bytes == 2**40 - 1
    except OSError as e:
        assert "StorageFull" in str(e)


def test_eight_processes_fill_one_arena(q, scratch):
    path = os.path.join(scratch, "a")
    q.Arena(path, 300_000)
    gate = os.path.join(scratch, "gate")
    q.Atomic(gate)
    code = """
        import random, sys, time, _quenlor
        a = _quenlor.Arena.open(sys.argv[1], 300_000)
        me = int(sys.argv[2])
        gate = _quenlor.Atomic.open(sys.argv[3])
        rng = random.Random(me)
        # Each holds a string before any races on: on a loaded machine the others
        # could otherwise fill the arena before a late starter interns anything.
        first = chr(0x41 + me) + "é"
        made, misses = [(a.intern(first), first)], 0
        gate.fetch_add(1)
        deadline = time.monotonic() + 60
        while gate.load() < 8 and time.monotonic() < deadline:  # all start together
            time.sleep(0.001)
        while misses < 300:
            s = chr(0x41 + me) * rng.randrange(1, 200) + "é" + str(len(made))
            r = a.intern(s)
            if r is None:
                misses += 1
            else:
                made.append((r, s))
        bad = [r for r, s in made if a.get(r) != s]
        print(len(made), sum(len(s.encode()) for _, s in made), len(bad))
        """
    children = [start_python(code, path, i, gate) for i in range(8)]
    total = 0
    for c in children:
        out, err = c.communicate(timeout=120)
        assert c.returncode == 0, err
        count, size, bad = map(int, out.split())
        assert bad == 0 and count > 0
        total += size
    a = q.Arena.open(path, 300_000)
    assert a.used_bytes == total <= 300_000
