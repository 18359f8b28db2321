"""How far past its deadline a short timed wait ends on a busy machine, and how soon Ctrl-C
stops every wait, quiet and busy.

Overshoot: eight busy loops run beside the waits, and each wait is given nothing to wait for,
so it always runs to its timeout. Every timed call of the module (the ones the errors page
lists under timeouts), with time.sleep beside them for the system's own overshoot: those that
park from the start, those that look again and again (pausing, yielding a little, then napping
while the deadline is far), and the poll of a notifier. Median, 90th percentile and largest
overshoot of each wait's calls; the kinds of wait take turns call by call, so the load falls
on all of them alike.

Ctrl-C: every wait of the module, the untimed ones (`RWLock.read()`, `RWLock.write()`,
`Semaphore.acquire()`) among them, given nothing to wait for and no limit (an hour where the
call needs one), and SIGINT sent from another process 5 to 30 ms into the call: the time from
the signal's sending to the KeyboardInterrupt out of the call, on the machine as it is and
beside the busy loops.

    python bench/timeout_overshoot.py            # about two minutes
    QUENLOR_BENCH_SCALE=0.2 python ...           # fewer calls
"""
import multiprocessing as mp
import os
import random
import shutil
import signal
import statistics
import struct
import tempfile
import time

import _quenlor
from _table import Table, load_note, save

CTX = mp.get_context("fork")
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
CALLS = max(10, int(40 * SCALE))
BUSY_LOOPS = 8
TIMEOUTS = (0.01, 0.05)
HOUR = 3600.0


def busy_loop():
    while True:
        pass


def waits(scratch):
    """(label (with {t} for the timeout) -> a call that waits `timeout` seconds for what never
    comes; the holds that keep the locks and the semaphore taken, to be kept while the calls run,
    and those locks and that semaphore)."""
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
    read_lock = _quenlor.RWLock(at("rlock"))
    read_held = read_lock.read()  # a writer waits behind it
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
    }, (write_held, read_held, permit_held, lock, read_lock, semaphore)


def untimed_waits(calls):
    """label -> a call that waits without a limit (an hour where one is needed) for what never
    comes: the timed waits of `calls` (labels and callables as waits() answers them) with
    their timeout an hour, and the waits that take none."""
    out = {label.format(t="3600"): (lambda call=call: call(HOUR))
           for label, call in calls.items() if not label.startswith("time.sleep")}
    return out


def with_untimed(scratch):
    """(label -> call for the Ctrl-C table, what must be kept held meanwhile)."""
    calls, held = waits(scratch)
    lock, read_lock, semaphore = held[3:]
    out = {"time.sleep(3600)": lambda: time.sleep(HOUR),
           "RWLock.read() (a writer holds it)": lock.read,
           "RWLock.write() (a reader holds it)": read_lock.write,
           "Semaphore.acquire()": semaphore.acquire}
    out.update(untimed_waits(calls))
    return out, (calls, held)


def overshoots(calls, timeout):
    """label -> seconds past the timeout of each call, the labels taking turns."""
    rows = {label: [] for label in calls}
    for _ in range(CALLS):
        for label, call in calls.items():
            start = time.perf_counter()
            call(timeout)
            rows[label].append(time.perf_counter() - start - timeout)
    return rows


class Signaller:
    """A process that sends this one SIGINT when asked, after a given delay, and tells when it
    sent it: forked before the module's threads exist, and apart from this process's own
    scheduling."""

    def __init__(self):
        self.ask_r, self.ask_w = os.pipe()
        self.told_r, self.told_w = os.pipe()
        parent = os.getpid()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(self.ask_w)
            while b := os.read(self.ask_r, 8):
                time.sleep(struct.unpack("d", b)[0])
                sent = time.monotonic()
                os.kill(parent, signal.SIGINT)
                os.write(self.told_w, struct.pack("d", sent))
            os._exit(0)

    def latency(self, call, after):
        """Seconds from the signal's sending to the KeyboardInterrupt out of `call`."""
        try:
            os.write(self.ask_w, struct.pack("d", after))
            call()
        except KeyboardInterrupt:
            caught = time.monotonic()
        else:
            raise AssertionError("a wait for what never comes was answered")
        return caught - struct.unpack("d", os.read(self.told_r, 8))[0]

    def close(self):
        os.close(self.ask_w)
        os.waitpid(self.pid, 0)


def ctrl_c_latencies(signaller, calls):
    """label -> seconds from SIGINT to KeyboardInterrupt of each call, the labels taking turns,
    each signal 5 to 30 ms into its call."""
    rows = {label: [] for label in calls}
    for _ in range(CALLS):
        for label, call in calls.items():
            rows[label].append(signaller.latency(call, random.uniform(0.005, 0.030)))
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


def spread(values):
    ordered = sorted(values)
    return [ms(statistics.median(ordered)), ms(ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]),
            ms(ordered[-1])]


class CtrlCTable(Table):
    """Median, 90th percentile and largest Ctrl-C latency of each wait, on the machine as it is
    and beside the busy loops."""

    def __init__(self, quiet, busy):
        self.quiet, self.busy = quiet, busy

    def cells(self):
        head = ["", "as it is: median", "90th percentile", "largest",
                f"{BUSY_LOOPS} busy loops: median", "90th percentile", "largest"]
        return head, [[label, *spread(self.quiet[label]), *spread(self.busy[label])] for label in self.quiet]

    def caption(self):
        return (f"Ctrl-C: from SIGINT, sent 5 to 30 ms into a wait with no limit, to its KeyboardInterrupt "
                f"(lower is better; {CALLS} calls each)")


def main():
    scratch = tempfile.mkdtemp(prefix="quenlor-bench-")
    signaller = Signaller()  # forked before anything of ours runs
    load = []
    try:
        ctrl_c, keep = with_untimed(scratch)
        quiet = ctrl_c_latencies(signaller, ctrl_c)
        load = [CTX.Process(target=busy_loop, daemon=True) for _ in range(BUSY_LOOPS)]
        for p in load:
            p.start()
        time.sleep(0.5)  # the loops under way
        calls = keep[0]
        tables = [OvershootTable(t, overshoots(calls, t)) for t in TIMEOUTS]
        busy = ctrl_c_latencies(signaller, ctrl_c)
        tables.append(CtrlCTable(quiet, busy))
        del keep
    finally:
        for p in load:
            p.kill()
        for p in load:
            p.join()
        signaller.close()
        shutil.rmtree(scratch, ignore_errors=True)
    for table in tables:
        table.print()
    save(__file__, tables, notes=(
        "Each wait is given nothing to wait for (an empty channel or queue, a full one, a lock or a "
        "semaphore held all along, a notifier nobody signals, a value nobody publishes, a ring no reader "
        "joins, a barrier short of its epoch or of its quorum), so every call ends at its timeout; the "
        "figure is how long after it the call returned. In the Ctrl-C table the same waits have an hour "
        "(or no limit), and SIGINT comes from another process; `RWLock.write()` waits behind a reader. "
        + load_note()))


if __name__ == "__main__":
    main()
