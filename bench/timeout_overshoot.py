"""How far past its deadline a short timed wait ends on a busy machine: eight busy loops run
beside the waits, and each wait is given nothing to wait for, so it always runs to its
timeout. Channel.recv_for (which parks from the start) beside LazyValue.wait and
EpochBarrier.wait (which look again and again, yielding between looks while the deadline is
far). Median, 90th percentile and largest overshoot of each wait's calls; the kinds of wait
take turns call by call, so the load falls on all of them alike.

    python bench/timeout_overshoot.py            # about half a minute
    QUENLOR_BENCH_SCALE=0.2 python ...           # fewer calls
"""
import multiprocessing as mp
import os
import shutil
import statistics
import tempfile
import time

import _quenlor
from _table import Table, load_note, save

CTX = mp.get_context("fork")
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
CALLS = max(10, int(40 * SCALE))
BUSY_LOOPS = 8
TIMEOUTS = (0.01, 0.05)


def busy_loop():
    while True:
        pass


def waits(scratch):
    """label (with {t} for the timeout) -> a call that waits `timeout` seconds for what never comes."""
    channel = _quenlor.Channel(os.path.join(scratch, "ch"))
    lazy = _quenlor.LazyValue(os.path.join(scratch, "lazy"), 8)
    hb = _quenlor.Heartbeat(os.path.join(scratch, "hb"), 4)
    hb.beat(hb.register())
    barrier = _quenlor.EpochBarrier(os.path.join(scratch, "bar"), hb)

    def lazy_wait(timeout):
        try:
            lazy.wait(timeout=timeout)
        except OSError:  # timed out, as it must
            return
        raise AssertionError("the lazy value was never published")

    def barrier_wait(epoch, quorum):
        def wait(timeout):
            if barrier.wait(epoch, timeout=timeout, quorum=quorum):
                raise AssertionError("the barrier was never due to open")
        return wait

    return {
        "Channel.recv_for({t})": lambda t: channel.recv_for(t),
        "LazyValue.wait(timeout={t})": lazy_wait,
        # the barrier still below the epoch: the wait to arrive
        "EpochBarrier.wait(5, timeout={t})": barrier_wait(5, None),
        # arrived, the others never come (each call's arrival stays counted, so the
        # quorum is out of reach): the wait for the opening
        "EpochBarrier.wait(0, timeout={t}, quorum=10**6)": barrier_wait(0, 10**6),
    }


def overshoots(calls, timeout):
    """label -> seconds past the timeout of each call, the labels taking turns."""
    rows = {label: [] for label in calls}
    for _ in range(CALLS):
        for label, call in calls.items():
            start = time.perf_counter()
            call(timeout)
            rows[label].append(time.perf_counter() - start - timeout)
    return rows


def ms(value):
    return f"{value * 1e3:.1f} ms"


class OvershootTable(Table):
    """Median, 90th percentile and largest overshoot of each wait; printed and saved as every
    table is, from its cells and caption."""

    def __init__(self, timeout, rows):
        self.timeout, self.rows = timeout, rows

    def cells(self):
        head = ["", "median", "90th percentile", "largest"]
        body = []
        for label, values in self.rows.items():
            ordered = sorted(values)
            p90 = ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]
            body.append([label.format(t=f"{self.timeout:g}"), ms(statistics.median(ordered)), ms(p90),
                         ms(ordered[-1])])
        return head, body

    def caption(self):
        return (f"Time past the deadline of a {self.timeout * 1e3:g} ms wait beside {BUSY_LOOPS} busy loops "
                f"(lower is better; {CALLS} calls each)")


def main():
    scratch = tempfile.mkdtemp(prefix="quenlor-bench-")
    load = [CTX.Process(target=busy_loop, daemon=True) for _ in range(BUSY_LOOPS)]
    for p in load:
        p.start()
    try:
        time.sleep(0.5)  # the loops under way
        calls = waits(scratch)
        tables = [OvershootTable(t, overshoots(calls, t)) for t in TIMEOUTS]
    finally:
        for p in load:
            p.kill()
        for p in load:
            p.join()
        shutil.rmtree(scratch, ignore_errors=True)
    for table in tables:
        table.print()
    save(__file__, tables, notes=(
        "Each wait is given nothing to wait for (an empty channel, a value nobody publishes, a barrier "
        "short of its epoch or of its quorum), so every call ends at its timeout; the figure is how "
        "long after it the call returned. " + load_note()))


if __name__ == "__main__":
    main()
