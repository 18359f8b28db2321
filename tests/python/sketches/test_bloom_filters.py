"""Bit vectors and the Bloom filters: which bits an item touches (checked against a
small reference written here), the files, the argument checks and the faces."""
import math
import os

import pytest

M64 = (1 << 64) - 1


# ---- an independent reference of the item hashing ----------------------------------------

def fnv1a(data, basis):
    h = basis
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & M64
    return h


def fmix(x):
    x ^= x >> 33
    x = (x * 0xFF51AFD7ED558CCD) & M64
    x ^= x >> 33
    x = (x * 0xC4CEB9FE1A85EC53) & M64
    return x ^ (x >> 33)


def hashes(item):
    return fmix(fnv1a(item, 0xCBF29CE484222325)), fmix(fnv1a(item, 0x84222325CBF29CE4))


def bloom_positions(item, n, k):
    first, second = hashes(item)
    return [((first + i * second) & M64) * n >> 64 for i in range(k)]


def blocked_probes(item, blocks, k):
    a, c = hashes(item)
    out = [((c >> 9 * j) >> 6 & 7, (c >> 9 * j) & 63) for j in range(min(k, 7))]
    x = (c + 0x538454127B096493) & M64
    for _ in range(7, k):
        g = fmix(x)
        out.append((g >> 6 & 7, g & 63))
        x = (x + 0x9E3779B97F4A7C15) & M64
    return a * blocks >> 64, out


def key_hash(key, start):
    rotl = lambda v: ((v << 5) | (v >> 59)) & M64  # noqa: E731
    k = 0x517CC1B727220A95
    state = ((len(key) ^ start) * k) & M64
    whole = len(key) // 8 * 8
    for i in range(0, whole, 8):
        state = ((rotl(state) ^ int.from_bytes(key[i:i + 8], "little")) * k) & M64
    for b in key[whole:]:
        state = ((rotl(state) ^ b) * k) & M64
    return fmix(state)


def tiny_bits(key):
    g = key_hash(key, 0xB8BCABBF6D0BE60A)
    return sum({1 << (g >> s & 63) for s in (0, 16, 32, 48)})


def fine_positions(key):
    probe = [h >> s & 0xFF for h in (key_hash(key, 0xB8BCABBF6D0BE60A), key_hash(key, 0x12A64C201D1083CE))
             for s in (0, 16, 32, 48)]
    return {(b >> 6, b & 63) for b in probe}


ITEMS = [b"", b"abc", b"ab\0", b"0123456789abcdefX", bytes(range(256))]


def test_the_reference_meets_the_worked_values():
    assert hashes(b"abc") == (0x33EBAF9927CBC5BD, 0xD784216F09AA5C84)
    assert hashes(b"") == (0xEFD01F60BA992926, 0xB94678EA86D5CB1A)
    assert bloom_positions(b"abc", 1000, 4) == [202, 44, 886, 728]
    assert bloom_positions(b"abc", 64, 4) == [12, 2, 56, 46]
    assert blocked_probes(b"abc", 4, 10) == (0, [(2, 4), (4, 46), (1, 42), (7, 33), (0, 22), (0, 33), (5, 30),
                                                 (7, 29), (6, 24), (3, 26)])
    assert blocked_probes(b"", 4, 10)[0] == 3
    assert tiny_bits(b"abc") == 2**54 + 2**30 + 2**6 + 2**5
    assert tiny_bits(b"") == 2**23 + 2**28 + 2**40 + 2**63
    assert fine_positions(b"abc") == {(0, 6), (0, 54), (1, 53), (2, 5), (2, 30), (2, 33), (3, 5), (3, 59)}


def words_of(path, offset, count):
    with open(path, "rb") as f:
        f.seek(offset)
        return [int.from_bytes(f.read(8), "little") for _ in range(count)]


@pytest.mark.parametrize("item", ITEMS)
@pytest.mark.parametrize("k", [3, 4, 9])
def test_bloom_filter_sets_the_reference_bits(q, scratch, item, k):
    path = os.path.join(scratch, "f")
    f = q.BloomFilter(path, 1000, k)
    f.insert(item)
    words = words_of(path + ".bits.bin", 64, 16)
    on = {w * 64 + b for w in range(16) for b in range(64) if words[w] >> b & 1}
    assert on == set(bloom_positions(item, 1000, k))
    assert f.contains(item) and item in f


@pytest.mark.parametrize("item", ITEMS)
@pytest.mark.parametrize("k", [1, 7, 10])
def test_blocked_filter_sets_the_reference_bits(q, scratch, item, k):
    path = os.path.join(scratch, "b")
    f = q.BlockedBloomFilter(path, 4 * 512, k)
    f.insert(item)
    block, probes = blocked_probes(item, 4, k)
    want = [0] * 32
    for word, bit in probes:
        want[block * 8 + word] |= 1 << bit
    assert words_of(path, 64, 32) == want
    assert f.contains(item) and item in f


@pytest.mark.parametrize("item", ITEMS)
def test_in_process_filters_set_the_reference_bits(q, item):
    t = q.TinyBloom([item])
    assert t.bits == tiny_bits(item)
    assert t.set_bits == bin(tiny_bits(item)).count("1")
    assert repr(t) == f"<quenlor.TinyBloom {t.set_bits} of 64 bits set>"
    assert item in t and item in q.FineBloom([item])  # FineBloom shows no bits: its masks are checked natively


def test_bit_vector_files_and_answers(q, scratch):
    for bits, size in [(1, 72), (64, 72), (65, 80)]:
        path = os.path.join(scratch, f"v{bits}")
        q.BitVec(path, bits)
        assert os.path.getsize(path) == size
    v = q.BitVec(os.path.join(scratch, "v"), 1000)
    assert (repr(v), len(v), v.capacity_bits) == ("<quenlor.BitVec 1000 bits>", 1000, 1000)
    assert (v.set(5), v.set(5), v[5], v.clear(5), v.toggle(5), v.get(5)) == (False, True, True, True, True, True)
    assert v.get(999) is False
    for call, context in [(lambda: v.get(1000), "reading a bit"), (lambda: v[1000], "reading a bit"),
                          (lambda: v.set(1000), "setting a bit"), (lambda: v.clear(1000), "clearing a bit"),
                          (lambda: v.toggle(1000), "toggling a bit"), (lambda: v.set_range(6, 5), "setting a range"),
                          (lambda: v.set_range(0, 1001), "setting a range")]:
        with pytest.raises(OSError, match=f"(?m)^{context}: OutOfBounds$"):
            call()
    v.set_range(5, 5)
    v.set_range(60, 70)
    assert [i for i in range(1000) if v[i]] == [5, *range(60, 70)]  # 5 from the toggle
    with pytest.raises(ValueError, match=r"(?m)^capacity_bits must be at least one$"):
        q.BitVec(os.path.join(scratch, "zero"), 0)
    with pytest.raises(OSError, match="(?m)^opening the bit vector: LayoutMismatch$"):
        q.BitVec(os.path.join(scratch, "v65"), 100)
    with pytest.raises(OSError, match="(?m)^attaching to the bit vector: LayoutMismatch$"):
        q.BitVec.open(os.path.join(scratch, "v"), 0)
    with pytest.raises(OSError, match=r"(?m)^attaching to the bit vector: IoError\(NotFound\)$"):
        q.BitVec.open(os.path.join(scratch, "none"), 10)
    with pytest.raises(OverflowError):
        v.get(-1)
    assert not os.path.exists(os.path.join(scratch, "zero"))


def test_bloom_filter_files_geometry_and_messages(q, scratch):
    path = os.path.join(scratch, "f")
    f = q.BloomFilter(path, 1000, 4)
    assert sorted(os.listdir(scratch)) == ["f.bits.bin", "f.bloom.bin"]
    assert (os.path.getsize(path + ".bloom.bin"), os.path.getsize(path + ".bits.bin")) == (64, 64 + 8 * 16)
    assert (f.n_bits, f.n_hashes, f.false_positive_rate) == (1000, 4, 0.0)
    assert repr(f) == "<quenlor.BloomFilter 1000 bits, 4 hashes, about 0.0000 false positive>"
    assert f.contains_many([]) == [] and f.insert_many([]) is None
    f.insert_many([b"", bytearray(b"abc"), [1, 2, 3]])
    assert f.contains_many([b"", b"abc", bytes([1, 2, 3]), b"zz"])[:3] == [True, True, True]
    other = q.BloomFilter.open(path, 1000, 4)
    other.clear()
    assert not f.contains(b"abc") and f.false_positive_rate == 0.0

    q.BitVec(os.path.join(scratch, "v"), 1000).set(7)  # one bit in a 1000-bit, 4-hash filter
    os.rename(os.path.join(scratch, "v"), path + ".bits.bin")
    assert q.BloomFilter.open(path, 1000, 4).false_positive_rate == pytest.approx(1e-12)
    for n_bits, n_hashes in [(1000, 5), (999, 4)]:
        with pytest.raises(OSError, match="(?m)^opening the filter: LayoutMismatch$"):
            q.BloomFilter(path, n_bits, n_hashes)
    with pytest.raises(OSError, match="(?m)^attaching to the filter: LayoutMismatch$"):
        q.BloomFilter.open(path, 1000, 0)
    os.remove(path + ".bits.bin")
    with pytest.raises(OSError, match=r"(?m)^attaching to the filter: BitVec\(IoError\(NotFound\)\)$"):
        q.BloomFilter.open(path, 1000, 4)
    for bits, hashes in [(0, 3), (10, 0)]:
        with pytest.raises(ValueError, match=r"(?m)^n_bits and n_hashes must both be at least one$"):
            q.BloomFilter(os.path.join(scratch, "z"), bits, hashes)
    with pytest.raises(TypeError):
        f.insert("x")
    with pytest.raises(TypeError):
        f.insert_many("ab")
    with pytest.raises(TypeError):
        f.contains_many([b"ok", "no"])


def test_repr_rate_has_four_decimals(q, scratch):
    f = q.BloomFilter(os.path.join(scratch, "f"), 64, 1)
    f.insert_many([str(i).encode() for i in range(20)])
    assert repr(f).endswith(f"about {f.false_positive_rate:.4f} false positive>")


@pytest.mark.parametrize("args, want", [
    ((1000, 0.01), (9586, 7)), ((10, 0.1), (64, 3)), ((1, 0.5), (64, 1)), ((1, 1e-9), (64, 30))])
def test_suggest_config(q, args, want):
    assert q.BloomFilter.suggest_config(*args) == want


@pytest.mark.parametrize("args, want", [
    ((1000, 0.01), (11023, 7)), ((0, 0.5), (512, 1)), ((1, 0.5), (512, 1)), ((100, 0.001), (1654, 10)),
    ((50, 0.2), (512, 2))])
def test_blocked_suggest(q, args, want):
    assert q.BlockedBloomFilter.suggest(*args) == want


def test_rate_refusals(q):
    with pytest.raises(ValueError, match="^n_items must be at least one$"):
        q.BloomFilter.suggest_config(0, 0.5)
    for p in (0.0, 1.0, math.nan):
        with pytest.raises(ValueError, match="^the false positive rate must lie between zero and one$"):
            q.BloomFilter.suggest_config(10, p)
        with pytest.raises(ValueError, match="^the false positive rate must be above zero and below one$"):
            q.BlockedBloomFilter.suggest(10, p)



@pytest.mark.parametrize("cls, suggest, argument", [
    ("BloomFilter", "suggest_config", "n_items"), ("BlockedBloomFilter", "suggest", "items")])
@pytest.mark.parametrize("rate", [0.01, 1e-300])
def test_suggest_refuses_more_items_than_bits_can_count(q, scratch, cls, suggest, argument, rate):
    """2^63 items at 0.01 were sized at 2^64 - 1 bits and one hash: a count saturated past
    what the rate needs, and a filter no file holds. Past the most it sizes for, ValueError
    names that most; the answer for the most itself is a filter the constructor takes (only
    the disk's room refuses it, not the sizes)."""
    cls, suggest = getattr(q, cls), getattr(getattr(q, cls), suggest)
    with pytest.raises(ValueError) as info:
        suggest(2**63, rate)
    most = int(str(info.value).split("at most ")[1].split()[0])
    assert str(info.value) == (f"{argument} must be at most {most} at a false positive rate of {rate}: more items "
                               f"need more bits than a filter can count; given {argument}={2**63}")
    for past in (most + 1, 2**64, 10**30):  # a count past 64 bits too, in the same words
        with pytest.raises(ValueError, match=f"^{argument} must be at most {most} .*; given {argument}={past}$"):
            suggest(past, rate)
    bits, hashes = suggest(most, rate)
    assert 2**63 < bits < 2**64 and hashes == round(-math.log2(rate))
    with pytest.raises(OSError, match="StorageFull|FileTooLarge"):
        cls(os.path.join(scratch, "most"), bits, hashes)


def test_suggest_sizes_any_count_where_the_bits_stay_countable(q):
    assert q.BloomFilter.suggest_config(2**63, 0.5) == (13306513097844322304, 1)
    assert q.BlockedBloomFilter.suggest(2**64 - 1, 0.999999)[1] == 1

def test_blocked_filter_files_reset_and_faces(q, scratch):
    for bits, size in [(1, 128), (512, 128), (513, 192)]:
        q.BlockedBloomFilter(os.path.join(scratch, f"b{bits}"), bits, 1)
        assert os.path.getsize(os.path.join(scratch, f"b{bits}")) == size
    for bits, hashes in [(0, 3), (1024, 0)]:
        with pytest.raises(OSError, match="(?m)^opening the filter: InvalidConfig$"):
            q.BlockedBloomFilter(os.path.join(scratch, "z"), bits, hashes)
        with pytest.raises(OSError, match="(?m)^resetting the filter: InvalidConfig$"):
            q.BlockedBloomFilter.reset(os.path.join(scratch, "z"), bits, hashes)
    assert not os.path.exists(os.path.join(scratch, "z"))
    path = os.path.join(scratch, "b")
    f = q.BlockedBloomFilter(path, 4096, 3)
    assert repr(f) == "<quenlor.BlockedBloomFilter 8 blocks, 3 hashes>"
    assert f.insert_many([]) == 0 and f.contains_many([]) == []
    with pytest.raises(TypeError):
        f.insert_many("ab")
    assert f.insert_many([b"a", bytearray(b"b")]) == 2
    assert f.contains_many([b"a", b"b"]) == [True, True]
    f.flush()
    for bits, hashes in [(4096, 4), (8192, 3)]:
        with pytest.raises(OSError, match="(?m)^opening the filter: LayoutMismatch$"):
            q.BlockedBloomFilter(path, bits, hashes)
    with pytest.raises(OSError, match=r"(?m)^attaching to the filter: IoError\(NotFound\)$"):
        q.BlockedBloomFilter.open(os.path.join(scratch, "none"), 512, 1)
    assert q.BlockedBloomFilter.open(os.path.join(scratch, "b1"), 0, 1).blocks == 1
    f.clear()
    assert (f.blocks, f.hashes, f.contains(b"a")) == (8, 3, False)
    f.insert(b"a")
    same = q.BlockedBloomFilter.reset(path, 4096, 3)  # this geometry: emptied where it stands
    assert not f.contains(b"a") and not same.contains(b"a")
    fresh = q.BlockedBloomFilter.reset(path, 2048, 5)
    assert (fresh.blocks, fresh.hashes, fresh.contains(b"a")) == (4, 5, False)
    assert os.path.getsize(path) == 64 + 64 * 4
    assert q.BlockedBloomFilter.reset(os.path.join(scratch, "new"), 1, 1).blocks == 1
    with pytest.raises(RuntimeError):
        with fresh as same_object:
            assert same_object is fresh
            raise RuntimeError("goes on")


def test_tiny_and_fine_faces(q):
    assert q.TinyBloom.suggested_capacity == 8 and q.TinyBloom().suggested_capacity == 8
    assert q.FineBloom.suggested_capacity == 32 and q.FineBloom().suggested_capacity == 32
    for cls in (q.TinyBloom, q.FineBloom):
        empty = cls(keys=None)
        assert not empty.contains(b"abc") and b"" not in empty
        assert empty.insert_many([]) == 0 and empty.contains_many([]) == []
        for bad in (lambda: cls("ab"), lambda: empty.insert_many("ab"), lambda: empty.insert("ab"),
                    lambda: empty.insert_many([b"ok", 3])):
            with pytest.raises(TypeError):
                bad()
        assert not empty.contains(b"ok")  # the failed run added nothing
        assert empty.insert_many([b"x", bytearray(b"y"), [122]]) == 3
        assert empty.contains_many([b"x", b"y", b"z"]) == [True, True, True]
    assert repr(q.FineBloom()) == "<quenlor.FineBloom>"
    assert (q.TinyBloom().bits, q.TinyBloom().set_bits) == (0, 0)
    for bits in (0, 1, 2**63, M64):
        assert q.TinyBloom.from_bits(bits).bits == bits
    assert all(k in q.TinyBloom.from_bits(M64) for k in ITEMS)
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            q.TinyBloom.from_bits(bad)
    assert q.TinyBloom.false_positive_rate(0) == 0.0
    assert q.TinyBloom.false_positive_rate(8) == pytest.approx(0.023968650821013612, rel=1e-12)
    assert q.TinyBloom.false_positive_rate(64) == pytest.approx(0.9287, abs=1e-4)
    t = q.TinyBloom()
    t.insert(b"abc")
    assert t.bits == tiny_bits(b"abc")


# ---- runs --------------------------------------------------------------------------------

RUN = [b"", b"a", b"item-00000000001", b"a longer item than the others", b"zz", b"item-00000000002", b"x" * 40]


@pytest.mark.parametrize("kind", ["BloomFilter", "BlockedBloomFilter", "HyperLogLog", "CountMinSketch"])
def test_runs_set_what_one_call_per_item_sets(q, scratch, kind):
    """A list or tuple of bytes (hashed where it lies, two items at a time), a run that
    mixes in other element kinds, and one call per item all leave the same file."""
    make = {
        "BloomFilter": lambda p: (q.BloomFilter(p, 4096, 7), p + ".bits.bin"),
        "BlockedBloomFilter": lambda p: (q.BlockedBloomFilter(p, 4096, 9), p),
        "HyperLogLog": lambda p: (q.HyperLogLog(p, 8), p),
        "CountMinSketch": lambda p: (q.CountMinSketch(p, 3, 64), p),
    }[kind]
    mixed = RUN[:3] + [bytearray(RUN[3]), list(RUN[4])] + RUN[5:]
    files = []
    for name, feed in (("one", None), ("list", RUN), ("tuple", tuple(RUN)), ("odd", RUN[:-1]),
                       ("mixed", mixed)):
        sketch, path = make(os.path.join(scratch, name))
        if feed is None:
            for item in RUN:
                sketch.insert(item)
        else:
            sketch.insert_many(feed)
            if name == "odd":
                sketch.insert_many([RUN[-1]])
        with open(path, "rb") as f:
            files.append((name, f.read()))
        if kind.endswith("Filter"):
            assert sketch.contains_many(RUN + [b"absent"]) == [sketch.contains(x) for x in RUN + [b"absent"]]
            assert sketch.contains_many(tuple(RUN)) == [True] * len(RUN)
    assert all(data == files[0][1] for _, data in files), [name for name, data in files if data != files[0][1]]
