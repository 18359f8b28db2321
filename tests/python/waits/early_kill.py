"""By hand: waiters killed in their first milliseconds, on every structure that parks waiters.

For each structure, one process keeps 31 threads in a wait of an hour on it, so that where the
structure parks in a waker table (32 slots) one slot is left. Then, trial after trial, a child
forked from a zygote starts a thread in a wait of 60 s and is killed with SIGKILL 0 to 3 ms
after that thread began its wait (drawn toward the first tenth of a millisecond, where a warm
waiter takes its slot and parks); the waker table (where the structure has one) tells where
the kill caught that waiter: before it took a slot, between its claim and its park (the slot
claimed, state 1), or parked. Another child then makes waits of 20 ms for up to 5 s: the first
must already answer at its timeout, and one refused (OSError) for all of the 5 s means the
structure is stuck, refusing every waiter for good; its run stops there.

    unshare --pid --fork --mount-proc python tests/python/waits/early_kill.py \\
        [--trials 200] [--busy 8] [--seed 94] [--aim] [structure ...]

With --aim, the victim of a structure with a waker table makes waits of 10 us one after another
instead, and is stopped (SIGSTOP) again and again until it is caught between a claim and its
park, and killed there (for at most 10 s a trial): every kill then leaves a claimed slot.

Prints one row per structure: the trials run, where the kills caught the waiters, the probes
refused at their first wait, the trial at which the structure got stuck, if it did, and, once
the trials are over and the sitter is killed too, how many of 32 waiters of a new process are
refused (0: the table takes every waiter again). Not part of the suite: a run of 200 trials on
each structure takes minutes, with --aim up to an hour.
"""
import argparse
import json
import mmap
import os
import random
import shutil
import signal
import struct
import sys
import tempfile
import threading
import time

import _quenlor as q

SITTERS = 31
KILL_WITHIN = 0.003  # seconds after the victim's thread starts its wait
PROBE_FOR = 5.0
PROBE_WAIT = 0.02


class Structure:
    """How to build one structure, open it in a child, hold what keeps its waits waiting, make
    a timed wait on it that answers at its timeout, and where its waker tables are."""

    def __init__(self, make, open_, wait, tables=(), hold=lambda obj: None):
        self.make, self.open, self.wait, self.tables, self.hold = make, open_, wait, tables, hold


def filled(end):
    while end.send_for(b"x", 0):
        pass
    return end


def lazy_wait(value, timeout):
    try:
        return value.wait(timeout)
    except TimeoutError:
        return None


def barrier(path, opening):
    hb = (q.Heartbeat.open if opening else q.Heartbeat)(path + ".hb", 4)
    return (q.EpochBarrier.open if opening else q.EpochBarrier)(path, hb)


STRUCTURES = {
    "Condvar.wait_for": Structure(
        q.Condvar, q.Condvar.open, lambda cv, t: cv.wait_for(lambda: False, t), [(".waker.bin", 0)]),
    "Semaphore.acquire_for": Structure(
        lambda p: q.Semaphore(p, 1), lambda p: q.Semaphore.open(p, 1), lambda s, t: s.acquire_for(t),
        [(".waker.bin", 0)], hold=lambda s: s.acquire_for(1)),
    "RWLock.write_for": Structure(
        q.RWLock, q.RWLock.open, lambda lock, t: lock.write_for(t), [(".waker.bin", 0)],
        hold=lambda lock: lock.write_for(1)),
    "Channel.recv_for": Structure(
        lambda p: q.Channel(p, capacity=2), lambda p: q.Channel.open(p, capacity=2),
        lambda c, t: c.recv_for(t), [(".cw", 0)]),
    "Channel.send_for": Structure(
        lambda p: filled(q.Channel(p, capacity=2)), lambda p: q.Channel.open(p, capacity=2),
        lambda c, t: c.send_for(b"x", t), [(".pw", 0)]),
    "AdaptiveQueue.recv_for": Structure(
        lambda p: q.AdaptiveQueue(p, capacity=2), lambda p: q.AdaptiveQueue(p, capacity=2),
        lambda a, t: a.recv_for(t), [(".wakers.bin", 192)]),
    "AdaptiveQueue.send_for": Structure(
        lambda p: filled(q.AdaptiveQueue(p, capacity=2)), lambda p: q.AdaptiveQueue(p, capacity=2),
        lambda a, t: a.send_for(b"x", t), [(".wakers.bin", 2304)]),
    "BroadcastRing.wait_for_consumers": Structure(
        lambda p: q.BroadcastRing(p, 4), lambda p: q.BroadcastRing.open(p, 4),
        lambda r, t: r.wait_for_consumers(1, t)),
    "LazyValue.wait": Structure(
        lambda p: q.LazyValue(p, 8), lambda p: q.LazyValue.open(p, 8), lazy_wait, hold=lambda v: v.claim()),
    "Notifier.wait": Structure(
        q.NotifierSet, lambda p: q.NotifierSet(p).attach(), lambda n, t: n.wait(timeout=t)),
    "EpochBarrier.wait": Structure(
        lambda p: barrier(p, False), lambda p: barrier(p, True), lambda b, t: b.wait(5, timeout=t)),
}


MAPPED = {}  # file -> its mapping, kept: a trial with --aim reads the tables thousands of times


def slots(path, structure):
    """(state, pid) of every slot of the structure's waker tables."""
    found = []
    for suffix, offset in structure.tables:
        if path + suffix not in MAPPED:
            with open(path + suffix, "rb") as f:
                MAPPED[path + suffix] = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        found += list(struct.iter_unpack("<Ii56x", MAPPED[path + suffix][offset + 64:offset + 64 + 64 * 32]))
    return found


def nameless_claims(path, structure):
    """The slots claimed under no name: claimed before the pid went in (as older builds did)."""
    return {i for i, slot in enumerate(slots(path, structure)) if slot == (1, 0)}


def caught(path, structure, victim, before=frozenset()):
    """Where the kill caught the victim: "none" (no slot of its own), "claimed" or "parked".
    `before`: the nameless claims there were before it came."""
    if not structure.tables:
        return "untabled"
    found = slots(path, structure)
    states = {state for state, pid in found if pid == victim}
    if nameless_claims(path, structure) - before:
        states.add(1)
    return "claimed" if 1 in states else "parked" if states else "none"


def spin():
    while True:
        pass


def forked(body):
    pid = os.fork()
    if pid == 0:
        try:
            body()
        finally:
            os._exit(0)
    return pid


def sit(path, structure, ready):
    """The sitter: holds what keeps the waits waiting, and 31 threads in a wait of an hour
    (waiting again at once when refused or woken)."""
    obj = structure.open(path)
    held = structure.hold(obj)

    def wait():
        while True:
            try:
                structure.wait(obj, 3600)
            except OSError:
                time.sleep(0.001)

    for _ in range(SITTERS):
        threading.Thread(target=wait, daemon=True).start()
    until = time.monotonic() + 30
    while structure.tables and time.monotonic() < until:
        if sum(state == 2 for state, _ in slots(path, structure)) >= SITTERS:
            break
        time.sleep(0.01)
    time.sleep(0.2)
    os.write(ready, b"r")
    while held or True:  # kept to the end
        time.sleep(3600)


def probe(path, structure):
    """Exit status 0: the first wait answered at its timeout; 1: a later one did; 2: every wait
    was refused for PROBE_FOR seconds."""
    obj = structure.open(path)
    until = time.monotonic() + PROBE_FOR
    first = True
    while True:
        try:
            structure.wait(obj, PROBE_WAIT)
            os._exit(0 if first else 1)
        except OSError:
            if time.monotonic() >= until:
                os._exit(2)
        first = False


def victim(path, structure, started):
    obj = structure.open(path)
    try:  # the first wait of a process reads what later ones find ready (tens of ms)
        structure.wait(obj, 0.001)
    except OSError:
        pass

    def wait():
        os.write(started, b"s")  # the kill comes 0 to 3 ms from here
        structure.wait(obj, 60)

    threading.Thread(target=wait, daemon=True).start()
    time.sleep(3600)


def waits_again(path, structure, started):
    """A victim for --aim: waits of 10 us one after another, each claiming a slot."""
    obj = structure.open(path)

    def waits():
        os.write(started, b"s")
        while True:
            try:
                structure.wait(obj, 1e-5)
            except OSError:
                pass

    threading.Thread(target=waits, daemon=True).start()
    time.sleep(3600)


def stopped_claimed(path, structure, pid, limit, before):
    """Stops `pid` again and again, until it is stopped with a slot claimed and not yet parked,
    and leaves it stopped (True), or until `limit` seconds have passed (False)."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        os.kill(pid, signal.SIGSTOP)
        os.waitpid(pid, os.WUNTRACED)
        if caught(path, structure, pid, before) == "claimed":
            return True
        os.kill(pid, signal.SIGCONT)
    return False


def trials(path, structure, count, seed, report, aim):
    """The zygote: `count` trials, one line of JSON each on `report`; stops at the first stuck."""
    rnd = random.Random(seed)
    aiming = aim and structure.tables
    for trial in range(1, count + 1):
        before = nameless_claims(path, structure) if structure.tables else frozenset()
        started_r, started_w = os.pipe()
        pid = forked(lambda: (waits_again if aiming else victim)(path, structure, started_w))
        os.close(started_w)
        os.read(started_r, 1)
        os.close(started_r)
        if aiming:
            stopped_claimed(path, structure, pid, 10, before)
        else:
            # Spun out, not slept: a sleep's own slack is tens of microseconds. Drawn toward
            # the first tenth of a millisecond, where a warm waiter takes its slot and parks.
            until = time.perf_counter() + KILL_WITHIN * rnd.random() ** 4
            while time.perf_counter() < until:
                pass
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        where = caught(path, structure, pid, before)
        prober = forked(lambda: probe(path, structure))
        _, status = os.waitpid(prober, 0)
        answer = os.waitstatus_to_exitcode(status)
        os.write(report, (json.dumps({"trial": trial, "caught": where, "probe": answer}) + "\n").encode())
        if answer == 2:
            return


def refused_of_a_full_table(path, structure):
    """Once every trial is over and the sitter is gone too: how many of 32 waiters of a new
    process, each in a wait of 2 s, were refused (every slot killed processes left behind
    must come back). A structure without a waker table answers "-"."""
    if not structure.tables:
        return "-"
    report_r, report_w = os.pipe()

    def fill():
        obj = structure.open(path)
        held = structure.hold(obj)  # the dead sitter's hold taken over: no waiter gets through
        refused = []

        def wait():
            try:
                structure.wait(obj, 2)
            except OSError:
                refused.append(1)

        threads = [threading.Thread(target=wait) for _ in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        os.write(report_w, str(len(refused)).encode())
        del held

    child = forked(fill)
    os.close(report_w)
    answer = os.read(report_r, 16).decode()
    os.close(report_r)
    os.waitpid(child, 0)
    return int(answer) if answer else "?"


def run(name, structure, count, seed, aim):
    scratch = tempfile.mkdtemp(prefix="quenlor-early-kill-")
    path = os.path.join(scratch, "s")
    made = structure.make(path)
    ready_r, ready_w = os.pipe()
    sitter = forked(lambda: sit(path, structure, ready_w))
    os.read(ready_r, 1)
    report_r, report_w = os.pipe()
    zygote = forked(lambda: trials(path, structure, count, seed, report_w, aim))
    os.close(report_w)
    rows = []
    with os.fdopen(report_r) as lines:
        for line in lines:
            rows.append(json.loads(line))
    os.waitpid(zygote, 0)
    os.kill(sitter, signal.SIGKILL)
    os.waitpid(sitter, 0)
    refused = refused_of_a_full_table(path, structure)
    del made
    shutil.rmtree(scratch, ignore_errors=True)
    where = {k: sum(r["caught"] == k for r in rows) for k in ("none", "claimed", "parked")}
    stuck = next((r["trial"] for r in rows if r["probe"] == 2), None)
    return {
        "structure": name, "trials": len(rows),
        **({k: v for k, v in where.items()} if structure.tables else {k: "-" for k in where}),
        "refused first": sum(r["probe"] != 0 for r in rows),
        "stuck at trial": stuck if stuck is not None else "never",
        "refused of 32 after": refused,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("structures", nargs="*", default=list(STRUCTURES))
    parser.add_argument("--trials", type=int, default=200)
    parser.add_argument("--busy", type=int, default=0, help="busy loops to run beside")
    parser.add_argument("--seed", type=int, default=94)
    parser.add_argument("--aim", action="store_true",
                        help="kill each waiter of a table only once it is caught stopped between a claim and its park")
    args = parser.parse_args()
    busy = [forked(spin) for _ in range(args.busy)]
    try:
        results = [run(name, STRUCTURES[name], args.trials, args.seed, args.aim) for name in args.structures]
    finally:
        for b in busy:
            os.kill(b, signal.SIGKILL)
            os.waitpid(b, 0)
    head = ["structure", "trials", "none", "claimed", "parked", "refused first", "stuck at trial",
            "refused of 32 after"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in results:
        print("| " + " | ".join(str(r[h]) for h in head) + " |")
    print(f"(load average {os.getloadavg()[0]:.0f} on {os.cpu_count()} processors at the end; "
          f"{args.busy} busy loops beside)", file=sys.stderr)


if __name__ == "__main__":
    main()
