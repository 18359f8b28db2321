"""Condvar: a condition variable shared between processes."""
import math
import os
import threading
import time

import pytest

from conftest import start_python
from coordination_support import parked, timed, wait_until_parked

POSITIVE = "the timeout must be positive"


@pytest.fixture
def path(scratch):
    return os.path.join(scratch, "cv")


@pytest.fixture
def cv(q, path):
    return q.Condvar(path)


def test_files_reprs_and_notifies(q, cv, path):
    assert sorted(os.listdir(os.path.dirname(path))) == ["cv.gen.bin", "cv.waker.bin"]
    assert repr(cv) == "<quenlor.Condvar generation=0>"
    assert cv.wait_for(lambda: True) is True
    assert parked(path) == 0
    assert (cv.notify_one(), cv.notify_all()) == (0, 0)
    assert cv.generation == 2 and repr(cv) == "<quenlor.Condvar generation=2>"
    assert q.Condvar.open(path).generation == 2


def test_attach_failures(q, path):
    with pytest.raises(OSError) as info:
        q.Condvar.open(path)
    assert str(info.value) == "attaching to the condition: Io(NotFound)"
    with open(path + ".gen.bin", "wb") as f:
        f.write(b"x" * 64)
    with pytest.raises(OSError) as info:
        q.Condvar(path)
    assert str(info.value) == "opening the condition: LayoutMismatch"  # a file it must not rebuild


@pytest.mark.parametrize(
    "timeout, exc, text",
    [
        (0, ValueError, POSITIVE),
        (-0.0, ValueError, POSITIVE),
        (-1, ValueError, POSITIVE),
        (math.nan, ValueError, POSITIVE),
        ("1", TypeError, None),
    ],
)
def test_timeouts_refused(cv, timeout, exc, text):
    calls = []
    with pytest.raises(exc) as info:
        cv.wait_for(lambda: calls.append(1), timeout)
    if text:
        assert str(info.value) == text
    assert calls == []  # refused before the predicate runs


def test_a_timeout_past_the_clock_is_no_limit(cv):
    # As None: the wait takes it (the predicate then runs), rather than refusing it.
    for timeout in (math.inf, 2.0**64, 1e300):
        assert cv.wait_for(lambda: True, timeout) is True


def test_a_never_true_predicate_is_checked_three_times(cv, path):
    for _ in range(3):
        calls = []
        answer, took = timed(lambda: cv.wait_for(lambda: calls.append(1), 0.1))
        assert answer is False and took >= 0.1
        assert len(calls) == 3  # before the slot, after it, after the park ran out
    assert parked(path) == 0


def test_predicate_errors_pass_through(cv, path):
    def broken():
        raise KeyError("inside")

    with pytest.raises(KeyError):
        cv.wait_for(broken, 1)
    with pytest.raises(TypeError):
        cv.wait_for(42)

    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        cv.wait_for(NoTruth)
    assert parked(path) == 0  # no slot left claimed


def test_a_predicate_raising_after_a_wake(cv, path):
    state = {"calls": 0}

    def flaky():
        state["calls"] += 1
        if state["calls"] >= 3:
            raise RuntimeError("third look")
        return False

    caught = []

    def waiter():
        try:
            cv.wait_for(flaky, 10)
        except RuntimeError as e:
            caught.append(str(e))

    t = threading.Thread(target=waiter)
    t.start()
    wait_until_parked(path, 1)
    assert cv.notify_all() == 1
    t.join(timeout=30)
    assert caught == ["third look"] and parked(path) == 0


def test_the_thirty_third_waiter(q, cv, path):
    ready = threading.Event()
    threads = [threading.Thread(target=cv.wait_for, args=(ready.is_set, 20)) for _ in range(32)]
    for t in threads:
        t.start()
    try:
        wait_until_parked(path, 32)
        with pytest.raises(OSError) as info:
            cv.wait_for(ready.is_set, 5)
        assert str(info.value) == "waiting on the condition: WakerFull"
    finally:
        ready.set()
        cv.notify_all()
        for t in threads:
            t.join(timeout=30)


def test_notify_all_across_processes(q, cv, path, scratch):
    flag = os.path.join(scratch, "flag")
    q.Atomic(flag)
    waiter = """
        import sys, threading, _quenlor
        cv = _quenlor.Condvar.open(sys.argv[1]); flag = _quenlor.Atomic.open(sys.argv[2])
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(cv.wait_for(lambda: flag.load() == 1, 120)))
                   for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(answers.count(True), flush=True)
    """
    procs = [start_python(waiter, path, flag) for _ in range(4)]
    try:
        wait_until_parked(path, 8)
        q.Atomic.open(flag).store(1)
        # The count is of waiters parked at that instant: on a loaded machine one
        # may be between two slices of its park. A waiter the wake missed would sit
        # out its 120 s and fail the 60 s below.
        assert 1 <= cv.notify_all() <= 8
        assert [p.communicate(timeout=60)[0].strip() for p in procs] == ["2"] * 4
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()


def test_notify_one_wakes_the_condition_beside_a_lock(q, cv, path):
    lock = q.RWLock(path)
    held = lock.write()
    got = []

    def lock_waiter():
        h = lock.write_for(10)
        got.append(h is not None)
        h.release()

    lw = threading.Thread(target=lock_waiter)
    lw.start()
    wait_until_parked(path, 1)
    ready = threading.Event()
    answers = []
    cw = threading.Thread(target=lambda: answers.append(cv.wait_for(ready.is_set, 10)))
    cw.start()
    wait_until_parked(path, 2)
    ready.set()
    assert cv.notify_one() == 1
    cw.join(timeout=30)
    assert answers == [True]
    assert got == []  # the lock's waiter still sleeps
    held.release()
    lw.join(timeout=30)
    assert got == [True]


def test_ping_pong_between_processes(q, cv, path, scratch):
    """Two processes play 100,000 rounds with wait_for(pred, 1.0) over a
    shared counter; no round times out."""
    counter = os.path.join(scratch, "turn")
    q.Atomic(counter)
    player = """
        import sys, _quenlor
        cv = _quenlor.Condvar.open(sys.argv[1]); turn = _quenlor.Atomic.open(sys.argv[2])
        me, rounds = int(sys.argv[3]), int(sys.argv[4])
        late = 0
        for r in range(me, rounds, 2):
            if not cv.wait_for(lambda: turn.load() == r, 1.0):
                late += 1
            turn.store(r + 1)
            cv.notify_one()
        print(late, flush=True)
    """
    rounds = 100_000
    procs = [start_python(player, path, counter, me, rounds) for me in (0, 1)]
    try:
        outs = [p.communicate(timeout=240) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
    assert [o[0].strip() for o in outs] == ["0", "0"], [o[1] for o in outs]
    assert q.Atomic.open(counter).load() == rounds


@pytest.mark.parametrize("dead, notify, reaped", [
    (1, "notify_one", True),
    (3, "notify_one", False),  # zombies: killed, not reaped yet
    (8, "notify_one", True),
    (20, "notify_one", True),
    (3, "notify_all", True),
])
def test_killed_waiters_take_no_wake(q, cv, path, scratch, dead, notify, reaped):
    """Waiters killed in their park keep their slots below a live waiter's: a wake
    passes them over, frees their slots and counts only the live waiter."""
    flag = os.path.join(scratch, "flag")
    q.Atomic(flag)
    sleeper = """
        import sys, _quenlor
        _quenlor.Condvar.open(sys.argv[1]).wait_for(lambda: False, 1000)
    """
    victims = [start_python(sleeper, path) for _ in range(dead)]
    live = None
    try:
        wait_until_parked(path, dead)
        for v in victims:
            v.kill()
            if reaped:
                v.wait(timeout=60)
            else:
                os.waitid(os.P_PID, v.pid, os.WEXITED | os.WNOWAIT)  # gone, left a zombie
        # No time limit: a wake spent on a dead slot would leave it parked, and the
        # communicate() bound below would fail the test.
        live = start_python("""
            import sys, _quenlor
            cv = _quenlor.Condvar.open(sys.argv[1]); flag = _quenlor.Atomic.open(sys.argv[2])
            print(cv.wait_for(lambda: flag.load() == 1), flush=True)
        """, path, flag)
        wait_until_parked(path, dead + 1)
        q.Atomic.open(flag).store(1)
        assert getattr(cv, notify)() == 1
        out, err = live.communicate(timeout=30)
        assert out.strip() == "True", err
        assert parked(path) == 0  # the dead waiters' slots were freed on the way
        assert (cv.notify_one(), cv.notify_all()) == (0, 0)
    finally:
        for p in [*victims, *([live] if live else [])]:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=60)
