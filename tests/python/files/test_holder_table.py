import os
import time

import pytest

from conftest import run_python, start_python

RESERVED = [0, 2**64 - 1]


def test_claim_reserve_publish_release(q, scratch):
    t = q.HolderTable(os.path.join(scratch, "h"), 2)
    assert (t.claim(11), t.claim(12), t.claim(13)) == (0, 1, None)
    t.release(0)
    assert t.reserve() == 0
    assert t.payload(0) is None  # reserved reads as nobody's payload ...
    assert t.live == 2  # ... but counts as held
    t.publish(0, 99)
    assert (t.payload(0), t.payload(1)) == (99, 12)
    t.release(1)
    assert t.payload(1) is None and t.live == 1
    assert t.capacity == 2


def test_repr_counts_published_and_reserved(q, scratch):
    t = q.HolderTable(os.path.join(scratch, "h"), 8)
    for p in (1, 2, 3):
        t.claim(p)
    t.reserve()
    assert repr(t) == "<quenlor.HolderTable 4 of 8 held>"


@pytest.mark.parametrize("payload", RESERVED)
def test_reserved_payloads_are_refused_before_a_slot_is_taken(q, scratch, payload):
    t = q.HolderTable(os.path.join(scratch, "h"), 1)
    with pytest.raises(ValueError, match=f"^payload {payload} collides with a reserved state$"):
        t.claim(payload)
    assert t.live == 0
    slot = t.reserve()
    with pytest.raises(ValueError, match="collides with a reserved state"):
        t.publish(slot, payload)
    assert t.payload(slot) is None and t.live == 1


@pytest.mark.parametrize("call", [
    lambda t, s: t.publish(s, 5),
    lambda t, s: t.payload(s),
    lambda t, s: t.release(s),
])
@pytest.mark.parametrize("slot", [3, 4, 2**64 - 1])
def test_slots_beyond_the_table_are_refused(q, scratch, call, slot):
    t = q.HolderTable(os.path.join(scratch, "h"), 3)
    t.claim(7)
    with pytest.raises(ValueError, match=f"^slot {slot} is beyond the table's 3 slots$"):
        call(t, slot)
    assert t.live == 1


def test_capacity_errors(q, scratch):
    path = os.path.join(scratch, "h")
    with pytest.raises(ValueError, match=r"(?m)^capacity must be at least one$"):
        q.HolderTable(path, 0)
    assert not os.path.exists(path)
    with pytest.raises(OSError, match="(?m)^attaching to the holder table: EmptyCapacity$"):
        q.HolderTable.open(path, 0)
    # A table whose length cannot be mapped is refused before the file is touched.
    with pytest.raises(OSError, match=r"(?m)^opening the holder table: IoError\(InvalidInput\)$"):
        q.HolderTable(path, 2**62)
    assert not os.path.exists(path)


def test_files_of_other_sizes_and_layouts(q, scratch):
    empty = os.path.join(scratch, "empty")
    open(empty, "wb").close()
    q.HolderTable(empty, 4)
    assert os.path.getsize(empty) == 64 + 64 * 4

    short = os.path.join(scratch, "short")
    with open(short, "wb") as f:
        f.write(b"\0" * 100)
    with pytest.raises(OSError, match="(?m)^opening the holder table: LayoutMismatch$"):
        q.HolderTable(short, 4)

    with pytest.raises(OSError, match="(?m)^attaching to the holder table: LayoutMismatch$"):
        q.HolderTable.open(empty, 3)
    with pytest.raises(OSError, match="(?m)^opening the holder table: LayoutMismatch$"):
        q.HolderTable(empty, 3)  # long enough, but built for 4 slots
    with pytest.raises(OSError, match=r"(?m)^attaching to the holder table: IoError\(NotFound\)$"):
        q.HolderTable.open(os.path.join(scratch, "missing"), 4)
    with pytest.raises(ValueError, match=r"(?m)^embedded null character in path$"):
        q.HolderTable(os.path.join(scratch, "a\0b"), 4)

    # open attaches what the constructor built, and sees its slots.
    t = q.HolderTable.open(empty, 4)
    q.HolderTable(empty, 4).claim(5)
    assert t.payload(0) == 5


# A creator that died mid-initialisation leaves the first word at 1.
def test_constructor_times_out_on_an_unfinished_header(q, scratch):
    path = os.path.join(scratch, "stuck")
    with open(path, "wb") as f:
        f.write((1).to_bytes(8, "little") + b"\0" * (64 + 64 * 2 - 8))
    started = time.monotonic()
    with pytest.raises(OSError, match=r"(?m)^opening the holder table: IoError\(TimedOut\)$"):
        q.HolderTable(path, 2)
    assert time.monotonic() - started >= 4.5
    with pytest.raises(OSError, match="(?m)^attaching to the holder table: LayoutMismatch$"):
        q.HolderTable.open(path, 2)


def test_processes_share_slots_and_nothing_is_swept(q, scratch):
    path = os.path.join(scratch, "h")
    t = q.HolderTable(path, 4)
    run_python("""
        import sys, _quenlor
        t = _quenlor.HolderTable(sys.argv[1], 4)
        assert t.claim(1000) == 0
        assert t.claim(1001) == 1
        t.release(0)
        """, path)
    # The child exited holding slot 1: it stays held.
    assert (t.payload(0), t.payload(1), t.live) == (None, 1001, 1)
    assert t.claim(5) == 0


def test_racing_creators_build_one_table(q, scratch):
    path = os.path.join(scratch, "h")
    go = os.path.join(scratch, "go")
    child = """
        import os, sys, time, _quenlor
        while not os.path.exists(sys.argv[2]):
            time.sleep(0.001)
        t = _quenlor.HolderTable(sys.argv[1], 16)
        print(t.claim(os.getpid()))
        """
    procs = [start_python(child, path, go) for _ in range(6)]
    open(go, "w").close()
    slots = []
    for p in procs:
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
        slots.append(int(out))
    assert sorted(slots) == list(range(6))
    t = q.HolderTable.open(path, 16)
    assert t.live == 6
    assert sorted(t.payload(s) for s in range(6)) == sorted(p.pid for p in procs)


def test_docstrings_and_signatures(q):
    assert q.HolderTable.__text_signature__ == "(path, capacity)"
    assert q.HolderTable.__doc__ == (
        "A table of slots each holding a 64-bit payload, taken and given back\n"
        "by any process that maps it.")
    assert q.HolderTable.live.__doc__ == "How many slots are held right now."
    assert q.HolderTable.publish.__text_signature__ == "($self, slot, payload)"
    assert q.HolderTable.open.__text_signature__ == "(path, capacity)"
