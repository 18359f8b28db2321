"""HashMap and KvMap: the shared hash map from Python."""
import mmap
import os
import struct

import pytest

from conftest import assert_refused, kill_under_way, run_python

ASSERTION = "assertion failed: capacity >= 2"


def k8(n):
    return struct.pack("<Q", n)


def test_hash_map_operations(q, scratch):
    path = os.path.join(scratch, "m")
    m = q.HashMap(path, 64, 8, 8)
    assert repr(m) == "<quenlor.HashMap len=0 capacity=64>"
    assert (m.capacity, m.key_size, m.value_size, m.tombstones) == (64, 8, 8, 0)
    assert os.path.getsize(path) == 64 + 64 * 64
    assert m.insert(k8(1), k8(10)) == "inserted" and m.insert(k8(1), k8(11)) == "updated"
    assert m.get(k8(1)) == k8(11) and m.get(k8(2)) is None and k8(1) in m and k8(2) not in m
    assert m.compare_exchange(k8(1), k8(11), k8(12)) == (True, k8(11))
    assert m.compare_exchange(k8(1), k8(11), k8(13)) == (False, k8(12))
    with pytest.raises(OSError, match=r"(?m)^comparing and exchanging: KeyAbsent$"):
        m.compare_exchange(k8(2), k8(0), k8(0))
    assert m.remove(k8(1)) == k8(12) and m.remove(k8(1)) is None
    assert len(m) == 0 and m.tombstones == 1
    m.insert(k8(3), k8(3))
    m.clear()
    assert len(m) == 0 and m.tombstones == 0 and m.get(k8(3)) is None
    with m as same:
        assert same is m
    assert m.insert(k8(4), k8(4)) == "inserted"
    assert q.HashMap(path, 64, 8, 8).get(k8(4)) == k8(4), "a second object on the path sees the entries"
    assert q.HashMap.open(path, 64, 8, 8).get(k8(4)) == k8(4)


def test_batches_and_argument_types(q, scratch):
    m = q.HashMap(os.path.join(scratch, "m"), 4, 8, 8)
    assert m.insert_many([]) == 0 and m.get_many([]) == []
    assert m.insert_many([(k8(1), k8(1)), (bytearray(k8(2)), list(k8(2)))]) == 2
    with pytest.raises(OSError, match=r"(?m)^inserting: PayloadTooLarge$"):
        m.insert_many([(k8(3), k8(3)), (b"short", k8(0)), (k8(5), k8(5))])
    assert m.get(k8(3)) == k8(3) and m.get(k8(5)) is None, "the pairs before the refused one stay"
    assert m.insert_many([(k8(6), k8(6)), (k8(7), k8(7)), (k8(8), k8(8))]) == 1, "one free entry"
    assert m.insert(k8(9), k8(9)) is None and m.insert(k8(1), k8(0)) == "updated"
    assert m.get_many([bytearray(k8(1)), k8(9)]) == [k8(0), None]
    with pytest.raises(TypeError):
        m.get("12345678")
    with pytest.raises(TypeError):
        m.get_many("12345678")
    with pytest.raises(OSError, match=r"(?m)^reading: PayloadTooLarge$"):
        m.get(b"short")
    with pytest.raises(OSError, match=r"(?m)^reading: PayloadTooLarge$"):
        m.get_many([k8(1), b"short"])
    with pytest.raises(OSError, match=r"(?m)^looking up: PayloadTooLarge$"):
        b"short" in m
    with pytest.raises(OSError, match=r"(?m)^removing: PayloadTooLarge$"):
        m.remove(b"short")
    with pytest.raises(OSError, match=r"(?m)^inserting: PayloadTooLarge$"):
        m.insert(k8(1), b"short")

    keys_only = q.HashMap(os.path.join(scratch, "set"), 16, 8, 0)
    assert keys_only.insert(k8(1), b"") == "inserted"
    assert keys_only.get(k8(1)) == b"" and keys_only.get(k8(2)) is None


@pytest.mark.parametrize(
    "args, refused, message",
    [
        ((1, 8, 8), True, ASSERTION),
        ((16, 0, 8), False, "opening the map: PayloadTooLarge"),
        ((16, 40, 9), False, "opening the map: PayloadTooLarge"),
        ((1, 0, 8), False, "opening the map: PayloadTooLarge"),  # the widths are checked first
        # No file keeps the capacity (it named a file that does not exist as a mismatch).
        ((2**32, 8, 8), True, "capacity must be at most 4294967295: a map's file keeps its capacity in 32 bits"),
        ((2**63, 8, 8), True, "capacity must be at most 4294967295: a map's file keeps its capacity in 32 bits"),
    ],
)
def test_constructor_refusals_make_no_file(q, scratch, args, refused, message):
    path = os.path.join(scratch, "m")
    if refused:
        assert_refused(lambda: q.HashMap(path, *args), message)
    else:
        with pytest.raises(OSError, match="(?m)^" + message.replace("(", r"\(") + "$"):
            q.HashMap(path, *args)
    assert os.listdir(scratch) == []


def test_attach_checks(q, scratch):
    path = os.path.join(scratch, "m")
    with pytest.raises(OSError, match=r"(?m)^attaching to the map: IoError\(NotFound\)$"):
        q.HashMap.open(path, 16, 8, 8)
    assert os.listdir(scratch) == []
    with pytest.raises(OSError, match=r"(?m)^attaching to the map: PayloadTooLarge$"):
        q.HashMap.open(path, 16, 40, 9)
    q.HashMap(path, 16, 40, 8)
    for args in [(32, 40, 8), (16, 8, 8), (16, 40, 0)]:
        with pytest.raises(OSError, match=r"(?m)^opening the map: LayoutMismatch$"):
            q.HashMap(path, *args)
    assert_refused(lambda: q.HashMap.open(path, 16 + 2**32, 40, 8),
                   "capacity must be at most 4294967295: a map's file keeps its capacity in 32 bits")


def test_kv_map(q, scratch):
    path = os.path.join(scratch, "kv")
    kv = q.KvMap(path)
    assert os.path.getsize(path) == 64 + 64 * 1024 and repr(kv) == "<quenlor.KvMap holding 0>"
    assert kv.insert(5, 7) is True and kv.insert(5, 8) is False
    assert kv.get(5) == 8 and 5 in kv and kv.get(6) is None and 6 not in kv
    assert kv.insert(2**64 - 1, 0) is True
    with pytest.raises(OverflowError):
        kv.insert(-1, 0)
    assert kv.insert_many([(1, 1), (1, 2)]) == [True, False]
    assert kv.insert_many([]) == [] and kv.get_many([]) == [] and kv.get_many([1, 9]) == [2, None]
    with pytest.raises(TypeError):
        kv.insert_many("ab")
    assert len(kv) == 3 and repr(kv) == "<quenlor.KvMap holding 3>"
    assert q.KvMap(path, 1000).get(5) == 8, "1000 rounds to 1024"
    with kv as same:
        assert same is kv
    # The same file through the byte-keyed map.
    assert q.HashMap.open(path, 1024, 8, 8).get(struct.pack("<Q", 5)) == struct.pack("<Q", 8)


@pytest.mark.parametrize("capacity, entries", [(0, 2), (1, 2), (3, 4), (1000, 1024)])
def test_kv_map_rounding(q, scratch, capacity, entries):
    path = os.path.join(scratch, "kv")
    q.KvMap(path, capacity)
    assert os.path.getsize(path) == 64 + 64 * entries


def test_kv_map_refusals(q, scratch):
    path = os.path.join(scratch, "kv")
    for kwargs in [{"readers": 0}, {"writers": 0}]:
        with pytest.raises(ValueError, match=r"(?m)^a map needs at least one reader and one writer$"):
            q.KvMap(path, **kwargs)
    for capacity in (2**31 + 1, 2**32 + 1, 2**63 + 1):
        assert_refused(lambda: q.KvMap(path, capacity), "capacity must be at most 2147483648: a map's file keeps its"
                       " capacity, rounded up to a power of two, in 32 bits")
    assert os.listdir(scratch) == []
    kv = q.KvMap(path, 2)
    assert kv.insert(1, 1) and kv.insert(2, 2)
    with pytest.raises(OSError, match=r"(?m)^inserting: map: Full$"):
        kv.insert(3, 3)
    assert kv.insert(1, 5) is False
    with pytest.raises(OSError, match=r"(?m)^inserting: map: Full$"):
        kv.insert_many([(2, 0), (3, 3)])
    assert kv.get(2) == 0
    # Set-form and map-form files refuse each other; the set form is the 8/0 geometry.
    q.HashMap(os.path.join(scratch, "set"), 1024, 8, 0)
    with pytest.raises(OSError, match=r"(?m)^opening the map: map: LayoutMismatch$"):
        q.KvMap(os.path.join(scratch, "set"))


def test_kv_map_refusals_are_raised_and_never_printed(q, scratch):
    # A shape mismatch and an I/O failure are each raised, with the path in a note, and
    # nothing is written to standard error beside them (an I/O failure printed a line).
    path = os.path.join(scratch, "kv")
    q.KvMap(path, 1024)
    locked = os.path.join(scratch, "locked")
    os.mkdir(locked, 0o555)
    child = run_python(
        """
        import _quenlor as q, os, sys
        for path, capacity in ((sys.argv[1], 2048), (sys.argv[2], 4), (sys.argv[2] + "/missing/kv", 4)):
            try:
                q.KvMap(path, capacity)
            except OSError as e:
                print(type(e).__name__, e, "|", e.__notes__[0])
        if os.getuid() == 0:
            os.setgid(65534); os.setuid(65534)
        try:
            q.KvMap(sys.argv[2] + "/kv", 4)
        except OSError as e:
            print(type(e).__name__, e, "|", e.__notes__[0])
        """,
        path, locked,
    )
    assert child.stdout.splitlines() == [
        f"OSError opening the map: map: LayoutMismatch | path: '{path}'",
        f"IsADirectoryError opening the map: map: IoError(IsADirectory) | path: '{locked}'; the path names a"
        " directory: name a file in it",
        f"FileNotFoundError opening the map: map: IoError(NotFound) | path: '{locked}/missing/kv'; the file (or a"
        " directory on its way) was not found: an open attaches only to what a constructor has made, and a"
        " constructor needs its directory to exist",
        f"PermissionError opening the map: map: IoError(PermissionDenied) | path: '{locked}/kv'; permission denied:"
        " this user may not open the file (or search its directory)",
    ]
    assert child.stderr == ""


def test_processes_share_one_map(q, scratch):
    path = os.path.join(scratch, "m")
    code = """
        import _quenlor as q, struct, sys
        m = q.HashMap(sys.argv[1], 4096, 8, 8)
        base = int(sys.argv[2])
        for i in range(500):
            assert m.insert(struct.pack("<Q", base + i), struct.pack("<Q", base)) == "inserted"
    """
    children = [run_python(code, path, 1000 * p, check=False) for p in range(4)]
    assert all(c.returncode == 0 for c in children), [c.stderr for c in children]
    m = q.HashMap(path, 4096, 8, 8)
    assert len(m) == 2000
    assert all(m.get(k8(1000 * p + i)) == k8(1000 * p) for p in range(4) for i in range(0, 500, 7))


def test_observed_map_records(q, scratch):
    m = q.HashMap(os.path.join(scratch, "m"), 16, 8, 8)
    registration = m.observe()
    with pytest.raises(ValueError, match="already observed"):
        m.observe()
    m.insert(k8(1), k8(1))
    m.get(k8(1))
    registration.close()


# A writer in a tight loop of inserts, replacements and removes of keys of its own, each
# value naming its key and a sequence number (two words, or one for a KvMap).
KILLED_WRITER = """
import struct, sys, _quenlor
kv = sys.argv[3] == "kv"
m = _quenlor.KvMap(sys.argv[1], 4096) if kv else _quenlor.HashMap(sys.argv[1], 4096, 8, 16)
first = int(sys.argv[2])
print("ready", flush=True)
t = 0
while True:
    key, seq = first + t % 32, t + 1
    if kv:
        m.insert(key, key << 32 | seq)
    elif t // 32 % 3 == 2:
        m.remove(struct.pack("<Q", key))
    else:
        m.insert(struct.pack("<Q", key), struct.pack("<QQ", seq, seq ^ key * 7919))
    t += 1
"""


@pytest.mark.parametrize("form", ["hash", "kv"])
def test_writers_killed_in_a_tight_loop_never_leave_an_entry_stuck(q, scratch, form):
    path = os.path.join(scratch, "m")
    m = q.KvMap(path, 4096) if form == "kv" else q.HashMap(path, 4096, 8, 16)
    for round in range(10):
        first = round * 32
        kill_under_way(KILLED_WRITER, path, first, form, after=0.01 + 0.002 * round)
        for key in range(first, first + 32):  # every key answers, whole
            if form == "kv":
                got = m.get(key)
                assert got is None or got >> 32 == key
                m.insert(key, key << 32)
            else:
                got = m.get(k8(key))
                if got is not None:
                    seq, check = struct.unpack("<QQ", got)
                    assert check == seq ^ key * 7919
                assert m.insert(k8(key), bytes(16)) in ("inserted", "updated")



@pytest.mark.parametrize("past", [1, 2**63, 2**64 - 1])
def test_a_damaged_count_word_is_named(q, scratch, past):
    """A count past the capacity can only be damage: len() says so, whatever the value
    (past the index range it raised an OverflowError with no message)."""
    for make, capacity, shown in [(lambda p: q.HashMap(p, 16, 8, 8), 16, "<quenlor.HashMap len=damaged capacity=16>"),
                                  (q.KvMap, 1024, "<quenlor.KvMap holding damaged>")]:
        path = os.path.join(scratch, f"m{capacity}")
        m = make(path)
        assert len(m) == 0
        count = min(capacity + past, 2**64 - 1)
        with open(path, "r+b") as f, mmap.mmap(f.fileno(), 64) as header:
            struct.pack_into("<Q", header, 8, count)
        with pytest.raises(OSError) as info:
            len(m)
        assert str(info.value) == (
            f"reading the length: the count word reads {count}, more than the {capacity} entries the map"
            " holds: the file is damaged"
        )
        assert repr(m) == shown  # a repr never raises, nor shows the damaged word as a count
    # The tombstone count is refused the same way (it was answered as the word read).
    m = q.HashMap(os.path.join(scratch, "tombs"), 16, 8, 8)
    count = min(16 + past, 2**64 - 1)
    with open(os.path.join(scratch, "tombs"), "r+b") as f, mmap.mmap(f.fileno(), 64) as header:
        struct.pack_into("<Q", header, 24, count)
    with pytest.raises(OSError) as info:
        m.tombstones
    assert str(info.value) == (
        f"reading the tombstones: the count word reads {count}, more than the 16 entries the map holds: the file"
        " is damaged"
    )


WIDER = ("for wider keys or values, a BTreeMap keeps fixed widths of up to 4294967295 bytes each, in key order; "
         "or keep each value in an Arena, whose intern_bytes answers an int reference, and map the key to that "
         "reference as 8 bytes")


def test_widths_past_a_slot_name_what_takes_them(q, scratch):
    """A cache of 200-byte values: the map refuses them as it does, and its note names what
    takes them; following it, a BTreeMap of those widths holds them."""
    path = os.path.join(scratch, "m")
    for make, context in ((q.HashMap, "opening the map"), (q.HashMap.open, "attaching to the map")):
        with pytest.raises(OSError) as info:
            make(path, 16, 8, 200)
        assert str(info.value) == f"{context}: PayloadTooLarge"
        assert info.value.__notes__[1:] == ["value_size must be 0 to 40 bytes; given value_size=200", WIDER]
    with pytest.raises(OSError) as info:  # an empty key is no matter of width
        q.HashMap(path, 16, 0, 8)
    assert WIDER not in info.value.__notes__
    wide = q.BTreeMap(path, 64, 8, 200)
    wide.insert(k8(1), b"v" * 200)
    assert wide.get(k8(1)) == b"v" * 200
