"""EpochBarrier, Heartbeat, FenceClock and Clock against what a Python program would use instead.

- Barrier cycles per second, four processes meeting cycle after cycle: EpochBarrier (counted by
  the live slots of a Heartbeat table) against multiprocessing.Barrier.
- A heartbeat beat and a liveness count over four participants: Heartbeat against touching a
  file per participant and reading the four mtimes.
- A timestamp for a local event and a merge of a received one: FenceClock.tick and Clock.merge
  against the same hybrid-clock rule written in Python over time.time_ns().

Every figure is the median of several runs, with the spread (lowest to highest) beside it.

    python bench/barrier_and_clocks.py          # about ten seconds
    QUENLOR_BENCH_SCALE=0.2 python ...          # shorter runs
"""
import multiprocessing as mp
import os
import statistics
import tempfile
import time

import _quenlor

CTX = mp.get_context("fork")
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
PROCS = 4
REPEATS = 5
SCRATCH = tempfile.mkdtemp(prefix="quenlor-bench-")


def scaled(n):
    return max(100, int(n * SCALE))


def summary(samples):
    """(median, lowest, highest) of a list of rates."""
    return statistics.median(samples), min(samples), max(samples)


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


def barrier_rates():
    cycles = scaled(5000)
    ours, theirs = [], []
    for run in range(REPEATS):
        ours.append(cycles_per_second(lambda: (run,), quenlor_member, cycles))
        shared = CTX.Barrier(PROCS)
        theirs.append(cycles_per_second(lambda: (shared,), mp_member, cycles))
    return ours, theirs


# ---- single-process operations ------------------------------------------------------------

def ops_per_second(body, n):
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        body(n)
        samples.append(n / (time.perf_counter() - start))
    return samples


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


def operation_rates():
    n = scaled(200_000)
    rows = []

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

    rows.append(("heartbeat beat", "Heartbeat.beat", ops_per_second(beat_ours, n),
                 "os.utime of a file", ops_per_second(beat_file, n // 4)))
    rows.append(("liveness of 4 participants", "EpochBarrier.live_peers", ops_per_second(live_ours, n),
                 "os.stat of 4 files", ops_per_second(live_file, n // 4)))
    rows.append(("timestamp a local event", "FenceClock.tick", ops_per_second(tick_ours, n),
                 "Python HLC over time_ns", ops_per_second(tick_python, n)))
    rows.append(("merge a received reading", "Clock.merge", ops_per_second(merge_ours, n),
                 "Python HLC merge", ops_per_second(merge_python, n)))
    return rows


def show(what, ours_name, ours, peer_name, theirs, unit, unit_name):
    om, olo, ohi = summary(ours)
    tm, tlo, thi = summary(theirs)
    print(f"{what}")
    print(f"  {ours_name:26} {om / unit:9.2f} {unit_name} ({olo / unit:.2f} to {ohi / unit:.2f})"
          f"   {1e9 / om:9.0f} ns each")
    print(f"  {peer_name:26} {tm / unit:9.2f} {unit_name} ({tlo / unit:.2f} to {thi / unit:.2f})"
          f"   {1e9 / tm:9.0f} ns each")
    print(f"  ratio {om / tm:.1f}x")


def main():
    print(f"median (lowest to highest) of {REPEATS} runs; ratio = ours / peer\n")
    ours, theirs = barrier_rates()
    show(f"barrier cycles, {PROCS} processes", "EpochBarrier", ours, "multiprocessing.Barrier", theirs,
         1e3, "k cycles/s")
    for what, ours_name, ours, peer_name, theirs in operation_rates():
        show(what, ours_name, ours, peer_name, theirs, 1e6, "M/s")


if __name__ == "__main__":
    main()
