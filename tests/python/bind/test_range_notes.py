"""One range per argument, in every note that states it: a count past its width (2**64) and one
just past the end of its range inside the width are refused with notes stating the same range,
the range the structure checks given the call's other arguments; the one-past refusal keeps the
class's own words and kind. (scripts/range_sweep.py runs every count argument of every call
through the same rule, by hand.)"""
import os

import pytest

# (what, the call on a fresh path p given the value v, the value one past the range, the
# exception and message of that refusal, the argument as the notes name it, the range)
CASES = [
    # The range follows another argument as passed.
    ("Region.capacity at alignment 1", lambda q, p, v: q.Region(p, v, 8), 1073741808,
     OSError, "opening the region: LayoutMismatch", "capacity", "capacity must be 1 to 1073741807 slots"),
    ("Region.capacity at alignment 4096", lambda q, p, v: q.Region(p, v, 8, alignment=4096), 1073740785,
     OSError, "opening the region: LayoutMismatch", "capacity", "capacity must be 1 to 1073740784 slots"),
    ("Vec.element_size at alignment 64", lambda q, p, v: q.Vec(p, 4, v, alignment=64), 4294967169,
     OSError, "opening the vec: LayoutMismatch", "element_size", "element_size must be 1 to 4294967168 bytes"),
    ("Slab.capacity at element_size 4096", lambda q, p, v: q.Slab(p, v, 4096), 2217156739628552,
     OSError, "opening the slab: LayoutMismatch", "capacity", "capacity must be 1 to 2217156739628551 slots"),
    ("Deque.capacity at element_size 8", lambda q, p, v: q.Deque(p, v, 8), 2**60,
     OSError, f'opening the deque: Io("a deque of {2**60} slots of 8 bytes is larger than any file")', "capacity",
     "capacity must be a power of two from 1 to 576460752303423488 slots"),
    ("FrameRegion.block_count at block_size 2**40", lambda q, p, v: q.FrameRegion(p, 2**40, v), 8388608,
     OSError, "opening the frame region: IoError(InvalidInput)", "block_count",
     "block_count must be 1 to 8388607 blocks"),
    ("HashMap.key_size at value_size 8", lambda q, p, v: q.HashMap(p, 4, v, 8), 41,
     OSError, "opening the map: PayloadTooLarge", "key_size", "key_size must be 1 to 40 bytes"),
    ("LruCache.value_size at key_size 8", lambda q, p, v: q.LruCache(p, 4, 8, v), 4294967273,
     OSError, "opening the cache: List(Region(LayoutMismatch))", "value_size",
     "value_size must be 1 to 4294967272 bytes"),
    ("BTreeMap.capacity at 8-byte keys and values", lambda q, p, v: q.BTreeMap(p, v, 8, 8), 29562089861714025,
     OSError, "opening the map: IoError(InvalidData)", "capacity", "capacity must be 1 to 29562089861714024 nodes"),
    ("mpmc_grid.consumers at 2 producers", lambda q, p, v: q.mpmc_grid(p, 2, v, 4), 3,
     ValueError, "a grid needs at least as many producers as consumers", "consumers",
     "consumers must be 1 to 2 consumers"),
    ("mpmc_grid.consumers of none at 2 producers", lambda q, p, v: q.mpmc_grid(p, 2, v, 4), 0,
     ValueError, "a grid needs at least one consumer", "consumers", "consumers must be 1 to 2 consumers"),
    ("LinkedList.capacity at alignment 2**31", lambda q, p, v: q.LinkedList(p, v, 8, alignment=2**31), 536870897,
     OSError, "opening the list: Region(LayoutMismatch)", "capacity", "capacity must be 2 to 536870896 slots"),
    ("LinkedList.element_size at alignment 8", lambda q, p, v: q.LinkedList(p, 4, v, alignment=8), 4294967281,
     OSError, "opening the list: Region(LayoutMismatch)", "element_size", "element_size must be 0 to 4294967280 bytes"),
    # A rule with a gap, stated in its own words on both sides of the width.
    ("LinkedList.alignment", lambda q, p, v: q.LinkedList(p, 4, 8, alignment=v), 2**31 + 1,
     OSError, "opening the list: Region(LayoutMismatch)", "alignment",
     "alignment must be 0 to 4, each meaning 4, or a power of two from 8 to 2147483648"),
    # The widest range was stated past the width, the true one inside it.
    ("FrameRegion.block_size", lambda q, p, v: q.FrameRegion(p, v, 1), 2**63 + 8,
     OSError, "opening the frame region: IoError(InvalidInput)", "block_size",
     "block_size must be a multiple of 8 from 8 to 9223372036854775608 bytes"),
    # 0 is no interval of a managed ring's.
    ("Ring.scan_interval_us", lambda q, p, v: q.Ring(p, 64, 1, 1, None, True, v), 0,
     ValueError, "scan_interval_us must be at least one microsecond", "scan_interval_us",
     f"scan_interval_us must be 1 to {2**64 - 1} microseconds"),
    ("CapacityRing.scan_interval_us", lambda q, p, v: q.CapacityRing(p, 64, managed=True, scan_interval_us=v), 0,
     ValueError, "scan_interval_us must be at least one microsecond", "scan_interval_us",
     f"scan_interval_us must be 1 to {2**64 - 1} microseconds"),
    # A refusal in the class's own words, which gained the note.
    ("Stack.capacity", lambda q, p, v: q.Stack(p, v, 8), 2**32 - 1,
     ValueError, "capacity must be < u32::MAX", "capacity", "capacity must be 1 to 4294967294 items"),
    ("Stack.element_size", lambda q, p, v: q.Stack(p, 4, v), 0,
     ValueError, "element_size must be at least one byte", "element_size", "element_size must be 1 to 4294967295 bytes"),
    ("HandleTable.capacity", lambda q, p, v: q.HandleTable(p, v), 2**32 - 1,
     ValueError, "assertion failed: capacity >= 1 && capacity <= (u32::MAX - 1) as usize", "capacity",
     "capacity must be 1 to 4294967294 slots"),
    ("HashMap.capacity", lambda q, p, v: q.HashMap(p, v, 8, 8), 1,
     ValueError, "assertion failed: capacity >= 2", "capacity", "capacity must be 2 to 4294967295 entries"),
    ("VersionChain.capacity", lambda q, p, v: q.VersionChain(p, v), 2**32 - 2,
     ValueError, "a chain holds at most 4294967293 versions", "capacity", "capacity must be 1 to 4294967293 versions"),
    ("Channel.senders", lambda q, p, v: q.Channel(p, 4, senders=v), 0,
     ValueError, "a channel needs at least one sender and one reader", "senders",
     f"senders must be 1 to {2**64 - 1} senders"),
    ("Ring.max_consumers", lambda q, p, v: q.Ring(p, 4, max_consumers=v), 257,
     ValueError, "max_consumers is at most 256, the number of consumer ids", "max_consumers",
     "max_consumers must be 1 to 256 consumers"),
    ("SpscRing.capacity", lambda q, p, v: q.SpscRing(p, v), 1,
     ValueError, "capacity must be pow2 >= 2", "capacity",
     "capacity must be a power of two from 2 to 72057594037927936 slots"),
    ("Heartbeat.capacity", lambda q, p, v: q.Heartbeat(p, v), 0,
     ValueError, "capacity must be at least one", "capacity", "capacity must be 1 to 144115188075855870 slots"),
    ("HyperLogLog.precision", lambda q, p, v: q.HyperLogLog(p, v), 17,
     ValueError, "precision must lie between 4 and 16", "precision", "precision must be 4 to 16"),
    ("LanedMap.lanes", lambda q, p, v: q.LanedMap(p, lanes=v), 4097,
     ValueError, "a laned map has at most 4096 lanes, got 4097", "lanes", "lanes must be 1 to 4096 lanes"),
    ("SensReceiver.max_item_size", lambda q, p, v: q.SensReceiver(("127.0.0.1", 0), v), 2027,
     ValueError, "an item on this link is at most 2026 bytes, so max_item_size cannot be 2027", "max_item_size",
     "max_item_size must be 1 to 2026 bytes"),
    ("Tower.value_size", lambda q, p, v: q.Tower(p, 4, v, []), 0,
     ValueError, "opening the tower: this tower wants 1 where 0 was given", "value_size",
     "value_size must be 1 to 4294967295 bytes"),
    ("Tower level capacity", lambda q, p, v: q.Tower(p, 4, 8, [(p + ".level", v)]), 1073741807,
     OSError, "opening the tower: Region(LayoutMismatch)", "level capacity",
     "level capacity must be 1 to 1073741806 slots"),
]


@pytest.mark.parametrize("call, past, exception, message, argument, rule",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_one_past_the_end_states_the_range_the_width_note_states(q, scratch, call, past, exception, message,
                                                                  argument, rule):
    path = os.path.join(scratch, "x")
    with pytest.raises(OverflowError) as wide:
        call(q, path, 2**64)
    assert str(wide.value) == "number too large to fit in target type"
    assert wide.value.__notes__[0] == f"{rule}; given {argument}={2**64}"
    with pytest.raises(exception) as refused:
        call(q, path, past)
    assert type(refused.value).__name__ == exception.__name__ and str(refused.value) == message
    assert f"{rule}; given {argument}={past}" in refused.value.__notes__
    assert os.listdir(scratch) == []


def test_a_write_past_the_values_end_names_where_it_may_begin(q, scratch):
    """The value's own refusal (OSError "writing: LayoutMismatch", nothing written), which alone
    would blame a file, with the offsets a write of that length may take; past the width, the
    same range."""
    arc = q.SharedArc(os.path.join(scratch, "arc"), b"12345678")
    with pytest.raises(OSError) as refused:
        arc.write_at(5, b"abcd")
    assert str(refused.value) == "writing: LayoutMismatch"
    assert refused.value.__notes__ == ["offset must be 0 to 4 bytes; given offset=5"]
    assert arc.get() == b"12345678"
    with pytest.raises(OverflowError) as wide:
        arc.write_at(2**64, b"abcd")
    assert wide.value.__notes__[0] == f"offset must be 0 to 4 bytes; given offset={2**64}"
    with pytest.raises(OSError) as longer:
        arc.read_at(2, 7)
    # Each bounds the other: both lie outside the range the other leaves them.
    assert longer.value.__notes__ == ["offset must be 0 to 1 byte; given offset=2",
                                      "length must be 0 to 6 bytes; given length=7"]
    with pytest.raises(OSError) as longer:
        arc.read_at(0, 9)
    assert longer.value.__notes__ == ["length must be 0 to 8 bytes; given length=9"]


# An attaching form given a count no file of its kind holds, on a path where nothing stands:
# (the call on a fresh path p, its context and error, the note stating the range).
OPEN_CASES = [
    (lambda q, p: q.RateLimiter.open(p, 0, 1), "attaching to the limiter: LayoutMismatch",
     "capacity must be 1 to 4294967295 tokens; given capacity=0"),
    (lambda q, p: q.Arena.open_read_only(p, 2**40), "attaching to the arena: LayoutMismatch",
     f"capacity_bytes must be 1 to {2**40 - 1} bytes; given capacity_bytes={2**40}"),
    (lambda q, p: q.HandleTable.open(p, 2**32 - 1), "attaching to the table: LayoutMismatch",
     "capacity must be 1 to 4294967294 slots; given capacity=4294967295"),
    (lambda q, p: q.Ring.open(p, 2**57), "attaching to the ring: LayoutMismatch",
     f"capacity must be a power of two from 2 to {2**56} slots; given capacity={2**57}"),
    (lambda q, p: q.CapacityRing.open(p, 2**57), "attaching to the ring: Ring(LayoutMismatch)",
     f"capacity must be a power of two from 2 to {2**56} slots; given capacity={2**57}"),
    (lambda q, p: q.LocaleRing.open(p, 2**57), "attaching to the ring: LayoutMismatch",
     f"capacity must be a power of two from 2 to {2**56} slots; given capacity={2**57}"),
    (lambda q, p: q.Channel.open(p, 1), "attaching to the channel: LayoutMismatch",
     f"capacity must be a power of two from 2 to {2**56} slots; given capacity=1"),
    (lambda q, p: q.Epochs.open(p, 0), "attaching to the epochs: LayoutMismatch",
     f"capacity must be 1 to {2**56 - 1} slots; given capacity=0"),
    (lambda q, p: q.VersionedSlab.open(p, 4, p + ".epochs", 0), "attaching to the slab: Epochs(LayoutMismatch)",
     f"max_pins must be 1 to {2**56 - 1} slots; given max_pins=0"),
    (lambda q, p: q.VersionedMap.open(p, 4, p + ".epochs", 2**56), "attaching to the map: Epochs(LayoutMismatch)",
     f"max_pins must be 1 to {2**56 - 1} slots; given max_pins={2**56}"),
    (lambda q, p: q.LanedMap.open(p, lanes=0), "the claims file was laid out for a different lane count",
     "lanes must be 1 to 4096 lanes; given lanes=0"),
    (lambda q, p: q.LanedMap.open(p, max_pins=0), "lane: epoch table: epoch table layout mismatch",
     f"max_pins must be 1 to {2**56 - 1} slots; given max_pins=0"),
    (lambda q, p: q.BTreeMap.open(p, 0, 8, 8), "attaching to the map: LayoutMismatch",
     "capacity must be 1 to 29562089861714024 nodes; given capacity=0"),
    (lambda q, p: q.VersionChain.open(p, 2**32 - 2), "attaching to the chain: LayoutMismatch",
     "capacity must be 1 to 4294967293 versions; given capacity=4294967294"),
    (lambda q, p: q.BitVec.open(p, 0), "attaching to the bit vector: LayoutMismatch",
     f"capacity_bits must be 1 to {2**64 - 1} bits; given capacity_bits=0"),
    (lambda q, p: q.BloomFilter.open(p, 64, 0), "attaching to the filter: LayoutMismatch",
     "n_hashes must be 1 to 4294967295 hashes; given n_hashes=0"),
    (lambda q, p: q.BlockedBloomFilter.open(p, 512, 0), "attaching to the filter: LayoutMismatch",
     "hashes must be 1 to 4294967295 hashes; given hashes=0"),
    (lambda q, p: q.HyperLogLog.open(p, 17), "attaching to the counter: LayoutMismatch",
     "precision must be 4 to 16; given precision=17"),
    (lambda q, p: q.CountMinSketch.open(p, 8, 0), "attaching to the sketch: LayoutMismatch",
     "width must be 1 to 4294967295 counters; given width=0"),
    (lambda q, p: q.Reservoir.open(p, 2**32), "attaching to the reservoir: LayoutMismatch",
     "capacity must be 1 to 4294967295 items; given capacity=4294967296"),
]


@pytest.mark.parametrize("call, message, note", OPEN_CASES, ids=[c[1].split(":")[0] + " " + c[2].split(" ")[0]
                                                                 for c in OPEN_CASES])
def test_an_open_refuses_a_count_no_file_holds_before_looking_at_the_path(q, scratch, call, message, note):
    """As a file made with another geometry is refused (not a missing file's FileNotFoundError),
    with the note of the count's range; nothing is looked at or made."""
    with pytest.raises(OSError) as refused:
        call(q, os.path.join(scratch, "x"))
    assert type(refused.value) is OSError and str(refused.value) == message
    assert note in refused.value.__notes__
    assert os.listdir(scratch) == []


def test_a_blocked_filter_opens_with_bits_of_0_as_with_one_blocks_worth(q, scratch):
    """0 bits ask for one block, as 1 to 512 do: the range an open states starts at 0."""
    path = os.path.join(scratch, "f")
    q.BlockedBloomFilter(path, 512, 2).insert(b"x")
    assert q.BlockedBloomFilter.open(path, 0, 2).contains(b"x")
    with pytest.raises(OverflowError) as wide:
        q.BlockedBloomFilter.open(path, 2**64, 2)
    assert wide.value.__notes__[0] == f"bits must be 0 to {2**64 - 1} bits; given bits={2**64}"


# Count arguments of methods, static methods and module functions, keyword-only ones among
# them, that take every u64: (what, the call given the value v on a fresh path p). Past the
# width either way, an OverflowError with the note; the top end is taken.
WIDE_METHOD_CASES = [
    ("OwnerLease.try_acquire grace_epochs", lambda q, p, v: q.OwnerLease(p).try_acquire(grace_epochs=v),
     "grace_epochs must be 0 to 18446744073709551615 epochs"),
    ("OwnerLease.hold grace_epochs", lambda q, p, v: q.OwnerLease(p).hold(grace_epochs=v).release(),
     "grace_epochs must be 0 to 18446744073709551615 epochs"),
    ("LeaderElection.try_claim grace_epochs", lambda q, p, v: q.LeaderElection(p).try_claim(grace_epochs=v),
     "grace_epochs must be 0 to 18446744073709551615 epochs"),
    ("MapPin.scan limit", lambda q, p, v: q.VersionedMap(p, 4, p + ".e").pin().scan(limit=v),
     "limit must be 0 to 18446744073709551615 entries"),
    ("MapPin.scan_from limit", lambda q, p, v: q.VersionedMap(p, 4, p + ".e").pin().scan_from(limit=v),
     "limit must be 0 to 18446744073709551615 entries"),
    ("LanedPin.scan limit", lambda q, p, v: q.LanedMap(p, 2, 8).pin().scan(limit=v),
     "limit must be 0 to 18446744073709551615 entries"),
    ("LanedPin.scan_from limit", lambda q, p, v: q.LanedMap(p, 2, 8).pin().scan_from(limit=v),
     "limit must be 0 to 18446744073709551615 entries"),
    ("TinyBloom.false_positive_rate keys", lambda q, p, v: q.TinyBloom.false_positive_rate(v),
     "keys must be 0 to 18446744073709551615 keys"),
]


@pytest.mark.parametrize("call, rule", [c[1:] for c in WIDE_METHOD_CASES], ids=[c[0] for c in WIDE_METHOD_CASES])
def test_a_methods_count_past_its_width_states_its_range(q, scratch, call, rule):
    argument = rule.split(" ")[0]
    for n, value in enumerate((2**64, -1)):
        with pytest.raises(OverflowError) as wide:
            call(q, os.path.join(scratch, f"x{n}"), value)
        assert wide.value.__notes__[0] == f"{rule}; given {argument}={value}"
    call(q, os.path.join(scratch, "top"), 2**64 - 1)


def test_the_sidecars_cap_past_its_width_states_its_range(q):
    before = q.sidecar_max_instances()
    try:
        with pytest.raises(OverflowError) as wide:
            q.sidecar_set_max_instances(2**64)
        assert wide.value.__notes__[0] == f"cap must be 0 to 18446744073709551615 instances; given cap={2**64}"
        assert q.sidecar_max_instances() == before
        q.sidecar_set_max_instances(2**64 - 1)
        assert q.sidecar_max_instances() == 2**64 - 1
    finally:
        q.sidecar_set_max_instances(before)
