"""LazyValue, RateLimiter and SharedArc: small values shared by all processes."""
import inspect
import json
import os
import shutil
import signal
import struct
import sys
import tempfile
import threading
import time

import pytest

from conftest import process_at_pid, run_python, start_python
from coordination_support import kill_while_survivors_work


# ---- LazyValue ----------------------------------------------------------------------------

RACER = """
import os, sys, time, _quenlor
path, start = sys.argv[1], float(sys.argv[2])
v = _quenlor.LazyValue(path, 8)
while time.time() < start:
    pass
if v.claim():
    v.publish(os.getpid().to_bytes(8, "little"))
    print("won", flush=True)
else:
    print("wait", int.from_bytes(v.wait(30), "little"), flush=True)
"""


def test_sixteen_processes_race_one_claim(q, scratch):
    path = os.path.join(scratch, "v")
    start = time.time() + 1.0
    racers = [start_python(RACER, path, start) for _ in range(16)]
    outs = [r.communicate(timeout=60)[0].split() for r in racers]
    winners = [r.pid for r, out in zip(racers, outs) if out == ["won"]]
    assert len(winners) == 1
    assert all(out == ["wait", str(winners[0])] for out in outs if out != ["won"])
    assert q.LazyValue.open(path, 8).get() == winners[0].to_bytes(8, "little")


WAITER = """
import sys, time, _quenlor
v = _quenlor.LazyValue(sys.argv[1], 4)
started = time.monotonic()
try:
    v.wait(float(sys.argv[2]))
except OSError as e:
    print(e, round(time.monotonic() - started, 1), flush=True)
"""


def test_a_killed_claimant_and_a_claimant_of_zero(q, scratch):
    path = os.path.join(scratch, "v")
    claimant = start_python(
        "import sys, time, _quenlor\nv = _quenlor.LazyValue(sys.argv[1], 4)\nassert v.claim()\n"
        "print('claimed', flush=True)\ntime.sleep(60)\n", path)
    assert claimant.stdout.readline().strip() == "claimed"
    waiters = [start_python(WAITER, path, 30) for _ in range(8)]
    time.sleep(0.3)
    claimant.send_signal(signal.SIGKILL)
    claimant.wait(30)
    for w in waiters:
        message, seconds = w.communicate(timeout=60)[0].rsplit(" ", 1)
        assert message == "waiting for the value: ClaimantGone" and float(seconds) < 10
    zero = os.path.join(scratch, "zero")
    assert q.LazyValue(zero, 4).claim(pid=0)  # nobody can tell whether pid 0 lives
    out = run_python(WAITER, zero, 0.3).stdout.strip()
    assert out.startswith("waiting for the value: TimedOut")
    assert not q.LazyValue(zero, 4).publish(b"abcd") and q.LazyValue(zero, 4).publish(b"abcd", pid=0)


def test_lazy_value_table(q, scratch):
    path = os.path.join(scratch, "v")
    with pytest.raises(ValueError, match=r"(?m)^value_bytes must be at least one$"):
        q.LazyValue(path, 0)
    with pytest.raises(OSError) as raised:
        q.LazyValue(path, 57)
    assert str(raised.value) == "opening the lazy value: PayloadTooLarge"
    v = q.LazyValue(path, 56)
    assert repr(v) == "<quenlor.LazyValue not yet published of 56 bytes>"
    assert v.get() is None and not v.ready and v.value_size == 56
    with pytest.raises(OSError) as raised:
        q.LazyValue(path, 8)
    assert str(raised.value) == "opening the lazy value: LayoutMismatch"
    with pytest.raises(OSError) as raised:
        q.LazyValue.open(path, 57)
    assert str(raised.value) == "attaching to the lazy value: PayloadTooLarge"
    with pytest.raises(OSError) as raised:
        q.LazyValue.open(os.path.join(scratch, "none"), 8)
    assert str(raised.value) == "attaching to the lazy value: IoError(NotFound)"
    for bad in (0, -1, float("nan")):
        with pytest.raises(ValueError, match="^the timeout must be positive$"):
            v.wait(bad)
    with pytest.raises(ValueError, match="monotonic clock"):
        v.wait(1e300)
    with pytest.raises(OSError) as raised:
        v.wait(0.05)
    assert str(raised.value) == "waiting for the value: TimedOut"
    assert v.claim(pid=10) and not v.claim(pid=11)
    assert not v.publish(b"x" * 56, pid=11)  # a foreign publish changes nothing
    with pytest.raises(ValueError, match="(?m)^the value must be exactly 56 bytes$"):
        v.publish(b"x" * 55, pid=10)
    with pytest.raises(TypeError):
        v.publish("x" * 56, pid=10)
    assert v.get() is None
    assert v.publish(b"y" * 56, pid=10) and not v.publish(b"z" * 56, pid=10)
    assert v.get() == b"y" * 56 and v.wait() == b"y" * 56 and v.ready
    assert repr(v) == "<quenlor.LazyValue ready of 56 bytes>"
    assert not v.claim(pid=12)


def published_later(v, value, delay):
    """A thread that publishes `value` into `v` (claimed by this process) after `delay`."""
    assert v.claim()
    t = threading.Thread(target=lambda: (time.sleep(delay), v.publish(value)))
    t.start()
    return t


def test_a_short_wait_ends_at_its_deadline_and_sees_a_value_published_within_it(q, scratch):
    v = q.LazyValue(os.path.join(scratch, "never"), 8)
    for timeout in (0.001, 0.01, 0.03):
        start = time.monotonic()
        with pytest.raises(OSError, match="TimedOut"):
            v.wait(timeout)
        assert time.monotonic() - start >= timeout
    # A wait this short parks near its deadline instead of yielding: a value published
    # meanwhile still ends it. A machine too busy to run the publisher in time makes a
    # round time out instead, so the rounds go on until one sees it.
    seen = []
    for r in range(20):
        v = q.LazyValue(os.path.join(scratch, f"v{r}"), 8)
        publisher = published_later(v, b"12345678", 0.005)
        try:
            seen.append(v.wait(0.03))
        except OSError as e:
            assert "TimedOut" in str(e)
        publisher.join(timeout=30)
        if seen:
            break
    assert seen == [b"12345678"]
    # A long wait sees it as well, through its yielding phase.
    v = q.LazyValue(os.path.join(scratch, "long"), 8)
    publisher = published_later(v, b"abcdefgh", 0.05)
    assert v.wait(30) == b"abcdefgh"
    publisher.join(timeout=30)


# ---- RateLimiter --------------------------------------------------------------------------

# A caller taking tokens flat out until `until` (wall clock, as the limiter's own),
# which also tells when it ran: the runs of calls no more than RUN_GAP apart. Calls
# that close together take every token as it comes, so the bucket stands all but
# empty whenever a caller runs; it fills only while none does, and loses tokens only
# once a pause outlasts the time it takes to fill. So however the machine pauses the
# callers, the grants keep up with the refill over all but that excess.
RUN_GAP = 0.001


def flat_out(limiter, until, gap):
    granted, runs = 0, []
    first = last = time.time()
    while last < until:
        granted += limiter.try_acquire()
        now = time.time()
        if now - last > gap:
            runs.append((first, last))
            first = now
        last = now
    runs.append((first, last))
    return granted, runs


def owed_seconds(runs, start, end, fills_in):
    """The seconds of refill over [start, end] that a bucket filling in `fills_in`
    seconds keeps, when no caller ran outside `runs`."""
    lost, reach = 0.0, start
    for a, b in sorted(runs):
        lost += max(0.0, min(a, end) - reach - fills_in)
        reach = max(reach, min(b, end))
    lost += max(0.0, end - reach - fills_in)
    return end - start - lost


HAMMER = inspect.getsource(flat_out) + """
import json, sys, time, _quenlor
limiter = _quenlor.RateLimiter.open(sys.argv[1], 100, 1000)
start, until = float(sys.argv[2]), float(sys.argv[3])
while time.time() < start:
    pass
print(json.dumps(flat_out(limiter, until, float(sys.argv[4]))), flush=True)
"""


def test_eight_processes_share_one_rate(q, scratch):
    path = os.path.join(scratch, "r")
    q.RateLimiter(path, 100, 1000)
    start = time.time() + 1.0
    procs = [start_python(HAMMER, path, start, start + 3.0, RUN_GAP) for _ in range(8)]
    results = [json.loads(p.communicate(timeout=60)[0]) for p in procs]
    total = sum(granted for granted, _ in results)
    runs = [run for _, rs in results for run in rs]
    end = max(b for _, b in runs)
    assert total <= 100 + 1000 * (end - start) + 8  # the full bucket, then the rate
    assert total >= 0.9 * 1000 * owed_seconds(runs, start, end, 0.1)


def test_limiter_table(q, scratch):
    path = os.path.join(scratch, "r")
    for cap, rate in ((0, 5), (5, 0)):
        with pytest.raises(ValueError, match=r"(?m)^capacity and refill_per_second must both be at least one$"):
            q.RateLimiter(path, cap, rate)
    limiter = q.RateLimiter(path, 10, 5)
    assert repr(limiter) == "<quenlor.RateLimiter 10 of 10 tokens, 5/s>"
    assert (limiter.capacity, limiter.refill_per_second) == (10, 5)
    for cap, rate in ((0, 5), (10, 6), (11, 5)):
        with pytest.raises(OSError) as raised:
            q.RateLimiter.open(path, cap, rate)
        assert str(raised.value) == "attaching to the limiter: LayoutMismatch"
    with pytest.raises(OSError) as raised:
        q.RateLimiter(path, 10, 6)
    assert str(raised.value) == "opening the limiter: LayoutMismatch"
    assert limiter.try_acquire(0) and not limiter.try_acquire(11)
    # Idle for two seconds (the stamp set back in the file): capacity once, then nothing.
    with open(path, "r+b") as f:
        f.seek(16)
        tokens, stamp = struct.unpack("<II", f.read(8))
        f.seek(16)
        f.write(struct.pack("<II", 10, (stamp - 2_000_000) % 2**32))
    assert limiter.try_acquire(10) and not limiter.try_acquire(10)
    limiter.reset()
    assert limiter.available == 10
    limiter.flush()
    assert not hasattr(limiter, "flush_async")  # a limiter has the waiting flush alone
    with limiter.observe() as registration:
        assert limiter.try_acquire(3) and not limiter.try_acquire(11)
        assert repr(limiter).endswith(" of 10 tokens, 5/s>")  # computes `available`: recorded
        q.sidecar_scan_now()
        stats = registration.stats()
        assert (stats.ops_observed, stats.contention_ops) == (3, 1)
        assert stats.op_kind_counts[:3] == [0, 2, 1]


def test_one_thread_flat_out_gets_the_rate(q, scratch):
    limiter = q.RateLimiter(os.path.join(scratch, "r"), 50, 1000)
    start = time.time()
    assert limiter.try_acquire(50)
    granted, runs = flat_out(limiter, start + 1.0, RUN_GAP)
    end = runs[-1][1]
    assert granted <= 1000 * (end - start) + 2  # never past the rate (the bucket began empty)
    assert granted >= 0.9 * 1000 * owed_seconds(runs, start, end, 0.05)  # and the rate, pauses aside


# ---- SharedArc ----------------------------------------------------------------------------

ARC_HOLDER = """
import sys, time, _quenlor
arc = _quenlor.SharedArc.open(sys.argv[1], 5, max_holders=4)
print(arc.holders, flush=True)
sys.stdin.readline()
"""


def test_holders_whose_pids_were_handed_on_are_swept_while_the_strangers_live(q, scratch):
    """A claimant and a SharedArc holder exit; other processes take their pids. The
    claim is taken over and the holder's slot swept, as if the pids were free."""
    lazy, arc = os.path.join(scratch, "v"), os.path.join(scratch, "a")
    q.LazyValue(lazy, 8)
    first = q.SharedArc(arc, b"hello", max_holders=2)
    gone = run_python(f"""
        import os, _quenlor
        assert _quenlor.LazyValue({lazy!r}, 8).claim()
        held = _quenlor.SharedArc.open({arc!r}, 5, max_holders=2)
        print(os.getpid(), held.holders)
        os._exit(0)  # the holder slot stays held
    """).stdout.split()
    assert gone[1] == "2"
    stranger = process_at_pid(int(gone[0]))
    try:
        v = q.LazyValue(lazy, 8)
        with pytest.raises(OSError, match="ClaimantGone"):
            v.wait(10)
        assert v.claim() and v.publish(b"computed") and v.get() == b"computed"
        assert q.SharedArc.open(arc, 5, max_holders=2).get() == b"hello"  # a slot swept for it
    finally:
        stranger.kill()
        stranger.wait(60)


def test_holders_die_newcomers_sweep_and_the_last_removes(q, scratch):
    path = os.path.join(scratch, "a")
    first = q.SharedArc(path, b"hello", max_holders=4)
    import subprocess
    others = [start_python(ARC_HOLDER, path, stdin=subprocess.PIPE) for _ in range(3)]
    for o in others:
        o.stdout.readline()
    assert first.holders == 4
    for o in others[:2]:
        o.send_signal(signal.SIGKILL)
        o.wait(30)
    newcomers = [q.SharedArc.open(path, 5, max_holders=4) for _ in range(2)]  # they sweep the dead
    assert first.holders == 4 and newcomers[0].get() == b"hello"
    others[2].stdin.close()
    others[2].wait(30)
    del newcomers
    assert first.holders == 1 and os.path.exists(path)
    del first
    assert not os.path.exists(path)
    kept = q.SharedArc(path, b"hello", keep_on_last=True)
    kept.write_at(0, b"J")
    del kept
    again = q.SharedArc.open(path, 5)
    assert again.get() == b"Jello" and again.holders == 1


def test_after_every_holder_was_killed_a_constructor_keeps_the_value_and_counts_itself(q, scratch):
    path = os.path.join(scratch, "a")
    import subprocess
    holder = """
        import sys, _quenlor
        arc = _quenlor.SharedArc(sys.argv[1], b"old value", max_holders=4)
        print(arc.holders, flush=True)
        sys.stdin.readline()
    """
    dead = []
    for _ in range(2):
        dead.append(start_python(holder, path, stdin=subprocess.PIPE))
        dead[-1].stdout.readline()
    try:
        dead[0].kill()
        dead[0].wait(30)
        dead[1].kill()
        os.waitid(os.P_PID, dead[1].pid, os.WEXITED | os.WNOWAIT)  # gone, not reaped: a zombie
        arc = q.SharedArc(path, b"new value", max_holders=4)
        assert arc.get() == b"old value"  # the file's value stays; the one given set the length
        assert arc.holders == 1 and repr(arc) == "<quenlor.SharedArc 9 bytes, 1 holders>"
        live = start_python(ARC_HOLDER.replace(", 5,", ", 9,"), path, stdin=subprocess.PIPE)
        assert live.stdout.readline() == "2\n"
        live.stdin.close()
        live.wait(30)
        assert arc.holders == 1
    finally:
        for p in dead:
            p.kill()
            p.wait(30)


def test_shared_arc_table(q, scratch):
    path = os.path.join(scratch, "a")
    for call in (lambda: q.SharedArc(path, b"x", max_holders=0), lambda: q.SharedArc.open(path, 1, max_holders=0)):
        with pytest.raises(ValueError, match=r"(?m)^max_holders must be at least one$"):
            call()
    arc = q.SharedArc(path, b"hello")
    other = q.SharedArc(path, b"world")
    assert other.get() == b"hello" and arc.holders == 2 and arc.value_size == 5
    assert repr(arc) == "<quenlor.SharedArc 5 bytes, 2 holders>"
    assert arc.read_at(3, 2) == b"lo" and arc.read_at(0, 0) == b"" and arc.read_at(5, 0) == b""
    for offset, length in ((4, 2), (6, 0), (2**64 - 1, 2)):
        with pytest.raises(OSError) as raised:
            arc.read_at(offset, length)
        assert str(raised.value) == "reading: LayoutMismatch"
    arc.write_at(0, b"J")
    assert other.get() == b"Jello"
    with pytest.raises(OSError) as raised:
        arc.write_at(5, b"!")
    assert str(raised.value) == "writing: LayoutMismatch" and arc.get() == b"Jello"
    with pytest.raises(OSError) as raised:
        q.SharedArc(path, b"toolong")
    assert str(raised.value) == "opening the shared value: LayoutMismatch"
    with pytest.raises(OSError) as raised:
        q.SharedArc.open(path, 5, max_holders=8)
    assert str(raised.value) == "attaching to the shared value: LayoutMismatch"
    with pytest.raises(OSError) as raised:
        q.SharedArc.open(os.path.join(scratch, "none"), 5)
    assert str(raised.value).startswith("attaching to the shared value: IoError(NotFound)")
    one = os.path.join(scratch, "one")
    holder = q.SharedArc(one, b"", max_holders=1)
    with pytest.raises(OSError) as raised:
        q.SharedArc(one, b"", max_holders=1)
    assert str(raised.value) == "opening the shared value: HoldersExhausted"
    with holder as same:
        assert same is holder and holder.get() == b""
    assert holder.holders == 1  # the block does not let go


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to make a child of another user")
def test_the_last_holder_reports_a_file_it_could_not_remove(q):
    top = tempfile.mkdtemp()
    try:
        path = os.path.join(top, "a")
        del_me = q.SharedArc(path, b"hello", keep_on_last=True)
        del del_me
        os.chmod(path, 0o666)
        os.chmod(top, 0o555)  # nobody else may remove what is in it
        out = run_python(
            "import os, sys, _quenlor\nos.setgid(65534); os.setuid(65534)\n"
            "arc = _quenlor.SharedArc.open(sys.argv[1], 5)\ndel arc\n", path)
        assert out.stderr == f"quenlor: the last holder of {path} left its backing file behind: " \
                             "Permission denied (os error 13)\n"
        assert os.path.exists(path)
    finally:
        os.chmod(top, 0o755)
        shutil.rmtree(top)


def test_ctrl_c_stops_a_wait(scratch):
    waiter = start_python(
        "import sys, time, _quenlor\nv = _quenlor.LazyValue(sys.argv[1], 4)\nprint('waiting', flush=True)\n"
        "started = time.monotonic()\ntry:\n    v.wait(30)\nexcept KeyboardInterrupt:\n"
        "    print('interrupted', round(time.monotonic() - started, 1), flush=True)\n",
        os.path.join(scratch, "v"))
    assert waiter.stdout.readline().strip() == "waiting"
    time.sleep(0.2)
    waiter.send_signal(signal.SIGINT)
    word, seconds = waiter.communicate(timeout=30)[0].split()
    assert word == "interrupted" and float(seconds) < 5


def test_lazy_values_with_claimants_killed_at_random_points(q, scratch):
    """A zygote kills 200 workers at random points while they claim, compute and
    publish 400 lazy values (or wait for them), and two survivors go through every
    value with bounded waits, claiming again when a claimant died: each wait ends
    inside its bound, and every value ends published once, whole."""
    count = 400
    setup = """
        import sys, time, _quenlor
        root = sys.argv[3]
        count = int(sys.argv[4])
    """
    work = """
        while True:
            i = rnd.randrange(count)
            v = _quenlor.LazyValue(f"{root}/v{i}", 16)
            if v.claim():
                time.sleep(rnd.random() * 0.003)  # the computing
                v.publish(i.to_bytes(8, "little") * 2)
            else:
                try:
                    v.wait(0.01)
                except OSError:
                    pass
    """
    survivor = """
        import os, sys, time, _quenlor
        root, count, done = sys.argv[1], int(sys.argv[2]), sys.argv[3]
        longest, sweeps = 0.0, 0
        while sweeps == 0 or not os.path.exists(done):
            for i in range(count):
                v = _quenlor.LazyValue(f"{root}/v{i}", 16)
                want = i.to_bytes(8, "little") * 2
                for looks in range(1000):
                    if v.ready:
                        break
                    if v.claim():
                        v.publish(want)
                        continue
                    start = time.monotonic()
                    try:
                        v.wait(2)
                    except OSError as e:
                        if "ClaimantGone" not in str(e):
                            sys.exit(f"value {i}: {e}")
                    longest = max(longest, time.monotonic() - start)
                else:
                    sys.exit(f"value {i}: its dead claimant's claim was never taken over")
                if v.get() != want:
                    sys.exit(f"value {i} reads {v.get()!r}")
            sweeps += 1
        print(longest)
    """
    done = os.path.join(scratch, "done")
    for out in kill_while_survivors_work(setup, work, (scratch, count), survivor, (scratch, count, done), done):
        assert float(out) < 2.5
    for i in range(count):
        assert q.LazyValue.open(os.path.join(scratch, f"v{i}"), 16).get() == i.to_bytes(8, "little") * 2
