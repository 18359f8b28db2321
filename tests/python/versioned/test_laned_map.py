import os
import stat
import signal
import subprocess
import sys
import textwrap
import threading

import pytest


@pytest.fixture
def directory(scratch):
    return os.path.join(scratch, "laned", "map")


@pytest.fixture
def lm(q, directory):
    return q.LanedMap(directory)


def test_the_default_directory(q, directory, lm):
    sizes = {name: os.path.getsize(os.path.join(directory, name)) for name in os.listdir(directory)}
    lanes = {f"lane{i}.bin": 141_376 for i in range(4)}
    journals = {f"lane{i}.undo": 12_008 for i in range(4)}  # what a killed writer's write is rolled back from
    assert sizes == {**lanes, **journals, "shared.epochs": 2_112, "lanes.claims": 320}
    with open(os.path.join(directory, "lanes.claims"), "rb") as f:
        claims = f.read()
    assert claims[:8] == b"1MLCENAL" and claims[8:16] == (4).to_bytes(8, "little") and claims[64:] == bytes(256)
    before = {name: open(os.path.join(directory, name), "rb").read() for name in sizes}
    again = q.LanedMap(directory)
    assert {name: open(os.path.join(directory, name), "rb").read() for name in sizes} == before
    assert (again.lanes, again.held_lanes, len(again)) == (4, 0, 0)
    assert repr(again) == "<quenlor.LanedMap 0 entries across 4 lanes>"
    with again as same:
        assert same is again


@pytest.mark.parametrize(
    "args, message",
    [
        ((0,), "a laned map has at least one lane"),
        ((0, 0, 0), "a laned map has at least one lane"),
        ((1, 0), "a lane holds at least one entry"),
        ((1, 1, 0), "at least one reader must be able to pin"),
    ],
)
def test_zero_arguments_touch_nothing(q, directory, args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        q.LanedMap(directory, *args)
    assert not os.path.exists(directory)


def test_mismatches(q, directory, lm):
    cases = [
        (lambda: q.LanedMap(directory, lanes=2), "the claims file was laid out for a different lane count"),
        (lambda: q.LanedMap(directory, lanes=8), "the claims file was laid out for a different lane count"),
        (lambda: q.LanedMap(directory, nodes_per_lane=128), "lane: versioned map layout mismatch"),
        (lambda: q.LanedMap(directory, max_pins=8), "lane: epoch table: epoch table layout mismatch"),
        (lambda: q.LanedMap.open(directory + "x"), "lane: versioned map io error: entity not found"),
        (lambda: q.LanedMap.open(directory, lanes=0), "the claims file was laid out for a different lane count"),
    ]
    for make, message in cases:
        with pytest.raises(OSError) as raised:
            make()
        assert str(raised.value) == message
    # Made before the claims check refused the call, and removed with the refusal.
    assert not os.path.exists(os.path.join(directory, "lane7.bin"))
    assert not os.path.exists(directory + "x")
    assert q.LanedMap.open(directory).lanes == 4


def test_a_claims_file_that_is_no_claims_file_says_what_it_holds(q, scratch):
    # Only a claims file made for another lane count is one "laid out for a different lane
    # count"; anything else at its path is said for what it is, and left as it is.
    cases = {
        "zeros": (bytes(4096), "holds 4096 bytes that are not a file of this kind; it is left as it is"),
        "garbage": (b"garbage", "holds 7 bytes that are not a file of this kind; it is left as it is"),
        "no magic": (b"XXXXXXXX" + (2).to_bytes(8, "little") + bytes(176),
                     "holds 192 bytes that are not a file of this kind; it is left as it is"),
        "fifo": (None, "is a FIFO, not a structure file; it is left as it is"),
    }
    for name, (content, words) in cases.items():
        directory = os.path.join(scratch, name.replace(" ", "-"))
        q.LanedMap(directory, lanes=2)  # every lane file in place: only the claims file is wrong
        claims = os.path.join(directory, "lanes.claims")
        os.unlink(claims)
        if content is None:
            os.mkfifo(claims)
        else:
            with open(claims, "wb") as f:
                f.write(content)
        for call in (q.LanedMap, q.LanedMap.open):
            with pytest.raises(OSError) as raised:
                call(directory, lanes=2)
            assert str(raised.value) == f"claims file: {claims} {words}", (name, call)
        assert open(claims, "rb").read() == content if content is not None else stat.S_ISFIFO(os.lstat(claims).st_mode)


def test_claims(q, lm):
    a, b = lm.claim_lane(), lm.claim_lane()
    assert (a.index, b.index, lm.held_lanes) == (0, 1, 2)
    c, d = lm.claim_lane(), lm.claim_lane()
    with pytest.raises(q.Contended) as raised:
        lm.claim_lane()
    assert str(raised.value) == "every lane is held by another writer"
    c.release()
    e = lm.claim_lane()
    assert e.index == 2
    assert repr(e) == "<quenlor.LaneClaim on lane 2>"

    with pytest.raises(KeyError, match="no lane holds this key"):
        lm.claim_lane_for(5)
    e.insert(5, 50)
    e.remove(5)
    with pytest.raises(KeyError, match="no lane holds this key"):
        lm.claim_lane_for(5)  # a tombstone is not a holder
    e.insert(6, 60)
    with pytest.raises(q.Contended) as raised:
        lm.claim_lane_for(6)  # held by this very process
    assert str(raised.value) == "lane 2 is held by another writer"
    e.release()
    with lm.claim_lane_for(6) as again:
        assert again.index == 2
        assert again.remove(6) == 60
    for claim in (a, b, d):
        claim.release()
    assert lm.held_lanes == 0


def test_a_given_back_claim(lm):
    claim = lm.claim_lane()
    assert claim.release() is None
    assert claim.release() is None
    assert claim.held is False
    assert repr(claim) == "<quenlor.LaneClaim given back>"
    for call in (lambda: claim.index, lambda: claim.insert(1, 1), lambda: claim.insert_at(1, 1, 1),
                 lambda: claim.insert_many([(1, 1)]), lambda: claim.remove(1), lambda: claim.remove_at(1, 1)):
        with pytest.raises(ValueError, match="^this lane claim has been given back$"):
            call()


def test_a_key_in_two_lanes_and_the_wrong_lane(q, lm):
    zero, one = lm.claim_lane(), lm.claim_lane()
    zero.insert(7, 70)
    assert one.insert(7, 71) is None  # no other lane is looked at
    assert (lm.get(7), lm.lane_of(7), lm.get_many([7, 8])) == (70, 0, [70, None])
    with lm.pin() as pin:
        assert pin.scan() == [(7, 70), (7, 71)]
    assert one.remove(7) == 71
    zero.insert(9, 90)
    with pytest.raises(q.WrongLane) as raised:
        one.remove(9)
    assert str(raised.value) == "this key belongs to lane 0 and must be written through that lane"
    assert lm.get(9) == 90
    assert one.remove(12345) is None
    assert zero.remove(9) == 90
    assert one.insert(9, 91) is None  # a tombstone in lane 0 leaves lane 1 the key's lane
    assert (lm.get(9), lm.lane_of(9)) == (91, 1)
    assert zero.insert_many([(1, 10), (2, 20)]) == [None, None]
    assert zero.insert_at(3, 30, 10**6) is None
    assert zero.remove_at(3, 10**6 + 1) == 30
    zero.release()
    one.release()


def test_the_merged_scan(lm):
    zero, one = lm.claim_lane(), lm.claim_lane()
    for k in (1, 2, 3):
        zero.insert(k, k * 10)
    for k in (2, 4, 6, 8):
        one.insert(k, k * 100)
    with lm.pin() as pin:
        assert pin.scan_from(limit=3) == ([(1, 10), (2, 20), (2, 200), (3, 30)], 3)
        assert pin.scan_from(low=4, limit=3) == ([(4, 400), (6, 600), (8, 800)], 8)
        assert pin.scan(limit=0) == [] and pin.scan_from(limit=0) == ([], None)
        assert pin.scan_from(low=100) == ([], None)
        assert repr(pin).startswith("<quenlor.LanedPin at epoch ")
    # A walk that meets only what the pin cannot see answers no pairs but a cut.
    with lm.pin() as pin:
        one.insert(20, 1)
        one.insert(21, 1)
        assert pin.scan_from(low=20) == ([], 21)
    zero.release()
    one.release()


def test_a_pinned_scan_answers_every_entry_it_can_see(lm):
    # Only a lane that walked its limit bounds the cut: a lane that ran out of keys, or
    # met keys the pin cannot see, cuts nothing.
    a, b = lm.claim_lane(), lm.claim_lane()
    a.insert(1, 10)
    for k in (2, 3, 4):
        b.insert(k, k * 10)
    whole = [(1, 10), (2, 20), (3, 30), (4, 40)]
    with lm.pin() as pin:
        assert pin.scan() == whole and pin.scan_from() == (whole, 4)
        a.insert(100, 1)  # after the pin: invisible to it
        assert pin.scan() == whole
        # Lane b stopped at its limit at 3, so lane a's pairs beyond 3 wait for the next page.
        assert pin.scan_from(limit=2) == (whole[:3], 3)
        assert pin.scan_from(low=4, limit=2) == ([(4, 40)], 100)
    a.release()
    b.release()


def test_a_removal_after_a_pin_is_seen_by_the_pin_only(lm):
    claim = lm.claim_lane()
    claim.insert(4, 40)
    pin = lm.pin()
    claim.remove(4)
    assert (lm.get(4), pin.get(4), pin.get_many([4, 5]), pin.scan()) == (None, 40, [40, None], [(4, 40)])
    assert lm.sweep() == 0
    pin.release()
    assert lm.sweep() == 1
    assert pin.held is False and repr(pin) == "<quenlor.LanedPin given back>"
    for call in (lambda: pin.epoch, lambda: pin.get(4), lambda: pin.scan()):
        with pytest.raises(ValueError, match="^this pin has been given back$"):
            call()
    claim.release()


def test_void_epoch_flush_and_pins_exhausted(q, scratch):
    lm = q.LanedMap(os.path.join(scratch, "m"), lanes=2, nodes_per_lane=4, max_pins=1)
    claim = lm.claim_lane()
    claim.insert_at(1, 10, 500)
    claim.insert_at(2, 20, 400)
    claim.remove_at(2, 500)
    assert lm.void_epoch(500) == 2
    assert (lm.get(1), lm.get(2), len(lm)) == (None, 20, 1)
    held = lm.pin()
    with pytest.raises(OSError) as raised:
        lm.pin()
    assert str(raised.value) == "lane: epoch table: every pin slot is held"
    held.release()
    assert lm.flush() is None
    claim.release()


def test_a_lane_full_raises_with_the_lane_text(q, scratch):
    lm = q.LanedMap(os.path.join(scratch, "m"), lanes=1, nodes_per_lane=1)
    with lm.claim_lane() as claim:
        claim.insert_many([(k, k) for k in range(15)])
        with pytest.raises(OSError) as raised:
            claim.insert(99, 1)
        assert str(raised.value) == "lane: node arena full, nothing reclaimable"


def test_claims_and_pins_belong_to_their_thread(lm):
    claim, pin = lm.claim_lane(), lm.pin()
    seen = []

    def elsewhere():
        for call in (lambda: claim.insert(1, 1), lambda: pin.get(1)):
            try:
                call()
            except BaseException as e:  # the binding layer's error for a thread-bound object
                seen.append(str(e))

    t = threading.Thread(target=elsewhere)
    t.start()
    t.join(30)
    assert len(seen) == 2 and "LaneClaim is unsendable" in seen[0] and "LanedPin is unsendable" in seen[1]
    assert lm.held_lanes == 1
    assert claim.insert(1, 1) is None  # still works on its own thread
    claim.release()
    pin.release()


def test_a_killed_holder_keeps_its_lane_until_reaped(q, directory, lm):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import _quenlor as q, sys, time
        m = q.LanedMap.open({directory!r})
        c0, c1 = m.claim_lane(), m.claim_lane()
        c0.release()
        print(c1.index, flush=True)
        time.sleep(60)
    """)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "1"
        assert lm.held_lanes == 1
        assert lm.reap_dead_claims() == 0
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(30)
    assert lm.held_lanes == 1
    claims = [lm.claim_lane() for _ in range(3)]
    assert [c.index for c in claims] == [0, 2, 3]
    assert lm.reap_dead_claims() == 1
    assert lm.claim_lane().index == 1


def test_a_link_at_the_claims_file_is_refused_and_never_written_through(q, scratch, directory, lm):
    elsewhere = os.path.join(scratch, "victim")
    os.rename(os.path.join(directory, "lanes.claims"), elsewhere)
    os.symlink(elsewhere, os.path.join(directory, "lanes.claims"))
    before = open(elsewhere, "rb").read()
    for make in (lambda: q.LanedMap.open(directory), lambda: q.LanedMap(directory)):
        with pytest.raises(OSError, match="^claims file: "):
            make().claim_lane()
    assert open(elsewhere, "rb").read() == before
