"""OwnerLease, LeaseHold and LeaderElection: one owner, taken over when it goes quiet."""
import ast
import gc
import os
import pathlib
import signal
import struct
import threading

import pytest

from conftest import CHILD_HELPERS, run_python, start_python, stopped_mapping, writer_name

HIGH = 2**32 - 16  # a pid above every real one: it takes over only from a stale owner


def lease_at(q, scratch, name="lease", value=None):
    return q.OwnerLease(os.path.join(scratch, name), value)


def test_take_rule_table(q, scratch):
    lease = lease_at(q, scratch)
    assert (lease.owner, lease.term) == (None, 0)
    assert lease.try_acquire(pid=500) and lease.term == 1
    assert lease.try_acquire(pid=500) and lease.term == 1  # repeated take: no change of hands
    assert lease.beat(pid=500)
    assert lease.try_acquire(pid=400) and (lease.owner, lease.term) == (400, 2)  # lower id: at once
    # Grace 2 at distances 0 to 3: the tie keeps the owner.
    answers = []
    for distance in range(4):
        if distance:
            lease.tick_epoch()
        answers.append(lease.try_acquire(grace_epochs=2, pid=500))
    assert answers == [False, False, False, True] and lease.term == 3
    # A lease whose epoch is never ticked never ages out.
    fresh = lease_at(q, scratch, "fresh")
    assert fresh.try_acquire(pid=1)
    assert not any(fresh.try_acquire(grace_epochs=0, pid=HIGH) for _ in range(100))
    # Non-owners: False or None, nothing changes.
    assert not fresh.release(pid=2) and not fresh.beat(pid=2) and fresh.read(pid=2) is None
    assert not fresh.write(b"x", pid=2) and fresh.owner == 1
    assert fresh.release(pid=1) and fresh.term == 1  # a release keeps the term


def test_term_wraps_through_a_poked_file(q, scratch):
    path = os.path.join(scratch, "lease")
    lease = q.OwnerLease(path)
    with open(path, "r+b") as f:
        f.seek(20)
        f.write(struct.pack("<I", 2**32 - 1))
    assert lease.term == 2**32 - 1
    assert lease.try_acquire(pid=3) and lease.term == 0


def test_pid_zero(q, scratch):
    lease = lease_at(q, scratch, value=b"v")
    for call in (lambda: lease.try_acquire(pid=0), lambda: lease.hold(pid=0)):
        with pytest.raises(ValueError) as raised:  # a bad argument, as every other
            call()
        assert str(raised.value) == "PID 0 reserved for NO_OWNER"
    assert lease.owner is None and lease.term == 0
    # The other calls compare the owner word with 0, which a free lease holds.
    assert lease.held_by_me(pid=0) and lease.beat(pid=0) and lease.read(pid=0) == b"v"
    assert lease.write(b"w", pid=0) and lease.read(pid=0) == b"w" and lease.release(pid=0)
    election = q.LeaderElection(os.path.join(scratch, "election"))
    with pytest.raises(ValueError) as raised:
        election.try_claim(pid=0)
    assert str(raised.value) == "PID 0 is reserved for NO_LEADER sentinel"
    assert election.beat(pid=0) and election.step_down(pid=0) and election.am_i_leader(pid=0)


def test_values(q, scratch):
    path = os.path.join(scratch, "lease")
    with pytest.raises(ValueError) as raised:
        q.OwnerLease(path, b"x" * 45)
    assert str(raised.value) == "a value here is at most 44 bytes, got 45"
    assert not os.path.exists(path)  # checked before any file work
    lease = q.OwnerLease(path, b"y" * 44)
    assert q.OwnerLease(path, b"other").try_acquire(pid=1)  # an existing lease keeps its value
    assert lease.read(pid=1) == b"y" * 44
    with pytest.raises(ValueError):
        lease.write(b"z" * 45, pid=1)
    assert lease.write(b"", pid=1) and lease.read(pid=1) == b""  # empty, not None
    with pytest.raises(TypeError):
        lease.write("a", pid=1)
    with pytest.raises(OverflowError):
        lease.write(b"a", pid=-1)  # the pid is converted before the length is checked
    # A length above 44 written into the file reads back as 44 bytes.
    with open(path, "r+b") as f:
        f.seek(64)
        f.write(struct.pack("<I", 200))
    assert lease.read(pid=1) == b"\0" * 44


def test_files_of_another_shape(q, scratch):
    # A file that is no lease at all is refused as every class refuses one, saying what
    # stands there; a lease of another shape is the caller's to mend (ValueError).
    path = os.path.join(scratch, "lease")
    with open(path, "wb") as f:
        f.write(b"SWOFMRZ" + b"Z" + struct.pack("<I", 40) + bytes(116))  # another magic
    for call, context in ((q.OwnerLease.open, "attaching to the lease"), (q.OwnerLease.reset, "resetting the lease"),
                          (q.OwnerLease, "opening the lease")):
        with pytest.raises(OSError) as raised:
            call(path)
        assert str(raised.value) == f"{context}: LayoutMismatch"
        assert raised.value.__notes__[1] == f"{path} holds 128 bytes that are not a file of this kind; it is left as it is"
    with open(path, "rb") as f:
        assert f.read(7) == b"SWOFMRZ"  # left as it was
    good = os.path.join(scratch, "good")
    q.OwnerLease(good)
    with open(good, "r+b") as f:
        f.seek(8)
        f.write(struct.pack("<I", 40))  # a layout word other than 48
    for call, context in ((q.OwnerLease, "opening the lease"), (q.OwnerLease.open, "attaching to the lease")):
        with pytest.raises(ValueError) as raised:
            call(good)
        assert str(raised.value) == f"{context}: the file is a lease of another shape"
    with pytest.raises(OSError) as raised:
        q.OwnerLease.open(os.path.join(scratch, "none"))
    assert str(raised.value) == "attaching to the lease: IoError(NotFound)"
    assert q.OwnerLease(pathlib.Path(scratch) / "by_path").owner is None  # path-like accepted
    short = os.path.join(scratch, "election")
    with open(short, "wb") as f:
        f.write(b"x" * 10)
    with pytest.raises(OSError) as raised:
        q.LeaderElection.open(short)
    assert str(raised.value) == "attaching to the election: LayoutMismatch"
    with pytest.raises(OSError) as raised:
        q.LeaderElection.open(os.path.join(scratch, "none"))
    assert str(raised.value).startswith("attaching to the election: IoError(NotFound)")


# A sound lease's 128 bytes turned into something else, as `(what, make(bytes), the words
# of the note)`: a truncated or damaged lease is a damaged file, refused as any class
# refuses one; only a sound lease with another value area is a lease of another shape.
DAMAGED_LEASES = [
    ("truncated to 120", lambda b: b[:120],
     "{p} is 120 bytes on disk, shorter than the 128 bytes its header calls for: it was truncated or damaged"),
    ("truncated to 64", lambda b: b[:64],
     "{p} is 64 bytes on disk, shorter than the 128 bytes its header calls for: it was truncated or damaged"),
    ("truncated to its magic", lambda b: b[:8],
     "{p} is 8 bytes on disk, shorter than the 128 bytes its header calls for: it was truncated or damaged"),
    ("magic kept, rest zeros", lambda b: b[:8] + bytes(120),
     "{p} begins as a lease, but its header is damaged: its layout word reads 0, where a lease's reads 48; it is"
     " left as it is"),
    ("magic kept, a layout word no file holds", lambda b: b[:8] + struct.pack("<I", 0xFFFFFFF0) + b[12:],
     "{p} begins as a lease, but its header is damaged: its layout word reads 4294967280, where a lease's reads 48;"
     " it is left as it is"),
    ("another value area, whole", lambda b: b[:8] + struct.pack("<I", 64) + b[12:] + bytes(16), None),
]


@pytest.mark.parametrize("what, make, words", DAMAGED_LEASES, ids=[d[0] for d in DAMAGED_LEASES])
def test_a_truncated_or_damaged_lease_is_a_damaged_file(q, scratch, what, make, words):
    path = os.path.join(scratch, "lease")
    q.OwnerLease(path, b"token")
    with open(path, "rb") as f:
        found = make(f.read())
    with open(path, "wb") as f:
        f.write(found)
    for call, context in ((q.OwnerLease, "opening the lease"), (q.OwnerLease.open, "attaching to the lease"),
                          (q.OwnerLease.reset, "resetting the lease")):
        with pytest.raises(Exception) as raised:
            call(path)
        if words is None:  # the caller's to mend: the note names both shapes
            assert type(raised.value) is ValueError
            assert str(raised.value) == f"{context}: the file is a lease of another shape"
            assert raised.value.__notes__ == [
                f"path: '{path}'", f"{path} holds a lease of 144 bytes made with a value area of 64 bytes; this"
                " build's leases are 128 bytes with a value area of 48 bytes"]
        else:
            assert type(raised.value) is OSError
            assert str(raised.value) == f"{context}: LayoutMismatch"
            assert raised.value.__notes__ == [f"path: '{path}'", words.format(p=path)]
        with open(path, "rb") as f:
            assert f.read() == found  # left as it was


def test_reprs(q, scratch):
    lease = lease_at(q, scratch)
    assert repr(lease) == "<quenlor.OwnerLease unheld>"
    lease.try_acquire(pid=7)
    assert repr(lease) == "<quenlor.OwnerLease held by 7 term=1>"
    lease.release(pid=7)
    hold = lease.hold(pid=9)
    assert repr(hold) == "<quenlor.LeaseHold pid=9 held>"
    hold.release()
    assert repr(hold) == "<quenlor.LeaseHold pid=9 released>" and not hold.held
    election = q.LeaderElection(os.path.join(scratch, "e"))
    assert repr(election) == "<quenlor.LeaderElection no leader>"
    election.try_claim(pid=12)
    assert repr(election) == "<quenlor.LeaderElection leader=12 term=1>"
    assert q.OwnerLease.max_value_bytes == 44


def test_hold_in_a_with_block(q, scratch):
    lease = lease_at(q, scratch, value=b"token")
    with pytest.raises(RuntimeError, match="inside"):
        with lease.hold(pid=5) as hold:
            assert hold.held and lease.owner == 5 and hold.read() == b"token"
            assert hold.write(b"new") and hold.beat()
            raise RuntimeError("inside")
    assert lease.owner is None and not hold.held
    assert hold.release() is None  # twice: harmless
    lease.try_acquire(pid=400)
    with pytest.raises(q.Contended) as raised:
        lease.hold(pid=500)
    assert str(raised.value) == "process 400 holds this lease"


def test_holds_that_lost_their_lease(q, scratch):
    lease = lease_at(q, scratch, value=b"v")
    first, second = lease.hold(pid=50), lease.hold(pid=50)  # the owner holds twice
    first.release()
    assert lease.owner is None and second.held
    lease.try_acquire(pid=60)
    second.release()
    assert lease.owner == 60  # the second hold's release changed nothing
    taken = lease.hold(pid=55)  # lower than 60: taken at once
    assert lease.try_acquire(pid=30)  # a lower pid takes over
    assert not taken.beat() and not taken.write(b"w") and taken.read() is None and taken.held
    taken.release()
    assert lease.owner == 30


def test_a_hold_is_bound_to_its_thread(q, scratch):
    gc.collect()  # holds of earlier tests left in cycles must not be collected on the thread below
    lease = lease_at(q, scratch)
    hold = lease.hold(pid=5)
    seen = []

    def other():
        for call in (hold.read, hold.beat, hold.release, lambda: hold.held, lambda: repr(hold)):
            try:
                call()
            except BaseException as e:  # the internal-error exception
                seen.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join(10)
    assert seen == ["_quenlor::LeaseHold is unsendable, but sent to another thread"] * 5
    assert hold.held and lease.owner == 5
    with pytest.raises(TypeError):
        q.LeaseHold()


def test_a_dropped_hold_gives_the_lease_back(q, scratch):
    lease = lease_at(q, scratch)
    lease.hold(pid=5)  # dropped at once
    assert lease.owner is None


WATCHED_OWNER = """
import sys, time, _quenlor
lease = _quenlor.{cls}(sys.argv[1])
assert lease.{take}()
lease.beat()
print("owner", flush=True)
time.sleep(60)
"""


@pytest.mark.parametrize("cls,take,grace", [
    ("OwnerLease", "try_acquire", 0), ("OwnerLease", "try_acquire", 2), ("OwnerLease", "try_acquire", 3),
    ("LeaderElection", "try_claim", 3),
])
def test_takeover_after_the_owner_is_killed(q, scratch, cls, take, grace):
    path = os.path.join(scratch, "role")
    owner = start_python(WATCHED_OWNER.format(cls=cls, take=take), path)
    try:
        assert owner.stdout.readline().strip() == "owner"
    finally:
        owner.send_signal(signal.SIGKILL)
        owner.wait(30)
    role = getattr(q, cls)(path)
    watchdog = start_python(
        "import sys, _quenlor\nrole = _quenlor.%s(sys.argv[1])\n"
        "for line in sys.stdin:\n    print(role.tick_epoch(), flush=True)\n" % cls, path,
        stdin=__import__("subprocess").PIPE)
    try:
        def claim():
            if cls == "OwnerLease":
                return role.try_acquire(grace_epochs=grace, pid=HIGH)
            return role.try_claim(pid=HIGH) if grace == 3 else role.try_claim(pid=HIGH, grace_epochs=grace)

        answers = []
        for distance in range(grace + 2):
            if distance:
                watchdog.stdin.write("tick\n")
                watchdog.stdin.flush()
                assert int(watchdog.stdout.readline()) == distance
            answers.append(claim())
        assert answers == [False] * (grace + 1) + [True]
        assert role.term == 2  # one change of hands for the owner, one for the takeover
        if cls == "LeaderElection":
            assert not role.beat(pid=owner.pid) and role.leader == HIGH
        else:
            assert role.owner == HIGH
    finally:
        watchdog.stdin.close()
        watchdog.wait(30)


def test_election_cases(q, scratch):
    e = q.LeaderElection(os.path.join(scratch, "e"))
    assert (e.leader, e.term, e.global_epoch) == (None, 0, 0)
    assert e.try_claim(pid=500) and e.term == 1
    assert e.try_claim(pid=500) and e.term == 1
    assert e.try_claim(pid=400) and (e.leader, e.term) == (400, 2)
    assert not e.try_claim(pid=500)
    assert e.step_down(pid=400) and not e.step_down(pid=400)
    assert e.try_claim(pid=500) and e.term == 3  # after a step-down, no tick needed
    assert e.tick_epoch() == 1 and e.global_epoch == 1
    assert e.am_i_leader(pid=500) and not e.am_i_leader(pid=400)
    assert q.LeaderElection.open(os.path.join(scratch, "e")).leader == 500


def test_observed_operations(q, scratch):
    lease = lease_at(q, scratch)
    election = q.LeaderElection(os.path.join(scratch, "e"))
    with lease.observe() as lease_reg, election.observe() as election_reg:
        lease.try_acquire(pid=5)
        assert not lease.try_acquire(pid=9)  # refused: contended
        assert not lease.release(pid=7)      # not the owner: contended
        lease.read(pid=5)
        lease.beat(pid=5)
        lease.held_by_me(pid=5)              # records nothing
        lease.tick_epoch()
        election.try_claim(pid=3)
        assert not election.beat(pid=4)
        election.step_down(pid=3)
        q.sidecar_scan_now()
        stats = lease_reg.stats()
        assert (stats.ops_observed, stats.contention_ops) == (5, 2)
        assert stats.op_kind_counts[:6] == [0, 2, 1, 1, 1, 0]
        stats = election_reg.stats()
        assert (stats.ops_observed, stats.contention_ops) == (3, 1)
        assert stats.op_kind_counts[:6] == [0, 0, 1, 0, 1, 1]


VALUE_CALLS = CHILD_HELPERS + """
import sys, time, _quenlor as q
lease = q.OwnerLease.open(sys.argv[1])
assert lease.try_acquire(0)  # the former owner went quiet: ours now
start = time.monotonic()
print([lease.read(), time.monotonic() - start])
print([interrupted(lambda: lease.write(b"new")), interrupted(lambda: q.OwnerLease.reset(sys.argv[1]))])
"""


def test_a_former_owner_stopped_mid_write_holds_nobody_for_good(q, scratch):
    """A former owner stopped (alive) inside a value write keeps the write open for as long
    as it is stopped. The new owner's read gives up on it after a second and reads the value
    as it stands; a write, or a reset, waits for it detached from the interpreter, and
    Ctrl-C ends the wait with nothing done. The value's version word is odd and its writer
    word names the stopped process, which has stored the new length only."""
    path = os.path.join(scratch, "lease")
    lease = q.OwnerLease(path, b"old")
    with stopped_mapping("q.OwnerLease.open(path)", path) as writer:
        with open(path, "r+b") as f:
            f.seek(40)
            f.write(writer_name(writer).to_bytes(4, "little"))
            f.seek(12)
            f.write((1).to_bytes(4, "little"))
            f.seek(64)
            f.write((2).to_bytes(4, "little"))
        # In a process of its own: a call that never gave up would hang this one.
        out = run_python(VALUE_CALLS, path, timeout=60).stdout.splitlines()
        value, took = ast.literal_eval(out[0])
        assert value == b"ol" and took < 5, out
        assert all(t < 5 for t in ast.literal_eval(out[1])), out
    lease.tick_epoch()  # the child that took it went quiet
    assert lease.try_acquire(0) and lease.read() == b"ol"  # its writer gone, what it left is the value
    assert lease.write(b"new") and lease.read() == b"new"
