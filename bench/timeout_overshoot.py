"""How far past its deadline a short timed wait ends on a busy machine: eight busy loops run
beside the waits, and each wait is given nothing to wait for, so it always runs to its
timeout. Every timed call of the module (the ones the errors page lists under timeouts), with
time.sleep beside them for the system's own overshoot: those that park from the start, those
that look again and again (yielding between looks while the deadline is far), and the poll of a
notifier. Median, 90th percentile and largest overshoot of each wait's calls; the kinds of wait
take turns call by call, so the load falls on all of them alike.

    python bench/timeout_overshoot.py            # about a minute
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
    """(label (with {t} for the timeout) -> a call that waits `timeout` seconds for what never
    comes; the holds that keep the lock and the semaphore taken, to be kept while the calls run)."""
    def at(name):
        return os.path.join(scratch, name)

    channel = _quenlor.Channel(at("ch"), capacity=2)
    full_channel = _quenlor.Channel(at("full"), capacity=2)
    while full_channel.send_for(b"x", 0):
        pass
    queue = _quenlor.AdaptiveQueue(at("aq"), capacity=2)
    full_queue = _quenlor.AdaptiveQueue(at("aqfull"), capacity=2)
    while full_queue.send_for(b"x", 0):
        pass
    condvar = _quenlor.Condvar(at("cv"))
    lock = _quenlor.RWLock(at("lock"))
    write_held = lock.write_for(1)  # held all along: every timed take of the lock runs out
    semaphore = _quenlor.Semaphore(at("sem"), 1)
    permit_held = semaphore.acquire_for(1)
    notifier = _quenlor.NotifierSet(at("events")).attach()
    lazy = _quenlor.LazyValue(at("lazy"), 8)
    ring = _quenlor.BroadcastRing(at("ring"), 4)
    hb = _quenlor.Heartbeat(at("hb"), 4)
    hb.beat(hb.register())
    barrier = _quenlor.EpochBarrier(at("bar"), hb)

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

    def none_comes(call):
        def wait(timeout):
            if call(timeout) not in (None, False, 0):
                raise AssertionError("a wait for what never comes was answered")
        return wait

    return {
        "time.sleep({t})": time.sleep,
        "Channel.recv_for({t})": none_comes(channel.recv_for),
        "Channel.send_for(item, {t})": none_comes(lambda t: full_channel.send_for(b"x", t)),
        "AdaptiveQueue.recv_for({t})": none_comes(queue.recv_for),
        "AdaptiveQueue.send_for(item, {t})": none_comes(lambda t: full_queue.send_for(b"x", t)),
        "Condvar.wait_for(pred, {t})": none_comes(lambda t: condvar.wait_for(lambda: False, t)),
        "RWLock.read_for({t})": none_comes(lock.read_for),
        "RWLock.write_for({t})": none_comes(lock.write_for),
        "Semaphore.acquire_for({t})": none_comes(semaphore.acquire_for),
        "Notifier.wait(timeout={t})": none_comes(lambda t: notifier.wait(timeout=t)),
        "LazyValue.wait(timeout={t})": lazy_wait,
        "BroadcastRing.wait_for_consumers(1, {t})": none_comes(lambda t: ring.wait_for_consumers(1, t)),
        # the barrier still below the epoch: the wait to arrive
        "EpochBarrier.wait(5, timeout={t})": barrier_wait(5, None),
        # arrived, the others never come (each call's arrival stays counted, so the
        # quorum is out of reach): the wait for the opening
        "EpochBarrier.wait(0, timeout={t}, quorum=10**6)": barrier_wait(0, 10**6),
    }, (write_held, permit_held)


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
        calls, held = waits(scratch)
        tables = [OvershootTable(t, overshoots(calls, t)) for t in TIMEOUTS]
        del held
    finally:
        for p in load:
            p.kill()
        for p in load:
            p.join()
        shutil.rmtree(scratch, ignore_errors=True)
    for table in tables:
        table.print()
    save(__file__, tables, notes=(
        "Each wait is given nothing to wait for (an empty channel or queue, a full one, a lock or a "
        "semaphore held all along, a notifier nobody signals, a value nobody publishes, a ring no reader "
        "joins, a barrier short of its epoch or of its quorum), so every call ends at its timeout; the "
        "figure is how long after it the call returned. " + load_note()))


if __name__ == "__main__":
    main()
