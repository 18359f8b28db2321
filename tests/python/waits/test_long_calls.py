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
    # Its keys looked up one by one: the lookups' own loop looks for Ctrl-C too.
    "VersionedMap.get_many": """
        KEYS = (5, 6) * 5_000_000  # a tuple: taken as it is, converted in a blink
        def make():
            p = fresh("vget")
            m = q.VersionedMap(p, 1 << 10, p + ".epochs")
            m.insert(5, 7)
            return (lambda: m.get_many(KEYS)), (lambda: m.get_many([5, 6]) == [7, None] or fail("changed"))
    """,
    # A scan of millions of entries: its walk looks for Ctrl-C between two pieces. The pin
    # is older than every entry, so the scan answers none: the walk is the whole call.
    "MapPin.scan of a large map": """
        os.makedirs(os.path.join(root, "scanned"))
        SCANNED = q.VersionedMap(os.path.join(root, "scanned", "x"), 1 << 22, os.path.join(root, "scanned", "e"))
        OLDER = SCANNED.pin()
        SCANNED.insert_many([(i, i) for i in range(4_000_000)])
        def make():
            def after():
                assert OLDER.scan(low=7, high=8) == []
                with SCANNED.pin() as pin:
                    assert pin.scan(low=7, high=8) == [(7, 7), (8, 8)]
            return (lambda: OLDER.scan(limit=1 << 23)), after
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
    # The snapshot of a long list, alone: the run is refused at its first item, which
    # its conversion reaches only once the whole list is taken.
    "Stack.push_many, the snapshot of a long list": """
        LONG_LIST = [None] + [b"12345678"] * 60_000_000
        def make():
            s = q.Stack(fresh("snapshot"), 16, 8)
            def call():
                try:
                    s.push_many(LONG_LIST)
                except TypeError:
                    return
                fail("the refused run was taken")
            def after():
                assert s.push_many([b"after..."]) == 1 and s.pop() == b"after..."
            return call, after
    """,
    # One item given as a long run of ints: its snapshot and the copy of its ints.
    "Stack.push_many of an item of many ints": """
        INTS = [[7] * 40_000_000]
        def make():
            s = q.Stack(fresh("ints"), 16, 8)
            def call():
                try:
                    s.push_many(INTS)
                except KeyboardInterrupt:
                    raise
                except Exception:
                    return  # too long for the stack's items: refused once copied
                fail("the long item was taken")
            def after():
                assert s.push_many([list(b"after...")]) == 1 and s.pop() == b"after..."
            return call, after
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

made = []

def fresh(name):
    d = os.path.join(root, name + str(time.monotonic_ns()))
    os.makedirs(d)
    made.append(d)
    return os.path.join(d, "x")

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
    os.makedirs(root)
    try:
        code = CHILD + textwrap.dedent(CASES[case]) + RUNNER
        child = start_python(code, root)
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


# A signal handler runs at each look for Ctrl-C while a long list is taken, and may change
# the list: the snapshot never reads past the list's end, takes the items as they stand at
# each piece, and ends where the list is first found to end, never past its length at the
# start. Each item is its position's own, showing which positions were taken.
HANDLER_CHILD = """
import json, signal, sys, _quenlor as q
N = 10_000_000
L = [i.to_bytes(8, "little") for i in range(N)]
KEPT = L[:]  # so that a shrink frees no item, and its handler stays short
fired = []
def shrink():
    del L[len(L) * 9 // 10:]
def grow():
    L.extend([b"grown..."] * 1000)
def handler(*_):
    if len(fired) == 5:
        signal.setitimer(signal.ITIMER_REAL, 0)
        return
    fired.append(len(L))
    {"shrink": shrink, "grow": grow}[sys.argv[2]]()
signal.signal(signal.SIGALRM, handler)
v = q.Vec(sys.argv[1], 1 << 24, 8)
signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
taken = v.push_many(L)
signal.setitimer(signal.ITIMER_REAL, 0)
assert taken == len(v)
assert v.read_range(0, taken) == b"".join(KEPT[:taken]), "not the list's first items"
print(json.dumps({"taken": taken, "fired": fired}), flush=True)
"""


@pytest.mark.parametrize("change", ["shrink", "grow"])
def test_a_signal_handler_changing_a_list_while_it_is_taken(change, tmp_path):
    child = start_python(HANDLER_CHILD, tmp_path / "set", change)
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    seen = json.loads(out)
    assert seen["fired"], seen
    if change == "grow":
        assert seen["taken"] == 10_000_000, seen
    else:
        # The handler ran while the list was taken: it ended early.
        assert seen["taken"] < 10_000_000, seen
