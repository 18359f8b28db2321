"""RWLock and Hold: the reader-writer lock shared between processes."""
import math
import os
import struct
import textwrap
import threading
import time

import pytest

from conftest import run_python, start_python
from coordination_support import (
    dropped_on_another_thread,
    kill_while_survivors_work,
    raised_on_another_thread,
    timed,
    wait_until_parked,
)

LATENCY = "a latency is a number of seconds that is not negative"
TOO_LONG = "the timeout reaches past the range of the monotonic clock"


@pytest.fixture
def path(scratch):
    return os.path.join(scratch, "lock")


@pytest.fixture
def lock(q, path):
    return q.RWLock(path)


def test_files_holds_and_reprs(q, lock, path):
    assert sorted(os.listdir(os.path.dirname(path))) == [
        "lock.holders.bin", "lock.rwlock.bin", "lock.waker.bin", "lock.wakeup.bin"]
    assert repr(lock) == "<quenlor.RWLock readers=0>"
    first, second = lock.read(), lock.try_read()
    assert (repr(first), repr(second)) == ("<quenlor.Hold read held>", "<quenlor.Hold read held>")
    assert lock.readers == 2 and repr(lock) == "<quenlor.RWLock readers=2>"
    assert lock.try_write() is None
    assert first.release() is None and second.__exit__(None, None, None) is False
    assert (first.held, repr(first)) == (False, "<quenlor.Hold read released>")
    first.release()  # twice: nothing more happens
    assert lock.readers == 0

    with lock.write() as held:
        assert held.held and repr(held) == "<quenlor.Hold write held>"
        assert lock.try_read() is None and lock.try_write() is None
    assert repr(held) == "<quenlor.Hold write released>"
    with pytest.raises(KeyError):
        with lock.write_for(1) as held:
            raise KeyError("inside")
    assert not held.held and lock.try_write() is not None  # given back on the way out; dropped at once
    assert q.RWLock.open(path).readers == 0
    with pytest.raises(TypeError):
        q.Hold()


def test_holds_are_dropped_with_their_objects(lock):
    lock.write()  # never kept: given back as it is dropped
    assert lock.try_write() is not None
    held = lock.try_write()
    del held
    assert lock.readers == 0 and lock.try_read() is not None


@pytest.mark.parametrize(
    "timeout, exc, text",
    [
        (-1, ValueError, LATENCY),
        (-1e-9, ValueError, LATENCY),
        (math.nan, ValueError, LATENCY),
        (math.inf, ValueError, TOO_LONG),  # as any timeout past the clock's range
        (-math.inf, ValueError, LATENCY),
        (2.0**64, ValueError, TOO_LONG),
        (1e300, ValueError, TOO_LONG),
        ("1", TypeError, None),
        (None, TypeError, None),
    ],
)
def test_timeouts_refused(lock, timeout, exc, text):
    for call in (lock.read_for, lock.write_for):
        with pytest.raises(exc) as info:
            call(timeout)
        if text:
            assert str(info.value) == text
        else:
            assert "timeout" in str(info.value) or info.value.__notes__


@pytest.mark.parametrize("timeout", [0, -0.0, 0.0, 1e-9, 0.05])
def test_timeouts_run_out_against_a_writer(lock, timeout):
    with lock.write():
        answer, took = timed(lambda: lock.read_for(timeout))
        assert answer is None
        assert took >= timeout
        assert lock.write_for(timeout) is None
        assert lock.try_read() is None  # a wait that took nothing gave nothing back
    assert lock.read_for(timeout) is not None  # free: the first attempt takes it


def test_read_for_against_a_writer_in_another_process(q, lock, path):
    child = start_python(
        """
        import sys, _quenlor
        held = _quenlor.RWLock.open(sys.argv[1]).write()
        print("held", flush=True)
        sys.stdin.readline()
        """,
        path, stdin=__import__("subprocess").PIPE,
    )
    try:
        assert child.stdout.readline().strip() == "held"
        assert lock.try_write() is None and lock.readers == 0
        answer, took = timed(lambda: lock.read_for(0.05))
        assert answer is None and 0.05 <= took < 2
    finally:
        child.stdin.close()
        child.wait(timeout=30)
    assert lock.read_for(1) is not None  # the child's exit dropped its hold


def test_parked_writer_is_woken_by_a_release_in_another_process(lock, path):
    held = lock.write()
    child = start_python(
        """
        import sys, threading, time, _quenlor
        lock = _quenlor.RWLock.open(sys.argv[1])
        ticks = [0]
        stop = threading.Event()
        def count():
            while not stop.is_set():
                ticks[0] += 1
                time.sleep(0.001)
        threading.Thread(target=count, daemon=True).start()
        print("waiting", flush=True)
        got = lock.write_for(10)
        woke = time.monotonic()
        stop.set()
        print(repr(got), woke, ticks[0], sep="|", flush=True)
        """,
        path,
    )
    try:
        assert child.stdout.readline().strip() == "waiting"
        time.sleep(0.3)  # long enough to have parked
        released = time.monotonic()
        held.release()
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
    got, woke, ticks = out.strip().split("|")
    assert got == "<quenlor.Hold write held>", err
    assert float(woke) - released < 1.0  # woken by the release, long before the deadline
    assert int(ticks) >= 50  # the other thread ran throughout the wait


def test_a_blocking_writer_shuts_readers_out_a_timed_one_does_not(lock):
    reading = lock.read()
    got = []

    def timed_writer():
        held = lock.write_for(5)
        got.append(held is not None)
        held.release()

    writer = threading.Thread(target=timed_writer)
    writer.start()
    time.sleep(0.1)
    assert lock.try_read() is not None  # a timed writer does not count as waiting
    reading.release()
    writer.join(timeout=30)
    assert got == [True]

    reading = lock.read()
    done = threading.Event()

    def blocking_writer():
        with lock.write():
            done.wait(5)

    writer = threading.Thread(target=blocking_writer)
    writer.start()
    time.sleep(0.1)
    assert lock.try_read() is None  # the waiting writer comes first
    assert lock.try_write() is None
    reading.release()
    for _ in range(1000):
        if lock.try_read() is None:
            break
        time.sleep(0.001)
    done.set()
    writer.join(timeout=30)
    assert lock.try_read() is not None


def test_the_thirty_third_waiter_finds_no_slot(q, lock, path):
    held = lock.write()
    children = [
        start_python(
            """
            import sys, threading, _quenlor
            lock = _quenlor.RWLock.open(sys.argv[1])
            answers = []
            def wait():
                h = lock.write_for(20)
                answers.append(h is not None)
                h and h.release()
            threads = [threading.Thread(target=wait) for _ in range(16)]
            for t in threads: t.start()
            for t in threads: t.join()
            print(sum(answers), flush=True)
            """,
            path,
        )
        for _ in range(2)
    ]
    try:
        wait_until_parked(path, 32)
        with pytest.raises(OSError) as info:
            lock.write_for(5)
        assert str(info.value) == "taking the write hold: Waker(Full)"
        held.release()
        assert [c.communicate(timeout=60)[0].strip() for c in children] == ["16", "16"]
    finally:
        for c in children:
            if c.poll() is None:
                c.kill()


def test_attach_failures(q, scratch, path):
    with pytest.raises(OSError) as info:
        q.RWLock.open(path)
    assert str(info.value) == "attaching to the lock: Lock(IoError(NotFound))"
    with open(path + ".rwlock.bin", "wb") as f:
        f.write(b"\0" * 10)
    with pytest.raises(OSError) as info:
        q.RWLock.open(path)
    assert str(info.value) == "attaching to the lock: Lock(LayoutMismatch)"
    started = time.monotonic()
    with pytest.raises(OSError) as info:
        q.RWLock(path)
    assert str(info.value) == "opening the lock: Lock(LayoutMismatch)"
    assert time.monotonic() - started < 4  # nobody builds it: refused at once
    with pytest.raises(TypeError):
        q.RWLock(path.encode())


def test_holds_belong_to_their_thread(lock):
    holder = [lock.write()]
    caught = raised_on_another_thread(holder[0].release)
    assert type(caught) is RuntimeError  # the caller's misuse, which `except Exception` catches
    assert str(caught) == "_quenlor::Hold is unsendable, but sent to another thread"
    assert holder[0].held and lock.try_read() is None  # still held
    for call in (lambda: holder[0].held, lambda: repr(holder[0]), lambda: holder[0].__exit__()):
        assert "unsendable" in str(raised_on_another_thread(call))

    seen = dropped_on_another_thread(holder)
    assert [str(u.exc_value) for u in seen] == ["_quenlor::Hold is unsendable, but is being dropped on another thread"]
    assert lock.try_read() is None and lock.try_write() is None  # the lock stays held


def test_observe(lock):
    registration = lock.observe()
    assert type(registration).__name__ == "Registration"
    with pytest.raises(ValueError):
        lock.observe()


def test_processes_keep_an_invariant(q, path, scratch):
    """6 processes of 2 threads take 10,000 write holds each over a pair of
    words in a shared file, while 2 reader processes check the pair."""
    data = os.path.join(scratch, "pair")
    with open(data, "wb") as f:
        f.write(b"\0" * 16)
    q.RWLock(path)
    writer = """
        import mmap, struct, sys, threading, _quenlor
        lock = _quenlor.RWLock.open(sys.argv[1])
        f = open(sys.argv[2], "r+b"); m = mmap.mmap(f.fileno(), 16)
        def work(timed):
            for _ in range(10_000):
                with (lock.write_for(60) if timed else lock.write()):
                    a, b = struct.unpack_from("<QQ", m)
                    struct.pack_into("<Q", m, 0, a + 1)
                    struct.pack_into("<Q", m, 8, b + 1)
        t = threading.Thread(target=work, args=(True,)); t.start()
        work(False); t.join()
    """
    reader = """
        import mmap, os, struct, sys, _quenlor
        lock = _quenlor.RWLock.open(sys.argv[1])
        f = open(sys.argv[2], "r+b"); m = mmap.mmap(f.fileno(), 16)
        broken = looks = 0
        while not os.path.exists(sys.argv[3]) or looks == 0:
            with (lock.read_for(60) if looks % 2 else lock.read()):
                a, b = struct.unpack_from("<QQ", m)
                broken += a != b
                looks += 1
        print(broken, looks)
    """
    done = os.path.join(scratch, "done")
    writers = [start_python(writer, path, data) for _ in range(6)]
    readers = [start_python(reader, path, data, done) for _ in range(2)]
    try:
        for w in writers:
            _, err = w.communicate(timeout=240)
            assert w.returncode == 0, err
        open(done, "w").close()
        for r in readers:
            out, err = r.communicate(timeout=60)
            assert r.returncode == 0, err
            broken, looks = map(int, out.split())
            assert broken == 0 and looks > 0
    finally:
        for p in writers + readers:
            if p.poll() is None:
                p.kill()
    with open(data, "rb") as f:
        assert struct.unpack("<QQ", f.read()) == (120_000, 120_000)


# The log of the killing test: u64 counter, u64 failures, then u64 entries; a write
# hold stores its token at entry counter + 1 and then counts it.
LOG_ENTRIES = 1 << 21
LOCK_LOG = """
import mmap, os, struct, sys, time, _quenlor
lock = _quenlor.RWLock.open(sys.argv[-2])
f = open(sys.argv[-1], "r+b"); m = mmap.mmap(f.fileno(), 0)
def fail():
    struct.pack_into("<Q", m, 8, struct.unpack_from("<Q", m, 8)[0] + 1)
def write_entry(token):
    c = struct.unpack_from("<Q", m, 0)[0]
    if c + 1 >= LOG_ENTRIES:
        return c
    struct.pack_into("<Q", m, 16 + 8 * (c + 1), token)
    struct.pack_into("<Q", m, 0, c + 1)
    return c + 1
def check_entry():
    c = struct.unpack_from("<Q", m, 0)[0]
    if c and struct.unpack_from("<Q", m, 16 + 8 * c)[0] == 0:
        fail()
""".replace("LOG_ENTRIES", str(LOG_ENTRIES))


def test_holders_killed_at_random_points(q, path, scratch):
    """A zygote kills 200 workers at random points of a tight loop of every kind
    of acquire (write holds log a token under a counter, read holds check it),
    while two survivors take 300 holds each with bounded waits: every wait ends
    well inside its bound with the hold, no two write holds ever overlapped (each
    logged entry is a distinct token, and each survivor's entry is still its own),
    and the lock is free at the end."""
    log = os.path.join(scratch, "log")
    with open(log, "wb") as f:
        f.truncate(16 + 8 * LOG_ENTRIES)
    q.RWLock(path)
    work = """
        token = os.getpid() << 32
        while True:
            op = rnd.randrange(6)
            if op < 3:
                held = (lock.write(), lock.write_for(2), lock.try_write())[op]
                if held is None and op == 1:
                    fail()
                if held is not None:
                    token += 1
                    write_entry(token)
                    held.release()
            else:
                held = (lock.read(), lock.read_for(2), lock.try_read())[op - 3]
                if held is None and op == 4:
                    fail()
                if held is not None:
                    check_entry()
                    held.release()
    """
    survivor = LOCK_LOG + textwrap.dedent("""
        done = sys.argv[1]
        token, entries, longest = (os.getpid() << 32) | (1 << 31), [], 0.0
        while len(entries) < 300 or not os.path.exists(done):
            start = time.monotonic()
            held = lock.write_for(2) if len(entries) % 2 else lock.read_for(2)
            longest = max(longest, time.monotonic() - start)
            if held is None:
                sys.exit("a wait ran out")
            if len(entries) % 2:
                token += 1
                entries.append((write_entry(token), token))
            else:
                check_entry()
                entries.append((0, 0))
            held.release()
        print(longest, *(f"{i}:{t}" for i, t in entries if t))
    """)
    done = os.path.join(scratch, "done")
    acked = []
    for out in kill_while_survivors_work(LOCK_LOG, work, (path, log), survivor, (done, path, log), done):
        longest, *entries = out.split()
        assert float(longest) < 2.5
        acked += [tuple(map(int, e.split(":"))) for e in entries]
    with open(log, "rb") as f:
        counter, failures = struct.unpack("<QQ", f.read(16))
        tokens = struct.unpack(f"<{counter}Q", f.read(8 * (counter + 1))[8:])
    assert failures == 0
    assert 0 not in tokens and len(set(tokens)) == counter
    assert len(acked) >= 300 and all(tokens[i - 1] == t for i, t in acked)
    lock = q.RWLock.open(path)
    held = lock.write_for(2)
    assert held is not None and lock.readers == 0
