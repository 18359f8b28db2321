"""Slab: a fixed array of seqlocked slots in a mapped file."""
import os

import pytest

from conftest import start_python


def test_slots_versions_and_bounds(q, scratch):
    s = q.Slab(os.path.join(scratch, "s"), 4, 16)
    assert repr(s) == "<quenlor.Slab capacity=4 element_size=16>"
    assert len(s) == 4 and s.capacity == 4 and s.element_size == 16 and s.writable
    assert s.get(0) == bytes(16) and s.slot_version(0) == 0
    s.set(0, b"a" * 16)
    assert s.get(0) == b"a" * 16 and s.slot_version(0) == 2
    for call, context in [(lambda: s.get(4), "reading a slot"), (lambda: s.set(4, b"x" * 16), "writing a slot"),
                          (lambda: s.slot_version(4), "reading a slot version")]:
        with pytest.raises(OSError, match=f"(?m)^{context}: OutOfBounds$"):
            call()
    with pytest.raises(OSError, match="(?m)^writing a slot: PayloadTooLarge$"):
        s.set(1, b"short")
    with pytest.raises(TypeError):
        s.set(1, "a" * 16)
    with s as same:
        assert same is s
    s.flush()


def test_ranges(q, scratch):
    s = q.Slab(os.path.join(scratch, "s"), 4, 4)
    assert s.write_range(0, b"aaaabbbbcccc") == 3
    assert s.read_range(0, 4) == b"aaaabbbbcccc" + bytes(4)
    assert s.read_range(4, 0) == b"" and s.read_range(2**63, 0) == b""
    # read_range is all or nothing, whatever the count asks for
    for start, count in [(3, 2), (0, 2**63), (1, 2**64 - 1), (2**64 - 1, 2)]:
        with pytest.raises(OSError, match="(?m)^reading a range: OutOfBounds$"):
            s.read_range(start, count)
    # write_range writes what fits, then raises; what it wrote stays
    with pytest.raises(OSError, match="(?m)^writing a range: OutOfBounds$"):
        s.write_range(3, b"ddddeeee")
    assert s.get(3) == b"dddd"
    with pytest.raises(ValueError, match="^the data must be a whole number of elements$"):
        s.write_range(0, b"12345")
    assert s.write_range(9, b"") == 0


def test_geometry_and_attach_forms(q, scratch):
    path = os.path.join(scratch, "s")
    for args in [(0, 8), (1, 0), (1, 2**32), (1, 8, 3), (2**58, 8, 8), (1, 8, 2**32)]:
        with pytest.raises(OSError, match="(?m)^opening the slab: LayoutMismatch$"):
            q.Slab(path, *args)
    assert os.listdir(scratch) == []
    with pytest.raises(OSError, match="(?m)^attaching to the slab: IoError\\(NotFound\\)$"):
        q.Slab.open(path, 4, 8)
    s = q.Slab(path, 4, 8, 8, 5)
    s.set(1, b"12345678")
    assert q.Slab(path, 4, 8, 1, 5).get(1) == b"12345678"  # alignment 1 gives the same slots
    for args in [(4, 8, 8, 6), (5, 8, 8, 5), (4, 9, 8, 5), (4, 8, 128, 5)]:
        with pytest.raises(OSError, match="(?m)^opening the slab: LayoutMismatch$"):
            q.Slab(path, *args)
        with pytest.raises(OSError, match="(?m)^attaching to the slab: LayoutMismatch$"):
            q.Slab.open(path, *args)
    assert q.Slab.open(path, 4, 8, 8, 5).get(1) == b"12345678"

    ro = q.Slab.open_read_only(path, 4, 8, 8, 5)
    assert not ro.writable and ro.get(1) == b"12345678" and ro.flush() is None
    with pytest.raises(OSError, match="(?m)^writing a slot: OutOfBounds$"):
        ro.set(4, b"x" * 8)  # the bound is checked before the access
    with pytest.raises(OSError, match="(?m)^writing a slot: ReadOnly$"):
        ro.set(0, b"x" * 8)
    with pytest.raises(OSError, match="(?m)^writing a range: ReadOnly$"):
        ro.write_range(0, b"x" * 8)
    s.set(1, b"87654321")
    assert ro.get(1) == b"87654321"  # a read-only attachment sees the writers


def test_large_alignment_and_docs(q, scratch):
    s = q.Slab(os.path.join(scratch, "s"), 3, 8, 4096)
    s.write_range(0, b"a" * 24)
    assert os.path.getsize(os.path.join(scratch, "s")) == 4096 + 3 * 8192  # offset 4096, stride 8192
    assert s.read_range(0, 3) == b"a" * 24
    assert q.Slab.__doc__.startswith("A fixed-capacity array of equal-sized slots")
    assert q.Slab.__text_signature__ == "(path, capacity, element_size, alignment=1, tag=0)"


def test_other_processes_see_whole_slots(q, scratch):
    path = os.path.join(scratch, "s")
    s = q.Slab(path, 8, 200)
    child = """
        import sys, _quenlor as q
        s = q.Slab.open(sys.argv[1], 8, 200)
        for i in range(20000):
            s.set(i % 8, bytes([i % 251]) * 200)
    """
    writer = start_python(child, path)
    try:
        while writer.poll() is None:
            run = s.read_range(0, 8)
            for k in range(8):
                slot = run[k * 200:(k + 1) * 200]
                assert slot == bytes([slot[0]]) * 200
    finally:
        assert writer.wait(timeout=60) == 0, writer.stderr.read()
