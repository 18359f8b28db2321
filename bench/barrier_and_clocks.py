"""EpochBarrier, Heartbeat, FenceClock and Clock against what a Python program would use instead.

- Barrier cycles per second, four processes meeting cycle after cycle: EpochBarrier (counted by
  the live slots of a Heartbeat table) against multiprocessing.Barrier.
- A heartbeat beat and a liveness count over four participants: Heartbeat against touching a
  file per participant and reading the four mtimes.
- A timestamp for a local event and a merge of a received one: FenceClock.tick and Clock.merge
  against the same hybrid-clock rule written in Python over time.time_ns().

    python bench/barrier_and_clocks.py          # about ten seconds
    QUENLOR_BENCH_SCALE=0.2 python ...          # shorter runs
"""
import multiprocessing as mp
import os
import shutil
import tempfile
import time

import _quenlor
from _table import Table, per_second, repeat, save, seconds

CTX = mp.get_context("fork")
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
PROCS = 4
SCRATCH = tempfile.mkdtemp(prefix="quenlor-bench-")
_runs = iter(range(1 << 30))


def scaled(n):
    return max(100, int(n * SCALE))


# ---- barrier cycles across four processes ----------------------------------------------

def quenlor_member(run, cycles, ready, go):
    hb = _quenlor.Heartbeat(os.path.join(SCRATCH, f"hb{run}"), PROCS)
    barrier = _quenlor.EpochBarrier(os.path.join(SCRATCH, f"bar{run}"), hb)
    hb.beat(hb.register())
    ready.wait()
    go.wait()
    for e in range(cycles):
        barrier.wait(e, timeout=60)


def mp_member(barrier, cycles, ready, go):
    ready.wait()
    go.wait()
    for _ in range(cycles):
        barrier.wait(timeout=60)


def cycles_per_second(make_args, target, cycles):
    ready, go = CTX.Barrier(PROCS + 1), CTX.Event()
    procs = [CTX.Process(target=target, args=(*make_args(), cycles, ready, go)) for _ in range(PROCS)]
    for p in procs:
        p.start()
    ready.wait()
    start = time.perf_counter()
    go.set()
    for p in procs:
        p.join(120)
        if p.exitcode != 0:
            raise RuntimeError(f"a barrier member failed ({p.exitcode})")
    return cycles / (time.perf_counter() - start)


def quenlor_cycles():
    run = next(_runs)
    return cycles_per_second(lambda: (run,), quenlor_member, scaled(5000))


def mp_cycles():
    shared = CTX.Barrier(PROCS)
    return cycles_per_second(lambda: (shared,), mp_member, scaled(5000))


# ---- single-process operations ------------------------------------------------------------

def per_call(body, n):
    """Seconds per call of `body`'s loop of n calls, once per repeat."""
    def measure():
        start = time.perf_counter()
        body(n)
        return (time.perf_counter() - start) / n
    return repeat(measure)


class PyHlc:
    """The hybrid-clock rule over time.time_ns(), as a Python program would write it."""

    def __init__(self):
        self.physical, self.logical = 0, 0

    def tick(self):
        now = time.time_ns() // 1000
        if now > self.physical:
            self.physical, self.logical = now, 0
        else:
            self.logical += 1
        return self.physical, self.logical

    def merge(self, received, now):
        p, l = self.physical, self.logical
        rp, rl = received
        m = max(p, rp, now)
        if m == p:
            count = (max(l, rl) if rp == p else l) + 1
        elif m == rp:
            count = rl + 1
        else:
            count = 0
        self.physical, self.logical = m, count
        return m, count


def operation_tables():
    n = scaled(200_000)

    hb = _quenlor.Heartbeat(os.path.join(SCRATCH, "hb-ops"), PROCS)
    slots = [hb.register(pid=1000 + i) for i in range(PROCS)]
    barrier = _quenlor.EpochBarrier(os.path.join(SCRATCH, "bar-ops"), hb)
    files = [os.path.join(SCRATCH, f"alive{i}") for i in range(PROCS)]
    for f in files:
        open(f, "w").close()

    def beat_ours(k):
        beat, slot = hb.beat, slots[0]
        for _ in range(k):
            beat(slot)

    def beat_file(k):
        utime, path = os.utime, files[0]
        for _ in range(k):
            utime(path)

    def live_ours(k):
        for _ in range(k):
            barrier.live_peers

    def live_file(k):
        stat, now = os.stat, time.time()
        for _ in range(k):
            sum(now - stat(f).st_mtime < 1.0 for f in files)

    fence = _quenlor.FenceClock(os.path.join(SCRATCH, "clk"), PROCS)
    fslot = fence.register()
    hlc = PyHlc()

    def tick_ours(k):
        tick = fence.tick
        for _ in range(k):
            tick(fslot)

    def tick_python(k):
        tick = hlc.tick
        for _ in range(k):
            tick()

    own, received = _quenlor.Clock(10, 3), _quenlor.Clock(12, 7)

    def merge_ours(k):
        merge = own.merge
        for _ in range(k):
            merge(received, 11)

    def merge_python(k):
        for _ in range(k):
            hlc.physical, hlc.logical = 10, 3
            hlc.merge((12, 7), 11)

    return [
        Table("A heartbeat: time per call", seconds, lower_is_better=True)
        .add("Heartbeat.beat", per_call(beat_ours, n), ours=True)
        .add("os.utime of a file", per_call(beat_file, n // 4)),
        Table("Liveness of 4 participants: time per check", seconds, lower_is_better=True)
        .add("EpochBarrier.live_peers", per_call(live_ours, n), ours=True)
        .add("os.stat of 4 files", per_call(live_file, n // 4)),
        Table("A timestamp for a local event: time per call", seconds, lower_is_better=True)
        .add("FenceClock.tick", per_call(tick_ours, n), ours=True)
        .add("hybrid clock in Python over time.time_ns", per_call(tick_python, n)),
        Table("A merge of a received reading: time per call", seconds, lower_is_better=True)
        .add("Clock.merge", per_call(merge_ours, n), ours=True)
        .add("hybrid clock merge in Python", per_call(merge_python, n)),
    ]


def main():
    try:
        cycles = Table(f"Barrier cycles of {PROCS} processes, each cycle all four meeting: cycles per second",
                       per_second)
        cycles.add("EpochBarrier (counted by a Heartbeat)", repeat(quenlor_cycles), ours=True)
        cycles.add("multiprocessing.Barrier", repeat(mp_cycles))
        tables = [cycles, *operation_tables()]
        for table in tables:
            table.print()
        save(__file__, tables, notes=(
            "The barrier's participants each hold a beaten heartbeat slot and no watchdog ticks, so all four "
            "count as live. The Python peers of the clocks run the same hybrid-clock rule as FenceClock and "
            "Clock, over time.time_ns(); FenceClock.tick also keeps its reading in the shared file and "
            "raises the file's shared clock."))
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)


if __name__ == "__main__":
    main()
