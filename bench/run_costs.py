"""What a run costs an item: the sketches' insert_many, contains_many and estimate_many,
and a run converted item by item (Histogram.record_many), on runs long enough to take
the paced path that Ctrl-C stops (200,000 items; the filters sized for 16 M items, far
past the caches). Each figure is nanoseconds per item of one call, the conversion of the
items and the answer's list included.

Given another build's module folder, the same runs are measured there too, side by side:
each build in a process of its own pinned to one processor (taskset), the builds taking
turns round by round so that load from elsewhere falls on both alike. With valgrind, the
instructions per item come from callgrind as well (the difference between a run of
200,000 items and one of 100,000, which does not depend on the machine's load).

    python bench/run_costs.py
    python bench/run_costs.py --against /path/to/other/build/python
    QUENLOR_BENCH_CPU=3 python bench/run_costs.py ...   # the processor to pin to
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

from _table import REPEATS, Table, plain, save

ITEMS = 200_000
SIZED_FOR = 16_000_000
CPU = os.environ.get("QUENLOR_BENCH_CPU", str(os.cpu_count() - 1))
HERE = str(pathlib.Path(__file__).resolve().parent.parent / "build" / "python")


def setups(q, folder):
    """Run label -> (prepare(items) -> call(items))."""
    def blocked(items):
        f = q.BlockedBloomFilter(os.path.join(folder, "blocked"), *q.BlockedBloomFilter.suggest(SIZED_FOR, 0.01))
        f.insert_many(items)
        return f

    def plain_filter(items):
        f = q.BloomFilter(os.path.join(folder, "plain"), *q.BloomFilter.suggest_config(SIZED_FOR, 0.01))
        f.insert_many(items)
        return f

    def cms():
        return q.CountMinSketch(os.path.join(folder, "cms"), 8, 2**16)

    def histogram():
        return q.Histogram(os.path.join(folder, "histogram"), [10, 100, 1_000, 10_000])

    return {
        "BlockedBloomFilter.contains_many, present": lambda items: blocked(items).contains_many,
        "BloomFilter.contains_many, present": lambda items: plain_filter(items).contains_many,
        "BlockedBloomFilter.insert_many": lambda items: blocked(items).insert_many,
        "BloomFilter.insert_many": lambda items: plain_filter(items).insert_many,
        "CountMinSketch.insert_many (8 x 65536)": lambda items: cms().insert_many,
        "CountMinSketch.estimate_many (8 x 65536)": lambda items: cms().estimate_many,
        "HyperLogLog.insert_many": lambda items: q.HyperLogLog(os.path.join(folder, "hll")).insert_many,
        "Histogram.record_many (ints)": lambda items: (lambda run: histogram().record_many(run)),
    }


def items_for(label, n):
    if "Histogram" in label:
        return [i % 20_000 for i in range(n)]
    return [b"item-%d" % i for i in range(n)]


def child(label, mode):
    """In the build under test: the run's figures, printed as JSON."""
    import _quenlor as q
    folder = tempfile.mkdtemp(prefix="quenlor-runcost-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        items = items_for(label, ITEMS)
        call = setups(q, folder)[label](items)
        call(items)  # warm: pages, caches, the interpreter's specialisation
        if mode == "count":
            half = items[: ITEMS // 2]
            for run in (half, items):
                os.getppid()
                call(run)
                os.getppid()
            return
        per_item = []
        for _ in range(REPEATS):
            began = time.perf_counter()
            call(items)
            per_item.append((time.perf_counter() - began) / ITEMS)
        print(json.dumps(min(per_item)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run_child(build, label, mode):
    env = dict(os.environ, PYTHONPATH=build)
    cmd = [sys.executable, __file__, "--child", label, mode]
    if mode == "count":
        out = tempfile.mkdtemp(prefix="quenlor-runcost-cg-")
        try:
            cmd = ["valgrind", "--tool=callgrind", "--dump-before=os_getppid", "--dump-instr=no",
                   f"--callgrind-out-file={out}/cg.out"] + cmd
            subprocess.run(cmd, check=True, capture_output=True, env=env)
            totals = {}
            for p in pathlib.Path(out).glob("cg.out.*"):
                with open(p) as f:
                    totals[int(p.name.rsplit(".", 1)[1])] = next(
                        int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:")))
        finally:
            shutil.rmtree(out, ignore_errors=True)
        # Dump 2 holds the half run, dump 4 the whole one.
        return (totals[4] - totals[2]) / (ITEMS - ITEMS // 2)
    if shutil.which("taskset"):
        cmd = ["taskset", "-c", CPU] + cmd
    done = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    return json.loads(done.stdout)


def main():
    builds = {"this build": HERE}
    if "--against" in sys.argv:
        other = sys.argv[sys.argv.index("--against") + 1]
        builds[os.environ.get("QUENLOR_BENCH_AGAINST_NAME", "other build")] = other
    labels = list(setups(None, ""))
    times = {(b, label): [] for b in builds for label in labels}
    for _ in range(REPEATS):  # the builds take turns, run by run
        for label in labels:
            for b, folder in builds.items():
                times[(b, label)].append(run_child(folder, label, "time"))
    tables = []
    for label in labels:
        t = Table(f"{label}: per item, {ITEMS:,} items, pinned to processor {CPU}", seconds_ns, lower_is_better=True)
        for i, b in enumerate(builds):
            t.add(b, times[(b, label)], ours=i == 0)
        t.print()
        tables.append(t)
    if shutil.which("valgrind"):
        counts = Table("Instructions per item (callgrind)", plain, lower_is_better=True)
        for label in labels:
            for i, b in enumerate(builds):
                counts.add(f"{label}, {b}", [run_child(builds[b], label, "count")], ours=i == 0)
        counts.print()
        tables.append(counts)
    save(__file__, tables, notes="Each build in a process of its own, pinned with taskset, the builds taking turns; "
                                 "times are the least of each process's repeats. Instruction counts are the "
                                 "difference between a run of 200,000 items and one of 100,000, per item.")


def seconds_ns(value):
    return f"{value * 1e9:.3g} ns"


if __name__ == "__main__":
    if "--child" in sys.argv:
        child(sys.argv[sys.argv.index("--child") + 1], sys.argv[sys.argv.index("--child") + 2])
    else:
        main()
