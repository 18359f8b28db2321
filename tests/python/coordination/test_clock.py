"""FenceClock, the clock shared through a file, and the Clock and CausalClock values."""
import ast
import json
import os
import time

import pytest

from conftest import CHILD_HELPERS, assert_refused, run_python, start_python, stopped_mapping

# The largest capacity whose file length, 64 + 64 x capacity, fits 64 bits.
MAX_CAPACITY = (2**63 - 1 - 64) // 64  # the longest file holds 64 + 64 x capacity bytes


def test_clock_tables(q):
    C = q.Clock
    assert (C().physical, C().logical) == (0, 0)
    for t, want in [(5, (5, 3)), (4, (5, 3)), (6, (6, 0))]:
        r = C(5, 2).advance(t)
        assert (r.physical, r.logical) == want
    own = C(10, 3)
    for received, t, want in [((10, 7), 9, (10, 8)), ((9, 7), 9, (10, 4)),
                              ((12, 7), 11, (12, 8)), ((9, 7), 15, (15, 0))]:
        assert own.merge(C(*received), t) == C(*want)
    assert own == C(10, 3)  # values never change
    assert C(1, 9) < C(2, 0) <= C(2, 0) and C(2, 1) > C(2, 0) >= C(2, 0)
    assert C(2, 0) == C(2, 0) and hash(C(2, 0)) == hash(C(2, 0))
    assert len({C(2, 0), C(2, 0), C(2, 1)}) == 2
    # The hash: the count rotated by 32 bits over the physical time; -1 reads -2.
    assert hash(C(5, 1)) == (1 << 32) ^ 5
    assert hash(C(2**64 - 1, 0)) == -2 and hash(C(2**64 - 2, 0)) == -2
    assert hash(C(0, 2**32)) == 1
    assert C(1, 0) != 1 and not (C(1, 0) == 1)
    with pytest.raises(TypeError):
        C(1, 0) < 1
    assert repr(C(7, 3)) == "<quenlor.Clock 7.3>"
    now = C.now()
    assert now.logical == 0 and abs(now.physical - time.time_ns() // 1000) < 10_000_000
    with pytest.raises(TypeError):
        own.merge((10, 7), 9)
    with pytest.raises(OverflowError):
        C(-1, 0)


def test_causal_clock(q):
    zero = q.CausalClock()
    a, b = zero.tick(3), zero.tick(5)
    assert [a.compare(zero), zero.compare(a), a.compare(b), a.compare(a)] == [
        "after", "before", "concurrent", "equal"]
    assert zero.happened_before(a) and not a.happened_before(zero)
    assert a.concurrent_with(b) and not a.concurrent_with(a)
    m = a.merge(b)
    assert (m.count(3), m.count(5)) == (1, 1) and zero.counts == [0] * 16
    assert q.CausalClock.nodes == 16 and len(a.counts) == 16
    assert zero.tick(15).count(15) == 1
    for call in (lambda: zero.tick(16), lambda: zero.count(16)):
        with pytest.raises(ValueError, match="^a causal clock counts for 16 participants, numbered from zero$"):
            call()
    assert repr(a) == "<quenlor.CausalClock [0, 0, 0, 1" + ", 0" * 12 + "]>"


def test_fence_clock_basics(q, scratch):
    path = os.path.join(scratch, "clk")
    f = q.FenceClock(path, 4)
    assert f.global_fence() == (0, 0) and f.shared_clock_us == 0 and f.capacity == 4
    assert repr(f) == "<quenlor.FenceClock fence at 0us/0>"
    s = f.register()
    assert f.get_local(s) == (0, 0)
    first = f.tick(s)
    assert first[0] >= f.shared_clock_us - 1 and f.tick(s) > first
    ahead = f.merge(s, 2**62, 7)
    assert ahead == (2**62, 8) and f.merge(s, 2**62, 3) == (2**62, 9)
    assert f.shared_clock_us < 2**62  # a received reading never raises it
    assert f.global_fence() == (2**62, 9)
    assert repr(f) == f"<quenlor.FenceClock fence at {2**62}us/9>"
    f.unregister(s)
    assert f.global_fence() == (0, 0)
    f.unregister(4)  # past the capacity: silent


def test_fence_clock_refusals(q, scratch):
    path = os.path.join(scratch, "clk")
    for capacity, text in [(0, "capacity must be at least one"),
                           (MAX_CAPACITY + 1, f"capacity must be at most {MAX_CAPACITY}")]:
        for make in (q.FenceClock, q.FenceClock.open):
            with pytest.raises(ValueError, match=text):
                make(path, capacity)
    assert os.listdir(scratch) == []
    f = q.FenceClock(path, 4)
    assert_refused(lambda: f.register(pid=0), "pid must be != EMPTY_PID")
    for call in (f.tick, f.get_local, lambda s: f.merge(s, 1, 1)):
        assert_refused(lambda: call(4), "slot index 4 out of range 4")
    for pid in range(1, 4):
        f.register(pid=pid)
    # A participant whose process ended without unregistering keeps its slot.
    run_python("import sys, _quenlor; _quenlor.FenceClock.open(sys.argv[1], 4).register()", path)
    with pytest.raises(OSError, match="(?m)^registering: Full$") as full:
        f.register()
    assert full.value.__notes__ == ["a fence clock keeps the slots of processes that ended: each participant gives its "
                                    "slot back with unregister(slot) when it is done"]
    with pytest.raises(OSError, match="(?m)^attaching to the clock: LayoutMismatch$"):
        q.FenceClock.open(path, 2)
    with pytest.raises(OSError, match="(?m)^opening the clock: LayoutMismatch$"):
        q.FenceClock(path, 8)
    with pytest.raises(OSError, match=r"(?m)^attaching to the clock: IoError\(NotFound\)$"):
        q.FenceClock.open(os.path.join(scratch, "none"), 4)


# One participant of four: ticks, sends its reading to the next participant
# over an SPSC ring, merges what the previous one sent, and checks every merge
# and the shared clock as it goes. Prints every reading it produced.
PARTICIPANT = """
import json, struct, sys, time, _quenlor as q
path, me, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
f = q.FenceClock.open(path, 4)
slot = f.register()
out = q.SpscRing.open(f"{path}.ring{(me + 1) % 4}", 64)
inbox = q.SpscRing.open(f"{path}.ring{me}", 64)
produced, shared = [[0, 0]], 0
for _ in range(rounds):
    mine = f.tick(slot)
    produced.append(list(mine))
    while not out.push(struct.pack("<QQ", *mine)):
        pass
    deadline = time.monotonic() + 30
    while (got := inbox.pop()) is None:
        if time.monotonic() > deadline:
            sys.exit("nothing arrived")
    received = struct.unpack("<QQ", got[:16])
    before = f.get_local(slot)
    merged = f.merge(slot, *received)
    produced.append(list(merged))
    if not (merged > received and merged > before):
        sys.exit(f"merge {merged} not after {received} and {before}")
    if f.shared_clock_us < shared:
        sys.exit("the shared clock fell")
    shared = f.shared_clock_us
print(json.dumps(produced))
"""


def test_four_processes_exchange_and_merge(q, scratch):
    path = os.path.join(scratch, "clk")
    f = q.FenceClock(path, 4)
    rings = [q.SpscRing(f"{path}.ring{i}", 64) for i in range(4)]
    rounds = 400
    procs = [start_python(PARTICIPANT, path, i, rounds) for i in range(4)]
    fences = set()
    try:
        while any(p.poll() is None for p in procs):
            fences.add(f.global_fence())
        outputs = [p.communicate(timeout=60) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert [p.returncode for p in procs] == [0] * 4, [err for _, err in outputs]
    produced = {tuple(r) for out, _ in outputs for r in json.loads(out)}
    assert len(fences) > 1
    assert fences <= produced, sorted(fences - produced)[:5]
    del rings


def holder_wide_name(pid):
    """How a writer in process `pid` names itself in a fence-clock slot's u64 writer word:
    the pid in the low half, a code of its start time (field 22 of its stat) in the high."""
    with open(f"/proc/{pid}/stat") as f:
        start = int(f.read().rsplit(")", 1)[1].split()[19])
    return pid | (start % (2**32 - 2) + 1) << 32


STEP_CALLS = CHILD_HELPERS + """
import sys, time, _quenlor as q
f = q.FenceClock.open(sys.argv[1], 2)
def timed(call):
    start = time.monotonic()
    return call(), time.monotonic() - start
print([timed(lambda: f.get_local(1)), timed(f.global_fence), timed(lambda: repr(f))])
print([interrupted(lambda: f.tick(1)), interrupted(lambda: f.unregister(1))])
"""


def test_a_writer_stopped_inside_a_slot_holds_nobody_for_good(q, scratch):
    """A participant stopped (alive) inside its step holds its slot's section open for as
    long as it is stopped. Readers give up on the slot after a second: get_local answers
    the reading as it stands, global_fence (and repr) pass the slot by. Writers of the slot
    wait for it detached from the interpreter, and Ctrl-C ends the wait with nothing done.
    The slot's version word is odd and its writer word names the stopped process."""
    path = os.path.join(scratch, "clk")
    f = q.FenceClock(path, 2)
    a, b = f.register(), f.register()
    far = f.shared_clock_us + 10**9
    ahead = f.merge(a, far, 3)
    stepped = f.merge(b, far + 5, 7)
    with stopped_mapping("q.FenceClock.open(path, 2)", path) as writer:
        slot = 64 + 64 * b
        with open(path, "r+b") as file:
            file.seek(slot + 4)
            version = int.from_bytes(file.read(4), "little")
            file.seek(slot + 32)
            file.write(holder_wide_name(writer).to_bytes(8, "little"))
            file.seek(slot + 4)
            file.write((version + 1).to_bytes(4, "little"))
        # In a process of its own: a call that never gave up would hang this one.
        out = run_python(STEP_CALLS, path, timeout=60).stdout.splitlines()
        answers = ast.literal_eval(out[0])
        assert [x for x, _ in answers] == [stepped, ahead, f"<quenlor.FenceClock fence at {ahead[0]}us/{ahead[1]}>"]
        assert all(took < 5 for _, took in answers), answers
        assert all(took < 5 for took in ast.literal_eval(out[1])), out
        assert f.get_local(b) == stepped  # nothing was stepped
    f.unregister(b)  # its writer gone, the section is finished in its place
    assert f.global_fence() == ahead and f.register() == b
