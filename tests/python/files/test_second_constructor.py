"""A second constructor at a path, class by class, as the README and the mapped-files page
list it: which attach and keep what is there, which start afresh, which arguments are ignored
on attach and which are refused when they differ. The first object stays alive beside the
second, so the classes whose drop removes their files are seen attaching too."""
import os

import pytest

STAND_IN = 123  # a process id the classes that act for a process are told to act for


def ring_mark(o):
    o.register_consumer()
    assert o.send(o.register_producer(), b"mark")


def ring_read(o):
    return (o.recv(0) or b"")[:4]


def locale_mark(o):
    ring_mark(o)
    o.migrate_to("file")  # in `anon` each handle's items are its own


# name: (make(path, **arguments), put a mark in, read the mark back, what reads back)
KEPT = {
    "Atomic": (lambda q, p, **k: q.Atomic(p, **k), lambda o: o.fetch_add(5), lambda o: o.load(), 5),
    "Cell": (lambda q, p, **k: q.Cell(p, k.get("value_size", 8)), lambda o: o.set(b"mark0000"), lambda o: o.get(),
             b"mark0000"),
    "Region": (lambda q, p, **k: q.Region(p, k.get("capacity", 4), 8), lambda o: o.allocate(b"mark0000"),
               lambda o: o.get(0) if len(o) else None, b"mark0000"),
    "FrameRegion": (lambda q, p, **k: q.FrameRegion(p, 4096, 4), lambda o: o.write_block(o.allocate(), b"mark"),
                    lambda o: o.read_block(0, 4), b"mark"),
    "HolderTable": (lambda q, p, **k: q.HolderTable(p, 4), lambda o: o.claim(payload=42), lambda o: o.payload(0), 42),
    "NotifierSet": (lambda q, p, **k: q.NotifierSet(p), lambda o: o.attach(), lambda o: o.attached, 1),
    "RWLock": (lambda q, p, **k: q.RWLock(p), lambda o: o.write(), lambda o: o.try_read() is None, True),
    "Semaphore": (lambda q, p, **k: q.Semaphore(p, **({"initial": 3} | k)), lambda o: o.acquire(),
                  lambda o: o.available, 2),
    "Condvar": (lambda q, p, **k: q.Condvar(p), lambda o: o.notify_all(), lambda o: o.generation, 1),
    "OwnerLease": (lambda q, p, **k: q.OwnerLease(p, **k), lambda o: o.try_acquire(pid=STAND_IN),
                   lambda o: o.owner, STAND_IN),
    "LeaderElection": (lambda q, p, **k: q.LeaderElection(p), lambda o: o.try_claim(pid=STAND_IN),
                       lambda o: o.leader, STAND_IN),
    "Heartbeat": (lambda q, p, **k: q.Heartbeat(p, 4), lambda o: o.tick_global_epoch(), lambda o: o.global_epoch, 1),
    "EpochBarrier": (lambda q, p, **k: q.EpochBarrier(p, q.Heartbeat(p + ".hb", 4), **k),
                     lambda o: o.wait(0, timeout=5.0, quorum=0), lambda o: o.current_epoch, 1),
    "FenceClock": (lambda q, p, **k: q.FenceClock(p, 4), lambda o: o.tick(o.register(pid=STAND_IN)),
                   lambda o: o.get_local(0) != (0, 0), True),
    "LazyValue": (lambda q, p, **k: q.LazyValue(p, 8), lambda o: (o.claim(), o.publish(b"computed")),
                  lambda o: o.get(), b"computed"),
    "RateLimiter": (lambda q, p, **k: q.RateLimiter(p, 10, 1), lambda o: o.try_acquire(10), lambda o: o.available, 0),
    "SharedArc": (lambda q, p, **k: q.SharedArc(p, **({"value": b"original"} | k)), lambda o: o.write_at(0, b"MARK"),
                  lambda o: o.get(), b"MARKinal"),
    "SpscRing": (lambda q, p, **k: q.SpscRing(p, 8), lambda o: o.push(b"mark"), lambda o: (o.pop() or b"")[:4],
                 b"mark"),
    "Stack": (lambda q, p, **k: q.Stack(p, 8, 4), lambda o: o.push(b"mark"), lambda o: o.pop(), b"mark"),
    "BroadcastRing": (lambda q, p, **k: q.BroadcastRing(p, 8), lambda o: o.push(b"mark"),
                      lambda o: o.producer_position, 1),
    "PubSub": (lambda q, p, **k: q.PubSub(p, 8), lambda o: o.publish(b"mark"), lambda o: (o.read_at(0) or b"")[:4],
               b"mark"),
    "Arena": (lambda q, p, **k: q.Arena(p, 4096), lambda o: o.intern("mark"), lambda o: o.used_bytes, 4),
    "HandleTable": (lambda q, p, **k: q.HandleTable(p, 8), lambda o: o.insert(b"mark"), lambda o: len(o), 1),
    "Vec": (lambda q, p, **k: q.Vec(p, k.get("capacity", 8), 4), lambda o: o.push(b"mark"), lambda o: o.get(0),
            b"mark"),
    "Slab": (lambda q, p, **k: q.Slab(p, 8, 4), lambda o: o.set(0, b"mark"), lambda o: o.get(0), b"mark"),
    "HashMap": (lambda q, p, **k: q.HashMap(p, 8, 4, 4), lambda o: o.insert(b"key0", b"mark"),
                lambda o: o.get(b"key0"), b"mark"),
    "KvMap": (lambda q, p, **k: q.KvMap(p, 64, **k), lambda o: o.insert(1, 2), lambda o: o.get(1), 2),
    "LinkedList": (lambda q, p, **k: q.LinkedList(p, 8, 4), lambda o: o.push_back(b"mark"), lambda o: len(o), 1),
    "LruCache": (lambda q, p, **k: q.LruCache(p, 8, 4, 4), lambda o: o.put(b"key0", b"mark"),
                 lambda o: o.get(b"key0"), b"mark"),
    "Universal": (lambda q, p, **k: q.Universal(p, 8), lambda o: o.insert(5), lambda o: 5 in o, True),
    "Graph": (lambda q, p, **k: q.Graph(p, 8, 8), lambda o: o.add_node(7), lambda o: o.node_value(0), 7),
    "Tower": (lambda q, p, **k: q.Tower(p, 16, 4, [(p + ".top", 4)]), lambda o: o.append(b"mark"),
              lambda o: len(o), 1),
    "TopologyMap": (lambda q, p, **k: q.TopologyMap(p, 4, **k), lambda o: o.record_send(0, 1),
                    lambda o: o.total_sends, 1),
    "Epochs": (lambda q, p, **k: q.Epochs(p, 4), lambda o: o.advance(), lambda o: o.now, 1),
    "VersionedSlab": (lambda q, p, **k: q.VersionedSlab(p, 8, p + ".epochs"), lambda o: o.set(0, b"mark"),
                      lambda o: (o.get(0) or b"")[:4], b"mark"),
    "VersionedMap": (lambda q, p, **k: q.VersionedMap(p, 8, p + ".epochs"), lambda o: o.insert(1, 2),
                     lambda o: o.get(1), 2),
    "LanedMap": (lambda q, p, **k: q.LanedMap(p, **({"lanes": 2, "nodes_per_lane": 64} | k)),
                 lambda o: o.claim_lane().insert(1, 2), lambda o: o.get(1), 2),
    "BTreeMap": (lambda q, p, **k: q.BTreeMap(p, 8, 4, 4), lambda o: o.insert(b"key0", b"mark"),
                 lambda o: o.get(b"key0"), b"mark"),
    "VersionChain": (lambda q, p, **k: q.VersionChain(p, 8), lambda o: o.push(1, b"mark"),
                     lambda o: o.current[1][:4], b"mark"),
    "TimePointTile": (lambda q, p, **k: q.TimePointTile(p), lambda o: o.insert(1, b"mark"), lambda o: len(o), 1),
    "BitVec": (lambda q, p, **k: q.BitVec(p, 64), lambda o: o.set(3), lambda o: o.get(3), True),
    "BloomFilter": (lambda q, p, **k: q.BloomFilter(p, 1024, 3), lambda o: o.insert(b"mark"),
                    lambda o: b"mark" in o, True),
    "BlockedBloomFilter": (lambda q, p, **k: q.BlockedBloomFilter(p, 1024, 3), lambda o: o.insert(b"mark"),
                           lambda o: b"mark" in o, True),
    "HyperLogLog": (lambda q, p, **k: q.HyperLogLog(p, 10), lambda o: o.insert_many([b"a", b"b", b"c"]),
                    lambda o: o.estimate(), 3),
    "CountMinSketch": (lambda q, p, **k: q.CountMinSketch(p, 4, 64), lambda o: o.insert_n(b"mark", 9),
                       lambda o: o.estimate_count(b"mark"), 9),
    "Histogram": (lambda q, p, **k: q.Histogram(p, [10, 100]), lambda o: o.record(5), lambda o: o.total_count, 1),
    "Reservoir": (lambda q, p, **k: q.Reservoir(p, 8), lambda o: o.record(b"mark"), lambda o: o.total_seen, 1),
    "Ring": (lambda q, p, **k: q.Ring(p, 8), ring_mark, ring_read, b"mark"),
    "CapacityRing": (lambda q, p, **k: q.CapacityRing(p, k.get("capacity", 8)), ring_mark, ring_read, b"mark"),
    "LocaleRing": (lambda q, p, **k: q.LocaleRing(p, 8, **k), locale_mark, ring_read, b"mark"),
    "AdaptiveQueue": (lambda q, p, **k: q.AdaptiveQueue(p, k.get("capacity", 8)), lambda o: o.send(b"mark"),
                      lambda o: o.recv(), b"mark"),
    "lamport_pair": (lambda q, p, **k: q.lamport_pair(p, 8), lambda o: o[0].push(b"mark"),
                     lambda o: (o[1].pop() or b"")[:4], b"mark"),
    "mpsc_pool": (lambda q, p, **k: q.mpsc_pool(p, 2, 8), lambda o: o[0][0].push(b"mark"),
                  lambda o: (o[1].pop() or b"")[:4], b"mark"),
    "mpmc_grid": (lambda q, p, **k: q.mpmc_grid(p, 2, 2, 8), lambda o: o[0][0].push(b"mark"),
                  lambda o: (o[1][0].pop() or b"")[:4], b"mark"),
}
AFRESH = {
    "Channel": (lambda q, p, **k: q.Channel(p, k.get("capacity", 8)), lambda o: o.send(b"mark"), lambda o: o.recv()),
    "Deque": (lambda q, p, **k: q.Deque(p, k.get("capacity", 8), 4), lambda o: o.push(b"mark"), lambda o: o.pop()),
    "WorkQueue": (lambda q, p, **k: q.WorkQueue(p, k.get("capacity", 8)), lambda o: o.push(b"mark"),
                  lambda o: o.pop()),
}


def second(q, path, table, name, **arguments):
    """A first object with a mark in it, alive, and what a second one at its path reads."""
    make, mark, read = table[name][:3]
    first = make(q, path)
    kept = mark(first)
    return read(make(q, path, **arguments)), (first, kept)


@pytest.mark.parametrize("name", KEPT)
def test_a_second_constructor_attaches_and_keeps_what_is_there(q, unique_path, name):
    read, _ = second(q, unique_path, KEPT, name)
    assert read == KEPT[name][3]


@pytest.mark.parametrize("name", AFRESH)
@pytest.mark.parametrize("capacity", [8, 16])
def test_a_second_constructor_starts_afresh_whatever_the_old_capacity(q, unique_path, name, capacity):
    read, _ = second(q, unique_path, AFRESH, name, capacity=capacity)
    assert read is None


# Arguments that only fill a new file, or belong to the object: given otherwise on attach,
# the mark is still read (and nothing is refused).
@pytest.mark.parametrize("name, arguments", [
    ("Atomic", {"init": 7}),
    ("Semaphore", {"initial": 5}),
    ("Semaphore", {"initial": 3, "max_permits": 8}),
    ("OwnerLease", {"value": b"other"}),
    ("SharedArc", {"value": b"replaced"}),  # the same length
    ("TopologyMap", {"fan_out_threshold": 2, "fan_in_threshold": 2}),
    ("EpochBarrier", {"grace_epochs": 5}),
    ("KvMap", {"readers": 2, "writers": 2}),
])
def test_arguments_that_fill_a_new_file_are_ignored_on_attach(q, unique_path, name, arguments):
    read, _ = second(q, unique_path, KEPT, name, **arguments)
    assert read == KEPT[name][3]


@pytest.mark.parametrize("name, arguments", [
    ("Cell", {"value_size": 16}),
    ("Region", {"capacity": 8}),
    ("Vec", {"capacity": 16}),
    ("SharedArc", {"value": b"a longer value"}),
    ("SharedArc", {"max_holders": 8}),
    ("LanedMap", {"lanes": 3}),
    ("LanedMap", {"nodes_per_lane": 128}),
    ("LocaleRing", {"stamped": True}),
    ("AdaptiveQueue", {"capacity": 16}),
])
def test_another_geometry_is_refused(q, unique_path, name, arguments):
    with pytest.raises(OSError):
        second(q, unique_path, KEPT, name, **arguments)


def test_a_capacity_ring_of_another_capacity_is_another_ring(q, scratch):
    read, _ = second(q, os.path.join(scratch, "ring"), KEPT, "CapacityRing", capacity=16)
    assert read == b"" and sorted(f for f in os.listdir(scratch) if f.endswith(".spsc.bin")) == [
        "ring.cap_16.bin.spsc.bin", "ring.cap_8.bin.spsc.bin"]


@pytest.mark.parametrize("name, fresh", [("SharedArc", b"original"), ("AdaptiveQueue", None), ("LocaleRing", b"")])
def test_once_a_drop_removed_the_files_the_next_constructor_starts_afresh(q, unique_path, name, fresh):
    make, mark, read = KEPT[name][:3]
    first = make(q, unique_path)
    mark(first)
    del first
    assert read(make(q, unique_path)) == fresh
