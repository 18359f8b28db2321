"""Region: fixed-size slots in a shared file, and their buffer view."""
import os
import struct
import sys

import pytest

from conftest import start_python


@pytest.mark.parametrize("args", [(0, 8), (4, 0), (4, 8, 3), (4294967295, 1), (4, 8, 0)])
def test_geometry_the_format_cannot_hold(q, scratch, args):
    with pytest.raises(OSError) as raised:
        q.Region(os.path.join(scratch, "r"), *args)
    assert str(raised.value) == "opening the region: LayoutMismatch"
    assert os.listdir(scratch) == []


def test_file_geometry(q, scratch):
    path = os.path.join(scratch, "r")
    q.Region(path, 2, 8)
    assert os.path.getsize(path) == 88
    aligned = os.path.join(scratch, "a")
    q.Region(aligned, 2, 8, alignment=64)
    assert os.path.getsize(aligned) == 128 + 16


def test_allocate_until_full_then_get_and_set(q, scratch):
    r = q.Region(os.path.join(scratch, "r"), 2, 8)
    with pytest.raises(OSError) as raised:
        r.allocate(b"1234567")
    assert str(raised.value) == "allocating a slot: PayloadTooLarge"
    assert len(r) == 0
    assert r.allocate(b"aaaaaaaa") == 0 and r.allocate(b"bbbbbbbb") == 1
    with pytest.raises(OSError) as raised:
        r.allocate(b"cccccccc")
    assert str(raised.value) == "allocating a slot: Full"
    assert len(r) == 2 and r.capacity == 2
    assert r.get(1) == b"bbbbbbbb"
    r.set(0, b"zzzzzzzz")
    assert r.get(0) == b"zzzzzzzz"
    with pytest.raises(OSError) as raised:
        r.get(2)
    assert str(raised.value) == "reading a slot: InvalidPtr"
    with pytest.raises(OSError) as raised:
        r.set(2, b"short")  # the index is checked before the length
    assert str(raised.value) == "writing a slot: InvalidPtr"
    with pytest.raises(OSError) as raised:
        r.set(1, b"short")
    assert str(raised.value) == "writing a slot: PayloadTooLarge"
    with pytest.raises(OverflowError):
        r.get(2**32)


def test_attach_compares_capacity_slot_size_data_offset_and_tag(q, scratch):
    path = os.path.join(scratch, "r")
    q.Region(path, 4, 8, tag=7).allocate(b"x" * 8)
    again = q.Region(path, 4, 8, alignment=4, tag=7)  # same data offset (80)
    assert again.get(0) == b"x" * 8 and len(again) == 1
    for args, kwargs in [((4, 8), {"tag": 8}), ((4, 16), {"tag": 7}), ((4, 8), {"alignment": 64, "tag": 7})]:
        with pytest.raises(OSError) as raised:
            q.Region(path, *args, **kwargs)
        assert str(raised.value) == "opening the region: LayoutMismatch"
    with pytest.raises(OSError) as raised:
        q.Region(path, 5, 8, tag=7)  # a larger capacity: the file is too short
    assert str(raised.value) == "opening the region: LayoutMismatch"


def test_buffer_view_is_read_only_unless_asked(q, scratch):
    r = q.Region(os.path.join(scratch, "r"), 4, 16)
    assert repr(r) == "<quenlor.Region capacity=4 slot_size=16 bytes=64>"
    view = memoryview(r)
    assert view.readonly and view.ndim == 1 and len(view) == 64 and view.format == "B"
    with pytest.raises(TypeError):
        view[0] = 1
    if sys.version_info >= (3, 12):  # Python code can ask for the flags itself
        writable = r.__buffer__(1)  # inspect.BufferFlags.WRITABLE
        assert not writable.readonly and len(writable) == 64
        writable.release()
    struct.pack_into("16s", r, 16, b"w" * 16)  # asks for a writable buffer
    assert r.get(1) == b"w" * 16
    r.set(2, b"s" * 16)
    assert bytes(view[32:48]) == b"s" * 16
    with r:
        inner = memoryview(r)
    assert bytes(inner[16:32]) == b"w" * 16  # still valid after the block
    for v in (view, inner):
        v.release()


def test_view_keeps_the_region_alive(q, scratch):
    r = q.Region(os.path.join(scratch, "r"), 2, 4)
    r.set(1, b"live")
    view = memoryview(r)
    del r
    assert bytes(view[4:8]) == b"live"
    view.release()


def test_four_processes_allocating_until_full_get_distinct_slots(q, scratch):
    path = os.path.join(scratch, "r")
    capacity = 4000
    q.Region(path, capacity, 8)
    code = """
        import sys, _quenlor
        r = _quenlor.Region(sys.argv[1], int(sys.argv[2]), 8)
        got = []
        while True:
            try:
                got.append(r.allocate(b"%08d" % len(got)))
            except OSError as e:
                assert str(e) == "allocating a slot: Full", e
                break
        print(" ".join(map(str, got)))
    """
    children = [start_python(code, path, capacity) for _ in range(4)]
    slots = []
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        slots += [int(s) for s in out.split()]
    assert len(slots) == capacity
    assert sorted(slots) == list(range(capacity))
    assert len(q.Region(path, capacity, 8)) == capacity
