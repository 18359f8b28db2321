"""An item of the wrong length for a structure of fixed widths keeps the exception and text its
class gives (PayloadTooLarge, InvalidConfig, WrongSize { ... }, LayoutMismatch, ...), and gains
one note: the argument as the method names it, its length, and the width the structure takes
("key is 15 bytes; this map's keys are 16 bytes"). A structure that takes shorter items, filled
out with zeros, says "at most" and refuses only longer ones."""
import collections
import os
import threading
import time

import pytest

# The structures, each on a fresh path p beside which d holds whatever else it keeps.
MAKE = {
    "HashMap": lambda q, p, d: q.HashMap(p, 64, 16, 32),
    "BTreeMap": lambda q, p, d: q.BTreeMap(p, 64, 16, 32),
    "LruCache": lambda q, p, d: q.LruCache(p, 64, 16, 32),
    "LinkedList": lambda q, p, d: q.LinkedList(p, 8, 32),
    "Vec": lambda q, p, d: q.Vec(p, 8, 32),
    "Slab": lambda q, p, d: q.Slab(p, 8, 32),
    "Region": lambda q, p, d: q.Region(p, 8, 32),
    "Cell": lambda q, p, d: q.Cell(p, 8),
    "Tower": lambda q, p, d: q.Tower(p, 8, 32, [(os.path.join(d, "level"), 4)]),
    "LazyValue": lambda q, p, d: q.LazyValue(p, 8),
    "Stack": lambda q, p, d: q.Stack(p, 8, 32),
    "Deque": lambda q, p, d: q.Deque(p, 8, 32),
    "FrameRegion": lambda q, p, d: q.FrameRegion(p, 64, 4),
    "SpscRing": lambda q, p, d: q.SpscRing(p, 8),
    "LamportProducer": lambda q, p, d: q.lamport_pair(p, 8)[0],
    "MpscProducer": lambda q, p, d: q.mpsc_pool(p, 1, 8)[0][0],
    "MpmcProducer": lambda q, p, d: q.mpmc_grid(p, 1, 1, 8)[0][0],
    "BroadcastRing": lambda q, p, d: q.BroadcastRing(p, 8),
    # The adaptive rings: one producer, one consumer; a stamped slot keeps 8 bytes for its stamp.
    "Ring": lambda q, p, d: registered(q.Ring(p, 8)),
    "StampedRing": lambda q, p, d: registered(q.Ring(p, 8, stamps="counter")),
    "CapacityRing": lambda q, p, d: registered(q.CapacityRing(p, 8)),
    "StampedCapacityRing": lambda q, p, d: registered(q.CapacityRing(p, 8, stamped=True)),
    "LocaleRing": lambda q, p, d: registered(q.LocaleRing(p, 8)),
    "StampedLocaleRing": lambda q, p, d: registered(q.LocaleRing(p, 8, stamped=True)),
    # Two producers: a ring each, and none for any other id.
    "MpscRing": lambda q, p, d: registered(q.Ring(p, 8, max_producers=2), producers=2),
    "StampedMpscRing": lambda q, p, d: registered(q.Ring(p, 8, max_producers=2, stamps="counter"), producers=2),
}


def registered(ring, producers=1):
    for _ in range(producers):
        ring.register_producer()
    ring.register_consumer()
    return ring

K, V = bytes(16), bytes(32)
MAP = "PayloadTooLarge"
TREE = "InvalidConfig"
LRU = "WrongSize {{ expected: {w}, found: {n} }}"
TOWER = "this tower wants {w} where {n} was given"
DEQUE = "pushing: Marshal(ShortBuffer {{ expected: {w}, got: {n} }})"

# (structure, the call given the item b, the argument, the width, the exception, the message
# after the context, up to: a shorter item is taken)
EXACT = [
    ("HashMap", lambda o, b: o.insert(b, V), "key", 16, OSError, f"inserting: {MAP}"),
    ("HashMap", lambda o, b: o.insert(K, b), "value", 32, OSError, f"inserting: {MAP}"),
    ("HashMap", lambda o, b: o.insert_many([(K, V), (b, V)]), "key", 16, OSError, f"inserting: {MAP}"),
    ("HashMap", lambda o, b: o.insert_many([(K, b)]), "value", 32, OSError, f"inserting: {MAP}"),
    ("HashMap", lambda o, b: o.get(b), "key", 16, OSError, f"reading: {MAP}"),
    ("HashMap", lambda o, b: o.get_many([K, b]), "key", 16, OSError, f"reading: {MAP}"),
    ("HashMap", lambda o, b: o.remove(b), "key", 16, OSError, f"removing: {MAP}"),
    ("HashMap", lambda o, b: b in o, "key", 16, OSError, f"looking up: {MAP}"),
    ("HashMap", lambda o, b: o.compare_exchange(b, V, V), "key", 16, OSError, f"comparing and exchanging: {MAP}"),
    ("HashMap", lambda o, b: o.compare_exchange(K, b, V), "expected", 32, OSError,
     f"comparing and exchanging: {MAP}"),
    ("HashMap", lambda o, b: o.compare_exchange(K, V, b), "new", 32, OSError, f"comparing and exchanging: {MAP}"),
    ("BTreeMap", lambda o, b: o.insert(b, V), "key", 16, OSError, f"inserting: {TREE}"),
    ("BTreeMap", lambda o, b: o.insert(K, b), "value", 32, OSError, f"inserting: {TREE}"),
    ("BTreeMap", lambda o, b: o.insert_many([(b, V)]), "key", 16, OSError, f"inserting: {TREE}"),
    ("BTreeMap", lambda o, b: o.insert_many([(K, b)]), "value", 32, OSError, f"inserting: {TREE}"),
    ("BTreeMap", lambda o, b: o.get(b), "key", 16, OSError, f"reading: {TREE}"),
    ("BTreeMap", lambda o, b: o.remove(b), "key", 16, OSError, f"removing: {TREE}"),
    ("BTreeMap", lambda o, b: b in o, "key", 16, OSError, f"looking up: {TREE}"),
    ("LruCache", lambda o, b: o.put(b, V), "key", 16, OSError, f"inserting: {LRU}"),
    ("LruCache", lambda o, b: o.put(K, b), "value", 32, OSError, f"inserting: {LRU}"),
    ("LruCache", lambda o, b: o.put_many([(b, V)]), "key", 16, OSError, f"inserting: {LRU}"),
    ("LruCache", lambda o, b: o.put_many([(K, b)]), "value", 32, OSError, f"inserting: {LRU}"),
    ("LruCache", lambda o, b: o.get(b), "key", 16, OSError, f"reading: {LRU}"),
    ("LruCache", lambda o, b: o.get_and_touch(b), "key", 16, OSError, f"reading: {LRU}"),
    ("LruCache", lambda o, b: o.get_many([b]), "key", 16, OSError, f"reading: {LRU}"),
    ("LruCache", lambda o, b: o.touch(b), "key", 16, OSError, f"touching: {LRU}"),
    ("LruCache", lambda o, b: o.remove(b), "key", 16, OSError, f"removing: {LRU}"),
    ("LruCache", lambda o, b: b in o, "key", 16, OSError, f"looking up: {LRU}"),
    ("LinkedList", lambda o, b: o.push_back(b), "value", 32, OSError, "adding at the back: Region(PayloadTooLarge)"),
    ("LinkedList", lambda o, b: o.push_front(b), "value", 32, OSError, "adding at the front: Region(PayloadTooLarge)"),
    ("LinkedList", lambda o, b: o.push_back_many([V, b]), "value", 32, OSError,
     "adding at the back: Region(PayloadTooLarge)"),
    ("Vec", lambda o, b: o.push(b), "value", 32, OSError, "appending: PayloadTooLarge"),
    ("Vec", lambda o, b: o.push_many([V, b]), "value", 32, OSError, "appending: PayloadTooLarge"),
    ("Vec", lambda o, b: o.set(0, b), "value", 32, OSError, "writing: PayloadTooLarge"),
    ("Slab", lambda o, b: o.set(0, b), "value", 32, OSError, "writing a slot: PayloadTooLarge"),
    ("Region", lambda o, b: o.allocate(b), "value", 32, OSError, "allocating a slot: PayloadTooLarge"),
    ("Region", lambda o, b: o.set(0, b), "value", 32, OSError, "writing a slot: PayloadTooLarge"),
    ("Cell", lambda o, b: o.set(b), "value", 8, OSError, "writing the cell: PayloadTooLarge"),
    ("Tower", lambda o, b: o.append(b), "value", 32, ValueError, f"storing a value: {TOWER}"),
    ("Tower", lambda o, b: o.append_many([b]), "value", 32, ValueError, f"storing a value: {TOWER}"),
    ("Tower", lambda o, b: o.insert_at_top(0, b), "value", 32, ValueError, f"storing a value: {TOWER}"),
    ("LazyValue", lambda o, b: o.publish(b), "value", 8, ValueError, "the value must be exactly {w} bytes"),
]
UP_TO = [
    ("Stack", lambda o, b: o.push(b), "item", 32, OSError, "pushing: LayoutMismatch"),
    ("Stack", lambda o, b: o.push_many([b"x", b]), "item", 32, OSError, "pushing: LayoutMismatch"),
    ("Deque", lambda o, b: o.push(b), "item", 32, OSError, DEQUE),
    ("Deque", lambda o, b: o.push_many([b]), "item", 32, OSError, DEQUE),
    ("FrameRegion", lambda o, b: o.write_new(b), "payload", 64, ValueError, "the payload is longer than a block"),
    ("FrameRegion", lambda o, b: o.write_block(0, b), "payload", 64, ValueError, "the payload is longer than a block"),
    *[(ring, call, "item", 64, OSError, "pushing: PayloadTooLarge")
      for ring in ("SpscRing", "LamportProducer", "MpscProducer", "MpmcProducer")
      for call in (lambda o, b: o.push(b), lambda o, b: o.push_many([b"x", b]))],
    ("SpscRing", lambda o, b: o.push_buffer(b, len(b)), "item", 64, OSError, "pushing: PayloadTooLarge"),
    ("BroadcastRing", lambda o, b: o.push(b), "item", 52, OSError, "publishing: PayloadTooLarge"),
    ("BroadcastRing", lambda o, b: o.push_many([b"x", b]), "item", 52, OSError, "publishing: PayloadTooLarge"),
    # An adaptive ring's width follows its stamps: 64 bytes a slot, 56 after a stamp.
    *[(ring, call, "item", width, OSError, "sending: PayloadTooLarge")
      for ring, width in (("Ring", 64), ("StampedRing", 56), ("CapacityRing", 64), ("StampedCapacityRing", 56),
                          ("LocaleRing", 64), ("StampedLocaleRing", 56), ("MpscRing", 64), ("StampedMpscRing", 56))
      for call in (lambda o, b: o.send(0, b), lambda o, b: o.send_many(0, [b"x", b]))],
    *[(ring, lambda o, b: o.send_buffer(0, b, len(b)), "item", width, OSError, "sending: PayloadTooLarge")
      for ring, width in (("Ring", 64), ("StampedRing", 56), ("MpscRing", 64))],
    ("Ring", lambda o, b: o.send_frame(0, b), "payload", 8192, OSError, "sending a frame: PayloadTooLarge"),
    # Refused for its length before the ring looks for producer 7's ring, which it has not.
    ("MpscRing", lambda o, b: o.send(7, b), "item", 64, OSError, "sending: PayloadTooLarge"),
    ("StampedMpscRing", lambda o, b: o.send(7, b), "item", 56, OSError, "sending: PayloadTooLarge"),
]
# What each structure calls its items, in the note.
WHOSE = {"HashMap": "this map's", "BTreeMap": "this map's", "LruCache": "this cache's", "LinkedList": "this list's",
         "Vec": "this vec's", "Slab": "this slab's", "Region": "this region's", "Cell": "this cell's",
         "Tower": "this tower's", "LazyValue": "this LazyValue's", "Stack": "this stack's", "Deque": "this deque's",
         "FrameRegion": "this region's", "SpscRing": "this ring's", "LamportProducer": "this ring's",
         "MpscProducer": "this ring's", "MpmcProducer": "this ring's", "BroadcastRing": "this ring's",
         **{ring: "this ring's" for ring in ("Ring", "StampedRing", "CapacityRing", "StampedCapacityRing", "LocaleRing",
                                             "StampedLocaleRing", "MpscRing", "StampedMpscRing")}}
ITEMS = {"key": "keys", "value": "values", "expected": "values", "new": "values", "item": "items",
         "payload": "payloads"}
ELEMENTS = {"LinkedList": "elements", "Vec": "elements", "Slab": "elements", "Region": "slots"}
# A Ring's items travel in its slots; the payloads of its frames in blocks of their own.
FRAMED = {("Ring", "payload"): "framed payloads"}


def cases():
    for rows, up_to in ((EXACT, False), (UP_TO, True)):
        for structure, call, argument, width, exc, message in rows:
            for n in ([width + 1] if up_to else [width - 1, width + 1]):
                yield pytest.param(structure, call, argument, width, n, exc, message, up_to,
                                   id=f"{structure}-{argument}-{n}")


@pytest.mark.parametrize("structure,call,argument,width,n,exc,message,up_to", list(cases()))
def test_an_item_of_the_wrong_width_is_named_in_a_note(
        q, scratch, ring_paths, structure, call, argument, width, n, exc, message, up_to):
    obj = MAKE[structure](q, ring_paths(), scratch)
    with pytest.raises(exc) as raised:
        call(obj, b"\x01" * n)
    assert str(raised.value) == message.format(w=width, n=n)
    items = ELEMENTS.get(structure, ITEMS[argument]) if argument == "value" else ITEMS[argument]
    items = FRAMED.get((structure, argument), items)
    bound = "at most " if up_to else ""
    assert raised.value.__notes__ == [f"{argument} is {n} bytes; {WHOSE[structure]} {items} are {bound}{width} bytes"]


@pytest.mark.parametrize("structure,call,width", [
    ("Stack", lambda o, b: o.push(b), 32), ("Deque", lambda o, b: o.push(b), 32),
    ("SpscRing", lambda o, b: o.push(b), 64), ("BroadcastRing", lambda o, b: o.push(b), 52),
    ("FrameRegion", lambda o, b: o.write_new(b), 64),
    ("Ring", lambda o, b: o.send(0, b), 64), ("StampedRing", lambda o, b: o.send(0, b), 56),
    ("Ring", lambda o, b: o.send_frame(0, b), 8192),
])
def test_a_shorter_item_is_taken_where_the_width_is_a_bound(q, scratch, ring_paths, structure, call, width):
    obj = MAKE[structure](q, ring_paths(), scratch)
    for n in (width - 1, width):
        taken = call(obj, b"\x01" * n)
        assert taken is True or type(taken) is int  # pushed, or the block it went to


def test_every_item_a_refusal_covers_is_named_and_one_byte_is_singular(q, scratch):
    narrow = q.HashMap(os.path.join(scratch, "narrow"), 8, 1, 0)
    with pytest.raises(OSError) as raised:
        narrow.insert(b"ab", b"c")
    assert raised.value.__notes__ == ["key is 2 bytes; this map's keys are 1 byte",
                                      "value is 1 byte; this map's values are 0 bytes"]
    assert narrow.insert(b"a", b"") == "inserted"


# A refusal of something other than a length says nothing of widths, even where an item of
# the wrong length came with it: the structure checked the other thing first.
@pytest.mark.parametrize("structure,call,message", [
    ("Region", lambda o: o.set(8, b"short"), "writing a slot: InvalidPtr"),
    ("Slab", lambda o: o.set(8, b"short"), "writing a slot: OutOfBounds"),
    ("HashMap", lambda o: o.compare_exchange(K, V, V), "comparing and exchanging: KeyAbsent"),
    ("Vec", lambda o: o.set(0, V), "writing: OutOfBounds"),
    # The same PayloadTooLarge answers a producer id with no ring of its own: here for the
    # first item, which fits.
    ("MpscRing", lambda o: o.send(7, b"x"), "sending: PayloadTooLarge"),
    ("MpscRing", lambda o: o.send_many(7, [b"x", bytes(65)]), "sending: PayloadTooLarge"),
    ("MpscRing", lambda o: o.send_frame(7, bytes(100)), "sending a frame: PayloadTooLarge"),
    ("StampedMpscRing", lambda o: o.send(7, b"x"), "sending: PayloadTooLarge"),
])
def test_a_refusal_of_something_else_has_no_width_note(q, scratch, ring_paths, structure, call, message):
    obj = MAKE[structure](q, ring_paths(), scratch)
    with pytest.raises(OSError) as raised:
        call(obj)
    assert str(raised.value) == message
    assert not hasattr(raised.value, "__notes__")


def test_a_shape_changing_under_a_send_changes_no_note(q, ring_paths):
    """Another holder's consumers come and go, moving the sender's ring between Spsc, where
    producer 9 shares the one ring, and Mpmc, where it has none (and a run goes item by item):
    an item too long is named whatever the shape met, and one that fits never is."""
    path = ring_paths()
    ring = registered(q.Ring(path, 8))
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            other = q.Ring.open(path, 8)
            other.register_consumer()
            del other  # its consumer given back

    churner = threading.Thread(target=churn)
    churner.start()
    seen = collections.Counter()
    deadline = time.monotonic() + 10
    try:
        while time.monotonic() < deadline and (len(seen) < 3 or seen.total() < 4000):
            for n in (64, 65):
                for send in (ring.send, lambda p, b: ring.send_many(p, [b])):
                    try:
                        send(9, bytes(n))
                        seen[n, "taken"] += 1
                    except OSError as e:
                        assert str(e) == "sending: PayloadTooLarge"
                        seen[n, tuple(getattr(e, "__notes__", ()))] += 1
    finally:
        stop.set()
        churner.join(timeout=30)
    assert set(seen) == {(64, "taken"), (64, ()), (65, ("item is 65 bytes; this ring's items are at most 64 bytes",))}
