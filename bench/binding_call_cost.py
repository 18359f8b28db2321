"""What one call through the binding costs, in instructions (callgrind) and in
time, beside interpreter builtins of the same shape in the same run.

Instruction counts do not depend on the machine's load, so they are the
figure the limits are stated in: every entry at most 1.5x `dict.get(1)`, and
`recv_for(0)` on an empty channel at most 2x. Each figure is the cost of one
loop iteration holding the call, less the cost of an empty iteration.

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

OURS = [
    ("Atomic.load()", "a.load()"),
    ("Atomic.fetch_add(1)", "a.fetch_add(1)"),
    ("Cell.get()", "c.get()"),
    ("Channel.recv(), empty", "ch.recv()"),
    ("Channel.recv_for(0), empty", "ch.recv_for(0)"),
]
PEERS = [
    ("x.bit_length()", "x.bit_length()"),
    ("dict.get(1)", "d.get(1)"),
    ("pow(2, 3)", "pow(2, 3)"),
]
EMPTY = ("empty iteration", "pass")
LIMITS = {"Channel.recv_for(0), empty": 2.0}  # against dict.get(1); 1.5 for every other entry
DEFAULT_LIMIT = 1.5


def make_env(folder):
    import _quenlor as q

    cell = q.Cell(os.path.join(folder, "cell"), 8)
    cell.set(b"12345678")
    return {
        "a": q.Atomic(os.path.join(folder, "atomic")),
        "c": cell,
        "ch": q.Channel(os.path.join(folder, "channel"), 64),
        "x": 12345,
        "d": {1: 2},
    }


def loop_function(stmt, env):
    """A function running `stmt` n times with every name local, as a caller's hot loop would."""
    names = sorted(k for k in env if k in stmt)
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
        for _, stmt in OURS + PEERS + [EMPTY]:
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
    for label, _ in OURS + PEERS + [EMPTY]:
        per_call = []
        for _ in range(REPEATS):
            short, long = totals[dump], totals[dump + 2]
            per_call.append((long - short) / (LONG - SHORT))
            dump += 4
        figures[label] = per_call
    empty = statistics.median(figures.pop(EMPTY[0]))
    return {label: [v - empty for v in values] for label, values in figures.items()}


def time_calls():
    """Per statement: seconds per call as timeit measures it, its loop included."""
    folder = tempfile.mkdtemp(prefix="quenlor-callcost-")
    try:
        env = make_env(folder)
        times = {}
        for label, stmt in OURS + PEERS:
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
        base = statistics.median(counts["dict.get(1)"])
        verdicts = []
        for label, _ in OURS:
            t = Table(f"Instructions per call: {label}", instructions, lower_is_better=True,
                      words=("cheaper", "dearer"))
            t.add(label, counts[label], ours=True)
            for peer, _ in PEERS:
                t.add(peer, counts[peer])
            t.print()
            tables.append(t)
            limit = LIMITS.get(label, DEFAULT_LIMIT)
            ratio = statistics.median(counts[label]) / base
            verdicts.append(f"{label} {ratio:.2f}x (limit {limit}x)")
        notes.append("Against dict.get(1): " + "; ".join(verdicts) + ".")
        print(notes[-1] + "\n")
    else:
        print("(valgrind not found: instruction counts skipped)\n")
    times = time_calls()
    t = Table("Time per call, timeit's loop included", seconds, lower_is_better=True)
    for label, _ in OURS:
        t.add(label, times[label], ours=True)
    for label, _ in PEERS:
        t.add(label, times[label])
    t.print()
    tables.append(t)
    notes.append("Instruction counts come from callgrind and do not depend on the machine's load: each is one "
                 "loop iteration holding the call, less an empty iteration. The time table compares the "
                 "first of our calls with each builtin.")
    save(__file__, tables, notes=" ".join(notes))


if __name__ == "__main__":
    if "--child" in sys.argv:
        child()
    else:
        main()
