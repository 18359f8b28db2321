"""Universal: the self-reshaping set of u64 values."""
import os
import struct
import threading

import pytest

from conftest import assert_refused, run_python


def poke_state_word(path, word):
    with open(path + ".state.bin", "r+b") as f:
        f.seek(8)
        f.write(struct.pack("<Q", word))


def test_fresh_set_files_and_getters(q, scratch):
    path = os.path.join(scratch, "s")
    s = q.Universal(path, 16)
    assert sorted(os.listdir(scratch)) == ["s-g0-v0-vec.bin", "s.state.bin"]
    assert (s.strategy, s.migrations, s.generation, s.op_counts) == ("list", 0, 0, (0, 0))
    assert repr(s) == "<quenlor.Universal stored as a list>"
    assert s.insert_many([5, 5, 7]) == 3 and len(s) == 3 and sorted(s.snapshot()) == [5, 5, 7]
    s.migrate_to("map")
    s.migrate_to("map")
    assert s.migrations == 1 and len(s) == 2 and sorted(s.snapshot()) == [5, 7]
    assert "s-g0-v1-map.bin" in os.listdir(scratch) and repr(s) == "<quenlor.Universal stored as a map>"
    s.migrate_to("list")
    assert "s-g0-v2-vec.bin" in os.listdir(scratch) and s.strategy == "list"
    assert s.contains_many([5, 6, 7]) == [True, False, True] and 5 in s and s.contains(7)
    assert s.op_counts == (3, 5)
    s.snapshot()
    len(s)
    s.clear()
    assert s.op_counts == (3, 5), "snapshot, len and clear count nothing"
    assert len(s) == 0 and (s.strategy, s.migrations, s.generation) == ("list", 2, 0)
    with s as same:
        assert same is s
        same.migrate_to("map")
    assert s.strategy == "map"
    assert s.__exit__(None, None, None) is False


def test_refusals(q, scratch):
    path = os.path.join(scratch, "s")
    for make in (q.Universal, q.Universal.reset):  # a reset refuses as the constructor does
        assert_refused(lambda: make(path, 0), "a set holds at least one value")
    assert os.listdir(scratch) == []
    with pytest.raises(OSError, match=r"(?m)^attaching to the set: IoError\(NotFound\)$"):
        q.Universal.open(path, 4)
    one = q.Universal(path, 1)
    assert_refused(lambda: one.migrate_to("map"), "assertion failed: capacity >= 2")
    assert one.strategy == "list" and not any("map" in f for f in os.listdir(scratch))
    with pytest.raises(ValueError, match="^unknown strategy Map, expected list or map$"):
        one.migrate_to("Map")
    one.insert(1)
    with pytest.raises(OSError, match="(?m)^inserting: Full$"):
        one.insert(2)
    assert one.op_counts == (2, 0), "a refused insert still counts"
    with pytest.raises(OSError, match="(?m)^attaching to the set: LayoutMismatch$"):
        q.Universal.open(path, 2)
    with pytest.raises(OverflowError):
        one.insert(-1)
    with pytest.raises(TypeError):
        one.insert_many("12")


@pytest.mark.parametrize("byte", [2, 0xFF])
def test_a_strategy_byte_no_set_writes(q, scratch, byte):
    """Another process's state file is outside input: every call that follows the word,
    the strategy getter and the constructors raise OSError InvalidStrategy with a note of
    the byte found, and the repr says the word is damaged; none raises the panic
    exception."""
    path = os.path.join(scratch, "s")
    s = q.Universal(path, 4)
    poke_state_word(path, byte)
    found = f"the set's state file holds the strategy byte {byte}, which names neither list (0) nor map (1)"
    for call, context in [(lambda: s.insert(1), "inserting"), (lambda: 1 in s, "looking up"),
                          (lambda: s.strategy, "reading"), (lambda: q.Universal(path, 4), "opening the set"),
                          (lambda: q.Universal.open(path, 4), "attaching to the set")]:
        with pytest.raises(OSError, match=f"(?m)^{context}: InvalidStrategy$") as e:
            call()
        assert any(note.startswith(found) for note in e.value.__notes__), (context, e.value.__notes__)
    assert repr(s) == "<quenlor.Universal with a damaged state word>"
    poke_state_word(path, 0)
    assert s.strategy == "list" and 1 not in s


def test_version_wrap_through_a_poked_state_file(q, scratch):
    path = os.path.join(scratch, "s")
    q.Universal(path, 4)
    poke_state_word(path, 0xFFFF_FFFF << 32)
    s = q.Universal(path, 4)  # makes the backing the word names
    s.insert(3)
    s.migrate_to("map")
    assert (s.generation, s.migrations) == (1, 0) and "s-g1-v0-map.bin" in os.listdir(scratch)
    assert s.snapshot() == [3]
    poke_state_word(path, (0xFFFF_FFFF << 32) | (0xFFFF << 16))
    t = q.Universal(path, 4)
    with pytest.raises(OSError, match="(?m)^migrating: VersionExhausted$"):
        t.migrate_to("map")
    assert (t.generation, t.migrations, t.strategy) == (0xFFFF, 0xFFFF_FFFF, "list")


def test_missing_backings(q, scratch):
    path = os.path.join(scratch, "s")
    q.Universal(path, 4).migrate_to("map")
    os.remove(path + "-g0-v1-map.bin")
    with pytest.raises(OSError, match=r"(?m)^attaching to the set: MapError\(IoError\(NotFound\)\)$"):
        q.Universal.open(path, 4)
    assert len(q.Universal(path, 4)) == 0, "the constructor makes it again"
    other = os.path.join(scratch, "t")
    q.Universal(other, 4)
    os.remove(other + "-g0-v0-vec.bin")
    with pytest.raises(OSError, match="(?m)^attaching to the set: VecError$"):
        q.Universal.open(other, 4)


def test_reset_is_followed_and_brings_nothing_back(q, scratch):
    path = os.path.join(scratch, "s")
    s = q.Universal(path, 8)
    s.insert_many([1, 2])
    s.migrate_to("map")
    run_python(
        """
        import _quenlor as q, sys
        r = q.Universal.reset(sys.argv[1], 8)
        assert r.strategy == "list" and len(r) == 0
        """,
        path,
    )
    assert s.strategy == "list" and s.migrations == 0 and len(s) == 0
    s.insert(3)
    s.migrate_to("map")
    assert s.snapshot() == [3], "the old map file of that version is not reused"


def test_threads_insert_while_another_migrates(q, scratch):
    s = q.Universal(os.path.join(scratch, "s"), 1 << 14)
    errors = []

    def insert(base):
        try:
            for i in range(1000):
                s.insert(base + i)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=insert, args=(1000 * t,)) for t in range(4)]
    for t in threads:
        t.start()
    for n in range(40):
        s.migrate_to("map" if n % 2 == 0 else "list")
    for t in threads:
        t.join()
    assert not errors and sorted(set(s.snapshot())) == list(range(4000))


def test_observe(q, scratch):
    s = q.Universal(os.path.join(scratch, "s"), 4)
    registration = s.observe()
    s.insert(1)
    registration.close()
