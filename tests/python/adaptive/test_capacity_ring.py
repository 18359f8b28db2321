"""CapacityRing: argument checks, resizes, the warm ring and the capacity sidecar."""
import os
import time

import pytest

from conftest import run_python

CAPACITY = "capacity must be a power of two and at least two"
COUNTS = "a ring needs at least one producer and one consumer"


@pytest.fixture
def path(scratch):
    return os.path.join(scratch, "cap")


@pytest.mark.parametrize("kwargs, message", [
    ({"capacity": 1000}, CAPACITY),
    ({"capacity": 1}, CAPACITY),
    ({"capacity": 1000, "max_consumers": 0}, CAPACITY),
    ({"capacity": 1024, "max_consumers": 0}, COUNTS),
    ({"capacity": 1024, "max_producers": 0, "managed": True}, COUNTS),
    ({"capacity": 1024, "managed": True},
     "a managed capacity ring needs scan_interval_us; the library names no default"),
    ({"capacity": 1024, "scan_interval_us": 100},
     "scan_interval_us is a managed ring's cadence; pass managed=True with it"),
    ({"capacity": 1024, "managed": True, "scan_interval_us": 0}, "scan_interval_us must be at least one microsecond"),
])
@pytest.mark.parametrize("how", ["new", "open"])
def test_argument_checks_in_order(q, path, kwargs, message, how):
    make = q.CapacityRing if how == "new" else q.CapacityRing.open
    with pytest.raises(ValueError) as e:
        make(path, **kwargs)
    assert str(e.value) == message
    assert os.listdir(os.path.dirname(path)) == []


def test_files_open_and_strict_getters(q, path):
    r = q.CapacityRing(path, 1024)
    assert os.path.exists(path + ".cap_1024.bin.peers.bin") and not os.path.exists(path)
    assert (r.managed, r.sidecar_morphs, r.sidecar_prewarms) == (False, 0, 0)
    assert (r.capacity, r.pin_generation, r.warm_capacity, r.warm_hits, r.stale_pops) == (1024, 0, None, 0, 0)
    assert r.stamped is False and r.ordering_mode is None and r.inversions == 0
    r.morph_to(4096)
    assert repr(r) == "<quenlor.CapacityRing capacity=4096>" and r.capacity == 4096
    other = q.CapacityRing.open(path, 1024)  # still the first backing
    assert other.capacity == 1024
    with pytest.raises(OSError, match="^attaching to the ring: "):
        q.CapacityRing.open(path + "-none", 1024)
    with pytest.raises(ValueError, match=rf"(?m)^{CAPACITY}$"):
        r.morph_to(3)
    with pytest.raises(ValueError, match=rf"(?m)^{CAPACITY}$"):
        r.prewarm(0)
    with pytest.raises(ValueError, match="^unknown ordering mode x, expected"):
        r.set_ordering_mode("x")
    with pytest.raises(OSError, match="(?m)^setting the ordering mode: NotStamped$"):
        r.set_ordering_mode("unordered")
    with r as same:
        assert same is r
    assert r.__exit__(None, None, None) is False
    assert q.CapacityRing.recv_many.__doc__.endswith(
        "An empty list means there was nothing, which is the same answer `recv` gives as `None`.")


def test_send_receive_and_resizes(q, path):
    r = q.CapacityRing(path, 2)
    p, c = r.register_producer(), r.register_consumer()
    with pytest.raises(TypeError):
        r.send_many(p, [b"a", "b"])
    assert r.recv(c) is None
    assert r.send_many(p, [b"a", b"b", b"c"]) == 2
    assert r.send(p, b"c") is False
    with pytest.raises(OSError, match="(?m)^sending: PayloadTooLarge$"):
        r.send(p, bytes(65))
    r.prewarm(8)
    assert r.warm_capacity == 8
    r.morph_to(8)
    assert (r.warm_hits, r.warm_capacity, r.pin_generation) == (1, None, 1)
    assert r.send_many(p, [b"c", b"d"]) == 2
    got = r.recv_many(c, 10)
    assert [x.rstrip(b"\0") for x in got] == [b"a", b"b", b"c", b"d"] and all(len(x) == 64 for x in got)
    assert r.stale_pops == 2 and r.recv_many(c, 10) == []
    r.clear_warm()


def fill_to(r, p, fraction):
    """Sends until the current backing holds about `fraction` of its slots."""
    want = int(r.capacity * fraction)
    for _ in range(want):
        if not r.send(p, b"x"):
            break


def test_managed_ring_grows_and_shrinks_within_its_bounds(q, path):
    r = q.CapacityRing(path, 16, managed=True, scan_interval_us=1000)
    p, c = r.register_producer(), r.register_consumer()
    assert r.managed
    started = time.monotonic()
    while r.capacity < 64 and time.monotonic() - started < 10:
        while r.send(p, b"x"):
            pass
        time.sleep(0.002)
    assert r.capacity == 64
    assert time.monotonic() - started >= 0.15  # two resizes, 100 ms apart at least
    while r.recv(c) is not None:
        pass
    time.sleep(0.4)  # kept empty: never below 64
    assert r.capacity == 64
    big = q.CapacityRing(path + "-big", 131072, managed=True, scan_interval_us=1000)
    deadline = time.monotonic() + 10
    while big.sidecar_morphs == 0 and time.monotonic() < deadline:
        time.sleep(0.005)
    # Nearly empty: halved to the maximum first (then on down, 100 ms apart).
    morphs, capacity = big.sidecar_morphs, big.capacity
    if morphs == big.sidecar_morphs == 1:
        assert capacity == 65536
    assert capacity <= 65536


def test_managed_ring_prewarms_the_resize_it_sees_coming(q, path):
    r = q.CapacityRing(path, 64, managed=True, scan_interval_us=1000)
    p, c = r.register_producer(), r.register_consumer()
    fill_to(r, p, 0.7)  # between 63.75% and 85%: a prediction, no resize
    deadline = time.monotonic() + 10
    while r.sidecar_prewarms == 0 and time.monotonic() < deadline:
        time.sleep(0.005)
    assert r.sidecar_prewarms == 1 and r.warm_capacity == 128 and r.capacity == 64
    fill_to(r, p, 0.2)  # now past 85%
    while r.sidecar_morphs == 0 and time.monotonic() < deadline:
        time.sleep(0.005)
    assert r.capacity == 128 and r.warm_hits == 1 and r.sidecar_morphs == 1


def test_stamped_ring_keeps_its_ordering_across_morphs(q, path):
    r = q.CapacityRing(path, 8, max_producers=2, stamped=True)
    assert r.stamped and r.ordering_mode == "unordered" and r.inversions == 0
    a, b, c = r.register_producer(), r.register_producer(), r.register_consumer()
    r.set_ordering_mode("merge_by_stamp")
    sent = []
    for n, size in enumerate((16, 4, 32)):
        for who in (a, b):
            assert r.send(who, bytes([who, n]))
            sent.append(bytes([who, n]))
        r.morph_to(size)
    assert r.ordering_mode == "merge_by_stamp"  # carried onto every new backing
    r.set_ordering_mode("merge_strict")
    other = q.CapacityRing.open(path, 8, max_producers=2, stamped=True)
    assert other.stamped and other.ordering_mode == "merge_strict"  # the stale first backing got the mode too
    r.set_ordering_mode("merge_by_stamp")
    got = [x[:2] for x in r.recv_many(c, 10)]
    assert got == sent and r.stale_pops == 6


def test_producer_ids_past_the_count_are_refused(q, path):
    """A third producer on a ring built for two is refused (the ids of a process that ended
    are taken again first), so a peer table naming producer 4095 is damage: a resize refuses
    it with a note and builds nothing (it built the ring files of every id up to 4095, some
    8,000 of them, over seconds)."""
    run_python(f"""
        import _quenlor
        r = _quenlor.CapacityRing({path!r}, 8, max_producers=2)
        assert (r.register_producer(), r.register_producer()) == (0, 1)
    """)
    r = q.CapacityRing(path, 8, max_producers=2)
    assert (r.register_producer(), r.register_producer()) == (0, 1)  # the ended process's
    with pytest.raises(OSError) as e:
        r.register_producer()
    assert str(e.value) == "registering a producer: TooManyProducers"
    with open(path + ".cap_8.bin.peers.bin", "r+b") as f:
        f.seek(32 + 8 * 63)  # the producer bitmap's last word
        f.write((1 << 63).to_bytes(8, "little"))
    before = sorted(os.listdir(os.path.dirname(path)))
    with pytest.raises(OSError) as e:
        r.morph_to(16)
    assert str(e.value) == "resizing: Ring(LayoutMismatch)"
    assert e.value.__notes__ == [path + ".cap_8.bin.peers.bin names producer 4095, past the 2 producers the "
                                 "ring was built for; it is left as it is"]
    assert sorted(os.listdir(os.path.dirname(path))) == before and r.capacity == 8


OPEN_AND_REGISTER = """
import sys, _quenlor
print(_quenlor.CapacityRing.open(sys.argv[1], 64, max_producers=4, stamped=sys.argv[2] == "1").register_producer())
"""


@pytest.mark.parametrize("stamped", [False, True])
@pytest.mark.parametrize("resizes", [[128], [128, 32], [128, 32, 256]])
def test_a_handle_keeps_its_producer_ids_however_often_it_resizes(q, path, resizes, stamped):
    """The ids a handle registered before its resizes and after them stay its own, however
    many: another process's handle of the path is granted the next one, though the ring the
    first id was registered on is retired at the second resize. Dropping the handle gives
    them all back."""
    a = q.CapacityRing(path, 64, max_producers=4, stamped=stamped)
    assert a.register_producer() == 0
    for capacity in resizes:
        a.morph_to(capacity)
    assert a.register_producer() == 1
    assert run_python(OPEN_AND_REGISTER, path, int(stamped)).stdout.split() == ["2"]
    del a
    assert run_python(OPEN_AND_REGISTER, path, int(stamped)).stdout.split() == ["0"]


def test_an_id_another_handle_of_the_process_holds_is_not_taken(q, path):
    """A handle that resized is not granted an id another handle of its own process holds,
    whose registration names this very process, nor the other handle an id the first took
    on its new rings."""
    a = q.CapacityRing(path, 64, max_producers=4)
    assert a.register_producer() == 0
    b = q.CapacityRing.open(path, 64, max_producers=4)
    b.morph_to(128)
    assert b.register_producer() == 1
    b.morph_to(32)
    assert b.register_producer() == 2
    assert a.register_producer() == 3
    del a
    assert q.CapacityRing.open(path, 64, max_producers=4).register_producer() == 0


def test_a_retired_first_ring_gives_back_the_handles_consumer_and_keeps_its_producer(q, path):
    """The second resize retires the drained first ring, which the handle reads no more: its
    consumer id there goes back, so that another handle's consumer takes the rings it owned,
    while its producer id stays held there."""
    a = q.CapacityRing(path, 64, max_producers=4, max_consumers=2)
    assert (a.register_producer(), a.register_consumer()) == (0, 0)
    a.morph_to(128)
    other = q.CapacityRing.open(path, 64, max_producers=4, max_consumers=2)
    assert other.register_consumer() == 1
    a.morph_to(32)
    assert (other.register_consumer(), other.register_producer()) == (0, 1)
    assert a.send(0, b"x") and a.recv(0) == b"x" + bytes(63)
