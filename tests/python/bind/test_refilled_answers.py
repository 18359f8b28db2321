"""An object refills the bytes or int it answered last once the caller has
dropped it: what a caller still holds never changes, a refilled answer hashes
and compares as a fresh one, and concurrent callers each get their own. The
memory of a dropped instance is kept for the next one, which starts afresh."""
import os
import threading

import pytest

import _quenlor as q

t = pytest.importorskip("_quenlor_testbind")

INTS = [0, 1, 256, 257, 2**30 - 1, 2**30, 2**60, 2**63, 2**64 - 1, 300, 1000, 2**30]
SIGNED = [-5, -6, -(2**30), -(2**63), 2**63 - 1, 257, -257, 256, -1]


def test_ints_refilled_and_held():
    p = t.Probe()
    for v in INTS:  # each answer dropped before the next: refilled in place
        assert p.take_u64(v) == v
    held = [p.take_u64(v) for v in INTS]  # each answer kept: none is refilled
    assert held == INTS
    assert [p.take_i64(v) for v in SIGNED] == SIGNED
    for v in SIGNED:
        answer = p.take_i64(v)
        assert (answer, type(answer), answer < 0) == (v, int, v < 0)
        assert answer + 1 == v + 1 and str(answer) == str(v)


def test_small_ints_stay_the_interpreters_own():
    p = t.Probe()
    top, bottom = int("256"), int("-5")  # the interpreter's shared small ints
    assert p.take_u64(top) is top and p.take_i64(bottom) is bottom


def test_bytes_refilled_and_held():
    p = t.Probe()
    first = p.take_copy(b"abcd")
    hash(first)  # a bytes object keeps its hash once taken
    kept = {first: "first"}
    second = p.take_copy(b"wxyz")  # `first` is held: a new object
    assert (first, second) == (b"abcd", b"wxyz") and kept[b"abcd"] == "first"
    del first, second, kept
    for word in (b"1234", b"5678", b"12", b"", b"z", b"y", b"", b"", b"abcdefgh"):
        answer = p.take_copy(word)
        assert answer == word and hash(answer) == hash(bytes(word)) and {answer: 1}[word] == 1
    # The interpreter's shared empty and one-byte bytes were never refilled.
    # (read by value: a mutated singleton would compare equal to itself)
    assert b"zz"[:1][0] == 122 and b"y!"[:1][0] == 121 and len(b"ab"[:0]) == 0


def test_threads_each_get_their_own_answers():
    probes = [t.Probe() for _ in range(2)]
    answers = {}

    def work(n):
        mine = answers[n] = []
        for i in range(3000):
            mine.append(probes[i % 2].take_u64(n * 10**6 + i + 1000))
            probes[i % 2].take_copy(bytes([n % 256] * 8))  # dropped at once: refilled by whoever comes next

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=60)
    assert not any(th.is_alive() for th in threads)
    for n, mine in answers.items():
        assert mine == [n * 10**6 + i + 1000 for i in range(3000)]


def _cell(scratch):
    c = q.Cell(os.path.join(scratch, "cell"), 8)
    values = iter(range(10**6))

    def answer():
        want = next(values).to_bytes(8, "little")
        c.set(want)
        return c.get(), want
    return answer


def _map(scratch):
    m = q.HashMap(os.path.join(scratch, "map"), 64, 8, 8)
    values = iter(range(10**6))

    def answer():
        want = next(values).to_bytes(8, "little")
        m.insert(b"the-key!", want)
        return m.get(b"the-key!"), want
    return answer


def _ring(cls):
    def make(scratch):
        r = cls(os.path.join(scratch, "ring"), 64)
        r.register_producer(), r.register_consumer()
        values = iter(range(10**6))

        def answer():
            want = next(values).to_bytes(8, "little").ljust(64, b"\0")
            assert r.send(0, want[:8])
            return r.recv(0), want
        return answer
    return make


def _channel(scratch):
    ch = q.Channel(os.path.join(scratch, "channel"), 64)
    values = iter(range(10**6))

    def answer():
        want = next(values).to_bytes(8, "little")
        assert ch.send(want)
        return ch.recv(), want
    return answer


def _atomic(scratch):
    a = q.Atomic(os.path.join(scratch, "atomic"), init=2**40)
    values = iter(range(2**40, 2**41))

    def answer():
        return a.fetch_add(1), next(values)
    return answer


@pytest.mark.parametrize("make", [_cell, _map, _ring(q.Ring), _ring(q.CapacityRing), _channel, _atomic],
                         ids=["Cell.get", "HashMap.get", "Ring.recv", "CapacityRing.recv", "Channel.recv",
                              "Atomic.fetch_add"])
def test_held_answers_of_the_classes_never_change(scratch, make):
    answer = make(scratch)
    kept = []
    for i in range(200):
        got, want = answer()
        assert got == want
        if i % 3 == 0:
            kept.append((got, want))  # the others are dropped, and their objects refilled
    assert all(got == want for got, want in kept)


def test_an_instance_made_where_one_was_dropped_starts_afresh(scratch):
    """A dropped instance's memory is kept for the next one: nothing of the old
    one (its thread, its borrow, its state) may show through."""
    sem = q.Semaphore(os.path.join(scratch, "semaphore"), 2)
    th = threading.Thread(target=lambda: sem.try_acquire().release())  # made and dropped on another thread
    th.start()
    th.join(timeout=60)
    assert not th.is_alive()
    for _ in range(3):
        with sem.try_acquire() as permit:  # belongs to this thread: given back without an "unsendable" refusal
            assert permit.held and sem.available == 1
            with sem.try_acquire() as second:
                assert second is not permit and second.held and sem.available == 0
        assert not permit.held and not second.held and sem.available == 2
        del permit, second
    held = sem.try_acquire()
    dropped = sem.try_acquire()
    dropped.release()
    del dropped  # its memory is kept, then taken by the next permit
    again = sem.try_acquire()
    assert held.held and again.held and sem.available == 0
    held.release(), again.release()
    assert sem.available == 2
