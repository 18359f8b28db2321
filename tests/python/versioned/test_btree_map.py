import bisect
import os
import random
import struct
import time

import pytest


@pytest.fixture
def path(scratch):
    return os.path.join(scratch, "map")


def test_a_fresh_map_and_its_file(q, path):
    m = q.BTreeMap(path, 100, 8, 8)
    assert os.path.getsize(path) == 31264
    with open(path, "rb") as f:
        assert f.read(8) == b"EERTBWAR"
    assert (len(m), m.nodes, m.capacity, m.key_size, m.value_size) == (0, 0, 100, 8, 8)
    assert (m.first(), m.last(), m.get(b"k" * 8), b"k" * 8 in m) == (None, None, None, False)
    assert repr(q.BTreeMap(path + "4", 4, 1, 1)) == "<quenlor.BTreeMap len=0 capacity=4>"
    with m as same:
        assert same is m
    assert m.__exit__(None, None, None) is False
    m.flush()


def test_keys_order_as_unsigned_bytes(q, path):
    m = q.BTreeMap(path, 4, 1, 2)
    assert m.insert(b"\x80", b"hi") is None
    assert m.insert(b"\x7f", b"lo") is None
    assert (m.first(), m.last()) == ((b"\x7f", b"lo"), (b"\x80", b"hi"))
    assert m.insert(b"\x80", b"HI") == b"hi"
    assert (len(m), m.get(b"\x80")) == (2, b"HI")
    assert m.remove(b"\x7f") == b"lo"
    assert m.remove(b"\x7f") is None
    assert len(m) == 1


def test_value_size_zero(q, path):
    m = q.BTreeMap(path, 2, 4, 0)
    assert m.insert(b"abcd", b"") is None
    assert m.insert(b"abcd", b"") == b""
    assert (m.get(b"abcd"), m.get(b"abce"), m.first()) == (b"", None, (b"abcd", b""))
    assert m.remove(b"abcd") == b"" and len(m) == 0


def test_the_walkthrough_with_three_nodes(q, path):
    m = q.BTreeMap(path, 3, 1, 1)
    for k in range(1, 17):
        assert m.insert(bytes([k]), bytes([k])) is None
    assert (len(m), m.nodes) == (16, 3)
    assert m.remove(b"\x08") == b"\x08"
    assert m.remove(b"\x01") == b"\x01"
    assert (len(m), m.nodes) == (14, 3)
    assert [k for k in range(17) if bytes([k]) in m] == [2, 3, 4, 5, 6, 7] + list(range(9, 17))
    for k in list(range(2, 8)) + list(range(9, 17)):
        m.remove(bytes([k]))
    assert (len(m), m.nodes, m.first(), m.last()) == (0, 3, None, None)
    m.clear()
    assert (len(m), m.nodes) == (0, 0)


def test_full_maps_raise_on_insert_and_shorten_insert_many(q, path):
    m = q.BTreeMap(path, 1, 2, 1)
    for k in range(15):
        m.insert(struct.pack(">H", k), b"v")
    with pytest.raises(OSError, match=r"(?m)^inserting: Full$"):
        m.insert(b"zz", b"v")
    assert len(m) == 15 and m.get(b"zz") is None

    many = q.BTreeMap(path + "2", 2, 2, 1)
    pairs = [(struct.pack(">H", k), bytes([k])) for k in range(40)]
    landed = many.insert_many(pairs)
    assert 15 <= landed < 40
    assert all(many.get(k) == v for k, v in pairs[:landed])
    # A replacement can be refused too: the full root on its way cannot be split.
    assert many.insert_many([(b"\x00\x00", b"x")]) == 0

    fresh = q.BTreeMap(path + "3", 2, 2, 1)
    assert fresh.insert_many([]) == 0
    assert fresh.insert_many([(b"\x00\x00", b"x"), ([0, 1], bytearray(b"y"))]) == 2
    assert (fresh.get(b"\x00\x00"), fresh.get(b"\x00\x01")) == (b"x", b"y")


@pytest.mark.parametrize(
    "call, context",
    [
        (lambda m: m.get(b"abc"), "reading"),
        (lambda m: m.remove(b"abcde"), "removing"),
        (lambda m: m.insert(b"abc", b"vv"), "inserting"),
        (lambda m: m.insert(b"abcd", b"v"), "inserting"),
        (lambda m: m.insert_many([(b"abcd", b"vv"), (b"abc", b"vv")]), "inserting"),
        (lambda m: b"ab" in m, "looking up"),
    ],
)
def test_a_key_or_value_of_the_wrong_length(q, path, call, context):
    m = q.BTreeMap(path, 4, 4, 2)
    with pytest.raises(OSError, match=rf"(?m)^{context}: InvalidConfig$"):
        call(m)
    # insert_many converts every pair first and keeps what landed before the bad one.
    assert len(m) in (0, 1)


def test_argument_types(q, path):
    m = q.BTreeMap(path, 4, 4, 2)
    for call in (lambda: m.get("abcd"), lambda: m.insert(b"abcd", "vv"), lambda: "abcd" in m):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        m.insert_many("abcdvv")
    with pytest.raises(TypeError):
        m.insert_many([(b"abcd", b"vv"), (b"abcd",)])
    with pytest.raises(TypeError):
        m.insert_many([(b"abcd", b"vv"), (b"abcd", "vv")])
    assert len(m) == 0  # nothing inserted before every pair converted
    with pytest.raises(OverflowError):
        q.BTreeMap(path, -1, 4, 2)


def test_construction_and_open_refusals(q, path, scratch):
    with pytest.raises(ValueError, match=r"(?m)^a map needs a capacity of at least one$"):
        q.BTreeMap(path, 0, 0, 8)
    with pytest.raises(OSError, match=r"(?m)^opening the map: InvalidConfig$"):
        q.BTreeMap(path, 4, 0, 8)
    with pytest.raises(OSError, match=r"(?m)^opening the map: InvalidConfig$"):
        q.BTreeMap(path, 4, 8, 2**32)
    with pytest.raises(OSError, match=r"(?m)^opening the map: IoError\(InvalidData\)$"):
        q.BTreeMap(path, 2**60, 8, 8)
    assert not os.path.exists(path)
    q.BTreeMap(path, 4, 8, 8, tag=7)
    assert q.BTreeMap.open(path, 4, 8, 8, 7).capacity == 4
    for args in [(4, 8, 8, 8), (3, 8, 8, 7), (5, 8, 8, 7), (4, 4, 8, 7), (4, 8, 4, 7)]:
        with pytest.raises(OSError, match=r"(?m)^attaching to the map: LayoutMismatch$"):
            q.BTreeMap.open(path, *args)
    with pytest.raises(OSError, match=r"(?m)^opening the map: LayoutMismatch$"):
        q.BTreeMap(path, 4, 8, 8, tag=8)
    with pytest.raises(OSError, match=r"(?m)^attaching to the map: IoError\(NotFound\)$"):
        q.BTreeMap.open(os.path.join(scratch, "none"), 4, 8, 8)


def test_agrees_with_a_dict_with_sorted_keys(q, scratch):
    """A million operations over several widths, V = 0 included, with capacity
    pressure: every answer, first and last against a dict and its sorted keys."""
    configs = [(1, 1, 20, 256), (3, 5, 40, 800), (8, 8, 60, 1500), (2, 0, 30, 600)]
    per_config = 250_000
    for index, (ks, vs, capacity, universe) in enumerate(configs):
        m = q.BTreeMap(os.path.join(scratch, f"model{index}"), capacity, ks, vs)
        rnd = random.Random(index)
        model, ordered = {}, []
        keys = [rnd.randrange(256**ks).to_bytes(ks, "big") for _ in range(universe)]
        for op in range(per_config):
            key = keys[rnd.randrange(universe)]
            pick = rnd.random()
            if pick < 0.5:
                value = rnd.randbytes(vs)
                try:
                    assert m.insert(key, value) == model.get(key)
                except OSError as e:
                    assert str(e) == "inserting: Full"
                    continue
                if key not in model:
                    bisect.insort(ordered, key)
                model[key] = value
            elif pick < 0.8:
                assert m.remove(key) == model.pop(key, None)
                at = bisect.bisect_left(ordered, key)
                if at < len(ordered) and ordered[at] == key:
                    del ordered[at]
            elif pick < 0.9:
                assert m.get(key) == model.get(key)
            else:
                assert (key in m) == (key in model)
            assert len(m) == len(model)
            if op % 16 == 0:
                expect = ((ordered[0], model[ordered[0]]), (ordered[-1], model[ordered[-1]])) if ordered else (None, None)
                assert (m.first(), m.last()) == expect


def test_a_writer_that_died_inside_raises_within_the_bound(q, path):
    m = q.BTreeMap(path, 4, 1, 1)
    m.insert(b"a", b"1")
    with open(path, "r+b") as f:  # what a writer killed between its two steps leaves
        f.seek(40)
        (version,) = struct.unpack("<Q", f.read(8))
        f.seek(40)
        f.write(struct.pack("<Q", version + 1))
    for call in (lambda: m.get(b"a"), lambda: m.insert(b"b", b"2"), m.first):
        start = time.monotonic()
        with pytest.raises(OSError, match=r"WriterStalled: a writer stopped inside its write"):
            call()
        assert time.monotonic() - start < 20
    m.clear()
    assert m.insert(b"b", b"2") is None and len(m) == 1
