import os
import random
import shutil
import signal
import stat
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from conftest import halt_inside, run_python, start_python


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
    with pytest.raises(ValueError, match=rf"(?m)^{message}$"):
        q.LanedMap(directory, *args)
    assert not os.path.exists(directory)


def test_mismatches(q, directory, lm):
    cases = [
        (lambda: q.LanedMap(directory, lanes=2), "the claims file was laid out for a different lane count"),
        (lambda: q.LanedMap(directory, lanes=8), "the claims file was laid out for a different lane count"),
        (lambda: q.LanedMap(directory, nodes_per_lane=128), "lane: versioned map layout mismatch"),
        (lambda: q.LanedMap(directory, max_pins=8), "lane: epoch table: epoch table layout mismatch"),
        (lambda: q.LanedMap.open(directory + "x"), "attaching to the laned map: IoError(NotFound)"),
        (lambda: q.LanedMap.open(directory, lanes=0), "the claims file was laid out for a different lane count"),
    ]
    for make, message in cases:
        with pytest.raises(OSError) as raised:
            make()
        assert str(raised.value) == message
    # A sound claims file of another lane count: its note names both counts, also where
    # the file is shorter than the count asked for would make it.
    claims = os.path.join(directory, "lanes.claims")
    wider = directory + "-wider"
    q.LanedMap(wider, lanes=8)  # every lane file in place, and the claims file of four lanes
    shutil.copy(claims, os.path.join(wider, "lanes.claims"))
    for make, at, asked in ((lambda: q.LanedMap(directory, lanes=2), directory, 2),
                            (lambda: q.LanedMap.open(wider, lanes=8), wider, 8)):
        with pytest.raises(OSError) as raised:
            make()
        assert str(raised.value) == "the claims file was laid out for a different lane count"
        assert raised.value.__notes__[1:] == [
            f"{at}/lanes.claims holds a file of this kind made with lanes 4; this call asks for lanes {asked}"]
    # Made before the claims check refused the call, and removed with the refusal.
    assert not os.path.exists(os.path.join(directory, "lane7.bin"))
    assert not os.path.exists(directory + "x")
    assert q.LanedMap.open(directory).lanes == 4


def test_a_claims_file_that_is_no_claims_file_says_what_it_holds(q, scratch):
    # Only a sound claims file made for another lane count is one "laid out for a different
    # lane count"; anything else at its path, a truncated or damaged claims file included,
    # is said for what it is, and left as it is.
    magic = b"1MLCENAL"
    cases = {
        "truncated": (magic + (2).to_bytes(8, "little") + bytes(80),
                      "is 96 bytes on disk, shorter than the 192 bytes its header calls for: it was truncated or"
                      " damaged"),
        "truncated in its header": (magic + b"\x02", "is 9 bytes on disk, shorter than the 16 bytes of a claims"
                                    " file's header: it was truncated or damaged"),
        "another count, cut short": (magic + (8).to_bytes(8, "little") + bytes(176),
                                     "is 192 bytes on disk, shorter than the 576 bytes its header calls for: it was"
                                     " truncated or damaged"),
        "a count no map has": (magic + (2**63).to_bytes(8, "little") + bytes(176),
                               "holds a lane count of 9223372036854775808, which no laned map has (1 to 4096): it is"
                               " damaged; it is left as it is"),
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


def wrong_lane(lane):
    return f"this key belongs to lane {lane} and must be written through that lane"


def test_a_write_through_the_wrong_lane_is_refused_and_changes_nothing(q, lm):
    zero, one = lm.claim_lane(), lm.claim_lane()
    zero.insert(7, 70)
    zero.insert(8, 80)
    writes = {
        "insert": lambda: one.insert(7, 71),
        "insert_at": lambda: one.insert_at(7, 71, 10**6),
        "insert_many": lambda: one.insert_many([(100, 1), (7, 71), (101, 1)]),  # refused before any is written
        "remove": lambda: one.remove(7),
        "remove_at": lambda: one.remove_at(7, 10**6),
    }
    for name, write in writes.items():
        with pytest.raises(q.WrongLane) as raised:
            write()
        assert str(raised.value) == wrong_lane(0), name
        with lm.pin() as pin:
            seen = (lm.get(7), lm.lane_of(7), lm.get_many([100, 101]), len(lm), pin.scan())
        assert seen == (70, 0, [None, None], 2, [(7, 70), (8, 80)]), name
    assert zero.insert(7, 72) == 70
    assert one.insert_many([(100, 1), (101, 2), (100, 3)]) == [None, None, 1]
    assert one.remove(12345) is None
    # A removed key belongs to no lane: whoever puts it next owns it.
    assert zero.remove(8) == 80
    assert one.insert(8, 81) is None
    assert (lm.get(8), lm.lane_of(8)) == (81, 1)
    with pytest.raises(q.WrongLane) as raised:
        zero.insert(8, 82)
    assert str(raised.value) == wrong_lane(1)
    assert zero.insert_at(3, 30, 10**6) is None
    assert zero.remove_at(3, 10**6 + 1) == 30
    zero.release()
    one.release()


def test_a_killed_writers_key_is_written_through_its_lane(q, directory, lm):
    # The writer holding lane 0 puts key 5 and is killed: its lane stays held, so the
    # next writer is handed lane 1, through which key 5 is refused; claim_lane_for
    # takes lane 0 over from the dead writer at once, and the write through it reads back.
    run_python(f"""
        import os, signal, _quenlor as q
        claim = q.LanedMap.open({directory!r}).claim_lane()
        claim.insert(5, 50)
        os.kill(os.getpid(), signal.SIGKILL)
    """, check=False)
    with lm.claim_lane() as claim:
        assert claim.index == 1
        with pytest.raises(q.WrongLane) as raised:
            claim.insert(5, 60)
        assert str(raised.value) == wrong_lane(0)
    with lm.claim_lane_for(5) as claim:
        assert claim.index == 0
        assert claim.insert(5, 60) == 50
    with lm.pin() as pin:
        assert (lm.get(5), lm.lane_of(5), len(lm), pin.scan()) == (60, 0, 1, [(5, 60)])


def test_a_writer_killed_holding_every_lane_hands_one_to_the_next_writer(q, directory, lm):
    # Killed while it holds all four lanes, with a key put through one: the next
    # writer's claim_lane finds none free and takes a dead writer's lane over at once,
    # and a second writer of its own takes another, never the same one.
    run_python(f"""
        import os, signal, _quenlor as q
        m = q.LanedMap.open({directory!r})
        claims = [m.claim_lane() for _ in range(4)]
        claims[2].insert(9, 90)
        os.kill(os.getpid(), signal.SIGKILL)
    """, check=False)
    assert lm.held_lanes == 4
    with lm.claim_lane() as first, lm.claim_lane() as second:
        assert first.index != second.index
        assert lm.held_lanes == 2
        lane = first if first.index == 2 else second if second.index == 2 else None
        if lane is not None:
            assert lane.insert(9, 91) == 90
    assert lm.get(9) in (90, 91)


def test_a_key_current_in_two_lanes_reads_once_and_is_written_through_the_lower(q, lm):
    # Undoing a removal after its key moved to another lane leaves the key current in
    # both: reads answer lane 0's entry alone, and lane 1 may no longer write it.
    zero, one = lm.claim_lane(), lm.claim_lane()
    zero.insert(4, 40)
    zero.remove_at(4, 10**6)
    one.insert(4, 41)
    assert lm.void_epoch(10**6) == 1
    with lm.pin() as pin:
        assert (lm.get(4), lm.lane_of(4), pin.get(4), pin.scan(), pin.scan_from(limit=1)) == (
            40, 0, 40, [(4, 40)], ([(4, 40)], 4))
    for write in (lambda: one.insert(4, 42), lambda: one.remove(4)):
        with pytest.raises(q.WrongLane) as raised:
            write()
        assert str(raised.value) == wrong_lane(0)
    assert zero.remove(4) == 40
    assert (lm.get(4), lm.lane_of(4)) == (41, 1)  # lane 1's entry is the key's now
    zero.release()
    one.release()


def test_lanes_written_before_spans_were_kept_are_looked_in_for_every_key(q, directory, lm):
    # A directory an earlier build wrote has entries and no spans in its claim slots:
    # its lanes may hold any key, so their keys are still found and still refused
    # through another lane.
    zero, one = lm.claim_lane(), lm.claim_lane()
    zero.insert(10, 100)
    one.insert(10**9, 1)
    zero.release()
    one.release()
    with open(os.path.join(directory, "lanes.claims"), "r+b") as f:
        for lane in range(4):
            os.pwrite(f.fileno(), bytes(48), 64 + 64 * lane + 16)
    assert (lm.get(10), lm.lane_of(10**9), lm.get(10**9)) == (100, 1, 1)
    with lm.claim_lane() as zero, lm.claim_lane() as one:
        with pytest.raises(q.WrongLane) as raised:
            one.insert(10, 101)
        assert str(raised.value) == wrong_lane(0)
        with pytest.raises(q.WrongLane) as raised:
            zero.insert(10**9, 2)
        assert str(raised.value) == wrong_lane(1)
        assert zero.insert(11, 110) is None and one.insert(10**9 + 1, 2) is None
    assert (lm.get(11), lm.lane_of(11), lm.get(10**9 + 1), lm.lane_of(10**9 + 1)) == (110, 0, 2, 1)


RACER = """
    import os, sys, time, _quenlor as q
    directory, go, keys = sys.argv[1], sys.argv[2], int(sys.argv[3])
    claim = q.LanedMap.open(directory, nodes_per_lane=1024).claim_lane()
    print(claim.index, flush=True)
    deadline = time.monotonic() + 60
    while not os.path.exists(go) and time.monotonic() < deadline:
        pass
    outcome = []
    for k in range(keys):
        try:
            outcome.append("put" if claim.insert(k, claim.index * 1_000_000 + k) is None else "?")
        except q.WrongLane as e:
            outcome.append(str(e).split()[5])  # the lane named
    print(" ".join(outcome), flush=True)
"""


def test_writers_racing_to_put_one_new_key_leave_it_one_owner(q, scratch, directory):
    # Four processes on four lanes put the same new keys, starting together: each key
    # has exactly one owner, every other writer was refused naming its lane, and reads
    # and a pinned scan answer the owner's value once.
    keys, go = 3000, os.path.join(scratch, "go")
    lm = q.LanedMap(directory, nodes_per_lane=1024)
    racers = [start_python(RACER, directory, go, keys) for _ in range(4)]
    try:
        lanes = [int(r.stdout.readline()) for r in racers]
        assert sorted(lanes) == [0, 1, 2, 3]
        open(go, "w").close()
        ends = [r.communicate(timeout=100) for r in racers]
    finally:
        for r in racers:
            r.kill()
            r.wait(30)
    outcomes = [out.split() for out, _ in ends]
    assert all(len(o) == keys for o in outcomes), [err for _, err in ends]
    with lm.pin() as pin:
        scanned = pin.scan(limit=10 * keys)
    assert [k for k, _ in scanned] == list(range(keys))
    for k in range(keys):
        owners = [lane for lane, o in zip(lanes, outcomes) if o[k] == "put"]
        assert len(owners) == 1, (k, [o[k] for o in outcomes])
        owner = owners[0]
        assert [o[k] for lane, o in zip(lanes, outcomes) if lane != owner] == [str(owner)] * 3
        assert (lm.get(k), lm.lane_of(k), scanned[k][1]) == (owner * 1_000_000 + k, owner, owner * 1_000_000 + k)
    assert len(lm) == keys


STORM_KEYS = 32
# The writer's record, in a file it maps: the key and value of the write it tries (key
# -1 while it records a new one), the count of writes acknowledged, then for each key
# the value of its last acknowledged write (UNTOUCHED: none; NONE: a removal). Mapped,
# not written out: a signal is taken on the way out of the kernel, so a writer making a
# system call beside every write is stopped or killed just after one nearly every time,
# and never inside its write.
UNTOUCHED, NONE = -2, -1
STORM_WRITER = """
    import mmap, random, sys, _quenlor as q
    directory, record_path, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    m = q.LanedMap.open(directory)
    rnd = random.Random(seed)
    own = m.claim_lane()  # a free lane: a killed writer's lanes stay held until taken over
    claims = {own.index: own}
    with open(record_path, "r+b") as f:
        record = memoryview(mmap.mmap(f.fileno(), 0)).cast("q")
    for n in range(10**9):
        k = rnd.randrange(%d)
        v = None if rnd.random() < 0.25 else seed * 10**7 + n
        record[0] = -1
        record[1] = %d if v is None else v
        record[0] = k
        write = (lambda c: c.remove(k)) if v is None else (lambda c: c.insert(k, v))
        try:
            write(own)
        except q.WrongLane as e:
            lane = int(str(e).split()[5])
            if lane not in claims:
                claims[lane] = m.claim_lane_for(k)  # taken over from the writer that died
            assert claims[lane].index == lane
            write(claims[lane])
        record[3 + k] = record[1]
        record[2] += 1
""" % (STORM_KEYS, NONE)


def storm_record(path):
    """The record of a storm writer: (tried key, tried value) or None, the count of
    acknowledged writes, and for each key its last acknowledged value or UNTOUCHED."""
    with open(path, "rb") as f:
        words = struct.unpack(f"<{3 + STORM_KEYS}q", f.read())
    value = lambda w: None if w == NONE else w
    tried = (words[0], value(words[1])) if words[0] >= 0 else None
    return tried, words[2], [w if w == UNTOUCHED else value(w) for w in words[3:]]


def lane_word(directory, name, at):
    with open(os.path.join(directory, name), "rb") as f:
        return int.from_bytes(os.pread(f.fileno(), 8, at), "little")


def test_writers_killed_mid_write_leave_every_key_its_last_acknowledged_value(q, scratch, directory, lm):
    # Writers insert and remove keys of a small set, each through its own lane, or on
    # WrongLane through the key's lane taken over from the writer that held it; each is
    # killed -9 at a random moment or stopped until it stands inside a write or with its
    # mark set, and killed there. After each death every key holds what its last
    # acknowledged write left (or what the write under way left), and a pinned scan
    # lists each key once with the value get answers.
    kills = int(os.environ.get("QUENLOR_LANED_STORM_KILLS", "24"))
    rnd = random.Random(78)
    model = {k: None for k in range(STORM_KEYS)}

    def inside():
        return any(lane_word(directory, f"lane{i}.bin", 40) % 2 or lane_word(directory, "lanes.claims", 96 + 64 * i) % 2
                   for i in range(4))

    for cycle in range(kills):
        record_path = os.path.join(scratch, f"record{cycle}")
        with open(record_path, "wb") as f:
            f.write(struct.pack(f"<{3 + STORM_KEYS}q", -1, 0, 0, *[UNTOUCHED] * STORM_KEYS))
        writer = start_python(STORM_WRITER, directory, record_path, cycle + 1)
        deadline = time.monotonic() + 60
        while storm_record(record_path)[1] == 0 and time.monotonic() < deadline:
            assert writer.poll() is None, writer.stderr.read()
            time.sleep(0.001)
        if cycle % 2:
            halt_inside(writer, inside)
        else:
            time.sleep(rnd.random() * 0.01)
            writer.kill()
            writer.wait(60)
        assert writer.returncode == -signal.SIGKILL, writer.stderr.read()
        tried, _, acknowledged = storm_record(record_path)
        for k, v in enumerate(acknowledged):
            if v != UNTOUCHED:
                model[k] = v
        for k in range(STORM_KEYS):
            allowed = {model[k]} | ({tried[1]} if tried and tried[0] == k else set())
            got = lm.get(k)
            assert got in allowed, (cycle, k, got, allowed)
            assert (lm.lane_of(k) is None) == (got is None), (cycle, k)
            model[k] = got
        with lm.pin() as pin:
            scanned = pin.scan()
        assert scanned == sorted((k, v) for k, v in model.items() if v is not None), cycle


def test_the_merged_scan(lm):
    zero, one = lm.claim_lane(), lm.claim_lane()
    for k in (1, 3, 5):
        zero.insert(k, k * 10)
    for k in (2, 4, 6, 8):
        one.insert(k, k * 100)
    with lm.pin() as pin:
        assert pin.scan_from(limit=3) == ([(1, 10), (2, 200), (3, 30), (4, 400), (5, 50)], 5)
        assert pin.scan_from(low=6, limit=3) == ([(6, 600), (8, 800)], 8)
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
    for make, context in ((lambda: q.LanedMap.open(directory), "attaching to"),
                          (lambda: q.LanedMap(directory), "opening")):
        with pytest.raises(OSError, match=rf"(?m)^{context} the laned map: IoError\(FilesystemLoop\)$"):
            make().claim_lane()
    assert open(elsewhere, "rb").read() == before
