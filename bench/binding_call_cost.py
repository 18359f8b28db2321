"""What one call through the binding costs, in instructions (callgrind) and in
time, beside interpreter builtins of the same shape in the same run.

Instruction counts do not depend on the machine's load, so they are the
figure the aim is stated in: every entry at most 1.5x `int.bit_length()`. An
entry that changes state (a send, taking a permit) is measured as the pair
that puts the state back (the send and its receive), against two
`bit_length()` calls in one statement. Each figure is the cost of one loop
iteration holding the statement, less the cost of an empty iteration. The
write hold, the lane claim, the pin and the AdaptiveQueue's send each take and
drop a claim of this process in its record of its own claims, which these
figures count; the read hold takes none, and is their control.

The script runs itself under `valgrind --tool=callgrind`; every call of
`os.getppid()` there dumps the counts gathered since the previous one, which
brackets each measured loop. Without valgrind only the times are printed."""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import timeit

from _table import REPEATS, Table, save, seconds

SHORT, LONG = 2_000, 6_000  # iterations of the two loops whose difference is measured
TIME_N = 200_000

# (label, statement, calls in the statement)
OURS = [
    ("Atomic.load()", "a.load()", 1),
    ("Atomic.fetch_add(1)", "a.fetch_add(1)", 1),
    ("Cell.get()", "c.get()", 1),
    ("Channel.recv(), empty", "ch.recv()", 1),
    ("Channel.recv_for(0), empty", "ch.recv_for(0)", 1),
    ("Channel.send(item) + Channel.recv()", "ch.send(item); ch.recv()", 2),
    ("HashMap.get(key), present", "hm.get(key)", 1),
    ("BloomFilter.contains(key), present", "bf.contains(key)", 1),
    ("Semaphore.try_acquire() + PermitHold.release()", "sem.try_acquire().release()", 2),
    ("RWLock.try_write() + Hold.release()", "rw.try_write().release()", 2),
    ("RWLock.try_read() + Hold.release()", "rw.try_read().release()", 2),
    ("LanedMap.claim_lane() + LaneClaim.release()", "lm.claim_lane().release()", 2),
    ("LanedMap.pin() + LanedPin.release()", "lm.pin().release()", 2),
    ("Ring.send(0, item) + Ring.recv(0)", "ring.send(0, item); ring.recv(0)", 2),
    ("CapacityRing.send(0, item) + CapacityRing.recv(0)", "cring.send(0, item); cring.recv(0)", 2),
    ("AdaptiveQueue.send(item) + AdaptiveQueue.recv()", "aq.send(item); aq.recv()", 2),
]
BASE = ("x.bit_length()", "x.bit_length()", 1)
PEERS = [
    BASE,
    ("x.bit_length() twice", "x.bit_length(); x.bit_length()", 2),
    ("dict.get(1)", "d.get(1)", 1),
    ("dict.get(1) twice", "d.get(1); d.get(1)", 2),
    ("pow(2, 3)", "pow(2, 3)", 1),
]
EMPTY = ("empty iteration", "pass", 0)
LIMIT = 1.5  # against bit_length(), call for call


def make_env(folder):
    import _quenlor as q

    def path(name):
        return os.path.join(folder, name)

    cell = q.Cell(path("cell"), 8)
    cell.set(b"12345678")
    hash_map = q.HashMap(path("map"), 1024, 8, 8)
    hash_map.insert(b"key-0001", b"value-01")
    bloom = q.BloomFilter(path("bloom"), 1 << 16, 4)
    bloom.insert(b"key-0001")
    ring = q.Ring(path("ring"), 1024)
    cring = q.CapacityRing(path("cring"), 1024)
    for r in (ring, cring):
        r.register_producer()
        r.register_consumer()
    return {
        "a": q.Atomic(path("atomic")),
        "c": cell,
        "ch": q.Channel(path("channel"), 64),
        "hm": hash_map,
        "bf": bloom,
        "sem": q.Semaphore(path("semaphore"), 1),
        "rw": q.RWLock(path("rwlock")),
        "lm": q.LanedMap(path("laned")),
        "ring": ring,
        "cring": cring,
        "aq": q.AdaptiveQueue(path("queue"), 1024),
        "key": b"key-0001",
        "item": b"16-byte item....",
        "x": 12345,
        "d": {1: 2},
    }


def loop_function(stmt, env):
    """A function running `stmt` n times with every name local, as a caller's hot loop would."""
    names = sorted(k for k in env if k in stmt.replace("bit_length", ""))
    src = "def run(n, {0}):\n    for _ in range(n):\n        {1}\n".format(", ".join(names) or "_unused=None", stmt)
    scope = {}
    exec(src, scope)
    fn = scope["run"]
    args = [env[k] for k in names]
    return lambda n: fn(n, *args)


def child():
    """Under callgrind: bracket each measured loop with two markers."""
    folder = tempfile.mkdtemp(prefix="quenlor-callcost-")
    try:
        env = make_env(folder)
        for _, stmt, _ in OURS + PEERS + [EMPTY]:
            run = loop_function(stmt, env)
            run(LONG)  # warm: the interpreter specialises the loop first
            for _ in range(REPEATS):
                for n in (SHORT, LONG):
                    os.getppid()
                    run(n)
                    os.getppid()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def dump_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise ValueError(f"no total in {path}")


def count_instructions():
    """Per statement: the instructions of one iteration, for each repeat."""
    out = tempfile.mkdtemp(prefix="quenlor-callgrind-")
    try:
        cmd = ["valgrind", "--tool=callgrind", "--dump-before=os_getppid", "--dump-instr=no",
               f"--callgrind-out-file={out}/cg.out", sys.executable, __file__, "--child"]
        subprocess.run(cmd, check=True, capture_output=True)
        totals = {int(p.name.rsplit(".", 1)[1]): dump_total(p) for p in pathlib.Path(out).glob("cg.out.*")}
    finally:
        shutil.rmtree(out, ignore_errors=True)
    # Dump k holds what ran since marker k-1: the loop between two markers is dump 2, 4, 6, ...
    figures, dump = {}, 2
    for label, _, _ in OURS + PEERS + [EMPTY]:
        per_call = []
        for _ in range(REPEATS):
            short, long = totals[dump], totals[dump + 2]
            per_call.append((long - short) / (LONG - SHORT))
            dump += 4
        figures[label] = per_call
    empty = statistics.median(figures.pop(EMPTY[0]))
    return {label: [v - empty for v in values] for label, values in figures.items()}


def time_calls():
    """Per statement: seconds per run as timeit measures it, its loop included."""
    folder = tempfile.mkdtemp(prefix="quenlor-callcost-")
    try:
        env = make_env(folder)
        times = {}
        for label, stmt, _ in OURS + PEERS:
            t = timeit.Timer(stmt, globals=env)
            times[label] = [v / TIME_N for v in t.repeat(repeat=REPEATS, number=TIME_N)]
        return times
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def instructions(value):
    return f"{value:.0f} instr"


def main():
    tables, notes = [], []
    if shutil.which("valgrind"):
        counts = count_instructions()
        base = statistics.median(counts[BASE[0]])
        verdicts = []
        for label, _, calls in OURS:
            t = Table(f"Instructions per {'call' if calls == 1 else 'pair of calls'}: {label}", instructions,
                      lower_is_better=True, words=("cheaper", "dearer"))
            t.add(label, counts[label], ours=True)
            for peer, _, peer_calls in PEERS:
                if peer_calls == calls or peer == "pow(2, 3)" and calls == 1:
                    t.add(peer, counts[peer])
            t.print()
            tables.append(t)
            ratio = statistics.median(counts[label]) / (base * calls)
            verdicts.append(f"{label} {ratio:.2f}x")
        notes.append(f"Against x.bit_length() call for call (aim: at most {LIMIT}x): " + "; ".join(verdicts) + ".")
        print(notes[-1] + "\n")
    else:
        print("(valgrind not found: instruction counts skipped)\n")
    times = time_calls()
    t = Table("Time per statement, timeit's loop included", seconds, lower_is_better=True)
    for label, _, _ in OURS:
        t.add(label, times[label], ours=True)
    for label, _, _ in PEERS:
        t.add(label, times[label])
    t.print()
    tables.append(t)
    notes.append("Instruction counts come from callgrind and do not depend on the machine's load: each is one "
                 "loop iteration holding the statement, less an empty iteration. A pair is one statement of "
                 "two calls that leaves the object as it found it (a send and its receive, a permit taken "
                 "and given back), set beside two builtin calls in one statement. The time table compares "
                 "the first of our statements with each builtin; on a loaded machine only its instruction "
                 "counts are worth reading.")
    save(__file__, tables, notes=" ".join(notes))


if __name__ == "__main__":
    if "--child" in sys.argv:
        child()
    else:
        main()
