"""A size no file can hold is the caller's, not the file's: the call keeps the exception and
text its class gives (LayoutMismatch, PayloadTooLarge, transport: Other, ...), which alone read
as a fault of the file at the path, and a note right after the path names the argument, the
range it may take and the value given. Nothing is touched on disk. (test_argument_refusals.py
runs every numeric argument of every constructor and open through the same rule.)"""
import os

import pytest

# (the call on a fresh path p, with the folder d at hand; the exception; its message; the note)
CASES = [
    (lambda q, p, d: q.Region(p, capacity=0, slot_size=32), OSError, "opening the region: LayoutMismatch",
     "capacity must be 1 to 1073741807 slots; given capacity=0"),
    (lambda q, p, d: q.Region(p, 4, 8, alignment=3), OSError, "opening the region: LayoutMismatch",
     "alignment must be a power of two from 1 to 2147483648; given alignment=3"),
    (lambda q, p, d: q.Vec(p, capacity=0, element_size=24), OSError, "opening the vec: LayoutMismatch",
     "capacity must be 1 to 144115188075855870 slots; given capacity=0"),
    (lambda q, p, d: q.Slab.open(p, 2**63, 8), OSError, "attaching to the slab: LayoutMismatch",
     f"capacity must be 0 to 144115188075855870 slots; given capacity={2**63}"),
    # The element's slot, after its word and rounded up to 64 bytes, must fit the header's u32:
    # the most element_size follows the alignment, and at 2^31 no element fits.
    (lambda q, p, d: q.Vec(p, 4, 4294967225), OSError, "opening the vec: LayoutMismatch",
     "element_size must be 1 to 4294967224 bytes; given element_size=4294967225"),
    (lambda q, p, d: q.Slab(p, 4, 2**31 + 1, alignment=2**30), OSError, "opening the slab: LayoutMismatch",
     f"element_size must be 1 to 2147483648 bytes; given element_size={2**31 + 1}"),
    (lambda q, p, d: q.Slab.open(p, 4, 8, alignment=2**31), OSError, "attaching to the slab: LayoutMismatch",
     f"alignment must be a power of two from 1 to 1073741824; given alignment={2**31}"),
    (lambda q, p, d: q.Arena(p, 0), OSError, "opening the arena: LayoutMismatch",
     "capacity_bytes must be 1 to 1099511627775 bytes; given capacity_bytes=0"),
    (lambda q, p, d: q.Universal(p, 2**32), OSError, "opening the set: LayoutMismatch",
     "capacity must be 1 to 4294967295 values; given capacity=4294967296"),
    (lambda q, p, d: q.Reservoir(p, 2**32), OSError, "opening the reservoir: LayoutMismatch",
     "capacity must be 1 to 4294967295 items; given capacity=4294967296"),
    (lambda q, p, d: q.FrameRegion(p, 1, 4), OSError, "opening the frame region: LayoutMismatch",
     "block_size must be a multiple of 8 from 8 to 9223372036854775608 bytes; given block_size=1"),
    (lambda q, p, d: q.FrameRegion.open(p, 64, 0), OSError, "attaching to the frame region: LayoutMismatch",
     "block_count must be 1 to 4294967294 blocks; given block_count=0"),
    (lambda q, p, d: q.LinkedList(p, 1, 24), OSError, "opening the list: Region(LayoutMismatch)",
     "capacity must be 2 to 1073741807 slots; given capacity=1"),
    (lambda q, p, d: q.Cell(p, value_size=0), OSError, "opening the cell: PayloadTooLarge",
     "value_size must be 1 to 52 bytes; given value_size=0"),
    (lambda q, p, d: q.LazyValue(p, 2**32), OSError, "opening the lazy value: PayloadTooLarge",
     "value_bytes must be 1 to 56 bytes; given value_bytes=4294967296"),
    (lambda q, p, d: q.AdaptiveQueue(p, capacity=1), OSError, "opening the queue: transport: Other",
     "capacity must be a power of two from 2 to 72057594037927936 slots; given capacity=1"),
    (lambda q, p, d: q.LruCache(p, 8, 0, 12), OSError, "opening the cache: WrongSize { expected: 1, found: 0 }",
     "key_size must be 1 to 44 bytes; given key_size=0"),
    (lambda q, p, d: q.LruCache.open(p, 0, 8, 8), OSError, "attaching to the cache: ZeroCapacity",
     "capacity must be 1 to 536870911 entries; given capacity=0"),
    (lambda q, p, d: q.HashMap(p, 8, 0, 12), OSError, "opening the map: PayloadTooLarge",
     "key_size must be 1 to 36 bytes; given key_size=0"),
    (lambda q, p, d: q.SpscRing.open(p, 0), OSError, "attaching to the ring: LayoutMismatch",
     "capacity must be a power of two from 2 to 72057594037927936 slots; given capacity=0"),
    (lambda q, p, d: q.mpsc_pool(p, 2, 2**60), OSError, "building the pool: IoError(FileTooLarge)",
     f"capacity must be a power of two from 2 to 72057594037927936 slots; given capacity={2**60}"),
    (lambda q, p, d: q.CapacityRing(p, 2**60), OSError, "opening the ring: Ring(IoError(FileTooLarge))",
     f"capacity must be a power of two from 2 to 72057594037927936 slots; given capacity={2**60}"),
    (lambda q, p, d: q.BroadcastRing.open(p, 0), OSError, "attaching to the broadcast ring: LayoutMismatch",
     "capacity must be 2 to 4294967295 slots; given capacity=0"),
    (lambda q, p, d: q.Stack(p, 4, 8, alignment=2**32), OSError, "opening the stack: LayoutMismatch",
     "alignment must be a power of two from 1 to 2147483648; given alignment=4294967296"),
    (lambda q, p, d: q.Deque(p, 2**60, 16), OSError,
     f'opening the deque: Io("a deque of {2**60} slots of 16 bytes is larger than any file")',
     f"capacity must be a power of two from 1 to 288230376151711744 slots; given capacity={2**60}"),
    (lambda q, p, d: q.WorkQueue(p, 2**60), OSError, "opening the queue: IoError(InvalidInput)",
     f"capacity must be 0 to 144115188075855872 slots; given capacity={2**60}"),
    (lambda q, p, d: q.TopologyMap.open(p, 0), OSError, "attaching to the topology: LayoutMismatch",
     "participants must be 1 to 2965820 participants; given participants=0"),
    (lambda q, p, d: q.Graph(p, 2**31, 8), OSError, "opening the graph: Region(LayoutMismatch)",
     "max_nodes must be 1 to 1073741807 nodes; given max_nodes=2147483648"),
    (lambda q, p, d: q.Tower(p, 8, 8, [(os.path.join(d, "level"), 0)]), OSError,
     "opening the tower: Region(LayoutMismatch)", "level capacity must be 1 to 1073741806 slots; given level capacity=0"),
    (lambda q, p, d: q.BTreeMap(p, 8, 0, 8), OSError, "opening the map: InvalidConfig",
     "key_size must be 1 to 4294967295 bytes; given key_size=0"),
    (lambda q, p, d: q.Epochs(p, 2**60), OSError, "opening the epochs: IoError(InvalidInput)",
     f"capacity must be 1 to 72057594037927935 slots; given capacity={2**60}"),
    (lambda q, p, d: q.VersionedSlab(p, 4, os.path.join(d, "e"), max_pins=2**60), OSError,
     "opening the slab: Epochs(IoError(InvalidInput))",
     f"max_pins must be 1 to 72057594037927935 slots; given max_pins={2**60}"),
    (lambda q, p, d: q.VersionedMap(p, 2**32, os.path.join(d, "e")), OSError, "opening the map: IoError(InvalidInput)",
     "capacity must be 1 to 4294967294 nodes; given capacity=4294967296"),
    (lambda q, p, d: q.BlockedBloomFilter(p, 0, 3), OSError, "opening the filter: InvalidConfig",
     f"bits must be 1 to {2**64 - 1} bits; given bits=0"),
    (lambda q, p, d: q.HolderTable(p, 2**60), OSError, "opening the holder table: IoError(InvalidInput)",
     f"capacity must be 1 to 144115188075855870 slots; given capacity={2**60}"),
    (lambda q, p, d: q.SharedArc.open(p, 2**63), OSError, "attaching to the shared value: LayoutMismatch",
     f"value_bytes must be 0 to 9223372036854775679 bytes; given value_bytes={2**63}"),
]


@pytest.mark.parametrize("call, exception, message, note", CASES, ids=[c[2] for c in CASES])
def test_the_note_names_the_argument_and_its_range(q, scratch, call, exception, message, note):
    path = os.path.join(scratch, "x")
    with pytest.raises(exception) as info:
        call(q, path, scratch)
    # The exception itself, or the module's subclass of it that carries an errno (EFBIG)
    assert type(info.value).__name__ == exception.__name__ and str(info.value) == message
    assert info.value.__notes__ == [f"path: '{path}'", note]
    assert os.listdir(scratch) == []


# Small ranges, end to end: the bound a note names is the bound the class keeps.
@pytest.mark.parametrize("make, argument, most", [
    (lambda q, p, n: q.Cell(p, n), "value_size", 52),
    (lambda q, p, n: q.LazyValue(p, n), "value_bytes", 56),
    (lambda q, p, n: q.LruCache(p, 4, n, 8), "key_size", 44),
])
def test_the_most_a_note_names_is_taken(q, scratch, make, argument, most):
    make(q, os.path.join(scratch, "most"), most)
    with pytest.raises(OSError) as info:
        make(q, os.path.join(scratch, "past"), most + 1)
    assert info.value.__notes__[1].endswith(f" to {most} bytes; given {argument}={most + 1}")


# A refusal in a class's own fixed words, which name another argument or no bound, gains the
# note of the true range.
@pytest.mark.parametrize("call, message, note", [
    (lambda q, p: q.Graph(p, 2**32 - 1, 4), "capacity must be < u32::MAX",
     "max_nodes must be 1 to 1073741807 nodes; given max_nodes=4294967295"),
    (lambda q, p: q.Graph(p, 4, 2**32), "capacity must be < u32::MAX",
     "max_edges must be 1 to 1073741807 edges; given max_edges=4294967296"),
    (lambda q, p: q.TopologyMap(p, 2**32), "assertion failed: a participant count fits 32 bits",
     "participants must be 1 to 2965820 participants; given participants=4294967296"),
    (lambda q, p: q.PubSub.open(p, 2**57), f"a pubsub ring of {2**57} slots is too large for a file",
     f"capacity must be a power of two from 2 to 72057594037927936 slots; given capacity={2**57}"),
    (lambda q, p: q.BroadcastRing(p, 2**32), "a broadcast ring's header counts at most 4294967295 slots",
     "capacity must be 2 to 4294967295 slots; given capacity=4294967296"),
    (lambda q, p: q.BroadcastRing(p, 1), "assertion failed: capacity >= 2",
     "capacity must be 2 to 4294967295 slots; given capacity=1"),
    (lambda q, p: q.Semaphore(p, 3, 2), "the initial count cannot exceed max_permits",
     "max_permits must be at least the initial count, 3; given max_permits=2"),
])
def test_a_refusal_in_other_words_notes_the_true_range(q, scratch, call, message, note):
    with pytest.raises(ValueError) as info:
        call(q, os.path.join(scratch, "x"))
    assert str(info.value) == message and info.value.__notes__ == [note]
    assert os.listdir(scratch) == []


def heartbeat(q, p):
    """A live Heartbeat beside the scratch directory, which must stay empty."""
    return q.Heartbeat(os.path.dirname(p) + ".hb", 4)


# A count held in fewer bits than a Python int takes (8, 32 or 64): past them, however
# far, or below zero, the OverflowError every such argument raises, in one text for each
# side, with a note stating the range the argument takes (before, "while processing"
# alone, and past 2**63 the interpreter's "... to convert to C long" or past 2**64 its
# "int too big to convert").
WIDTH_CASES = [
    (lambda q, p: q.CountMinSketch(p, 2**32, 4), "depth must be 1 to 4294967295 rows; given depth=4294967296"),
    (lambda q, p: q.CountMinSketch.open(p, 4, 2**63),
     f"width must be 1 to 4294967295 counters; given width={2**63}"),
    (lambda q, p: q.Semaphore(p, 2**32), "initial must be 0 to 4294967295 permits; given initial=4294967296"),
    (lambda q, p: q.Semaphore(p, 1, -1), "max_permits must be 0 to 4294967295 permits; given max_permits=-1"),
    (lambda q, p: q.Semaphore.open(p, 2**64), f"max_permits must be 0 to 4294967295 permits; given max_permits={2**64}"),
    (lambda q, p: q.RateLimiter(p, 2**32, 1), "capacity must be 1 to 4294967295 tokens; given capacity=4294967296"),
    (lambda q, p: q.RateLimiter.open(p, 1, 2**63),
     f"refill_per_second must be 1 to 4294967295 tokens; given refill_per_second={2**63}"),
    (lambda q, p: q.BloomFilter(p, 1024, 2**32), "n_hashes must be 1 to 4294967295 hashes; given n_hashes=4294967296"),
    (lambda q, p: q.BloomFilter.open(p, 2**64, 3), f"n_bits must be 1 to {2**64 - 1} bits; given n_bits={2**64}"),
    (lambda q, p: q.BlockedBloomFilter(p, 512, 2**32), "hashes must be 1 to 4294967295 hashes; given hashes=4294967296"),
    (lambda q, p: q.BlockedBloomFilter.reset(p, -5, 3), f"bits must be 1 to {2**64 - 1} bits; given bits=-5"),
    (lambda q, p: q.BroadcastRing(p, 2**70), f"capacity must be 2 to 4294967295 slots; given capacity={2**70}"),
    # Held in fewer than 64 bits: just past the width, and at 2**64.
    (lambda q, p: q.HyperLogLog(p, 2**8), "precision must be 4 to 16; given precision=256"),
    (lambda q, p: q.HyperLogLog.open(p, 2**64), f"precision must be 4 to 16; given precision={2**64}"),
    (lambda q, p: q.LruCache(p, 2**32, 8, 8), "capacity must be 1 to 536870911 entries; given capacity=4294967296"),
    (lambda q, p: q.LruCache.open(p, -1, 8, 8), "capacity must be 1 to 536870911 entries; given capacity=-1"),
    (lambda q, p: q.TopologyMap(p, 4, fan_out_threshold=2**32),
     "fan_out_threshold must be 0 to 4294967295; given fan_out_threshold=4294967296"),
    (lambda q, p: q.TopologyMap.reset(p, 4, fan_in_threshold=2**64),
     f"fan_in_threshold must be 0 to 4294967295; given fan_in_threshold={2**64}"),
    (lambda q, p: q.QosPolicy(keep_last=2**32), "keep_last must be 0 to 4294967295 items; given keep_last=4294967296"),
    # Held in 64 bits: at 2**64 the range the class states for the argument, or the width's.
    (lambda q, p: q.LruCache(p, 4, 2**64, 8), f"key_size must be 1 to 44 bytes; given key_size={2**64}"),
    (lambda q, p: q.LruCache(p, 4, 8, 2**64), f"value_size must be 1 to 4294967272 bytes; given value_size={2**64}"),
    (lambda q, p: q.TopologyMap(p, 2**64), f"participants must be 1 to 2965820 participants; given participants={2**64}"),
    (lambda q, p: q.TopologyMap.open(p, 2**64),
     f"participants must be 1 to 2965820 participants; given participants={2**64}"),
    (lambda q, p: q.Universal(p, 2**64), f"capacity must be 1 to 4294967295 values; given capacity={2**64}"),
    (lambda q, p: q.Universal.open(p, -1), "capacity must be 0 to 4294967295 values; given capacity=-1"),
    (lambda q, p: q.HandleTable.reset(p, 2**64), f"capacity must be 1 to 4294967294 slots; given capacity={2**64}"),
    (lambda q, p: q.HandleTable.open(p, 2**64), f"capacity must be 1 to 4294967294 slots; given capacity={2**64}"),
    (lambda q, p: q.VersionChain(p, 2**64), f"capacity must be 1 to 4294967293 versions; given capacity={2**64}"),
    (lambda q, p: q.VersionChain.open(p, -1), "capacity must be 1 to 4294967293 versions; given capacity=-1"),
    (lambda q, p: q.Stack(p, 2**64, 8), f"capacity must be 1 to 4294967294 items; given capacity={2**64}"),
    (lambda q, p: q.Stack.open(p, 4, 2**64), f"element_size must be 1 to 4294967295 bytes; given element_size={2**64}"),
    (lambda q, p: q.Stack(p, 4, 8, alignment=2**64),
     f"alignment must be a power of two from 1 to 2147483648; given alignment={2**64}"),
    (lambda q, p: q.Ring(p, 2**64),
     f"capacity must be a power of two from 2 to 72057594037927936 slots; given capacity={2**64}"),
    (lambda q, p: q.Ring(p, 4, max_producers=2**64),
     f"max_producers must be 1 to 4096 producers; given max_producers={2**64}"),
    (lambda q, p: q.Ring.open(p, 4, max_consumers=-1), "max_consumers must be 1 to 256 consumers; given max_consumers=-1"),
    (lambda q, p: q.Ring(p, 4, scan_interval_us=2**64),
     f"scan_interval_us must be 1 to {2**64 - 1} microseconds; given scan_interval_us={2**64}"),
    (lambda q, p: q.CapacityRing(p, 4, max_consumers=2**64),
     f"max_consumers must be 1 to 256 consumers; given max_consumers={2**64}"),
    (lambda q, p: q.CapacityRing.open(p, 4, max_producers=2**64),
     f"max_producers must be 1 to 4096 producers; given max_producers={2**64}"),
    (lambda q, p: q.LocaleRing(p, 2**64),
     f"capacity must be a power of two from 2 to 72057594037927936 slots; given capacity={2**64}"),
    (lambda q, p: q.LocaleRing.open(p, 4, scan_interval_us=-1),
     f"scan_interval_us must be 1 to {2**64 - 1} microseconds; given scan_interval_us=-1"),
    (lambda q, p: q.mpsc_pool(p, 2**64, 4), f"producers must be 1 to {2**64 - 1} producers; given producers={2**64}"),
    (lambda q, p: q.mpsc_pool_open(p, 2, 2**64),
     f"capacity must be a power of two from 2 to 72057594037927936 slots; given capacity={2**64}"),
    (lambda q, p: q.mpmc_grid(p, 2, 2**64, 4), f"consumers must be 1 to 2 consumers; given consumers={2**64}"),
    (lambda q, p: q.mpmc_grid_open(p, -1, 1, 4), f"producers must be 1 to {2**64 - 1} producers; given producers=-1"),
    (lambda q, p: q.lamport_pair(p, 2**64),
     f"capacity must be a power of two from 2 to 72057594037927936 slots; given capacity={2**64}"),
    (lambda q, p: q.SpscRing(p, 2**64),
     f"capacity must be a power of two from 2 to 72057594037927936 slots; given capacity={2**64}"),
    (lambda q, p: q.PubSub.open(p, 2**64),
     f"capacity must be a power of two from 2 to 72057594037927936 slots; given capacity={2**64}"),
    (lambda q, p: q.Region(p, 2**64, 8), f"capacity must be 1 to 1073741807 slots; given capacity={2**64}"),
    (lambda q, p: q.Region(p, 4, 2**64), f"slot_size must be 1 to 4294967295 bytes; given slot_size={2**64}"),
    (lambda q, p: q.Region(p, 4, 8, alignment=-1), "alignment must be a power of two from 1 to 2147483648; given alignment=-1"),
    (lambda q, p: q.Cell(p, 2**64), f"value_size must be 1 to 52 bytes; given value_size={2**64}"),
    (lambda q, p: q.FrameRegion(p, 2**64, 4),
     f"block_size must be a multiple of 8 from 8 to {2**63 - 200} bytes; given block_size={2**64}"),
    (lambda q, p: q.FrameRegion.open(p, 64, 2**64), f"block_count must be 1 to 4294967294 blocks; given block_count={2**64}"),
    (lambda q, p: q.LazyValue.open(p, 2**64), f"value_bytes must be 1 to 56 bytes; given value_bytes={2**64}"),
    (lambda q, p: q.Arena.open_read_only(p, 2**64),
     f"capacity_bytes must be 1 to 1099511627775 bytes; given capacity_bytes={2**64}"),
    (lambda q, p: q.Reservoir(p, 2**64), f"capacity must be 1 to 4294967295 items; given capacity={2**64}"),
    (lambda q, p: q.BTreeMap(p, 4, 2**64, 8), f"key_size must be 1 to 4294967295 bytes; given key_size={2**64}"),
    (lambda q, p: q.BTreeMap.open(p, 4, 8, -1), "value_size must be 0 to 4294967295 bytes; given value_size=-1"),
    (lambda q, p: q.Deque(p, 4, 2**64), f"element_size must be 1 to 4294967288 bytes; given element_size={2**64}"),
    (lambda q, p: q.Deque.open_as_thief(p, 8, alignment=2**64),
     f"alignment must be a power of two from 1 to 2147483648; given alignment={2**64}"),
    (lambda q, p: q.Epochs(p, 2**64), f"capacity must be 1 to 72057594037927935 slots; given capacity={2**64}"),
    (lambda q, p: q.HashMap(p, 2**64, 8, 8), f"capacity must be 2 to 4294967295 entries; given capacity={2**64}"),
    (lambda q, p: q.HashMap.open(p, -1, 8, 8), "capacity must be 0 to 4294967295 entries; given capacity=-1"),
    (lambda q, p: q.HashMap(p, 4, 2**64, 8), f"key_size must be 1 to 40 bytes; given key_size={2**64}"),
    (lambda q, p: q.HashMap.open(p, 4, 8, -1), "value_size must be 0 to 40 bytes; given value_size=-1"),
    (lambda q, p: q.HolderTable(p, 2**64), f"capacity must be 1 to 144115188075855870 slots; given capacity={2**64}"),
    (lambda q, p: q.Heartbeat.open(p, -1), "capacity must be 1 to 144115188075855870 slots; given capacity=-1"),
    (lambda q, p: q.EpochBarrier(p, heartbeat(q, p), 2**64),
     f"grace_epochs must be 0 to {2**64 - 1} epochs; given grace_epochs={2**64}"),
    (lambda q, p: q.FenceClock(p, 2**64), f"capacity must be 1 to 144115188075855870 slots; given capacity={2**64}"),
    (lambda q, p: q.SharedArc(p, b"x", max_holders=2**64),
     f"max_holders must be 1 to 144115188075855870 holders; given max_holders={2**64}"),
    (lambda q, p: q.SharedArc.open(p, -1), "value_bytes must be 0 to 9223372036854775679 bytes; given value_bytes=-1"),
    (lambda q, p: q.Deque(p, 2**64, 8),
     f"capacity must be a power of two from 1 to 576460752303423488 slots; given capacity={2**64}"),
    (lambda q, p: q.WorkQueue(p, 2**64), f"capacity must be 0 to 144115188075855872 slots; given capacity={2**64}"),
    (lambda q, p: q.WorkQueue(p, 4, -1), f"thieves must be 1 to {2**64 - 1} thieves; given thieves=-1"),
    (lambda q, p: q.Vec(p, 2**64, 8), f"capacity must be 1 to 144115188075855870 slots; given capacity={2**64}"),
    (lambda q, p: q.Vec.open(p, 4, -1), "element_size must be 1 to 4294967224 bytes; given element_size=-1"),
    (lambda q, p: q.Vec(p, 4, 8, alignment=2**64),
     f"alignment must be a power of two from 1 to 1073741824; given alignment={2**64}"),
    (lambda q, p: q.Slab.open_read_only(p, -1, 8), "capacity must be 0 to 144115188075855870 slots; given capacity=-1"),
    (lambda q, p: q.Slab(p, 4, 2**64), f"element_size must be 1 to 4294967224 bytes; given element_size={2**64}"),
    (lambda q, p: q.Slab.open(p, 4, 8, alignment=-1),
     "alignment must be a power of two from 1 to 1073741824; given alignment=-1"),
    (lambda q, p: q.LinkedList(p, 2**64, 8), f"capacity must be 2 to 1073741807 slots; given capacity={2**64}"),
    (lambda q, p: q.LinkedList.open(p, 4, -1), "element_size must be 0 to 4294967284 bytes; given element_size=-1"),
    (lambda q, p: q.LinkedList(p, 4, 8, alignment=2**64),
     f"alignment must be 0 to 4, each meaning 4, or a power of two from 8 to 2147483648; given alignment={2**64}"),
    (lambda q, p: q.KvMap(p, 2**64), f"capacity must be 0 to 2147483648 entries; given capacity={2**64}"),
    (lambda q, p: q.KvMap(p, 4, readers=-1), f"readers must be 1 to {2**64 - 1} readers; given readers=-1"),
    (lambda q, p: q.KvMap(p, 4, writers=2**64), f"writers must be 1 to {2**64 - 1} writers; given writers={2**64}"),
    (lambda q, p: q.Graph(p, 2**64, 4), f"max_nodes must be 1 to 1073741807 nodes; given max_nodes={2**64}"),
    (lambda q, p: q.Graph.open(p, 4, -1), "max_edges must be 1 to 1073741807 edges; given max_edges=-1"),
    (lambda q, p: q.Tower(p, 2**64, 8, []), f"capacity must be 1 to 1073741806 slots; given capacity={2**64}"),
    (lambda q, p: q.Tower.open(p, 4, -1, []), "value_size must be 1 to 4294967295 bytes; given value_size=-1"),
    (lambda q, p: q.ReorderWindow(floor=2**64), f"floor must be 0 to {2**64 - 1}; given floor={2**64}"),
    (lambda q, p: q.ReorderWindow(cap=-1), f"cap must be 0 to {2**64 - 1}; given cap=-1"),
    (lambda q, p: q.Channel.open(p, 2**64),
     f"capacity must be a power of two from 2 to 72057594037927936 slots; given capacity={2**64}"),
    (lambda q, p: q.Channel(p, 4, senders=-1), f"senders must be 1 to {2**64 - 1} senders; given senders=-1"),
    (lambda q, p: q.Channel(p, 4, readers=2**64), f"readers must be 1 to {2**64 - 1} readers; given readers={2**64}"),
    (lambda q, p: q.AdaptiveQueue(p, -1),
     "capacity must be a power of two from 2 to 72057594037927936 slots; given capacity=-1"),
    (lambda q, p: q.AdaptiveQueue(p, 4, senders=2**64), f"senders must be 1 to {2**64 - 1} senders; given senders={2**64}"),
    (lambda q, p: q.AdaptiveQueue(p, 4, readers=2**64), f"readers must be 1 to 256 readers; given readers={2**64}"),
    (lambda q, p: q.SensSender(("127.0.0.1", 0), ("127.0.0.1", 9), 2**64),
     f"max_item_size must be 1 to 2026 bytes; given max_item_size={2**64}"),
    (lambda q, p: q.SensReceiver(("127.0.0.1", 0), -1), "max_item_size must be 1 to 2026 bytes; given max_item_size=-1"),
    (lambda q, p: q.Timing(2**64), f"window must be 2 to {2**64 - 1} items; given window={2**64}"),
    (lambda q, p: q.Capacity(-1), f"probe_bytes must be 1 to {2**64 - 1} bytes; given probe_bytes=-1"),
    (lambda q, p: q.VersionedSlab(p, 2**64, p + ".epochs"),
     f"capacity must be 1 to 28823037615171174 slots; given capacity={2**64}"),
    (lambda q, p: q.VersionedSlab.open(p, 4, p + ".epochs", -1),
     "max_pins must be 1 to 72057594037927935 slots; given max_pins=-1"),
    (lambda q, p: q.VersionedMap.open(p, -1, p + ".epochs"),
     "capacity must be 1 to 4294967294 nodes; given capacity=-1"),
    (lambda q, p: q.VersionedMap(p, 4, p + ".epochs", 2**64),
     f"max_pins must be 1 to 72057594037927935 slots; given max_pins={2**64}"),
    (lambda q, p: q.LanedMap(p, lanes=2**64), f"lanes must be 1 to 4096 lanes; given lanes={2**64}"),
    (lambda q, p: q.LanedMap.open(p, nodes_per_lane=-1),
     "nodes_per_lane must be 1 to 4294967294 nodes; given nodes_per_lane=-1"),
    (lambda q, p: q.LanedMap(p, max_pins=2**64), f"max_pins must be 1 to 72057594037927935 slots; given max_pins={2**64}"),
    (lambda q, p: q.BTreeMap.open(p, 2**64, 8, 8), f"capacity must be 1 to 29562089861714024 nodes; given capacity={2**64}"),
    (lambda q, p: q.BitVec(p, -1), f"capacity_bits must be 1 to {2**64 - 1} bits; given capacity_bits=-1"),
]


@pytest.mark.parametrize("call, note", WIDTH_CASES, ids=[c[1].split(";")[0] for c in WIDTH_CASES])
def test_a_count_past_its_width_states_its_range(q, scratch, call, note):
    with pytest.raises(OverflowError) as info:
        call(q, os.path.join(scratch, "x"))
    assert str(info.value) == ("can't convert negative int to unsigned" if "=-" in note
                               else "number too large to fit in target type")
    argument = note.split()[0]
    assert info.value.__notes__ == [note, f"while processing '{argument}'"]
    assert os.listdir(scratch) == []
