import os
import struct

import pytest

from conftest import assert_refused, start_python


@pytest.fixture
def path(scratch):
    return os.path.join(scratch, "f")


# ---- VersionChain ----------------------------------------------------------------------


def test_a_chain_reads_each_version_as_it_stood(q, path):
    c = q.VersionChain(path, 3)
    assert os.path.getsize(path) == 128 + 3 * 64
    assert (len(c), c.current, c.read_at(5), c.capacity, q.VersionChain.max_value_bytes) == (0, None, None, 3, 44)
    assert c.push(10, b"a") is None
    assert c.push(20, b"b") is None
    assert [c.read_at(v) for v in (9, 10, 19, 20, 2**64 - 1)] == [None, b"a", b"a", b"b", b"b"]
    assert (c.current, len(c), repr(c)) == ((20, b"b"), 2, "<quenlor.VersionChain 2 of 3>")
    with c as same:
        assert same is c
    assert c.__exit__(None, None, None) is False
    c.flush()
    c.flush_async()


@pytest.mark.parametrize("version", [10, 9])
def test_versions_must_grow(q, path, version):
    c = q.VersionChain(path, 3)
    c.push(10, b"a")
    with pytest.raises(OSError, match=r"(?m)^writing a version: NonMonotonicVersion$"):
        c.push(version, b"b")
    assert len(c) == 1


def test_value_sizes_full_and_clear(q, path):
    c = q.VersionChain(path, 3)
    c.push(1, b"x" * 44)
    c.push(2, b"")
    assert (c.read_at(1), c.read_at(2)) == (b"x" * 44, b"")
    with pytest.raises(ValueError, match="^a value here is at most 44 bytes, got 45$"):
        c.push(3, b"x" * 45)
    c.push(3, b"c")
    with pytest.raises(OSError, match=r"(?m)^writing a version: Full$"):
        c.push(4, b"d")
    c.clear()
    assert (len(c), c.current) == (0, None)
    for v in (1, 2, 3):
        c.push(v, b"again")
    assert len(c) == 3


def test_chain_construction_open_and_reset(q, path, scratch):
    for make in (q.VersionChain, q.VersionChain.reset):  # a reset refuses as the constructor does
        assert_refused(lambda: make(path, 0), "a chain holds at least one version")
    assert_refused(lambda: q.VersionChain(path, 2**32 - 2), "a chain holds at most 4294967293 versions")
    assert not os.path.exists(path)
    q.VersionChain(path, 3).push(5, b"kept")
    with pytest.raises(OSError, match=r"(?m)^attaching to the chain: LayoutMismatch$"):
        q.VersionChain.open(path, 4)
    with pytest.raises(OSError, match=r"(?m)^opening the chain: IoError\(InvalidData\)$"):
        q.VersionChain(path, 4)
    with pytest.raises(OSError, match=r"(?m)^attaching to the chain: IoError\(NotFound\)$"):
        q.VersionChain.open(os.path.join(scratch, "none"), 3)
    assert q.VersionChain.open(path, 3).read_at(5) == b"kept"
    # reset empties the chain where it stands; a larger capacity grows the file, a smaller
    # one never shrinks it (handles elsewhere keep a valid mapping)
    grown = q.VersionChain.reset(path, 8)
    assert (len(grown), grown.capacity, os.path.getsize(path)) == (0, 8, 128 + 8 * 64)
    smaller = q.VersionChain.reset(path, 2)
    assert (len(smaller), os.path.getsize(path)) == (0, 128 + 8 * 64)
    assert q.VersionChain.open(path, 2).capacity == 2
    with open(os.path.join(scratch, "other"), "wb") as f:
        f.write(b"not a chain" * 100)
    with pytest.raises(OSError, match=r"(?m)^resetting the chain: LayoutMismatch$"):
        q.VersionChain.reset(os.path.join(scratch, "other"), 2)


def test_pushers_in_eight_processes(q, path, scratch):
    """Versions from one shared counter: every push that answered None is in the chain
    exactly once, and len matches once they have all returned."""
    q.VersionChain(path, 4000)
    counter = os.path.join(scratch, "counter")
    q.Atomic(counter, 0)
    pusher = """
        import struct, sys, _quenlor
        chain = _quenlor.VersionChain.open(sys.argv[1], 4000)
        counter = _quenlor.Atomic.open(sys.argv[2])
        landed = []
        for _ in range(300):
            v = counter.fetch_add(1) + 1
            try:
                if chain.push(v, struct.pack("<Q", v)) is None:
                    landed.append(v)
            except OSError as e:
                assert "NonMonotonicVersion" in str(e), e
        print(" ".join(map(str, landed)))
    """
    procs = [start_python(pusher, path, counter) for _ in range(8)]
    landed = []
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        landed += [int(x) for x in out.split()]
    chain = q.VersionChain.open(path, 4000)
    assert len(chain) == len(landed) == len(set(landed)) and landed
    walked, below = [], 2**64 - 1
    while (value := chain.read_at(below)) is not None:
        (v,) = struct.unpack("<Q", value)
        walked.append(v)
        below = v - 1
    assert sorted(walked) == sorted(landed)


# ---- TimePointTile ---------------------------------------------------------------------


def test_a_tile_masks_places_by_version(q, path):
    t = q.TimePointTile(path)
    assert os.path.getsize(path) == 1088
    assert (len(t), t.full, t.visible_mask(0), t.visible_mask(2**64 - 1), t.at(0)) == (0, False, 0, 0, None)
    assert (q.TimePointTile.lanes, q.TimePointTile.max_value_bytes) == (16, 52)
    assert [t.insert(v, b"v%d" % v) for v in (5, 7, 9)] == [0, 1, 2]
    assert (t.visible_mask(6), t.visible_mask(7), t.visible_count(100)) == (1, 3, 3)
    assert t.visible(8) == [(5, b"v5"), (7, b"v7")]
    assert (t.at(1), repr(t)) == ((7, b"v7"), "<quenlor.TimePointTile 3 of 16>")
    with t as same:
        assert same is t
    t.flush()
    t.flush_async()


def test_versions_at_the_ends_compare_unsigned(q, path):
    t = q.TimePointTile(path)
    t.insert(0, b"zero")
    t.insert(2**64 - 1, b"top")
    assert (t.visible_mask(0), t.visible_mask(2**64 - 2), t.visible_mask(2**64 - 1)) == (1, 1, 3)
    assert t.visible(2**64 - 1) == [(0, b"zero"), (2**64 - 1, b"top")]


def test_sixteen_places_fill_the_tile(q, path):
    t = q.TimePointTile(path)
    assert [t.insert(i, b"") for i in range(16)] == list(range(16))
    assert t.full and len(t) == 16
    with pytest.raises(OSError, match=r"(?m)^inserting: Full$"):
        t.insert(99, b"")
    assert t.remove(3) is None
    assert t.remove(3) is None  # a free place too
    assert (t.full, t.insert(50, b"x")) == (False, 3)


def test_tile_values_lanes_and_types(q, path):
    t = q.TimePointTile(path)
    t.insert(1, b"x" * 52)
    assert t.at(0) == (1, b"x" * 52)
    with pytest.raises(ValueError, match="^a value here is at most 52 bytes, got 53$"):
        t.insert(2, b"x" * 53)
    for call in (lambda: t.at(16), lambda: t.remove(16)):
        with pytest.raises(ValueError, match="^a tile has 16 places, numbered from zero$"):
            call()
    with pytest.raises(TypeError):
        t.insert(1, "text")
    with pytest.raises(OverflowError):
        t.visible_mask(-1)


def test_tile_open_and_reset(q, path, scratch):
    with pytest.raises(OSError, match=r"(?m)^attaching to the tile: IoError\(NotFound\)$"):
        q.TimePointTile.open(path)
    t = q.TimePointTile(path)
    t.insert(4, b"four")
    with open(path, "r+b") as f:  # a payload size word that is not 56
        f.seek(12)
        f.write(struct.pack("<I", 55))
    with pytest.raises(OSError, match=r"(?m)^attaching to the tile: LayoutMismatch$"):
        q.TimePointTile.open(path)
    fresh = q.TimePointTile.reset(path)
    assert (len(fresh), len(t), t.visible(2**64 - 1)) == (0, 0, [])  # the old handle sees it too
    assert q.TimePointTile.open(path).visible_mask(10) == 0
    other = os.path.join(scratch, "other")
    with open(other, "wb") as f:
        f.write(b"y" * 2000)
    with pytest.raises(OSError, match=r"(?m)^resetting the tile: LayoutMismatch$"):
        q.TimePointTile.reset(other)
    assert os.path.getsize(other) == 2000


def test_writers_and_readers_in_processes(q, path, scratch):
    """Four processes insert (versions from a shared counter, so none repeats) and
    remove while two readers check that every place they are shown was written at or
    below their version and is whole."""
    q.TimePointTile(path)
    counter = os.path.join(scratch, "counter")
    q.Atomic(counter, 1)
    stamp = "def stamp(v): return struct.pack('<Q', v) * 6  # 48 bytes that name their version\n"
    writer = """
        import struct, sys, _quenlor
        tile = _quenlor.TimePointTile.open(sys.argv[1])
        counter = _quenlor.Atomic.open(sys.argv[2])
        """ + stamp + """
        for _ in range(3000):
            v = counter.fetch_add(1)
            try:
                lane = tile.insert(v, stamp(v))
            except OSError:
                continue
            tile.remove(lane)
    """
    reader = """
        import struct, sys, _quenlor
        tile = _quenlor.TimePointTile.open(sys.argv[1])
        counter = _quenlor.Atomic.open(sys.argv[2])
        """ + stamp + """
        bad = shown = 0
        while counter.load() < 4 * 3000:
            at = counter.load() - 1
            for version, value in tile.visible(at):
                shown += 1
                bad += version > at or value != stamp(version)
        print(bad, shown)
    """
    readers = [start_python(reader, path, counter) for _ in range(2)]
    writers = [start_python(writer, path, counter) for _ in range(4)]
    for p in writers:
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
    for p in readers:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        bad, shown = map(int, out.split())
        assert bad == 0
