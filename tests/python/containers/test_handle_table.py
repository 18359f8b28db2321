"""HandleTable: small values behind handles that go stale when the value is removed."""
import os
import struct

import pytest

from conftest import assert_refused, start_python

ASSERTION = "assertion failed: capacity >= 1 && capacity <= (u32::MAX - 1) as usize"


def test_handles_values_and_edges(q, scratch):
    t = q.HandleTable(os.path.join(scratch, "h"), 2)
    assert repr(t) == "<quenlor.HandleTable 0 of 2>" and q.HandleTable.max_value_bytes == 44
    h = t.insert(b"x" * 44)
    assert h == 2**32 and t.get(h) == b"x" * 44 and h in t and t.contains(h)
    with pytest.raises(ValueError, match="^a value here is at most 44 bytes, got 45$"):
        t.insert(b"y" * 45)
    assert t.insert_many([b"a", b"b", b"c"]) == [2**32 + 1]  # the table filled
    with pytest.raises(OSError, match="(?m)^inserting: Full$"):
        t.insert(b"")
    assert t.get(0) is None and t.get_many([h, 0, 2**32 + 5]) == [b"x" * 44, None, None]
    assert t.remove(h) == b"x" * 44 and t.remove(h) is None and h not in t
    h2 = t.insert(b"")
    assert h2 == 3 * 2**32 and t.get(h2) == b"" and t.get(h) is None
    assert len(t) == 2 and repr(t) == "<quenlor.HandleTable 2 of 2>"
    t.flush()
    t.flush_async()
    assert q.HandleTable.flush.__doc__ == (
        "Ask the operating system to write the mapping back to its file,\n"
        "and wait for it. Another process mapping the same file sees the\n"
        "entries without this; flushing is about surviving a machine that\n"
        "stops.")
    assert q.HandleTable.flush_async.__doc__ == (
        "Start writing the mapping back to its file and return at once,\n"
        "without waiting for the write to land. Nothing is on disk yet when\n"
        "this returns; `flush` is the form that waits.")
    with t as same:
        assert same is t


def test_insert_many_stops_at_a_value_too_long(q, scratch):
    t = q.HandleTable(os.path.join(scratch, "h"), 8)
    with pytest.raises(ValueError, match="got 50"):
        t.insert_many([b"first", b"z" * 50, b"third"])
    assert len(t) == 1
    with pytest.raises(TypeError):
        t.insert_many("ab")
    assert t.insert_many([bytearray(b"ba"), [1, 2, 3]]) == [2**32 + 1, 2**32 + 2]


def test_capacities_and_attach_forms(q, scratch):
    path = os.path.join(scratch, "h")
    for make in (q.HandleTable, q.HandleTable.reset):  # a reset refuses as the constructor does
        assert_refused(lambda: make(path, 0), "a table holds at least one value")
        assert_refused(lambda: make(path, 2**32 - 1), ASSERTION)
    assert os.listdir(scratch) == []
    with pytest.raises(OSError, match="(?m)^attaching to the table: IoError\\(NotFound\\)$"):
        q.HandleTable.open(path, 4)
    t = q.HandleTable(path, 4)
    assert os.path.getsize(path) == 64 + 64 * 4
    with pytest.raises(OSError, match="opening the table: LayoutMismatch"):
        q.HandleTable(path, 5)
    with pytest.raises(OSError, match="attaching to the table: LayoutMismatch"):
        q.HandleTable.open(path, 4 + 2**32)
    h = t.insert(b"before")
    fresh = q.HandleTable.reset(path, 4)  # the same capacity: emptied where it stands
    assert len(t) == 0 and t.get(h) is None
    assert fresh.insert(b"after") == h  # every generation starts again
    assert t.get(h) == b"after"


def test_eight_processes_take_read_and_remove(q, scratch):
    path = os.path.join(scratch, "h")
    q.HandleTable(path, 256)
    code = """
        import struct, sys, _quenlor
        t = _quenlor.HandleTable.open(sys.argv[1], 256)
        me, bad = int(sys.argv[2]), 0
        for n in range(100_000):
            h = t.insert(struct.pack("<QQ", me, n))
            if t.get(h) != struct.pack("<QQ", me, n) or t.remove(h) != struct.pack("<QQ", me, n):
                bad += 1
        print(bad)
        """
    children = [start_python(code, path, i) for i in range(8)]
    for c in children:
        out, err = c.communicate(timeout=180)
        assert c.returncode == 0, err
        assert out.split() == ["0"]
    assert len(q.HandleTable.open(path, 256)) == 0


def test_reset_to_a_smaller_table_under_busy_holders(q, scratch):
    path = os.path.join(scratch, "h")
    q.HandleTable(path, 64)
    code = """
        import sys, time, _quenlor
        t = _quenlor.HandleTable.open(sys.argv[1], 64)
        print("ready", flush=True)
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            h = t.insert(b"v")
            t.get(h)
            t.remove(h)
        print("done", flush=True)
        """
    holders = [start_python(code, path) for _ in range(3)]
    for h in holders:
        assert h.stdout.readline().strip() == "ready"
    small = q.HandleTable.reset(path, 8)
    assert small.capacity == 8 and len(small) == 0
    for h in holders:
        out, err = h.communicate(timeout=60)
        assert h.returncode == 0, err
        assert out.strip() == "done"
