import os
import random
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest


@pytest.fixture
def paths(scratch):
    return os.path.join(scratch, "map"), os.path.join(scratch, "epochs")


@pytest.fixture
def vmap(q, paths):
    return q.VersionedMap(paths[0], 16, paths[1])


def epochs_of(q, paths):
    return q.Epochs.open(paths[1], 16)


def test_a_fresh_map(q, vmap, paths):
    assert (vmap.get(1), len(vmap), vmap.capacity, vmap.sweep(), vmap.void_epoch(1)) == (None, 0, 16, 0, 0)
    assert repr(vmap) == "<quenlor.VersionedMap 0 of 16>"
    assert os.path.getsize(paths[0]) == 64 + 552 * 16
    with vmap as same:
        assert same is vmap
    with vmap.pin() as pin:
        assert (pin.get(1), pin.scan(), pin.scan_from()) == (None, [], ([], None))


def test_insert_replace_and_pins(q, vmap, paths):
    assert vmap.insert(5, 50) is None
    between = vmap.pin()
    assert vmap.insert(5, 51) == 50
    after = vmap.pin()
    assert (vmap.get(5), len(vmap), after.get(5)) == (51, 1, 51)
    # The replaced entry vanished for the older pin: its new born lies after it.
    assert between.get(5) is None
    between.release()

    before = epochs_of(q, paths).now
    assert vmap.remove(7) is None
    assert epochs_of(q, paths).now == before, "removing nothing took an epoch"
    assert vmap.remove(5) == 51
    assert (vmap.get(5), after.get(5), after.get_many([5, 6])) == (None, 51, [51, None])
    with pytest.raises(OSError) as raised:
        vmap.insert(5, 52)
    assert str(raised.value) == "inserting: RebornUnderPin"
    assert vmap.sweep() == 0
    after.release()
    assert vmap.sweep() == 1
    assert len(vmap) == 0
    assert vmap.insert(5, 52) is None
    assert vmap.insert_many([(1, 10), (5, 53)]) == [None, 52]
    assert vmap.get_many([1, 5, 9]) == [10, 53, None]
    assert repr(vmap) == "<quenlor.VersionedMap 2 of 16>"
    with pytest.raises(TypeError):
        vmap.get_many("15")


def test_insert_at_remove_at_and_void_epoch(vmap):
    assert vmap.insert_at(3, 30, 100) is None
    assert vmap.insert_at(4, 40, 90) is None
    assert vmap.remove_at(4, 100) == 40
    assert vmap.void_epoch(100) == 2
    assert (vmap.get(3), vmap.get(4)) == (None, 40)


def test_scans(vmap):
    for k in range(1, 11):
        vmap.insert(k, k * 10)
    for k in range(1, 5):
        vmap.remove(k)
    with vmap.pin() as pin:
        # The 4 smallest keys are tombstones this pin cannot see: the limit counts them.
        assert pin.scan(limit=5) == [(5, 50)]
        assert pin.scan_from(limit=5) == ([(5, 50)], 5)
        assert pin.scan(limit=0) == []
        assert pin.scan_from(limit=0) == ([], None)
        assert pin.scan(low=10, high=10) == [(10, 100)]
        assert pin.scan(low=20, high=10) == []
        assert pin.scan(low=7, high=8) == [(7, 70), (8, 80)]
        assert pin.scan_from(low=11) == ([], None)
        assert repr(pin).startswith("<quenlor.MapPin at epoch ")


def test_unsigned_key_order(vmap):
    big = 1 << 63
    for k in (big, big - 1, 2**64 - 1, 0):
        vmap.insert(k, 1)
    with vmap.pin() as pin:
        assert [k for k, _ in pin.scan()] == [0, big - 1, big, 2**64 - 1]
    with pytest.raises(OverflowError):
        vmap.insert(2**64, 1)
    with pytest.raises(OverflowError):
        vmap.get(-1)


def test_capacity_one_holds_fifteen_keys(q, scratch):
    m = q.VersionedMap(os.path.join(scratch, "m"), 1, os.path.join(scratch, "e"))
    for k in range(15):
        m.insert(k, k)
    with pytest.raises(OSError) as raised:
        m.insert(99, 1)
    assert str(raised.value) == "inserting: Full"
    assert m.insert(3, 33) == 3  # a key already held takes no node
    assert len(m) == 15


def test_the_given_back_pin(vmap):
    pin = vmap.pin()
    assert pin.release() is None
    assert pin.release() is None
    assert pin.held is False
    assert repr(pin) == "<quenlor.MapPin given back>"
    for call in (lambda: pin.epoch, lambda: pin.get(1), lambda: pin.get_many([1]), lambda: pin.scan(),
                 lambda: pin.scan_from()):
        with pytest.raises(ValueError, match="^this pin has been given back$"):
            call()


def test_a_pin_belongs_to_its_thread(vmap):
    pin = vmap.pin()
    seen = []

    def elsewhere():
        try:
            pin.get(0)
        except BaseException as e:  # the binding layer's error for a thread-bound object
            seen.append(e)

    t = threading.Thread(target=elsewhere)
    t.start()
    t.join(30)
    assert len(seen) == 1 and "MapPin is unsendable" in str(seen[0])
    assert pin.get(0) is None
    pin.release()


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda q, s, e: q.VersionedMap(s, 0, e), "a map holds at least one entry"),
        (lambda q, s, e: q.VersionedMap(s, 0, e, max_pins=0), "a map holds at least one entry"),
        (lambda q, s, e: q.VersionedMap(s, 1, e, max_pins=0), "at least one reader must be able to pin"),
    ],
)
def test_zero_arguments(q, paths, make, message):
    with pytest.raises(ValueError, match=rf"(?m)^{message}$"):
        make(q, *paths)
    assert not os.path.exists(paths[0])


def test_mismatches_and_open(q, vmap, paths):
    s, e = paths
    vmap.insert(1, 11)
    assert q.VersionedMap.open(s, 16, e).get(1) == 11
    cases = [
        (lambda: q.VersionedMap(s, 8, e), "opening the map: LayoutMismatch"),
        (lambda: q.VersionedMap(s, 32, e), "opening the map: IoError(InvalidData)"),
        (lambda: q.VersionedMap(s, 16, e, 8), "opening the map: Epochs(LayoutMismatch)"),
        (lambda: q.VersionedMap.open(s, 8, e), "attaching to the map: LayoutMismatch"),
        (lambda: q.VersionedMap.open(s, 32, e), "attaching to the map: LayoutMismatch"),
        (lambda: q.VersionedMap.open(s, 16, e, 8), "attaching to the map: Epochs(LayoutMismatch)"),
        (lambda: q.VersionedMap.open(s + "x", 16, e), "attaching to the map: IoError(NotFound)"),
        # No file of this kind at all (a short one is the size mismatch above).
        (lambda: os.mkfifo(s + "f") or q.VersionedMap(s + "f", 16, e), "opening the map: LayoutMismatch"),
    ]
    for make, message in cases:
        with pytest.raises(OSError) as raised:
            make()
        assert str(raised.value) == message


def test_pins_exhausted_and_flush(q, scratch):
    m = q.VersionedMap(os.path.join(scratch, "m"), 4, os.path.join(scratch, "e"), max_pins=1)
    held = m.pin()
    with pytest.raises(OSError) as raised:
        m.pin()
    assert str(raised.value) == "taking a pin: Epochs(PinsExhausted)"
    held.release()
    m.insert(1, 1)
    assert m.flush() is None


def test_a_map_left_mid_write_raises_instead_of_hanging(vmap, paths):
    vmap.insert(1, 1)
    # What a writer killed inside its write leaves: the version word odd for good.
    with open(paths[0], "r+b") as f:
        f.seek(40)
        word = struct.unpack("<Q", f.read(8))[0]
        f.seek(40)
        f.write(struct.pack("<Q", word + 1))
    pin = vmap.pin()
    start = time.monotonic()
    for call, context in ((lambda: vmap.get(1), "reading the map"), (lambda: pin.scan(), "reading the map"),
                          (lambda: vmap.insert(2, 2), "inserting"), (lambda: vmap.sweep(), "sweeping")):
        with pytest.raises(OSError) as raised:
            call()
        assert str(raised.value).startswith(f"{context}: WriterStalled: a writer stopped inside its write")
    assert time.monotonic() - start < 30
    pin.release()


def test_random_operations_agree_with_a_model(q, scratch):
    """Inserts, removes, sweeps and voids under capacity pressure, every answer checked
    against a dict model (the native test runs a million of them with the invariants)."""
    m = q.VersionedMap(os.path.join(scratch, "m"), 6, os.path.join(scratch, "e"), max_pins=4)
    ep = q.Epochs.open(os.path.join(scratch, "e"), 4)
    rng = random.Random(41)
    model = {}  # key -> [born, died or None, value]
    pins = []
    fulls = 0

    def horizon():
        return min([ep.now] + [p.epoch for p in pins])

    for op in range(20000):
        key = rng.randrange(120)
        what = rng.randrange(100)
        h = horizon()
        had = model.get(key)
        if what < 45:
            try:
                answer = m.insert(key, op)
            except OSError as e:
                if str(e) == "inserting: RebornUnderPin":
                    assert had and had[1] is not None and had[1] > h
                    continue
                assert str(e) == "inserting: Full"
                fulls += 1
                for k in [k for k, v in model.items() if v[1] is not None and v[1] <= h]:
                    del model[k]
                continue
            assert not (had and had[1] is not None and had[1] > h)
            assert answer == (had[2] if had and had[1] is None else None)
            model[key] = [ep.now, None, op]
        elif what < 80:
            answer = m.remove(key)
            assert answer == (had[2] if had and had[1] is None else None)
            if answer is not None:
                had[1] = ep.now
        elif what < 84:
            gone = [k for k, v in model.items() if v[1] is not None and v[1] <= h]
            swept = m.sweep()
            # An insert that met Full may have swept some already.
            assert swept <= len(gone)
            for k in gone:
                del model[k]
        elif what < 88:
            if len(pins) < 3:
                pins.append(m.pin())
            else:
                pins.pop(0).release()
        else:
            assert m.get(key) == (had[2] if had and had[1] is None else None)
            for p in pins:
                seen = had if had and had[0] <= p.epoch and (had[1] is None or p.epoch < had[1]) else None
                assert p.get(key) == (seen[2] if seen else None)
        assert len(m) >= sum(1 for v in model.values() if v[1] is None)
    assert fulls > 0
    for p in pins:
        p.release()


def test_a_writer_process_and_a_pinned_scan(q, scratch):
    """A writer process churns keys below 1000 while this process's pin keeps reading
    one unchanging view of the keys from 1000 that it saw."""
    path, epochs = os.path.join(scratch, "m"), os.path.join(scratch, "e")
    m = q.VersionedMap(path, 200, epochs)
    for k in range(1000, 1100):
        m.insert(k, k)
    pin = m.pin()
    first = pin.scan(low=1000)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import _quenlor as q, random
        m = q.VersionedMap.open({path!r}, 200, {epochs!r})
        rng = random.Random(1)
        for i in range(20000):
            k = rng.randrange(1000)
            if rng.randrange(3):
                try:
                    m.insert(k, k * 7)
                except OSError:
                    pass
            else:
                m.remove(k)
            if i % 1000 == 0:
                m.sweep()
        for k in range(1000, 1100, 2):
            m.remove(k)
        m.sweep()
    """)])
    try:
        while child.poll() is None:
            assert pin.scan(low=1000) == first
            keys = range(0, 1000, 37)
            for k, v in zip(keys, m.get_many(keys)):
                assert v in (None, k * 7)
    finally:
        child.wait(60)
    assert child.returncode == 0
    assert pin.scan(low=1000) == first
    assert m.get(1002) is None
    pin.release()
