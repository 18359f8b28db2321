import os

import pytest

from conftest import run_python


@pytest.fixture
def region(q, scratch):
    return q.FrameRegion(os.path.join(scratch, "frames"), 16, 2)


@pytest.mark.parametrize("block_size,block_count", [(12, 4), (4, 4), (8, 0), (8, 4294967295)])
def test_sizes_the_format_cannot_hold(q, scratch, block_size, block_count):
    path = os.path.join(scratch, "frames")
    with pytest.raises(OSError, match="(?m)^opening the frame region: LayoutMismatch$"):
        q.FrameRegion(path, block_size, block_count)
    assert not os.path.exists(path)
    with pytest.raises(OSError, match="(?m)^attaching to the frame region: LayoutMismatch$"):
        q.FrameRegion.open(path, block_size, block_count)


def test_allocate_and_free(region):
    assert (region.allocate(), region.allocate(), region.allocate()) == (0, 1, None)
    region.free(0)
    assert region.allocate() == 0
    region.free(7)  # beyond the region: ignored
    assert region.allocate() is None


def test_blocks_beyond_the_region(region):
    assert region.read_block(7, 4) == b""
    assert region.take_block(7, 4) == b""
    region.write_block(7, b"x")
    assert region.allocate() == 0 and region.allocate() == 1


def test_writing_and_reading_blocks(region):
    assert region.write_new(b"0123456789abcdef") == 0
    region.write_block(0, b"XY")
    assert region.read_block(0, 16) == b"XY23456789abcdef"  # the rest stays
    assert region.take_block(0, 4) == b"XY23"
    assert region.write_new(b"again") == 0  # taken back by take_block
    assert region.write_new(b"") == 1
    assert region.write_new(b"full") is None


def test_length_errors_take_nothing(region):
    with pytest.raises(ValueError, match="(?m)^the payload is longer than a block$"):
        region.write_new(b"x" * 17)
    with pytest.raises(ValueError, match="(?m)^the payload is longer than a block$"):
        region.write_block(0, b"x" * 17)
    for call in (region.read_block, region.take_block):
        with pytest.raises(ValueError, match="^the length asked for is longer than a block$"):
            call(0, 17)
    assert region.allocate() == 0  # nothing was taken by the refused calls


def test_file_sizes(q, scratch):
    empty, short, large = (os.path.join(scratch, n) for n in ("empty", "short", "large"))
    open(empty, "wb").close()
    with open(short, "wb") as f:
        f.write(b"\0" * 100)
    q.FrameRegion(empty, 16, 2)  # an empty file is ours to build in
    assert os.path.getsize(empty) == 224
    with pytest.raises(OSError, match="(?m)^opening the frame region: LayoutMismatch$"):
        q.FrameRegion(short, 16, 2)  # a shorter one with something in it is not
    assert os.path.getsize(short) == 100
    q.FrameRegion(large, 16, 2)
    os.truncate(large, 1000)
    q.FrameRegion(large, 16, 2)  # a longer region keeps its length
    assert os.path.getsize(large) == 1000


def test_open(q, scratch):
    path = os.path.join(scratch, "frames")
    with pytest.raises(OSError, match=r"(?m)^attaching to the frame region: IoError\(NotFound\)$"):
        q.FrameRegion.open(path, 16, 2)
    made = q.FrameRegion(path, 16, 2)
    with pytest.raises(OSError, match="(?m)^attaching to the frame region: LayoutMismatch$"):
        q.FrameRegion.open(path, 8, 2)
    attached = q.FrameRegion.open(path, 16, 2)
    slot = made.write_new(b"hello")
    assert attached.read_block(slot, 5) == b"hello"
    assert (attached.block_size, attached.block_count) == (16, 2)


def test_unfinished_header_is_a_layout_mismatch(q, scratch):
    path = os.path.join(scratch, "stuck")
    with open(path, "wb") as f:
        f.write((1).to_bytes(8, "little") + b"\0" * 216)
    with pytest.raises(OSError, match="(?m)^attaching to the frame region: LayoutMismatch$"):
        q.FrameRegion.open(path, 16, 2)
    with pytest.raises(OSError, match="(?m)^opening the frame region: LayoutMismatch$"):
        q.FrameRegion(path, 16, 2)


def test_repr_and_with_block(q, scratch):
    r = q.FrameRegion(os.path.join(scratch, "frames"), 64, 10)
    assert repr(r) == "<quenlor.FrameRegion 10 blocks of 64 bytes>"
    with r as same:
        assert same is r
        slot = r.write_new(b"kept")
    assert r.read_block(slot, 4) == b"kept"
    assert r.__exit__(None, None, None) is False
    assert q.FrameRegion.__text_signature__ == "(path, block_size, block_count)"


def test_frames_cross_processes(q, scratch):
    path = os.path.join(scratch, "frames")
    r = q.FrameRegion(path, 64, 4)
    out = run_python("""
        import sys, _quenlor
        r = _quenlor.FrameRegion.open(sys.argv[1], 64, 4)
        print(r.write_new(b"from the child"))
        """, path).stdout
    assert r.take_block(int(out), 14) == b"from the child"
    assert r.allocate() == int(out)
