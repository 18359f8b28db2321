"""One rule for every item argument of the module, as Python's own I/O has: any bytes-like
object (bytes, bytearray, memoryview, array.array, a slice of a view) is taken and gives what
bytes give; a view that is not one contiguous block raises the BufferError Python's I/O
raises; a str is refused with a note. A table over every call that takes an item, checked
against the stubs so that a call added later cannot be left out."""
import array
import ast
import pathlib
import time

import pytest

STUBS = pathlib.Path(__file__).resolve().parents[3] / "stubs" / "_quenlor-stubs" / "__init__.pyi"

FORMS = {
    "bytearray": bytearray,
    "memoryview": memoryview,
    "array": lambda b: array.array("B", b),
    "a slice of a view": lambda b: memoryview(b"<" + b + b">")[1:-1],
}

K, V = b"key-0001", b"value-01"  # 8 bytes each: every item below fits


def link_items(q, send):
    """What a receiver gets from a sender that `send(sender)` used."""
    r = q.SensReceiver(("127.0.0.1", 0), 64)
    s = q.SensSender(("127.0.0.1", 0), r.local_addr, 64)
    send(s)
    got, end = [], time.monotonic() + 20
    while not got and time.monotonic() < end:
        got = r.poll()
        time.sleep(0.002)
    s.close()
    return got


def holding(container, put="insert"):
    """`container` (a map or a cache of 8-byte keys and values) with K put to V."""
    getattr(container, put)(K, V)
    return container


def hash_map(q, p):
    return holding(q.HashMap(p, 16, 8, 8))


def lru(q, p):
    return holding(q.LruCache(p, 4, 8, 8), "put")


def btree(q, p):
    return holding(q.BTreeMap(p, 16, 8, 8))


def ring(cls, p):
    r = cls(p, 4)
    return r, r.register_producer(), r.register_consumer()


def lamport(q, p):
    return q.lamport_pair(p, 4)


def pool(q, p):
    producers, consumer = q.mpsc_pool(p, 1, 4)
    return producers[0], consumer


def grid(q, p):
    producers, consumers = q.mpmc_grid(p, 1, 1, 4)
    return producers[0], consumers[0]


def slab_at(q, p):
    slab = q.VersionedSlab(p, 4, p + ".epochs")
    ticket, epoch = q.Epochs(p + ".epochs", 16).claim_ticket()
    return slab, ticket, epoch


def pushed(ends, push, pop):
    """What `pop(consumer)` answers after `push(producer)`, for a (producer, consumer) pair."""
    push(ends[0])
    return pop(ends[1])


def sketch_answers(f, item):
    f.insert(item(K))
    return [f.contains(item(K)), item(K) in f, f.contains_many([item(K), item(V)])]


# "Class.method(parameter)": what the call makes of the item `it(b)`, from a fresh object at `p`.
CALLS = {
    "Cell.set(value)": lambda q, p, it: ((c := q.Cell(p, 8)).set(it(K)), c.get())[-1],
    "Region.allocate(value)": lambda q, p, it: (r := q.Region(p, 4, 8)).get(r.allocate(it(K))),
    "Region.set(value)": lambda q, p, it: ((r := q.Region(p, 4, 8)).set(r.allocate(V), it(K)), r.get(0))[-1],
    "FrameRegion.write_new(payload)": lambda q, p, it: (f := q.FrameRegion(p, 64, 4)).read_block(f.write_new(it(K)), 8),
    "FrameRegion.write_block(payload)": lambda q, p, it: (
        (f := q.FrameRegion(p, 64, 4)).write_block(i := f.allocate(), it(K)), f.read_block(i, 8))[-1],
    "OwnerLease.__new__(value)": lambda q, p, it: (lease := q.OwnerLease(p, it(K))).try_acquire() and lease.read(),
    "OwnerLease.reset(value)": lambda q, p, it: (lease := q.OwnerLease.reset(p, it(K))).try_acquire() and lease.read(),
    "OwnerLease.write(value)": lambda q, p, it: (
        (lease := q.OwnerLease(p, b"")).try_acquire() and lease.write(it(K)) and lease.read()),
    "LeaseHold.write(value)": lambda q, p, it: (h := q.OwnerLease(p, b"").hold()).write(it(K)) and h.read(),
    "LazyValue.publish(value)": lambda q, p, it: (v := q.LazyValue(p, 8)).claim() and v.publish(it(K)) and v.get(),
    "SharedArc.__new__(value)": lambda q, p, it: q.SharedArc(p, it(K)).get(),
    "SharedArc.write_at(value)": lambda q, p, it: ((a := q.SharedArc(p, bytes(8))).write_at(0, it(K)), a.get())[-1],
    "SpscRing.push(item)": lambda q, p, it: (r := q.SpscRing(p, 4)).push(it(K)) and r.pop(),
    "SpscRing.push_many(items)": lambda q, p, it: (r := q.SpscRing(p, 4)).push_many([it(K)]) and r.pop(),
    "SpscRing.push_buffer(data)": lambda q, p, it: (r := q.SpscRing(p, 4)).push_buffer(it(K), 4) and r.pop_many(4),
    "LamportProducer.push(item)": lambda q, p, it: pushed(lamport(q, p), lambda e: e.push(it(K)), lambda e: e.pop()),
    "LamportProducer.push_many(items)": lambda q, p, it: pushed(lamport(q, p), lambda e: e.push_many([it(K)]),
                                                                lambda e: e.pop()),
    "LamportProducer.push_buffer(data)": lambda q, p, it: pushed(lamport(q, p), lambda e: e.push_buffer(it(K), 4),
                                                                 lambda e: e.pop_many(4)),
    "MpscProducer.push(item)": lambda q, p, it: pushed(pool(q, p), lambda e: e.push(it(K)), lambda e: e.pop()),
    "MpscProducer.push_many(items)": lambda q, p, it: pushed(pool(q, p), lambda e: e.push_many([it(K)]),
                                                             lambda e: e.pop()),
    "MpscProducer.push_buffer(data)": lambda q, p, it: pushed(pool(q, p), lambda e: e.push_buffer(it(K), 4),
                                                              lambda e: e.pop_many(4)),
    "MpmcProducer.push(item)": lambda q, p, it: pushed(grid(q, p), lambda e: e.push(it(K)), lambda e: e.pop()),
    "MpmcProducer.push_many(items)": lambda q, p, it: pushed(grid(q, p), lambda e: e.push_many([it(K)]),
                                                             lambda e: e.pop()),
    "Stack.push(item)": lambda q, p, it: (s := q.Stack(p, 4, 8)).push(it(K)) and s.pop(),
    "Stack.push_many(items)": lambda q, p, it: (s := q.Stack(p, 4, 8)).push_many([it(K)]) and s.pop(),
    "Deque.push(item)": lambda q, p, it: (d := q.Deque(p, 4, 8)).push(it(K)) and d.pop(),
    "Deque.push_many(items)": lambda q, p, it: (d := q.Deque(p, 4, 8)).push_many([it(K)]) and d.pop(),
    "WorkQueue.push(item)": lambda q, p, it: (w := q.WorkQueue(p, 4)).push(it(K)) and w.pop(),
    "WorkQueue.push_many(items)": lambda q, p, it: (w := q.WorkQueue(p, 4)).push_many([it(K)]) and w.pop(),
    "BroadcastRing.push(item)": lambda q, p, it: (
        (b := q.BroadcastRing(p, 4)), c := b.register_consumer(), b.push(it(K)), b.recv(c))[-1],
    "BroadcastRing.push_many(items)": lambda q, p, it: (
        (b := q.BroadcastRing(p, 4)), c := b.register_consumer(), b.push_many([it(K)]), b.recv(c))[-1],
    "PubSub.publish(item)": lambda q, p, it: (ps := q.PubSub(p, 4)).read_at(ps.publish(it(K))),
    "PubSub.publish_many(items)": lambda q, p, it: (ps := q.PubSub(p, 4)).read_at(ps.publish_many([it(K)])),
    "Arena.intern_bytes(value)": lambda q, p, it: (a := q.Arena(p, 4096)).get_bytes(a.intern_bytes(it(K))),
    "HandleTable.insert(value)": lambda q, p, it: (t := q.HandleTable(p, 4)).get(t.insert(it(K))),
    "HandleTable.insert_many(values)": lambda q, p, it: (t := q.HandleTable(p, 4)).get_many(t.insert_many([it(K)])),
    "Vec.push(value)": lambda q, p, it: (v := q.Vec(p, 4, 8)).push(it(K)) is not None and v.pop(),
    "Vec.push_many(values)": lambda q, p, it: (v := q.Vec(p, 4, 8)).push_many([it(K)]) and v.pop(),
    "Vec.set(value)": lambda q, p, it: ((v := q.Vec(p, 4, 8)).push(V), v.set(0, it(K)), v.get(0))[-1],
    "Vec.write_range(data)": lambda q, p, it: ((v := q.Vec(p, 4, 8)).push(V), v.write_range(0, it(K)), v.get(0))[-1],
    "Slab.set(value)": lambda q, p, it: ((s := q.Slab(p, 4, 8)).set(1, it(K)), s.get(1))[-1],
    "Slab.write_range(data)": lambda q, p, it: ((s := q.Slab(p, 4, 8)).write_range(1, it(K)), s.get(1))[-1],
    "HashMap.insert(key)": lambda q, p, it: ((m := q.HashMap(p, 16, 8, 8)).insert(it(K), V), m.get(K))[-1],
    "HashMap.insert(value)": lambda q, p, it: ((m := q.HashMap(p, 16, 8, 8)).insert(K, it(V)), m.get(K))[-1],
    "HashMap.insert_many(pairs)": lambda q, p, it: (
        (m := q.HashMap(p, 16, 8, 8)).insert_many([(it(K), it(V))]), m.get(K))[-1],
    "HashMap.get(key)": lambda q, p, it: hash_map(q, p).get(it(K)),
    "HashMap.get_many(keys)": lambda q, p, it: hash_map(q, p).get_many([it(K)]),
    "HashMap.remove(key)": lambda q, p, it: hash_map(q, p).remove(it(K)),
    "HashMap.compare_exchange(key)": lambda q, p, it: hash_map(q, p).compare_exchange(it(K), V, K),
    "HashMap.compare_exchange(expected)": lambda q, p, it: hash_map(q, p).compare_exchange(K, it(V), K),
    "HashMap.compare_exchange(new)": lambda q, p, it: hash_map(q, p).compare_exchange(K, V, it(K)),
    "HashMap.__contains__(key)": lambda q, p, it: it(K) in hash_map(q, p),
    "LinkedList.push_front(value)": lambda q, p, it: (
        (l := q.LinkedList(p, 4, 8)).push_front(it(K)), l.pop_front())[-1],
    "LinkedList.push_back(value)": lambda q, p, it: ((l := q.LinkedList(p, 4, 8)).push_back(it(K)), l.pop_back())[-1],
    "LinkedList.push_back_many(values)": lambda q, p, it: (
        (l := q.LinkedList(p, 4, 8)).push_back_many([it(K)]), l.pop_back())[-1],
    "LruCache.get(key)": lambda q, p, it: lru(q, p).get(it(K)),
    "LruCache.get_and_touch(key)": lambda q, p, it: lru(q, p).get_and_touch(it(K)),
    "LruCache.get_many(keys)": lambda q, p, it: lru(q, p).get_many([it(K)]),
    "LruCache.touch(key)": lambda q, p, it: lru(q, p).touch(it(K)),
    "LruCache.put(key)": lambda q, p, it: ((c := q.LruCache(p, 4, 8, 8)).put(it(K), V), c.get(K))[-1],
    "LruCache.put(value)": lambda q, p, it: ((c := q.LruCache(p, 4, 8, 8)).put(K, it(V)), c.get(K))[-1],
    "LruCache.put_many(pairs)": lambda q, p, it: ((c := q.LruCache(p, 4, 8, 8)).put_many([(it(K), it(V))]),
                                                  c.get(K))[-1],
    "LruCache.remove(key)": lambda q, p, it: lru(q, p).remove(it(K)),
    "LruCache.__contains__(key)": lambda q, p, it: it(K) in lru(q, p),
    "Tower.append(value)": lambda q, p, it: (t := q.Tower(p, 4, 8, [])).get(t.append(it(K))),
    "Tower.append_many(values)": lambda q, p, it: (t := q.Tower(p, 4, 8, [])).get_many(t.append_many([it(K)])),
    "Tower.insert_at_top(value)": lambda q, p, it: (t := q.Tower(p, 4, 8, [])).get(t.insert_at_top(0, it(K))),
    "Ring.send(item)": lambda q, p, it: ((r := ring(q.Ring, p))[0].send(r[1], it(K)), r[0].recv(r[2]))[-1],
    "Ring.send_many(items)": lambda q, p, it: (
        (r := ring(q.Ring, p))[0].send_many(r[1], [it(K)]), r[0].recv(r[2]))[-1],
    "Ring.send_buffer(data)": lambda q, p, it: (
        (r := ring(q.Ring, p))[0].send_buffer(r[1], it(K), 4), r[0].recv_many(r[2], 4))[-1],
    "Ring.send_frame(payload)": lambda q, p, it: (
        (r := ring(q.Ring, p))[0].send_frame(r[1], it(K)), r[0].recv_frame(r[2]))[-1],
    "CapacityRing.send(item)": lambda q, p, it: (
        (r := ring(q.CapacityRing, p))[0].send(r[1], it(K)), r[0].recv(r[2]))[-1],
    "CapacityRing.send_many(items)": lambda q, p, it: (
        (r := ring(q.CapacityRing, p))[0].send_many(r[1], [it(K)]), r[0].recv(r[2]))[-1],
    "LocaleRing.send(item)": lambda q, p, it: (
        (r := ring(q.LocaleRing, p))[0].send(r[1], it(K)), r[0].recv(r[2]))[-1],
    "LocaleRing.send_many(items)": lambda q, p, it: (
        (r := ring(q.LocaleRing, p))[0].send_many(r[1], [it(K)]), r[0].recv(r[2]))[-1],
    "ReorderWindow.push(payload)": lambda q, p, it: ((w := q.ReorderWindow()).push(0, it(K)), w.flush_all())[-1],
    "ReorderWindow.push_many(items)": lambda q, p, it: (
        (w := q.ReorderWindow()).push_many([(0, it(K))]), w.flush_all())[-1],
    "Channel.send(item)": lambda q, p, it: (c := q.Channel(p, 4)).send(it(K)) and c.recv(),
    "Channel.send_many(items)": lambda q, p, it: (c := q.Channel(p, 4)).send_many([it(K)]) and c.recv(),
    "Channel.send_for(item)": lambda q, p, it: (c := q.Channel(p, 4)).send_for(it(K), 1) and c.recv(),
    "AdaptiveQueue.send(item)": lambda q, p, it: (a := q.AdaptiveQueue(p, 4)).send(it(K)) and a.recv(),
    "AdaptiveQueue.send_many(items)": lambda q, p, it: (a := q.AdaptiveQueue(p, 4)).send_many([it(K)]) and a.recv(),
    "AdaptiveQueue.send_for(item)": lambda q, p, it: (a := q.AdaptiveQueue(p, 4)).send_for(it(K), 1) and a.recv(),
    "SensSender.send(item)": lambda q, p, it: link_items(q, lambda s: s.send(it(K))),
    "SensSender.send_many(items)": lambda q, p, it: link_items(q, lambda s: s.send_many([it(K)])),
    "VersionedSlab.set(value)": lambda q, p, it: (
        (s := q.VersionedSlab(p, 4, p + ".epochs")).set(1, it(K)), s.get(1))[-1],
    "VersionedSlab.set_at(value)": lambda q, p, it: (
        (t := slab_at(q, p))[0].set_at(1, it(K), t[2]), q.Epochs(p + ".epochs", 16).publish_ticket(t[1]),
        t[0].get(1))[-1],
    "BTreeMap.insert(key)": lambda q, p, it: ((m := q.BTreeMap(p, 16, 8, 8)).insert(it(K), V), m.get(K))[-1],
    "BTreeMap.insert(value)": lambda q, p, it: ((m := q.BTreeMap(p, 16, 8, 8)).insert(K, it(V)), m.get(K))[-1],
    "BTreeMap.insert_many(pairs)": lambda q, p, it: (
        (m := q.BTreeMap(p, 16, 8, 8)).insert_many([(it(K), it(V))]), m.get(K))[-1],
    "BTreeMap.get(key)": lambda q, p, it: btree(q, p).get(it(K)),
    "BTreeMap.remove(key)": lambda q, p, it: btree(q, p).remove(it(K)),
    "BTreeMap.__contains__(key)": lambda q, p, it: it(K) in btree(q, p),
    "VersionChain.push(value)": lambda q, p, it: ((c := q.VersionChain(p, 4)).push(1, it(K)), c.read_at(1))[-1],
    "TimePointTile.insert(value)": lambda q, p, it: (t := q.TimePointTile(p)).at(t.insert(1, it(K))),
    "BloomFilter.insert(item)": lambda q, p, it: sketch_answers(q.BloomFilter(p, 512, 3), it),
    "BloomFilter.insert_many(items)": lambda q, p, it: (
        (f := q.BloomFilter(p, 512, 3)).insert_many([it(K)]), f.contains(K))[-1],
    "BlockedBloomFilter.insert(item)": lambda q, p, it: sketch_answers(q.BlockedBloomFilter(p, 512, 3), it),
    "BlockedBloomFilter.insert_many(items)": lambda q, p, it: (
        (f := q.BlockedBloomFilter(p, 512, 3)).insert_many([it(K)]), f.contains(K))[-1],
    "TinyBloom.__new__(keys)": lambda q, p, it: q.TinyBloom([it(K)]).contains(K),
    "TinyBloom.insert(key)": lambda q, p, it: sketch_answers(q.TinyBloom(), it),
    "TinyBloom.insert_many(keys)": lambda q, p, it: ((f := q.TinyBloom()).insert_many([it(K)]), f.contains(K))[-1],
    "FineBloom.__new__(keys)": lambda q, p, it: q.FineBloom([it(K)]).contains(K),
    "FineBloom.insert(key)": lambda q, p, it: sketch_answers(q.FineBloom(), it),
    "FineBloom.insert_many(keys)": lambda q, p, it: ((f := q.FineBloom()).insert_many([it(K)]), f.contains(K))[-1],
    "HyperLogLog.insert(item)": lambda q, p, it: ((h := q.HyperLogLog(p, 10)).insert(it(K)), h.estimate())[-1],
    "HyperLogLog.insert_many(items)": lambda q, p, it: (
        (h := q.HyperLogLog(p, 10)).insert_many([it(K), it(V)]), h.estimate())[-1],
    "CountMinSketch.insert(item)": lambda q, p, it: (
        (s := q.CountMinSketch(p, 2, 64)).insert(it(K)), s.estimate_count(it(K)), s.estimate_many([it(K)]))[1:],
    "CountMinSketch.insert_n(item)": lambda q, p, it: (
        (s := q.CountMinSketch(p, 2, 64)).insert_n(it(K), 3), s.estimate_count(K))[-1],
    "CountMinSketch.insert_many(items)": lambda q, p, it: (
        (s := q.CountMinSketch(p, 2, 64)).insert_many([it(K)]), s.estimate_count(K))[-1],
    "Reservoir.record(value)": lambda q, p, it: ((r := q.Reservoir(p, 4)).record(it(K)), r.snapshot())[-1],
    "Reservoir.record_many(values)": lambda q, p, it: ((r := q.Reservoir(p, 4)).record_many([it(K)]), r.snapshot())[-1],
}
# Calls whose item the ones above already pass through (a read of what an insert wrote).
ALSO = {"BloomFilter.contains(item)", "BloomFilter.contains_many(items)", "BlockedBloomFilter.contains(item)",
        "BlockedBloomFilter.contains_many(items)", "TinyBloom.contains(key)", "TinyBloom.contains_many(keys)",
        "FineBloom.contains(key)", "FineBloom.contains_many(keys)", "CountMinSketch.estimate_count(item)",
        "CountMinSketch.estimate_many(items)"}


def item_parameters():
    """{"Class.method(parameter)": whether it takes None} for every parameter whose annotation in
    the stubs names an item."""
    found = {}
    for node in ast.parse(STUBS.read_text()).body:
        if isinstance(node, ast.ClassDef):
            for f in node.body:
                if isinstance(f, ast.FunctionDef):
                    for a in f.args.args:
                        names = {n.id for n in ast.walk(a.annotation or ast.Pass()) if isinstance(n, ast.Name)}
                        if {"_Bytes", "_Item", "_Items"} & names:
                            takes_none = any(isinstance(n, ast.Constant) and n.value is None
                                             for n in ast.walk(a.annotation))
                            found[f"{node.name}.{f.name}({a.arg})"] = takes_none
    return found


def test_the_table_holds_every_item_parameter():
    assert sorted(item_parameters().keys() - CALLS.keys() - ALSO) == []


@pytest.mark.parametrize("call", sorted(CALLS))
def test_every_bytes_like_item_gives_what_bytes_give(q, tmp_path, call):
    make = CALLS[call]
    expected = make(q, str(tmp_path / "bytes"), bytes)
    assert expected not in (None, False, [], b""), "the call must answer something to compare"
    for form, convert in FORMS.items():
        assert make(q, str(tmp_path / form.replace(" ", "-")), convert) == expected, form
    # A view with a step is no one block: refused as Python's I/O refuses it, nothing taken.
    with pytest.raises(BufferError) as info:
        make(q, str(tmp_path / "strided"), lambda b: memoryview(b + b)[::2])
    assert "pass bytes(view)" in info.value.__notes__[0]
    with pytest.raises(TypeError) as info:
        make(q, str(tmp_path / "str"), lambda b: b.decode())
    assert any("'text'.encode()" in n for n in info.value.__notes__)
    # None is no item either, where the stubs do not offer it: the same TypeError, naming the
    # argument (an operator's operand has no name) where an item read in place raised SystemError.
    if not item_parameters().get(call, False):
        with pytest.raises(TypeError) as info:
            make(q, str(tmp_path / "none"), lambda b: None)
        if ".__" not in call:
            assert f"while processing '{call.split('(')[1][:-1]}'" in info.value.__notes__
