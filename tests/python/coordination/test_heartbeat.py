"""Heartbeat and EpochBarrier: slots, epochs, liveness, and barriers counted by them."""
import ast
import math
import os
import signal
import subprocess
import threading
import time

import pytest

from conftest import CHILD_HELPERS, assert_refused, run_python, start_python, stopped_mapping, writer_name

# The largest capacity whose file length, 64 + 64 x capacity, fits 64 bits.
MAX_CAPACITY = (2**63 - 1 - 64) // 64  # the longest file holds 64 + 64 x capacity bytes


def test_slots_epochs_and_snapshots(q, scratch):
    hb = q.Heartbeat(os.path.join(scratch, "hb"), 4)
    assert (hb.capacity, hb.global_epoch) == (4, 0)
    assert hb.tick_global_epoch() == 1 and hb.global_epoch == 1
    assert hb.register() == 0
    assert hb.register(pid=1234) == 1
    assert hb.snapshot(1) == {"pid": 1234, "last_seen_epoch": 1, "in_flight": 0, "role": 0}
    assert list(hb.snapshot(0)) == ["pid", "last_seen_epoch", "in_flight", "role"]
    assert hb.snapshot(0)["pid"] == os.getpid()
    assert hb.snapshot(2) is None
    for _ in range(2):
        hb.tick_global_epoch()
    hb.beat(1)
    assert hb.snapshot(1)["last_seen_epoch"] == 3
    hb.unregister(0)
    assert hb.snapshot(0) is None
    assert hb.register() == 0
    assert repr(hb) == "<quenlor.Heartbeat capacity=4 epoch=3>"


def test_refusals_and_failures(q, scratch):
    path = os.path.join(scratch, "hb")
    for capacity, text in [(0, "capacity must be at least one"),
                           (MAX_CAPACITY + 1, f"capacity must be at most {MAX_CAPACITY}, "
                                              "or the file would be longer than any file can be")]:
        for make in (q.Heartbeat, q.Heartbeat.open):
            with pytest.raises(ValueError, match=text):
                make(path, capacity)
    assert os.listdir(scratch) == []

    hb = q.Heartbeat(path, 2)
    hb.register(pid=5)
    hb.register(pid=6)
    with pytest.raises(OSError, match="(?m)^registering: TableFull$"):
        hb.register()
    for call in (hb.beat, hb.unregister, hb.snapshot):
        assert_refused(lambda: call(2), "slot index 2 out of range 2")
    assert_refused(lambda: hb.register(pid=0), "pid must be != EMPTY_PID")
    with pytest.raises(OverflowError):
        hb.register(pid=2**32)
    with pytest.raises(OSError, match="(?m)^attaching to the heartbeat table: LayoutMismatch$"):
        q.Heartbeat.open(path, 8)
    with pytest.raises(OSError, match="(?m)^opening the heartbeat table: LayoutMismatch$"):
        q.Heartbeat(path, 8)
    with pytest.raises(OSError, match=r"(?m)^attaching to the heartbeat table: IoError\(NotFound\)$"):
        q.Heartbeat.open(os.path.join(scratch, "none"), 2)


def test_barrier_rules(q, scratch):
    hb = q.Heartbeat(os.path.join(scratch, "hb"), 4)
    b = q.EpochBarrier(os.path.join(scratch, "bar"), hb)
    assert sorted(os.listdir(scratch)) == ["bar.state.bin", "hb"]
    assert b.wait(0, quorum=0) is True
    assert b.snapshot() == (1, 0)
    assert b.wait(0) is True  # already past
    assert b.wait(1, timeout=0.05, quorum=2) is False
    assert b.arrived == 1  # the timed-out arrival stays
    with pytest.raises(OSError, match="(?m)^waiting at the barrier: NoLivePeers$"):
        b.wait(1)
    assert b.arrived == 2
    start = time.monotonic()
    assert b.wait(5, timeout=0.1) is False
    assert time.monotonic() - start >= 0.09
    assert (b.current_epoch, b.arrived) == (1, 2)  # never reached 5, never arrived
    for bad in (0, -1, math.nan):
        with pytest.raises(ValueError, match="^the timeout must be positive$"):
            b.wait(1, timeout=bad)
    for huge in (math.inf, 1e300):  # past the clock: no limit, as None (and epoch 0 is past)
        assert b.wait(0, timeout=huge) is True
    assert b.arrived == 2
    assert repr(b) == "<quenlor.EpochBarrier epoch=1 arrived=2 live=0>"
    with pytest.raises(TypeError):
        q.EpochBarrier(os.path.join(scratch, "bar"), object())
    with pytest.raises(OSError, match=r"(?m)^attaching to the barrier: Atomic\(IoError\(NotFound\)\)$"):
        q.EpochBarrier.open(os.path.join(scratch, "other"), hb)
    with pytest.raises(OSError, match=r"(?m)^opening the barrier: Atomic\(IoError\(InvalidInput\)\)$"):
        q.EpochBarrier("/", hb)


def test_a_short_wait_ends_at_its_deadline_and_sees_an_opening_within_it(q, scratch):
    hb = q.Heartbeat(os.path.join(scratch, "hb"), 4)
    b = q.EpochBarrier(os.path.join(scratch, "bar"), hb)
    for timeout in (0.001, 0.01, 0.03):
        for epoch, quorum in ((5, None), (0, 10**6)):  # to arrive; to see the opening
            start = time.monotonic()
            assert b.wait(epoch, timeout=timeout, quorum=quorum) is False
            assert time.monotonic() - start >= timeout
    assert b.wait(0, quorum=0) is True
    # A wait this short parks near its deadline instead of yielding: an opening by
    # another thread meanwhile still ends it, both the wait to arrive (the barrier
    # still an epoch short) and the wait for the opening (the other arrival still to
    # come). A machine too busy to run the other thread in time makes a round time out
    # instead, so the rounds go on until each kind has seen one.
    # kind -> (this wait's epoch and quorum, the other thread's), from the current epoch
    rounds = {"arrive": lambda e: ((e + 1, 1), (e, 1)), "opening": lambda e: ((e, 2), (e, 2))}
    opened = dict.fromkeys(rounds, 0)
    for _ in range(20):
        for kind, plan in rounds.items():
            mine, theirs = plan(b.current_epoch)
            other = threading.Thread(target=lambda: (time.sleep(0.005), b.wait(theirs[0], timeout=30,
                                                                                quorum=theirs[1])))
            other.start()
            if b.wait(mine[0], timeout=0.03, quorum=mine[1]):
                opened[kind] += 1
            other.join(timeout=30)
            # Whichever came first, the epoch opened: a late arrival opened it itself.
            while b.current_epoch <= mine[0]:
                assert b.wait(mine[0], timeout=30, quorum=1)
        if all(opened.values()):
            break
    assert all(opened.values()), opened


def test_a_peer_that_stops_beating_drops_out(q, scratch):
    hb = q.Heartbeat(os.path.join(scratch, "hb"), 4)
    b = q.EpochBarrier(os.path.join(scratch, "bar"), hb, grace_epochs=2)
    hb.register(pid=101)
    quiet = hb.register(pid=102)
    assert b.live_peers == 2
    for _ in range(3):
        hb.tick_global_epoch()
        hb.beat(0)
    assert b.live_peers == 1 and hb.snapshot(quiet) is not None
    assert b.wait(0, timeout=5) is True  # one live peer, one arrival
    del hb  # the barrier keeps the table mapped
    assert b.live_peers == 1


# A participant: holds a slot, beats it from a thread of its own, and runs the
# barrier's cycles up to the target epoch (or, given a stall epoch, stops
# arriving there while still beating).
PARTICIPANT = """
import sys, threading, time, _quenlor as q
hb = q.Heartbeat(sys.argv[1], 4)
b = q.EpochBarrier(sys.argv[2], hb)
slot = hb.register()
def beat():
    while True:
        hb.beat(slot)
        time.sleep(0.001)
threading.Thread(target=beat, daemon=True).start()
print("ready", flush=True)
sys.stdin.readline()
for e in range(int(sys.argv[3])):
    if not b.wait(e, timeout=30):
        sys.exit(3)
time.sleep(60)
"""


def beats_caught_up(hb, pids, deadline):
    """Waits until the slots of `pids` have beaten at the table's epoch; False
    once `deadline` passed first."""
    epoch = hb.global_epoch
    while time.monotonic() < deadline:
        slots = [hb.snapshot(i) for i in range(hb.capacity)]
        if all(s["last_seen_epoch"] >= epoch for s in slots if s is not None and s["pid"] in pids):
            return True
        time.sleep(0.001)
    return False


def test_a_killed_participant_stops_holding_the_others(q, scratch):
    hb_path, bar_path = os.path.join(scratch, "hb"), os.path.join(scratch, "bar")
    hb = q.Heartbeat(hb_path, 4)
    b = q.EpochBarrier(bar_path, hb)
    stall, target = 20, 60
    procs = [start_python(PARTICIPANT, hb_path, bar_path, stall if i == 0 else target, stdin=subprocess.PIPE)
             for i in range(4)]
    pids = {p.pid for p in procs}
    try:
        for p in procs:
            assert p.stdout.readline().strip() == "ready"
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        deadline = time.monotonic() + 30
        while b.snapshot() != (stall, 3) and time.monotonic() < deadline:
            time.sleep(0.001)
        # The watchdog ticks far past the grace period; the stalled participant
        # still beats, so the barrier stays shut. Each tick waits for every beat
        # to catch up: on a loaded machine a beating thread may otherwise miss
        # the grace period and count, rightly, as dead.
        for _ in range(10):
            hb.tick_global_epoch()
            assert beats_caught_up(hb, pids, deadline)
        assert b.snapshot() == (stall, 3) and b.live_peers == 4
        procs[0].send_signal(signal.SIGKILL)
        procs[0].wait(timeout=10)
        while b.current_epoch < target and time.monotonic() < deadline:
            hb.tick_global_epoch()
            time.sleep(0.005)
        assert b.current_epoch == target
        assert beats_caught_up(hb, pids - {procs[0].pid}, deadline)
        assert b.live_peers == 3
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()


def test_observed_operations_reach_the_sidecar(q, scratch):
    hb = q.Heartbeat(os.path.join(scratch, "hb"), 1)
    b = q.EpochBarrier(os.path.join(scratch, "bar"), hb)
    f = q.FenceClock(os.path.join(scratch, "clk"), 2)
    with hb.observe() as hreg, b.observe() as breg, f.observe() as freg:
        slot = hb.register()
        hb.beat(slot)
        hb.tick_global_epoch()
        with pytest.raises(OSError):
            hb.register()  # full: contended
        hb.snapshot(slot)  # records nothing
        b.wait(0)
        b.wait(1, timeout=0.01, quorum=5)  # runs out: contended
        s = f.register()
        f.tick(s)
        f.merge(s, 1, 1)
        f.get_local(s)
        f.global_fence()
        repr(f)
        q.sidecar_scan_now()
        assert hreg.stats().op_kind_counts[:5] == [0, 1, 2, 0, 1]
        assert hreg.stats().contention_ops == 1
        assert breg.stats().op_kind_counts[3] == 2 and breg.stats().contention_ops == 1
        assert freg.stats().op_kind_counts[:5] == [0, 1, 1, 1, 2]


WAITER = """
import sys, time, _quenlor as q
hb = q.Heartbeat(sys.argv[1], 1)
b = q.EpochBarrier(sys.argv[2], hb)
print("waiting", flush=True)
try:
    b.wait(0, quorum=2)
except KeyboardInterrupt:
    print("interrupted", b.arrived, flush=True)
"""


def test_ctrl_c_stops_a_wait(scratch):
    proc = start_python(WAITER, os.path.join(scratch, "hb"), os.path.join(scratch, "bar"))
    try:
        assert proc.stdout.readline().strip() == "waiting"
        time.sleep(0.05)  # inside the wait by now, past the pause and yield passes
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
        assert out.strip() == "interrupted 1", err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


SLOT_CALLS = CHILD_HELPERS + """
import sys, time, _quenlor as q
hb = q.Heartbeat.open(sys.argv[1], 2)
b = q.EpochBarrier(sys.argv[2], hb)
def timed(call):
    start = time.monotonic()
    return call(), time.monotonic() - start
print([timed(lambda: hb.snapshot(1)), timed(lambda: b.live_peers), timed(lambda: repr(b)), timed(lambda: b.wait(0))])
print(interrupted(lambda: hb.unregister(1)))
"""


def test_a_writer_stopped_inside_a_slot_holds_nobody_for_good(q, scratch):
    """A process stopped (alive) inside a slot's register or unregister holds the slot open
    for as long as it is stopped. Its readers (snapshot, the barrier's live_peers, repr and
    wait) read it free after a second; unregister waits for the writer detached from the
    interpreter, and Ctrl-C ends that wait with nothing done. The slot's claim word names
    the stopped process as a writer names itself: the version odd, its pid and start code."""
    hb_path = os.path.join(scratch, "hb")
    hb = q.Heartbeat(hb_path, 2)
    hb.register(pid=5)
    with stopped_mapping("q.Heartbeat.open(path, 2)", hb_path) as writer:
        claim = (1 << 32 | writer_name(writer)).to_bytes(8, "little")
        with open(hb_path, "r+b") as f:
            f.seek(64 + 64)
            f.write(claim)
        # In a process of its own: a call that never gave up would hang this one.
        out = run_python(SLOT_CALLS, hb_path, os.path.join(scratch, "bar"), timeout=60).stdout.splitlines()
        answers = ast.literal_eval(out[0])
        assert [a for a, _ in answers] == [None, 1, "<quenlor.EpochBarrier epoch=0 arrived=0 live=1>", True]
        assert all(took < 5 for _, took in answers), answers
        assert float(out[1]) < 5, out
        with open(hb_path, "rb") as f:
            f.seek(64 + 64)
            assert f.read(8) == claim  # the writer is still inside
    hb.unregister(1)  # its writer gone, the slot is finished in its place
    assert hb.snapshot(1) is None and hb.snapshot(0)["pid"] == 5
