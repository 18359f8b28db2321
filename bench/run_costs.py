"""What a run costs an item: every run of the sketches (insert_many, contains_many,
estimate_many, record_many) and the containers' runs converted and worked item by item
(push_many, insert_many, get_many, add_edges, ...), on runs long enough to take the paced
path that Ctrl-C stops (200,000 items; the file-backed filters sized for 16 M items, far
past the caches). Each figure is one call's cost per item, the conversion of the items
and the answer's list included.

Given another build's module folder, the same runs are measured there too, side by side.
The instructions per item come from callgrind (the difference between a run of 200,000
items and one of 100,000, per item), which does not depend on the machine's load: that
table is the one to compare builds by. The times (nanoseconds per item) run each build in
a process of its own pinned to one processor (taskset), the builds taking turns run by
run, so that load from elsewhere falls on both alike.

    python bench/run_costs.py                                  # this build alone
    python bench/run_costs.py --against /other/build/python    # side by side (--against again
                                                               # for a third build)
    python bench/run_costs.py --against ... --only Bloom,Vec   # runs whose label holds these
    python bench/run_costs.py --against ... --no-times         # the instruction counts only
    python bench/run_costs.py --against ... --times-of Bloom   # times of these runs only
    QUENLOR_BENCH_CPU=3 ...                                    # the processor to pin to
    QUENLOR_BENCH_AGAINST_NAME=7bf08f3,main ...                # how the others are named
"""
import concurrent.futures
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

from _table import REPEATS, Table, save

ITEMS = 200_000
SIZED_FOR = 16_000_000
# Room for every call a measuring process makes of a run that adds (warm, half, whole, and
# the timed repeats).
ROOM = ITEMS * (REPEATS + 3)
CPU = os.environ.get("QUENLOR_BENCH_CPU", str(os.cpu_count() - 1))
HERE = str(pathlib.Path(__file__).resolve().parent.parent / "build" / "python")


def keys(n, width=8):
    return [i.to_bytes(width, "little") for i in range(n)]


def named(n):
    return [b"item-%d" % i for i in range(n)]


def runs(q, folder):
    """Run label -> setup(), which makes the run's object and answers (call, items): the
    call of a run and the ITEMS items of one (a run of fewer is the first of them)."""
    at = lambda name: os.path.join(folder, name)  # noqa: E731

    def on(obj, name, items):
        return getattr(obj, name), items

    def filter_of(cls, config, name):
        items = named(ITEMS)
        f = cls(at("filter"), *config(SIZED_FOR, 0.01))
        f.insert_many(items)
        return on(f, name, items)

    def pairs(n):
        return [(k, k) for k in keys(n)]

    def hash_map(name):
        m = q.HashMap(at("map"), 2 * ITEMS, 8, 8)
        m.insert_many(pairs(ITEMS))
        return on(m, name, pairs(ITEMS) if name == "insert_many" else keys(ITEMS))

    def kv_map(name):
        m = q.KvMap(at("kv"), 2 * ITEMS)
        m.insert_many([(k, k) for k in range(ITEMS)])
        return on(m, name, [(k, k) for k in range(ITEMS)] if name == "insert_many" else list(range(ITEMS)))

    def lru(name):
        c = q.LruCache(at("lru"), 2 * ITEMS, 8, 8)
        c.put_many(pairs(ITEMS))
        return on(c, name, pairs(ITEMS) if name == "put_many" else keys(ITEMS))

    def universal(name):
        s = q.Universal(at("set"), 2 * ITEMS)
        s.migrate_to("map")  # a list's lookups walk it
        s.insert_many(list(range(ITEMS)))
        return on(s, name, list(range(ITEMS)))

    def arena(name):
        a = q.Arena(at("arena"), 64 * ITEMS)
        strings = [str(i) for i in range(ITEMS)]
        refs = a.intern_many(strings)
        return on(a, name, strings if name == "intern_many" else refs)

    # A consuming run takes len(run) items of a structure filled beforehand with every
    # call's items (ROOM): the answer's objects, one per item, are most of its cost.
    # `make()` answers (fill(items), take(n)).
    ring_room = 1 << (ROOM - 1).bit_length()

    def taking(make):
        def setup():
            fill, take = make()
            fill(keys(ROOM))
            return (lambda run: take(len(run))), keys(ITEMS)
        return setup

    def queue(cls, name, fill="send_many", take="recv_many", *args):
        obj = cls(at(name), *args) if args else cls(at(name), ring_room)
        return taking(lambda: (getattr(obj, fill), getattr(obj, take)))

    def ring(cls, name, **kw):
        def make():
            r = cls(at(name), ring_room, **kw)
            p, c = r.register_producer(), r.register_consumer()
            if kw:
                receiver = r.ordered_receiver(c)
                return (lambda k: r.send_many(p, k)), receiver.drain
            return (lambda k: r.send_many(p, k)), (lambda n: r.recv_many(c, n))
        return taking(make)

    def broadcast():
        r = q.BroadcastRing(at("broadcast"), ring_room)
        c = r.register_consumer()
        return r.push_many, (lambda n: r.recv_many(c, n))

    def handle_gets():
        t = q.HandleTable(at("handles"), ROOM)
        return on(t, "get_many", t.insert_many(keys(ITEMS)))

    def neighbors():
        # Node 0 has ITEMS edges, node 1 half as many: a run of fewer walks node 1.
        g = q.Graph(at("fan"), 3, ITEMS + ITEMS // 2)
        g.add_nodes([0, 1, 2])
        g.add_edges([(0, 2, i) for i in range(ITEMS)])
        g.add_edges([(1, 2, i) for i in range(ITEMS // 2)])
        return (lambda run: g.neighbors(0 if len(run) == ITEMS else 1)), list(range(ITEMS))

    def fresh(make, name, items):
        return lambda: on(make(), name, items(ITEMS))

    ints = lambda n: list(range(n))  # noqa: E731
    return {
        # sketches
        "BloomFilter.insert_many": lambda: filter_of(q.BloomFilter, q.BloomFilter.suggest_config, "insert_many"),
        "BloomFilter.contains_many, present":
            lambda: filter_of(q.BloomFilter, q.BloomFilter.suggest_config, "contains_many"),
        "BlockedBloomFilter.insert_many":
            lambda: filter_of(q.BlockedBloomFilter, q.BlockedBloomFilter.suggest, "insert_many"),
        "BlockedBloomFilter.contains_many, present":
            lambda: filter_of(q.BlockedBloomFilter, q.BlockedBloomFilter.suggest, "contains_many"),
        "CountMinSketch.insert_many (8 x 65536)":
            fresh(lambda: q.CountMinSketch(at("cms"), 8, 2**16), "insert_many", named),
        "CountMinSketch.estimate_many (8 x 65536)":
            fresh(lambda: q.CountMinSketch(at("cms"), 8, 2**16), "estimate_many", named),
        "HyperLogLog.insert_many": fresh(lambda: q.HyperLogLog(at("hll")), "insert_many", named),
        "Histogram.record_many": fresh(lambda: q.Histogram(at("histogram"), [10, 100, 1_000, 10_000]), "record_many",
                                       lambda n: [i % 20_000 for i in range(n)]),
        "Reservoir.record_many (1,000 kept)": fresh(lambda: q.Reservoir(at("reservoir"), 1000), "record_many", named),
        "TinyBloom.insert_many": fresh(lambda: q.TinyBloom(), "insert_many", named),
        "TinyBloom.contains_many": fresh(lambda: q.TinyBloom(named(8)), "contains_many", named),
        "FineBloom.insert_many": fresh(lambda: q.FineBloom(), "insert_many", named),
        "FineBloom.contains_many": fresh(lambda: q.FineBloom(named(8)), "contains_many", named),
        # containers
        "Vec.push_many (8-byte)": fresh(lambda: q.Vec(at("vec"), ROOM, 8), "push_many", keys),
        "HashMap.insert_many (8/8, present)": lambda: hash_map("insert_many"),
        "HashMap.get_many (8/8, present)": lambda: hash_map("get_many"),
        "KvMap.insert_many (present)": lambda: kv_map("insert_many"),
        "KvMap.get_many (present)": lambda: kv_map("get_many"),
        "LruCache.put_many (8/8, present)": lambda: lru("put_many"),
        "LruCache.get_many (8/8, present)": lambda: lru("get_many"),
        "Universal.insert_many (map, present)": lambda: universal("insert_many"),
        "Universal.contains_many (map, present)": lambda: universal("contains_many"),
        "LinkedList.push_back_many (8-byte)": fresh(lambda: q.LinkedList(at("list"), ROOM, 8), "push_back_many", keys),
        "Arena.intern_many (present)": lambda: arena("intern_many"),
        "Arena.get_many": lambda: arena("get_many"),
        "HandleTable.insert_many (8-byte)": fresh(lambda: q.HandleTable(at("handles"), ROOM), "insert_many", keys),
        "HandleTable.get_many": handle_gets,
        "Tower.append_many (8-byte, 2 levels)":
            fresh(lambda: q.Tower(at("tower"), ROOM, 8, [(at("tower.l0"), ROOM)]), "append_many", keys),
        "Graph.add_nodes": fresh(lambda: q.Graph(at("graph"), ROOM, 1), "add_nodes", ints),
        "Graph.add_edges": fresh(lambda: (lambda g: (g.add_nodes([0, 1]), g)[1])(q.Graph(at("graph"), 2, ROOM)),
                                 "add_edges", lambda n: [(0, 1, i) for i in range(n)]),
        "Graph.neighbors (200,000 edges)": neighbors,
        "Stack.push_many (8-byte)": fresh(lambda: q.Stack(at("stack"), ROOM, 8), "push_many", keys),
        "Deque.push_many (8-byte)":
            fresh(lambda: q.Deque(at("deque"), 1 << (ROOM - 1).bit_length(), 8), "push_many", keys),
        "WorkQueue.push_many (8-byte)": fresh(lambda: q.WorkQueue(at("work"), ring_room), "push_many", keys),
        # consuming runs
        "Channel.recv_many": lambda: queue(q.Channel, "channel")(),
        "AdaptiveQueue.recv_many": lambda: queue(q.AdaptiveQueue, "adaptive")(),
        "Ring.recv_many": lambda: ring(q.Ring, "ring")(),
        "CapacityRing.recv_many": lambda: ring(q.CapacityRing, "capacity")(),
        "LocaleRing.recv_many": lambda: ring(q.LocaleRing, "locale")(),
        "BroadcastRing.recv_many": taking(broadcast),
        "Stack.pop_many (8-byte)": lambda: queue(q.Stack, "stack", "push_many", "pop_many", ROOM, 8)(),
        "Deque.steal_many (8-byte)": lambda: queue(q.Deque, "deque", "push_many", "steal_many", ring_room, 8)(),
        "WorkQueue.steal_many": lambda: queue(q.WorkQueue, "work", "push_many", "steal_many")(),
        "OrderedReceiver.drain": lambda: ring(q.Ring, "ordered", stamps="counter")(),
        "TopologyMap.record_many": fresh(lambda: q.TopologyMap(at("topology"), 64), "record_many",
                                         lambda n: [(i % 64, (i * 7) % 64) for i in range(n)]),
        "LossBursts.observe_many": fresh(lambda: q.LossBursts(), "observe_many", lambda n: [i % 7 == 0 for i in range(n)]),
        "RoundTripShape.observe_many": fresh(lambda: q.RoundTripShape(), "observe_many",
                                             lambda n: [100.0 + i % 50 for i in range(n)]),
    }


def child(label, mode):
    """In the build under test: the run's figures, printed as JSON."""
    import _quenlor as q
    folder = tempfile.mkdtemp(prefix="quenlor-runcost-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        call, items = runs(q, folder)[label]()
        call(items)  # warm: pages, caches, the interpreter's specialisation
        if mode == "count":
            for run in (items[: ITEMS // 2], items):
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


class Counts:
    """Instructions per item, one column per build, and this build's change against each
    of the others."""

    def __init__(self, builds, counts):
        self.builds, self.counts = list(builds), counts

    def head(self):
        return [""] + self.builds + [f"this build against {b}" for b in self.builds[1:]]

    def rows(self):
        for label in dict.fromkeys(label for _, label in self.counts):
            values = [self.counts.get((b, label)) for b in self.builds]
            changes = [f"{(values[0] - v) / v * 100:+.1f}%" if values[0] and v else "" for v in values[1:]]
            yield [label] + [f"{v:.1f}" if v is not None else "-" for v in values] + changes

    def text(self):
        body = [self.head()] + list(self.rows())
        widths = [max(len(r[i]) for r in body) for i in range(len(body[0]))]
        lines = ["Instructions per item (callgrind; a run of 200,000 less one of 100,000)"]
        lines += ["  " + "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in body]
        return "\n".join(lines)

    def markdown(self):
        head = self.head()
        lines = ["**Instructions per item (callgrind; a run of 200,000 less one of 100,000)**", "",
                 "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(r) + " |" for r in self.rows()]
        return "\n".join(lines)


def main():
    builds = {"this build": HERE}
    others = [sys.argv[i + 1] for i, arg in enumerate(sys.argv) if arg == "--against"]
    names = [n for n in os.environ.get("QUENLOR_BENCH_AGAINST_NAME", "").split(",") if n]
    for i, other in enumerate(others):
        builds[names[i] if i < len(names) else f"other build {i + 1}"] = other
    labels = list(runs(None, ""))
    if "--only" in sys.argv:
        wanted = sys.argv[sys.argv.index("--only") + 1].split(",")
        labels = [label for label in labels if any(w in label for w in wanted)]
    tables = []
    if shutil.which("valgrind"):
        # Instruction counts do not depend on load: several at once, on processors of their own.
        jobs = [(b, label) for label in labels for b in builds]
        workers = int(os.environ.get("QUENLOR_BENCH_JOBS", "4"))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            found = dict(zip(jobs, pool.map(lambda job: run_child(builds[job[0]], job[1], "count"), jobs)))
        counts = Counts(builds, found)
        print(counts.text() + "\n", flush=True)
        tables.append(counts)
    if "--no-times" not in sys.argv:
        if "--times-of" in sys.argv:
            wanted = sys.argv[sys.argv.index("--times-of") + 1].split(",")
            labels = [label for label in labels if any(w in label for w in wanted)]
        times = {(b, label): [] for b in builds for label in labels}
        for _ in range(REPEATS):  # the builds take turns, run by run
            for label in labels:
                for b, folder in builds.items():
                    times[(b, label)].append(run_child(folder, label, "time"))
        for label in labels:
            t = Table(f"{label}: per item, {ITEMS:,} items, pinned to processor {CPU}", seconds_ns,
                      lower_is_better=True)
            for i, b in enumerate(builds):
                t.add(b, times[(b, label)], ours=i == 0)
            t.print()
            tables.append(t)
    save(__file__, tables, notes="Instruction counts are the difference between a run of 200,000 items and one "
                                 "of 100,000, per item; they do not depend on the machine's load. Times: each "
                                 "build in a process of its own, pinned with taskset, the builds taking turns; "
                                 "each sample is the least of one process's repeats. Against 7bf08f3 the plain "
                                 "BloomFilter's runs count about 70 instructions an item more: that build's "
                                 "compiler had dropped their fetch-ahead pass (a void function whose only effect "
                                 "was __builtin_prefetch, taken as having none), so its loops issued no prefetch; "
                                 "the pass is there now, and the times are the figure for it.")


def seconds_ns(value):
    return f"{value * 1e9:.3g} ns"


if __name__ == "__main__":
    if "--child" in sys.argv:
        child(sys.argv[sys.argv.index("--child") + 1], sys.argv[sys.argv.index("--child") + 2])
    else:
        main()
