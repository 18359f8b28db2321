"""Ctrl-C stops a call whose work grows with a size or a run the caller gives (a large
file's build, a reset, a run of items and the conversion of its items, a long walk and
the list it answers) well before it could have ended, leaves the object usable and a
refused build nothing; and a long run lets the process's other threads run through it.

Each case runs in a child: the call once to its end, to learn how long it takes on this
machine now, then again from the same start with SIGINT sent a tenth of that time in,
from another process (the call may hold the interpreter, so no thread of the child could
send it). The sizes make a full call take a second or so on a quiet machine."""
import json
import os
import sys
import textwrap
import threading

import pytest

from conftest import start_python

# Each case: `make()` answers (call, after) for a fresh start: the call to time, and a
# check run once the interrupted call has raised (the object usable, the effect partial,
# a refused build's files gone). Helpers: `fresh(name)` a path in an empty directory of
# its own, `listed(path)` what that directory holds.
CASES = {
    "BloomFilter(p, 2**32, 3)": """
        def make():
            p = fresh("bloom")
            return (lambda: q.BloomFilter(p, 2**32, 3)), (lambda: listed(p) == [] or fail(listed(p)))
    """,
    "BlockedBloomFilter(p, 2**32, 3)": """
        def make():
            p = fresh("blocked")
            return (lambda: q.BlockedBloomFilter(p, 2**32, 3)), (lambda: listed(p) == [] or fail(listed(p)))
    """,
    "CountMinSketch(p, 4, 2**24)": """
        def make():
            p = fresh("cms")
            return (lambda: q.CountMinSketch(p, 4, 2**24)), (lambda: listed(p) == [] or fail(listed(p)))
    """,
    "BitVec(p, 2**32)": """
        def make():
            p = fresh("bits")
            return (lambda: q.BitVec(p, 2**32)), (lambda: listed(p) == [] or fail(listed(p)))
    """,
    "BlockedBloomFilter.reset of its own geometry": """
        def make():
            p = fresh("reset")
            f = q.BlockedBloomFilter(p, 2**33, 3)
            f.insert(b"kept")
            def after():
                assert q.BlockedBloomFilter.open(p, 2**33, 3).contains(b"kept") in (True, False)
                f.insert(b"again")
                assert f.contains(b"again")
            return (lambda: q.BlockedBloomFilter.reset(p, 2**33, 3)), after
    """,
    "HyperLogLog.insert_many": """
        def make():
            h = q.HyperLogLog(fresh("hll"))
            def after():
                h.insert_many([b"a", b"b"])
                assert h.estimate() > 0
            return (lambda: h.insert_many(RUN)), after
    """,
    "BloomFilter.insert_many": """
        def make():
            f = q.BloomFilter(fresh("bloomrun"), 2**26, 8)
            def after():
                f.insert_many([b"after"])
                assert f.contains(b"after")
            return (lambda: f.insert_many(RUN)), after
    """,
    "CountMinSketch.insert_many": """
        def make():
            s = q.CountMinSketch(fresh("cmsrun"), 8, 2**16)
            def after():
                assert s.total_inserts < len(RUN)  # stopped partway, or in the conversion
                s.insert_many([b"after"])
                assert s.estimate_count(b"after") >= 1
            return (lambda: s.insert_many(RUN)), after
    """,
    "BlockedBloomFilter.contains_many": """
        def make():
            f = q.BlockedBloomFilter(fresh("blockedrun"), 2**24, 3)
            f.insert_many(RUN[:1000])
            return (lambda: f.contains_many(RUN)), (lambda: f.contains_many(RUN[:1]) == [True] or fail("lost"))
    """,
    "Graph.add_edges": """
        def make():
            g = q.Graph(fresh("graph"), 4, EDGES)
            g.add_nodes([0, 0, 0, 0])
            edges = [(0, 1, 7)] * EDGES
            def after():
                assert g.edge_count < EDGES  # stopped partway, or in the conversion
                assert g.neighbors(2) == [] and g.add_edge(2, 3, 9) >= 0
            return (lambda: g.add_edges(edges)), after
    """,
    "Graph.neighbors of a node of many edges": """
        def make():
            g = q.Graph(fresh("walk"), 4, EDGES)
            g.add_nodes([0, 0, 0, 0])
            g.add_edges([(0, 1, 7)] * EDGES)
            return (lambda: g.neighbors(0)), (lambda: g.out_degree(0) == EDGES or fail("changed"))
    """,
    "Reservoir.snapshot of a large sample": """
        def make():
            r = q.Reservoir(fresh("sample"), SAMPLE)
            r.record_many([b"%d" % i for i in range(SAMPLE)])
            def after():
                assert r.total_seen == SAMPLE
                r.record(b"after")
                assert r.total_seen == SAMPLE + 1
            return (lambda: r.snapshot()), after
    """,
    # A walk as long as the capacity, however few entries it holds; stopped part way, the
    # length still counts the entries left.
    "HashMap.clear of a large sparse map": """
        def make():
            m = q.HashMap(fresh("map"), 1 << 24, 8, 8)
            keys = [b"%08d" % i for i in range(20_000)]
            m.insert_many([(k, k) for k in keys])
            def after():
                assert len(m) == sum(v is not None for v in m.get_many(keys)), len(m)
                m.insert(b"after..!", b"12345678")
                assert m.get(b"after..!") == b"12345678"
            return (lambda: m.clear()), after
    """,
    # A range of 512 MiB each way; a write stopped part way keeps what it wrote.
    "Vec.read_range": """
        def make():
            v = q.Vec(fresh("vecread"), 1 << 17, 4096)
            v.push_many([bytes(4096)] * (1 << 17))
            def after():
                assert v.read_range(7, 2) == bytes(8192)
            return (lambda: v.read_range(0, 1 << 17)), after
    """,
    "Vec.write_range": """
        def make():
            v = q.Vec(fresh("vecwrite"), 1 << 17, 4096)
            v.push_many([bytes(4096)] * (1 << 17))
            data = b"\\x01" * (4096 << 17)
            def after():
                assert v.get(0) == b"\\x01" * 4096 and v.get((1 << 17) - 1) == bytes(4096)
                assert v.write_range(5, b"\\x02" * 4096) == 1 and v.get(5) == b"\\x02" * 4096
            return (lambda: v.write_range(0, data)), after
    """,
    "Slab.read_range": """
        def make():
            s = q.Slab(fresh("slabread"), 1 << 17, 4096)
            def after():
                assert s.read_range(7, 2) == bytes(8192)
            return (lambda: s.read_range(0, 1 << 17)), after
    """,
    "Slab.write_range": """
        def make():
            s = q.Slab(fresh("slabwrite"), 1 << 17, 4096)
            data = b"\x01" * (4096 << 17)
            def after():
                assert s.get(0) == b"\x01" * 4096 and s.get((1 << 17) - 1) == bytes(4096)
                assert s.write_range(5, b"\x02" * 4096) == 1 and s.get(5) == b"\x02" * 4096
            return (lambda: s.write_range(0, data)), after
    """,
    "VersionedMap.insert_many": """
        def make():
            p = fresh("vmap")
            m = q.VersionedMap(p, 1 << 21, p + ".epochs")
            def after():
                assert len(m) < len(ENTRIES)  # stopped partway, or in the conversion
                m.insert(ENTRIES[-1][0] + 1, 7)
                assert m.get(ENTRIES[-1][0] + 1) == 7
            return (lambda: m.insert_many(ENTRIES)), after
    """,
    "LaneClaim.insert_many": """
        def make():
            laned = q.LanedMap(fresh("laned"), 1, 1 << 21)
            claim = laned.claim_lane()
            def after():
                assert len(laned) < len(ENTRIES)
                claim.insert(ENTRIES[-1][0] + 1, 7)
                assert laned.get(ENTRIES[-1][0] + 1) == 7
                claim.release()
            return (lambda: claim.insert_many(ENTRIES)), after
    """,
    # Builds whose init writes every slot (a free list through the file), on disk: there
    # reserving the bytes is quick, so the signal lands in the init, which must stop and
    # leave nothing at the path.
    "HandleTable(p, 2**24) on disk": """
        def make():
            p = fresh_on_disk("handles")
            return (lambda: q.HandleTable(p, 2**24)), (lambda: listed(p) == [] or fail(listed(p)))
    """,
    "VersionChain(p, 2**24) on disk": """
        def make():
            p = fresh_on_disk("chain")
            return (lambda: q.VersionChain(p, 2**24)), (lambda: listed(p) == [] or fail(listed(p)))
    """,
    # The arc is kept: its drop, the last holder's, removes the file, which the full
    # call's time would otherwise count.
    "SharedArc of a 1 GiB value on disk": """
        GIB = bytes(1 << 30)
        def make():
            p = fresh_on_disk("arc")
            kept = []
            return (lambda: kept.append(q.SharedArc(p, GIB))), (lambda: listed(p) == [] or fail(listed(p)))
    """,
    # Rebuilt where they stand (the file of the same size is live): a reset stopped part
    # way leaves a whole structure; the table's entries are either gone or readable, the
    # length counts those left, and new entries go in.
    "HandleTable.reset of its own capacity": """
        def make():
            p = fresh("hreset")
            t = q.HandleTable(p, 2**24)
            handles = t.insert_many([b"%d" % i for i in range(1000)])
            def after():
                assert len(t) == sum(t.contains(h) for h in handles), len(t)
                assert q.HandleTable.open(p, 2**24) is not None
                h = t.insert(b"after")
                assert t.get(h) == b"after"
            return (lambda: q.HandleTable.reset(p, 2**24)), after
    """,
    "VersionChain.reset of its own capacity": """
        def make():
            p = fresh("creset")
            c = q.VersionChain(p, 2**24)
            c.push(1, b"one")
            def after():
                assert len(c) == 0 and c.current is None
                again = q.VersionChain.open(p, 2**24)
                again.push(5, b"five")
                assert c.read_at(7) == b"five" and len(c) == 1
            return (lambda: q.VersionChain.reset(p, 2**24)), after
    """,
    "VersionChain.clear of a large chain": """
        def make():
            c = q.VersionChain(fresh("cclear"), 2**24)
            c.push(1, b"one")
            def after():
                assert len(c) == 0 and c.current is None
                c.push(2, b"two")
                assert c.read_at(3) == b"two"
            return (lambda: c.clear()), after
    """,
    "SpscRing.pop_many of a full large ring": """
        def make():
            r = q.SpscRing(fresh("spsc"), SLOTS)
            r.push_many([b"%d" % i for i in range(SLOTS - 1)])
            def after():
                r.pop_many(SLOTS)
                assert r.push_many([b"after"]) == 1 and len(r.pop_many(1)) == 1
            return (lambda: r.pop_many(SLOTS)), after
    """,
}

CHILD = """
import json, os, shutil, subprocess, sys, time, _quenlor as q
root = sys.argv[1]
# A long run that costs little memory: 1,000 items of 2 KiB, repeated (hashing an item
# takes about a microsecond, so converting the run takes about half a second).
RUN = [bytes([i % 251]) * 2048 + b"%d" % i for i in range(1000)] * 500
EDGES = 1_000_000
SAMPLE = 1 << 21
SLOTS = 1 << 21
ENTRIES = [(i, i) for i in range(2_000_000)]

disk_root = sys.argv[2]

made = []

def fresh(name, under=root):
    d = os.path.join(under, name + str(time.monotonic_ns()))
    os.makedirs(d)
    made.append(d)
    return os.path.join(d, "x")

def fresh_on_disk(name):
    return fresh(name, disk_root)

def clean():  # the large files of the calls before: memory, on /dev/shm
    import gc
    gc.collect()
    for d in made:
        shutil.rmtree(d, ignore_errors=True)
    made.clear()

def listed(p):
    return sorted(os.listdir(os.path.dirname(p)))

def fail(what):
    raise AssertionError(what)

def ctrl_c_after(seconds):
    return subprocess.Popen(["sh", "-c", "sleep %.3f; kill -INT %d" % (seconds, os.getpid())])
"""

RUNNER = """
make()[0]()  # warm: the run's pages, the first files of the kind
clean()
call, _ = make()
began = time.monotonic()
call()
full = time.monotonic() - began
del call, _
stops = []
for attempt in range(3):
    clean()
    call, after = make()
    killer = ctrl_c_after(full / 10)
    began = time.monotonic()
    returned = stopped = None
    try:
        call()
        returned = time.monotonic() - began
        killer.wait()  # the signal comes after the call, then
    except KeyboardInterrupt:
        if returned is None:
            stopped = time.monotonic() - began
    killer.wait()
    assert stopped is not None, "the call ran to its end (%.3f s of %.3f s) before it saw Ctrl-C" % (returned, full)
    after()
    stops.append(stopped)
    # A loaded machine may leave the child unscheduled once; a call that does not look
    # for signals runs to its end every time.
    if stopped < full / 2:
        break
print(json.dumps({"full": full, "stopped": stops}), flush=True)
"""


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_stops_a_long_call_well_before_its_end(case):
    root = f"/dev/shm/quenlor-long-{os.getpid()}-{abs(hash(case))}"
    disk_root = f"/var/tmp/quenlor-long-{os.getpid()}-{abs(hash(case))}"
    os.makedirs(root)
    os.makedirs(disk_root)
    try:
        code = CHILD + textwrap.dedent(CASES[case]) + RUNNER
        child = start_python(code, root, disk_root)
        watchdog = threading.Timer(300, child.kill)
        watchdog.start()
        try:
            out, err = child.communicate()
        finally:
            watchdog.cancel()
        assert child.returncode == 0, err
        seen = json.loads(out)
        assert min(seen["stopped"]) < seen["full"] / 2, f"{case}: {seen}"
    finally:
        import shutil
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(disk_root, ignore_errors=True)


# The other thread records when it runs; the longest gap while the run went on shows
# whether the run held the interpreter (before, whole conversions and runs did).
THREAD_CHILD = """
import json, sys, threading, time, _quenlor as q
p = sys.argv[1]
RUN = [bytes([i % 251]) * 2048 + b"%d" % i for i in range(1000)] * 500
CALLS = {
    "HyperLogLog.insert_many": lambda: q.HyperLogLog(p + ".hll").insert_many(RUN),
    "BloomFilter.insert_many": lambda: q.BloomFilter(p + ".bloom", 2**26, 8).insert_many(RUN),
    "Graph.add_edges": lambda: q.Graph(p + ".graph", 2, 1_000_000).add_edges([(0, 1, 7)] * 1_000_000),
    "HashMap.clear": lambda: q.HashMap(p + ".map", 1 << 24, 8, 8).clear(),
}
call = CALLS[sys.argv[2]]
ticks, done = [], threading.Event()
def counter():
    while not done.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.001)
t = threading.Thread(target=counter)
t.start()
time.sleep(0.05)
began = time.monotonic()
call()
ended = time.monotonic()
done.set()
t.join()
inside = [began] + [x for x in ticks if began <= x <= ended] + [ended]
gap = max(b - a for a, b in zip(inside, inside[1:]))
print(json.dumps({"took": ended - began, "gap": gap, "ticks": len(inside) - 2}), flush=True)
"""


@pytest.mark.parametrize("call", ["HyperLogLog.insert_many", "BloomFilter.insert_many", "Graph.add_edges",
                                  "HashMap.clear"])
def test_another_thread_runs_through_a_long_run(call):
    root = f"/dev/shm/quenlor-thread-{os.getpid()}-{abs(hash(call))}"
    os.makedirs(root)
    try:
        for attempt in range(3):
            child = start_python(THREAD_CHILD, os.path.join(root, f"t{attempt}"), call)
            out, err = child.communicate(timeout=300)
            assert child.returncode == 0, err
            seen = json.loads(out)
            # The interpreter is let go every few milliseconds; a loaded machine may
            # still leave the thread unscheduled a while, so the bound is the run's own
            # length, which a run that holds the interpreter throughout reaches.
            if seen["gap"] < seen["took"] / 4:
                break
        assert seen["gap"] < seen["took"] / 4, f"{call}: {seen}"
    finally:
        import shutil
        shutil.rmtree(root, ignore_errors=True)
