"""The waits that look again and again rather than park (the untimed lock and
semaphore acquires, the lazy value, the barrier, the wait for a ring's readers)
answer Ctrl-C about as promptly as the parked waits on a machine kept busy, and
a long one of them costs little processor time.

On a busy machine a yield gives the processor away for a whole time slice of
another runnable process, and no signal cuts it short: a wait that yielded for a
few hundred looks, consulting its interrupt every so many of them, answered
Ctrl-C hundreds of milliseconds late. The busy processes here are the test's own:
as many as there are processors, at normal priority, for the length of the test."""
from conftest import run_python

LATENCIES = """
import os, signal, statistics, struct, sys, time
import _quenlor as q

# The load and the signaller are forked before anything of ours exists.
stop_at = time.monotonic() + 120  # busy loops end by themselves, whatever happens here
busy = []
for _ in range(os.cpu_count()):
    pid = os.fork()
    if pid == 0:
        while time.monotonic() < stop_at:
            pass
        os._exit(0)
    busy.append(pid)

ask_r, ask_w = os.pipe()
told_r, told_w = os.pipe()
parent = os.getpid()
signaller = os.fork()
if signaller == 0:
    os.close(ask_w)
    while (b := os.read(ask_r, 8)):
        time.sleep(struct.unpack("d", b)[0])
        sent = time.monotonic()
        os.kill(parent, signal.SIGINT)
        os.write(told_w, struct.pack("d", sent))
    os._exit(0)

def ctrl_c_latency(call, after):
    # From the signal's sending to the KeyboardInterrupt out of `call` (or just before
    # it, where this process lost the processor for longer than `after`).
    try:
        os.write(ask_w, struct.pack("d", after))
        call()
    except KeyboardInterrupt:
        caught = time.monotonic()
    else:
        raise AssertionError("not interrupted")
    return caught - struct.unpack("d", os.read(told_r, 8))[0]

try:
    p = sys.argv[1]
    sem = q.Semaphore(p + "-sem", 1)
    permit = sem.acquire()
    read_locked, write_locked = q.RWLock(p + "-r"), q.RWLock(p + "-w")
    reading, writing = read_locked.read(), write_locked.write()
    lazy = q.LazyValue(p + "-lazy", 8)
    hb = q.Heartbeat(p + "-hb", 4)
    hb.beat(hb.register())
    barrier = q.EpochBarrier(p + "-bar", hb)
    ring = q.BroadcastRing(p + "-ring", 4)
    cv = q.Condvar(p + "-cv")
    waits = {
        "Semaphore.acquire()": sem.acquire,
        "RWLock.write() under a reader": read_locked.write,
        "RWLock.read() under a writer": write_locked.read,
        "LazyValue.wait(3600)": lambda: lazy.wait(3600),
        "EpochBarrier.wait for a later epoch": lambda: barrier.wait(5),
        "EpochBarrier.wait for a quorum": lambda: barrier.wait(0, quorum=10**6),
        "BroadcastRing.wait_for_consumers": lambda: ring.wait_for_consumers(1, 3600),
        # parked on a futex from the start: the mark
        "parked: Semaphore.acquire_for(3600)": lambda: sem.acquire_for(3600),
        "parked: Condvar.wait_for(pred, 3600)": lambda: cv.wait_for(lambda: False, 3600),
    }
    seen = {name: [] for name in waits}
    for trial in range(7):
        for name, call in waits.items():  # in turns, so the load falls on all alike
            seen[name].append(ctrl_c_latency(call, 0.005 + 0.005 * trial))
finally:
    os.close(ask_w)
    for pid in busy:
        os.kill(pid, signal.SIGKILL)
    for pid in busy + [signaller]:
        os.waitpid(pid, 0)
for name, values in seen.items():
    print(name, statistics.median(values), max(values), sep="\\t")
"""


def test_looking_waits_answer_ctrl_c_on_a_busy_host_as_parked_ones_do(scratch):
    out = run_python(LATENCIES, scratch + "/w", timeout=120).stdout
    rows = {name: (float(median), float(worst)) for name, median, worst in
            (line.split("\t") for line in out.splitlines())}
    parked = [row for name, row in rows.items() if name.startswith("parked")]
    parked_median, parked_worst = max(m for m, _ in parked), max(w for _, w in parked)
    # Generous against the parked waits of the same run, so that a small machine's slow
    # wake-ups pass: a wait that yielded its way through hundreds of looks answered in
    # 0.3 to 0.6 s at worst here, and the locks' in 0.5 s at the median.
    median_bound, worst_bound = 0.03 + 4 * parked_median, 0.15 + 2 * parked_worst
    late = {name: row for name, row in rows.items() if row[0] > median_bound or row[1] > worst_bound}
    assert not late, (f"Ctrl-C latency (median, worst) past ({median_bound * 1e3:.1f} ms, "
                      f"{worst_bound * 1e3:.1f} ms): {late} (all: {rows})")

PROCESSOR_TIME = """
import os, resource, sys, threading, time
import _quenlor as q

p = sys.argv[1]
sem = q.Semaphore(p + "-sem", 1)
permit = sem.acquire()
read_locked, write_locked = q.RWLock(p + "-r"), q.RWLock(p + "-w")
reading, writing = read_locked.read(), write_locked.write()
lazy = q.LazyValue(p + "-lazy", 8)
hb = q.Heartbeat(p + "-hb", 4)
hb.beat(hb.register())
barrier = q.EpochBarrier(p + "-bar", hb)
ring = q.BroadcastRing(p + "-ring", 4)

waits = {
    "Semaphore.acquire()": lambda: sem.acquire().release(),
    "RWLock.write() under a reader": lambda: read_locked.write().release(),
    "RWLock.read() under a writer": lambda: write_locked.read().release(),
    "LazyValue.wait(60)": lambda: lazy.wait(60),
    "EpochBarrier.wait for a later epoch": lambda: barrier.wait(1, timeout=60),
    "BroadcastRing.wait_for_consumers": lambda: ring.wait_for_consumers(1, 60),
}
used = {}
def measure(name, call):
    start, wall = resource.getrusage(resource.RUSAGE_THREAD), time.monotonic()
    call()
    end, wall = resource.getrusage(resource.RUSAGE_THREAD), time.monotonic() - wall
    used[name] = (end.ru_utime + end.ru_stime - start.ru_utime - start.ru_stime) / wall

threads = [threading.Thread(target=measure, args=item) for item in waits.items()]
for t in threads:
    t.start()
time.sleep(1)  # every wait well under way, long past its first looks
permit.release()
reading.release()
writing.release()
lazy.claim()
lazy.publish(b"12345678")
assert barrier.wait(0, quorum=1)  # opens epoch 0: the later wait arrives at 1, alone, and opens it
consumer = ring.register_consumer()
for t in threads:
    t.join(60)
for name, share in used.items():
    print(name, share, sep="\\t")
"""


def test_a_long_looking_wait_costs_little_processor_time(scratch):
    out = run_python(PROCESSOR_TIME, scratch + "/t", timeout=120).stdout
    shares = {name: float(share) for name, share in (line.split("\t") for line in out.splitlines())}
    assert len(shares) == 6
    # A wait that napped a millisecond at a time uses well under 1%; one that yielded or
    # slept 50 microseconds at a time, 7% to 90%.
    dear = {name: share for name, share in shares.items() if share > 0.04}
    assert not dear, f"processor time per second of waiting: {shares}"
