"""Semaphore and PermitHold: permits counted in files shared between processes."""
import math
import mmap
import os
import pathlib
import struct
import sys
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
    return os.path.join(scratch, "sem")


def test_construction_and_reprs(q, path, scratch):
    sem = q.Semaphore(path, 3)
    assert (sem.available, sem.waiters, sem.max_permits) == (3, 0, 3)
    assert repr(sem) == "<quenlor.Semaphore available=3 of 3>"
    assert sorted(os.listdir(scratch)) == [
        "sem.count.bin", "sem.holders.bin", "sem.waiters.bin", "sem.waker.bin", "sem.wakeup.bin"]
    assert repr(q.Semaphore(pathlib.Path(path), 4, 5)) == "<quenlor.Semaphore available=3 of 5>"  # initial ignored
    with pytest.raises(ValueError, match="(?m)^the initial count cannot exceed max_permits$") as info:
        q.Semaphore(os.path.join(scratch, "other"), 3, 2)
    assert info.value.__notes__[0] == "max_permits must be at least the initial count, 3; given max_permits=2"
    assert q.Semaphore(os.path.join(scratch, "empty"), 0, 1).available == 0
    with pytest.raises(OverflowError):
        q.Semaphore(path, -1)
    with pytest.raises(OverflowError):
        q.Semaphore(path, 2**32)
    with pytest.raises(TypeError):
        q.Semaphore(path.encode(), 1)

    first = sem.try_acquire()
    assert repr(first) == "<quenlor.Permit held>" and first.held
    with sem.acquire() as second:
        assert sem.available == 1
    assert (second.held, repr(second)) == (False, "<quenlor.Permit released>")
    assert first.release() is None and first.release() is None  # twice: harmless
    assert sem.available == 3
    with pytest.raises(TypeError):
        q.PermitHold()


def test_a_directory_path_makes_no_cell_beside_it_or_in_it(q, scratch):
    # The cells would be named beside the directory and the waker table inside it: a
    # directory at the path is refused as every class refuses one, with nothing made.
    directory = os.path.join(scratch, "dir")
    os.mkdir(directory)
    for path in (directory, directory + "/"):
        with pytest.raises(IsADirectoryError, match=r"(?m)^opening the semaphore: Semaphore\(Atomic\(IoError\(IsADirectory\)\)\)$"):
            q.Semaphore(path, 1)
    assert os.listdir(scratch) == ["dir"] and os.listdir(directory) == []


def test_a_path_without_a_name_makes_no_file(q, scratch):
    here = os.getcwd()
    os.chdir(scratch)
    try:
        for nameless in ("", "/", ".."):
            with pytest.raises(OSError, match=r"(?m)^opening the semaphore: Semaphore\(Atomic\(IoError\(InvalidInput\)\)\)$"):
                q.Semaphore(nameless, 1)
        assert os.listdir(scratch) == []
    finally:
        os.chdir(here)


def test_take_and_give_back(q, path):
    sem = q.Semaphore(path, 1)
    held = sem.try_acquire()
    assert sem.try_acquire() is None
    assert sem.acquire_for(0) is None
    held.release()
    assert sem.acquire_for(0) is not None  # taken and dropped at once
    assert sem.available == 1


def _release_twice(permit):
    permit.release()
    permit.release()


def _leave_with_block(permit):
    with permit:
        pass


@pytest.mark.parametrize("give_back", [lambda p: p.release(), _release_twice, _leave_with_block])
def test_a_permit_given_back_holds_its_semaphore_once(q, path, give_back):
    # A permit keeps its semaphore's object alive while out; given back, it lets go of
    # it exactly once, whether the permit is then dropped or kept.
    sem = q.Semaphore(path, 1)
    before = sys.getrefcount(sem)
    permit = sem.try_acquire()
    assert sys.getrefcount(sem) == before + 1
    give_back(permit)
    assert sys.getrefcount(sem) == before
    assert not permit.held and repr(permit) == "<quenlor.Permit released>"
    del permit
    assert sys.getrefcount(sem) == before
    assert sem.available == 1
    dropped = sem.try_acquire()  # dropped held: given back by the drop
    del dropped
    assert (sem.available, sys.getrefcount(sem)) == (1, before)


def test_a_child_after_fork_gives_back_nothing_of_its_parents_permit(q, path):
    # The child holds a copy of the permit, not the permit: its release and its drop
    # give nothing back, and the parent's own release still does, once. (Forked in a
    # fresh interpreter of one thread.)
    proc = run_python(
        """
        import os, sys, _quenlor
        sem = _quenlor.Semaphore(sys.argv[1], 2)
        permit = sem.try_acquire()
        pid = os.fork()
        if pid == 0:
            try:
                permit.release()
                os._exit(0 if (not permit.held and sem.available == 1) else 2)
            finally:
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), permit.held, sem.available)
        permit.release()
        held = [sem.try_acquire(), sem.try_acquire(), sem.try_acquire()]
        print(sem.available, [p is not None for p in held])
        """,
        path,
    )
    assert proc.stdout.split("\n")[:2] == ["0 True 1", "0 [True, True, False]"]


@pytest.mark.parametrize(
    "timeout, exc, text",
    [
        (-1, ValueError, LATENCY),
        (math.nan, ValueError, LATENCY),
        (math.inf, ValueError, TOO_LONG),  # as any timeout past the clock's range
        (-math.inf, ValueError, LATENCY),
        (2.0**64, ValueError, TOO_LONG),
        ("1", TypeError, None),
    ],
)
def test_timeouts_refused(q, path, timeout, exc, text):
    sem = q.Semaphore(path, 0, 1)
    with pytest.raises(exc) as info:
        sem.acquire_for(timeout)
    if text:
        assert str(info.value) == text


@pytest.mark.parametrize("timeout", [0, -0.0, 0.05])
def test_timeouts_run_out(q, path, timeout):
    sem = q.Semaphore(path, 0, 1)
    answer, took = timed(lambda: sem.acquire_for(timeout))
    assert answer is None and took >= timeout
    assert sem.waiters == 0
    assert sem.available == 0  # a wait that took nothing gave nothing back


def test_give_back_past_another_process_limit(q, path):
    sem = q.Semaphore(path, 3)
    narrow = q.Semaphore.open(path, 1)
    assert narrow.max_permits == 1 and narrow.available == 3
    permit = narrow.try_acquire()
    assert narrow.available == 2
    with pytest.raises(OSError) as info:
        permit.release()
    assert str(info.value) == "releasing the permit: Semaphore(ReleaseOverflow)"
    assert not permit.held and sem.available == 2
    permit.release()  # already counted as given back
    with pytest.raises(OSError, match="^releasing the permit: "):
        with narrow.try_acquire():
            pass


def test_open_of_a_missing_semaphore(q, path):
    with pytest.raises(OSError) as info:
        q.Semaphore.open(path, 1)
    assert str(info.value).startswith("attaching to the semaphore: ")


def test_drop_line_on_standard_error(q, path):
    proc = run_python(
        """
        import sys, _quenlor
        _quenlor.Semaphore(sys.argv[1], 2)
        narrow = _quenlor.Semaphore.open(sys.argv[1], 1)
        permit = narrow.try_acquire()
        del permit
        print(narrow.available)
        """,
        path,
    )
    assert proc.stdout.strip() == "1"
    assert proc.stderr == "quenlor: releasing a permit on drop failed: Semaphore(ReleaseOverflow)\n"


def test_permits_belong_to_their_thread(q, path):
    sem = q.Semaphore(path, 1)
    holder = [sem.acquire()]
    caught = raised_on_another_thread(holder[0].release)
    assert type(caught) is RuntimeError
    assert str(caught) == "_quenlor::PermitHold is unsendable, but sent to another thread"
    assert holder[0].held and sem.available == 0
    seen = dropped_on_another_thread(holder)
    assert [str(u.exc_value) for u in seen] == [
        "_quenlor::PermitHold is unsendable, but is being dropped on another thread"
    ]
    assert sem.available == 0  # the permit stays out


def test_observe(q, path):
    sem = q.Semaphore(path, 1)
    assert type(sem.observe()).__name__ == "Registration"


def test_parked_waiter_woken_by_another_process(q, path):
    sem = q.Semaphore(path, 1)
    permit = sem.acquire()
    child = start_python(
        """
        import sys, time, _quenlor
        sem = _quenlor.Semaphore.open(sys.argv[1], 1)
        print("waiting", flush=True)
        got = sem.acquire_for(10)
        print(repr(got), time.monotonic(), sep="|", flush=True)
        """,
        path,
    )
    try:
        assert child.stdout.readline().strip() == "waiting"
        wait_until_parked(path, 1)
        assert sem.waiters == 1
        released = time.monotonic()
        permit.release()
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
    got, woke = out.strip().split("|")
    assert got == "<quenlor.Permit held>", err
    assert float(woke) - released < 1.0  # woken by the release, long before the deadline
    assert sem.available == 1 and sem.waiters == 0  # the child's permit went back as it exited


def test_the_thirty_third_waiter_finds_no_slot(q, path):
    sem = q.Semaphore(path, 32)
    permits = [sem.try_acquire() for _ in range(32)]
    children = [
        start_python(
            """
            import sys, threading, _quenlor
            sem = _quenlor.Semaphore.open(sys.argv[1], 32)
            got = []
            def wait():
                p = sem.acquire_for(20)
                got.append(p is not None)
                del p
            threads = [threading.Thread(target=wait) for _ in range(16)]
            for t in threads: t.start()
            for t in threads: t.join()
            print(sum(got), flush=True)
            """,
            path,
        )
        for _ in range(2)
    ]
    try:
        wait_until_parked(path, 32)
        assert sem.waiters == 32
        with pytest.raises(OSError) as info:
            sem.acquire_for(5)
        assert str(info.value) == "taking a permit: Waker(Full)"
        for permit in permits:
            permit.release()
        assert [c.communicate(timeout=60)[0].strip() for c in children] == ["16", "16"]
        assert sem.available == 32
    finally:
        for c in children:
            if c.poll() is None:
                c.kill()


def test_gauge_across_processes(q, path, scratch):
    """10 processes run 1,000 cycles each, mixing acquire() and acquire_for(),
    around a gauge in a shared Atomic: never more than 3 inside."""
    q.Semaphore(path, 3)
    gauge, most = os.path.join(scratch, "gauge"), os.path.join(scratch, "most")
    q.Atomic(gauge)
    q.Atomic(most)
    worker = """
        import sys, _quenlor
        sem = _quenlor.Semaphore.open(sys.argv[1], 3)
        gauge, most = _quenlor.Atomic.open(sys.argv[2]), _quenlor.Atomic.open(sys.argv[3])
        for i in range(1000):
            with (sem.acquire() if i % 2 else sem.acquire_for(60)) as permit:
                inside = gauge.fetch_add(1) + 1
                seen = most.load()
                while inside > seen:
                    seen = most.compare_exchange(seen, inside)
                gauge.fetch_sub(1)
    """
    procs = [start_python(worker, path, gauge, most) for _ in range(10)]
    try:
        for p in procs:
            _, err = p.communicate(timeout=240)
            assert p.returncode == 0, err
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
    sem = q.Semaphore.open(path, 3)
    assert 1 <= q.Atomic.open(most).load() <= 3
    assert (sem.available, sem.waiters) == (3, 0)


def test_permits_of_processes_killed_at_random_points(q, path, scratch):
    """A zygote kills 200 workers at random points of a tight loop of every way
    to take and give back permits of a semaphore of 2, while two survivors take
    300 permits each with bounded waits: every wait ends well inside its bound with
    a permit, and at the end exactly the 2 permits are there, none lost and none
    made twice (the limit is set far above 2, so a permit given back twice would
    show), and no killed waiter still counted."""
    q.Semaphore(path, 2, 100)
    setup = """
        import sys, _quenlor
        sem = _quenlor.Semaphore.open(sys.argv[3], 100)
        failures = _quenlor.Atomic.open(sys.argv[4])
    """
    work = """
        while True:
            op = rnd.randrange(3)
            permit = (sem.acquire, lambda: sem.acquire_for(2), sem.try_acquire)[op]()
            if permit is None and op == 1:
                failures.fetch_add(1)
            if permit is not None:
                permit.release()
    """
    survivor = """
        import os, sys, time, _quenlor
        sem = _quenlor.Semaphore.open(sys.argv[1], 100)
        taken, longest = 0, 0.0
        while taken < 300 or not os.path.exists(sys.argv[2]):
            start = time.monotonic()
            permit = sem.acquire_for(2)
            longest = max(longest, time.monotonic() - start)
            if permit is None:
                sys.exit("a wait ran out")
            permit.release()
            taken += 1
        print(longest)
    """
    failures, done = os.path.join(scratch, "failures"), os.path.join(scratch, "done")
    q.Atomic(failures)
    for out in kill_while_survivors_work(setup, work, (path, failures), survivor, (path, done), done):
        assert float(out) < 2.5
    assert q.Atomic.open(failures).load() == 0
    sem = q.Semaphore.open(path, 100)
    permits = [sem.acquire_for(2), sem.acquire_for(2)]
    assert None not in permits and sem.try_acquire() is None
    for p in permits:
        p.release()
    assert sem.available == 2
    assert sem.waiters == 0  # every waiter killed in a wait taken back


def cell_word(path, suffix, fmt="<I"):
    """The value of the semaphore cell beside `path` with `suffix`, read from the file."""
    with open(path + suffix, "rb") as f, mmap.mmap(f.fileno(), 64, access=mmap.ACCESS_READ) as m:
        return struct.unpack_from(fmt, m, 8)[0]


PARKED_WAITER = """
    import sys, _quenlor
    sem = _quenlor.Semaphore.open(sys.argv[1], 1)
    print("waiting", flush=True)
    sem.acquire_for(30) if sys.argv[2] == "acquire_for" else sem.acquire()
    print("got a permit", flush=True)
"""


def test_waiters_killed_while_waiting_are_taken_back(q, path):
    """Five processes killed parked in acquire_for(30), then five killed polling in
    acquire(): each time the waiters count comes back to 0, by releases alone (which
    then stop stepping the wake sequence) and by a look at `waiters`."""
    sem = q.Semaphore(path, 1)
    permit = sem.acquire()
    for wait in ("acquire_for", "acquire"):
        children = [start_python(PARKED_WAITER, path, wait) for _ in range(5)]
        try:
            for c in children:
                assert c.stdout.readline() == "waiting\n", c.stderr.read()
            deadline = time.monotonic() + 20
            while cell_word(path, ".waiters.bin") < 5 and time.monotonic() < deadline:
                time.sleep(0.005)
            assert sem.waiters == 5
        finally:
            for c in children:  # all at once: a waiter still alive takes back the others
                c.kill()
            for c in children:
                c.wait(timeout=60)
        if wait == "acquire_for":
            # Releases that find waiters announced take back those of ended processes,
            # once a check period has passed.
            permit.release()
            deadline = time.monotonic() + 20
            while cell_word(path, ".waiters.bin") != 0 and time.monotonic() < deadline:
                sem.try_acquire().release()
                time.sleep(0.001)
            assert cell_word(path, ".waiters.bin") == 0
            sequence = cell_word(path, ".wakeup.bin", "<Q")
            for _ in range(100):
                sem.try_acquire().release()
            assert cell_word(path, ".wakeup.bin", "<Q") == sequence
            permit = sem.acquire()
        else:
            assert sem.waiters == 0  # a look takes them back at once
            assert cell_word(path, ".waiters.bin") == 0
    permit.release()
    assert (sem.available, sem.waiters) == (1, 0)


def test_a_forged_ledger_never_lifts_the_count_past_the_limit(q, path):
    """A .holders.bin slot naming an ended process that holds 2^32 - 1 permits: the
    take-back gives back only what fits under max_permits."""
    sem = q.Semaphore(path, 0, 2)
    dead = run_python("import os; print(os.getpid())").stdout.strip()
    with open(path + ".holders.bin", "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        struct.pack_into("<QQQQQ", m, 64, 1, int(dead), 0, 0xFFFF_FFFF, 0)  # slot 0
        struct.pack_into("<I", m, 12, max(1, struct.unpack_from("<I", m, 12)[0]))  # high water
    permit = sem.try_acquire()  # refused at first: the take-back runs, then the take
    assert permit is not None
    assert sem.available == 1
    permit.release()
    assert sem.available == 2
