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

SHORT, LONG = 2_000, 6_000  # iterations of the two loops whose difference is measured
REPEATS = 3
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
    folder = tempfile.mkdtemp(prefix="quenlor-callcost-")
    try:
        env = make_env(folder)
        times = {}
        for label, stmt in OURS + PEERS + [EMPTY]:
            t = timeit.Timer(stmt, globals=env)
            times[label] = [v / TIME_N * 1e9 for v in t.repeat(repeat=7, number=TIME_N)]
        empty = statistics.median(times.pop(EMPTY[0]))
        return {label: [v - empty for v in values] for label, values in times.items()}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def median_spread(values):
    return statistics.median(values), max(values) - min(values)


def print_table(title, unit, figures, fmt):
    peers = [label for label, _ in PEERS]
    print(title)
    head = f"{'call':28} {unit:>12} {'spread':>7}" + "".join(f" {'x ' + p:>17}" for p in peers)
    print(head)
    for label, _ in OURS + PEERS:
        med, spread = median_spread(figures[label])
        row = f"{label:28} {fmt.format(med):>12} {fmt.format(spread):>7}"
        for p in peers:
            row += f" {med / statistics.median(figures[p]):16.2f}x"
        print(row)
    print()


def main():
    if shutil.which("valgrind"):
        counts = count_instructions()
        print_table("Instructions per call (callgrind; an empty loop iteration subtracted)", "instr",
                    counts, "{:.0f}")
        base = statistics.median(counts["dict.get(1)"])
        failed = []
        for label, _ in OURS:
            limit = LIMITS.get(label, DEFAULT_LIMIT)
            ratio = statistics.median(counts[label]) / base
            if ratio > limit:
                failed.append(f"{label} {ratio:.2f}x > {limit}x")
        print("limits against dict.get(1):", "all met" if not failed else "; ".join(failed))
        print()
    else:
        print("(valgrind not found: instruction counts skipped)\n")
    print_table("Time per call (median of 7 runs; an empty timeit iteration subtracted)", "ns",
                time_calls(), "{:.1f}")


if __name__ == "__main__":
    if "--child" in sys.argv:
        child()
    else:
        main()
