import os
import struct
import threading
import time

import pytest


@pytest.fixture
def paths(scratch):
    return os.path.join(scratch, "slab"), os.path.join(scratch, "epochs")


@pytest.fixture
def slab(q, paths):
    return q.VersionedSlab(paths[0], 4, paths[1])


def epochs_of(q, paths):
    return q.Epochs.open(paths[1], 16)


def test_a_fresh_slab(q, slab):
    assert (slab.get(0), slab.history(0), slab.capacity) == (None, [], 4)
    with slab.pin() as pin:
        assert pin.get(3) is None
    assert (q.VersionedSlab.depth, q.VersionedSlab.max_value_bytes) == (4, 44)
    assert repr(slab) == "<quenlor.VersionedSlab capacity=4>"
    with slab as same:
        assert same is slab


def test_two_sets_make_a_history_and_pins_read_their_epoch(slab):
    slab.set(0, b"a")
    between = slab.pin()
    slab.set(0, b"b")
    after = slab.pin()
    assert slab.history(0) == [(b"b", 2, None), (b"a", 1, 2)]
    assert (between.get(0), after.get(0), slab.get(0)) == (b"a", b"b", b"b")
    assert (between.epoch, after.epoch) == (1, 2)
    assert repr(between) == "<quenlor.SlabPin at epoch 1>"
    assert between.get_many([0, 1, 0]) == [b"a", None, b"a"]
    assert after.get_many((0,)) == [b"b"]
    with pytest.raises(TypeError):
        after.get_many("01")
    with pytest.raises(OSError, match=r"(?m)^reading a slot: Slab\(OutOfBounds\)$"):
        after.get_many([0, 4])
    between.release()
    after.release()


def test_values_empty_and_at_the_limit(q, slab, paths):
    slab.set(0, b"")
    assert slab.get(0) == b""
    slab.set(1, b"x" * 44)
    assert slab.get(1) == b"x" * 44
    before = epochs_of(q, paths).now
    with pytest.raises(ValueError, match="^a value here is at most 44 bytes, got 45$"):
        slab.set(2, b"x" * 45)
    with pytest.raises(ValueError, match="^a value here is at most 44 bytes, got 45$"):
        slab.set_at(2, b"x" * 45, 9)
    assert epochs_of(q, paths).now == before  # no epoch was taken
    with pytest.raises(TypeError):
        slab.set(2, "x")


def test_a_fifth_set_under_a_pin_is_pinned_until_released(slab):
    slab.set(0, b"1")
    pin = slab.pin()
    for v in (b"2", b"3", b"4"):
        slab.set(0, v)
    with pytest.raises(OSError, match=r"(?m)^writing a slot: Pinned$"):
        slab.set(0, b"5")
    assert [h[0] for h in slab.history(0)] == [b"4", b"3", b"2", b"1"]
    assert pin.get(0) == b"1"
    pin.release()
    slab.set(0, b"5")
    assert slab.history(0) == [(b"5", 6, None)]  # the refused set used up epoch 5


def test_retire(slab):
    assert slab.retire(0) is None  # nothing current; an epoch is used up all the same
    slab.set(0, b"old")
    pin = slab.pin()
    assert slab.retire(0) == b"old"
    assert slab.get(0) is None
    assert pin.get(0) == b"old"
    assert slab.history(0) == [(b"old", 2, 3)]
    assert slab.retire_at(0, 7) is None
    slab.set(0, b"new")
    assert slab.get(0) == b"new"
    pin.release()


def test_void_epoch_and_sweep(slab):
    slab.set(0, b"a")  # epoch 1
    slab.set(0, b"b")  # epoch 2
    assert slab.void_epoch(2) == 2  # b removed, a current again
    assert slab.history(0) == [(b"a", 1, None)]
    assert slab.void_epoch(40) == 0
    slab.set(0, b"c")
    slab.set(0, b"d")
    assert slab.sweep_slot(0) == 2  # a and c ended at or below the latest epoch
    assert slab.history(0) == [(b"d", 4, None)]
    assert slab.sweep_slot(0) == 0
    with pytest.raises(OSError, match=r"(?m)^sweeping a slot: Slab\(OutOfBounds\)$"):
        slab.sweep_slot(4)


def test_out_of_range_slots_use_up_epochs(q, slab, paths):
    for call, context in ((lambda: slab.set(4, b"x"), "writing a slot"),
                          (lambda: slab.retire(4), "retiring a slot"),
                          (lambda: slab.get(4), "reading a slot"),
                          (lambda: slab.history(4), "reading a slot")):
        with pytest.raises(OSError) as raised:
            call()
        assert str(raised.value) == f"{context}: Slab(OutOfBounds)"
    assert epochs_of(q, paths).now == 2


def test_release_twice_and_the_given_back_pin(slab):
    pin = slab.pin()
    pin.release()
    pin.release()
    assert pin.held is False
    assert repr(pin) == "<quenlor.SlabPin given back>"
    for call in (lambda: pin.epoch, lambda: pin.get(0), lambda: pin.get_many([0])):
        with pytest.raises(ValueError, match="^this pin has been given back$"):
            call()


def test_a_pin_belongs_to_its_thread(slab):
    pin = slab.pin()
    seen = []

    def elsewhere():
        try:
            pin.get(0)
        except BaseException as e:  # the binding layer's error for a thread-bound object
            seen.append(e)

    t = threading.Thread(target=elsewhere)
    t.start()
    t.join(30)
    assert len(seen) == 1 and "SlabPin is unsendable" in str(seen[0])
    pin.release()


def test_two_slabs_on_one_epochs_path_share_the_horizon(q, scratch):
    epochs = os.path.join(scratch, "epochs")
    a = q.VersionedSlab(os.path.join(scratch, "a"), 1, epochs)
    b = q.VersionedSlab(os.path.join(scratch, "b"), 1, epochs)
    b.set(0, b"1")
    pin = a.pin()
    for v in (b"2", b"3", b"4"):
        b.set(0, v)
    with pytest.raises(OSError, match="Pinned"):
        b.set(0, b"5")
    pin.release()
    b.set(0, b"5")


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda q, s, e: q.VersionedSlab(s, 0, e), "a slab holds at least one slot"),
        (lambda q, s, e: q.VersionedSlab(s, 1, e, max_pins=0), "at least one reader must be able to pin"),
    ],
)
def test_zero_arguments(q, paths, make, message):
    with pytest.raises(ValueError, match=rf"(?m)^{message}$"):
        make(q, *paths)


def test_mismatches_and_open(q, slab, paths):
    s, e = paths
    slab.set(0, b"kept")
    assert q.VersionedSlab.open(s, 4, e).get(0) == b"kept"
    cases = [
        (lambda: q.VersionedSlab(s, 5, e), "opening the slab: Slab(LayoutMismatch)"),
        (lambda: q.VersionedSlab(s, 4, e, 8), "opening the slab: Epochs(LayoutMismatch)"),
        (lambda: q.VersionedSlab.open(s, 0, e), "attaching to the slab: Slab(LayoutMismatch)"),
        (lambda: q.VersionedSlab.open(s, 4, e, 0), "attaching to the slab: Epochs(LayoutMismatch)"),
        (lambda: q.VersionedSlab.open(s + "x", 4, e), "attaching to the slab: Slab(IoError(NotFound))"),
    ]
    for make, message in cases:
        with pytest.raises(OSError) as raised:
            make()
        assert str(raised.value) == message


def test_flush(slab):
    slab.set(0, b"x")
    assert slab.flush() is None


def test_a_slot_left_mid_write_raises_instead_of_hanging(q, slab, paths):
    slab.set(0, b"x")
    slab.set(1, b"y")
    # What a writer killed inside its write leaves: the slot's word odd for good.
    with open(paths[0], "r+b") as f:
        f.seek(64)
        word = struct.unpack("<I", f.read(4))[0]
        f.seek(64)
        f.write(struct.pack("<I", word + 1))
    start = time.monotonic()
    for call, context in ((lambda: slab.get(0), "reading a slot"),
                          (lambda: slab.set(0, b"z"), "writing a slot")):
        with pytest.raises(OSError) as raised:
            call()
        assert str(raised.value).startswith(f"{context}: Slab(WriterStalled): a writer stopped inside its write")
    assert time.monotonic() - start < 20
    assert slab.get(1) == b"y"


def test_tickets_of_one_slot_set_out_of_claim_order_are_refused(q, slab, paths):
    """A version born before the slot's newest would die before it was born, and a pin
    would read it in place of the newer one: the later ticket's write stands, the
    earlier one is refused naming both epochs, and the slot keeps one ordered history."""
    e = epochs_of(q, paths)
    (s1, a), (s2, b) = e.claim_ticket(), e.claim_ticket()
    slab.set_at(0, b"B", b)
    with pytest.raises(OSError) as raised:
        slab.set_at(0, b"A", a)
    assert str(raised.value) == (
        f"writing a slot: BornBelowCurrent: epoch {a} is below {b}, the born epoch of the slot's newest "
        "version; set the tickets of one slot in the order they were claimed")
    slab.set_at(0, b"B2", b)  # the same epoch again is in order
    e.publish_ticket(s1)
    e.publish_ticket(s2)
    assert slab.history(0) == [(b"B2", b, None), (b"B", b, b)]
    with slab.pin() as pin:
        assert pin.epoch == b and pin.get(0) == b"B2"
    slab.set(0, b"C")  # the next epoch is above every ticket's
    assert slab.get(0) == b"C"
    assert "claim order" in q.VersionedSlab.set_at.__doc__
