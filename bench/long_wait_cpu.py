"""What a long wait with nothing to end it costs the processor: each kind of untimed wait in a
process of its own, the six side by side, ended after a hold of 20 s; the figure is the
waiting thread's processor time (its time.thread_time across the call) over the wall time of
the call. Once on the machine as it is, once beside sixteen busy loops. A process blocked in
the kernel on a multiprocessing.Lock waits beside them, for what a wait that never looks costs
(said in the notes: next to nothing, it makes no row to compare with).

    python bench/long_wait_cpu.py                # about four minutes
    QUENLOR_BENCH_SCALE=0.25 python ...          # holds of 5 s
"""
import json
import os
import shutil
import tempfile
import time

import _quenlor
from _handoff import CTX
from _table import Table, load_note, save

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
HOLD = max(2.0, 20.0 * SCALE)
BUSY_LOOPS = 16


def percent(value):
    return f"{value:.2f}%"


# Each wait: make what it waits on (in the parent), and answer the child's wait and the
# parent's call that ends it.
def notifier(d):
    s = _quenlor.NotifierSet(os.path.join(d, "events"))
    n = s.attach()
    return (lambda: n.wait(None)), s.signal


def channel(d):
    path = os.path.join(d, "chan")
    c = _quenlor.Channel(path, 8)
    return (lambda: _quenlor.Channel.open(path, 8).recv_for(None)), (lambda: c.send(b"go"))


def lazy_value(d):
    path = os.path.join(d, "once")
    v = _quenlor.LazyValue(path, 8)
    assert v.claim()
    return (lambda: _quenlor.LazyValue.open(path, 8).wait(timeout=HOLD + 600)), (lambda: v.publish(b"computed"))


def rw_lock(d):
    path = os.path.join(d, "lock")
    held = _quenlor.RWLock(path).write()
    return (lambda: _quenlor.RWLock(path).write().release()), held.release


def semaphore(d):
    path = os.path.join(d, "sem")
    held = _quenlor.Semaphore(path, 1).acquire()
    return (lambda: _quenlor.Semaphore(path, 1).acquire().release()), held.release


def condvar(d):
    path = os.path.join(d, "cond")
    cond, flag = _quenlor.Condvar(path), _quenlor.Atomic(path + ".flag", 0)

    def wait():
        mine, seen = _quenlor.Condvar(path), _quenlor.Atomic.open(path + ".flag")
        mine.wait_for(lambda: seen.load() == 1, None)

    def end():
        flag.store(1)
        cond.notify_all()
    return wait, end


def mp_lock(d):
    lock = CTX.Lock()
    lock.acquire()
    return (lambda: lock.acquire()), lock.release


WAITS = {
    "Condvar.wait_for(predicate, None)": condvar,
    "Notifier.wait(None)": notifier,
    "Channel.recv_for(None)": channel,
    "RWLock.write()": rw_lock,
    "Semaphore.acquire()": semaphore,
    "LazyValue.wait": lazy_value,
}
PEER = "multiprocessing.Lock.acquire(), blocked in the kernel"


def waiter(wait, out):
    start_cpu, start = time.thread_time(), time.monotonic()
    wait()
    share = 100 * (time.thread_time() - start_cpu) / (time.monotonic() - start)
    os.write(out, json.dumps(share).encode())
    os._exit(0)


def one_round():
    """Every wait side by side for one hold: the share of a processor each took."""
    d = tempfile.mkdtemp(prefix="quenlor-bench-")
    try:
        running = []
        for label, make in [*WAITS.items(), (PEER, mp_lock)]:
            wait, end = make(d)
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                waiter(wait, w)
            os.close(w)
            # The parent keeps every wait's objects until the end: a notifier dropped
            # here would take its FIFO's name with it, and the child would wait on.
            running.append((label, pid, r, end, wait))
        time.sleep(HOLD)
        for _, _, _, end, _ in running:
            end()
        shares = {}
        for label, pid, r, _, _ in running:
            with os.fdopen(r, "rb") as f:
                shares[label] = json.loads(f.read())
            os.waitpid(pid, 0)
        return shares
    finally:
        shutil.rmtree(d, ignore_errors=True)


def busy_loops(n, seconds):
    pids = []
    for _ in range(n):
        pid = os.fork()
        if pid == 0:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                pass
            os._exit(0)
        pids.append(pid)
    return pids


def measure(title, busy):
    rounds = []
    for _ in range(int(os.environ.get("QUENLOR_BENCH_REPEATS", "5"))):
        loops = busy_loops(busy, HOLD + 5) if busy else []
        try:
            rounds.append(one_round())
        finally:
            for pid in loops:
                os.waitpid(pid, 0)
    table = Table(title, percent, lower_is_better=True, words=("cheaper", "dearer"))
    for label in WAITS:
        table.add(label, [r[label] for r in rounds], ours=True)
    table.print()
    blocked = sorted(r[PEER] for r in rounds)
    print(f"{PEER}: {blocked[len(blocked) // 2]:.4f}%\n", flush=True)
    return table, blocked[len(blocked) // 2]


def main():
    quiet, quiet_blocked = measure(
        f"Share of a processor a waiting thread takes over a {HOLD:.0f} s wait, machine as it is", busy=0)
    busy, busy_blocked = measure(f"The same beside {BUSY_LOOPS} busy loops", busy=BUSY_LOOPS)
    save(__file__, [quiet, busy],
         notes=f"Each wait waits {HOLD:.0f} s for something only the benchmark gives it, in a process of its own, "
               "the six side by side; the figure is the waiting thread's own processor time, so the calibration "
               "thread a process's first parked wait may start is not in it. Beside them a process blocked in "
               f"the kernel on a multiprocessing.Lock took {quiet_blocked:.4f}% and {busy_blocked:.4f}%. "
               + load_note())


if __name__ == "__main__":
    main()
