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
    # Two million entries: made by the two cases that take them alone, as making and
    # freeing them takes about a second of a child's time.
    "VersionedMap.insert_many": """
        ENTRIES = [(i, i) for i in range(2_000_000)]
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
        ENTRIES = [(i, i) for i in range(2_000_000)]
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
    # 2 GiB of counts on disk, zeroed where they stand: a stopped reset leaves a whole map,
    # the counts before the stop at zero and the later ones standing.
    "TopologyMap.reset of its own size on disk": """
        def make():
            p = fresh_on_disk("topology")
            m = q.TopologyMap(p, 1 << 14)
            m.record_send((1 << 14) - 1, (1 << 14) - 2)
            def after():
                assert m.participants == 1 << 14
                assert m.fan_out((1 << 14) - 1) in (0, 1)
                again = q.TopologyMap.open(p, 1 << 14)
                assert again.record_send(3, 4) == 1 and m.fan_out(3) == 1
            return (lambda: q.TopologyMap.reset(p, 1 << 14)), after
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

made = []

def fresh(name, under=root):
    d = os.path.join(under, name + str(time.monotonic_ns()))
    os.makedirs(d)
    made.append(d)
    return os.path.join(d, "x")

def fresh_on_disk(name):  # under the disk directory a case's caller passes second
    return fresh(name, sys.argv[2])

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


# Builds of rings and queues whose every slot gets a state of its own (a sequence
# number), so the loop that writes them is the long step once the bytes are reserved.
# Their files go to the disk, where reserving is quick and that loop is what takes the
# time (on a memory file system the paced reservation would take most of it). A pool of
# many small rings is as long as its count; it is built in memory, where removing what a
# stopped build made is quick (on a busy disk one removal may wait seconds for the
# journal). A build refused by Ctrl-C leaves nothing: no file beside the path, no
# shared-memory object, which `gone(p)` checks.
BUILDS = {  # name: (call, on the disk)
    "Channel": ("q.Channel(p, 1 << 24)", True),
    "Ring": ("q.Ring(p, 1 << 24)", True),
    "CapacityRing": ("q.CapacityRing(p, 1 << 24)", True),
    "LocaleRing": ("q.LocaleRing(p, 1 << 23)", True),
    "AdaptiveQueue": ("q.AdaptiveQueue(p, 1 << 23)", True),
    "mpsc_pool of many rings": ("q.mpsc_pool(p, 3_000, 2)", False),
    "mpmc_grid of many rings": ("q.mpmc_grid(p, 3_000, 2, 2)", False),
}

BUILD_CHILD = CHILD + """
import glob
def gone(p):
    left = listed(p) + glob.glob("/dev/shm/*" + os.path.basename(p) + "*")
    assert left == [], left
"""


@pytest.mark.parametrize("case", list(BUILDS))
def test_ctrl_c_stops_a_large_ring_build_and_leaves_nothing(case, tmp_path):
    call, on_disk = BUILDS[case]
    root = tmp_path if on_disk else f"/dev/shm/quenlor-ring-build-{os.getpid()}-{abs(hash(case))}"
    os.makedirs(root, exist_ok=True)
    body = f"""
        def make():
            p = fresh("b") + "ring%d" % time.monotonic_ns()
            return (lambda: {call}), (lambda: gone(p))
    """
    child = start_python(BUILD_CHILD + textwrap.dedent(body) + RUNNER, root)
    try:
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
        import shutil
        shutil.rmtree(root, ignore_errors=True)
    assert child.returncode == 0, err
    seen = json.loads(out)
    assert min(seen["stopped"]) < seen["full"] / 2, f"{case}: {seen}"


# ---- Consuming runs: Ctrl-C part way, and nothing taken is lost ----
#
# Each case's `make()` fills a structure with the same items and answers (take, rest,
# again): the long run under test, the short calls that drain what it left, and a
# check that the object still works. The child runs `take` once to its end (its answer
# is what a stopped run must add up to, with `rest`), then again on a fresh fill, with
# SIGINT sent from a thread of the child once the run has made a tenth of its answer's
# objects: the thread runs only while the run lets the interpreter go between its
# pieces, so the signal provably comes while the run is taking (a run that never lets
# go ends with the thread never having run). The run must raise KeyboardInterrupt
# carrying what it took (e.items) well before it took half; those and what is left
# are, in order, exactly the full run's answer: none lost, none twice.
CONSUMING = {
    "Channel.recv_many": ("recv_many", """
        def make():
            c = q.Channel(fresh("channel"), N)
            assert c.send_many(ITEMS) == N
            return (lambda: c.recv_many(N)), (lambda: drain(lambda: c.recv_many(256))), \\
                (lambda: c.send(b"after") and c.recv_many(8) == [b"after"] or fail("unusable"))
    """),
    "AdaptiveQueue.recv_many": ("recv_many", """
        def make():
            c = q.AdaptiveQueue(fresh("adaptive"), N)
            assert c.send_many(ITEMS) == N
            return (lambda: c.recv_many(N)), (lambda: drain(lambda: c.recv_many(256))), \\
                (lambda: c.send(b"after") and c.recv_many(8) == [b"after"] or fail("unusable"))
    """),
    "CapacityRing.recv_many": ("recv_many", """
        def make():
            r = q.CapacityRing(fresh("capacity"), N)
            p, c = r.register_producer(), r.register_consumer()
            r.send_many(p, ITEMS)
            return (lambda: r.recv_many(c, N)), (lambda: drain(lambda: r.recv_many(c, 256))), \\
                (lambda: r.send(p, b"after") and len(r.recv_many(c, 8)) == 1 or fail("unusable"))
    """),
    "LocaleRing.recv_many": ("recv_many", """
        def make():
            r = q.LocaleRing(fresh("locale"), N)
            p, c = r.register_producer(), r.register_consumer()
            r.send_many(p, ITEMS)
            return (lambda: r.recv_many(c, N)), (lambda: drain(lambda: r.recv_many(c, 256))), \\
                (lambda: r.send(p, b"after") and len(r.recv_many(c, 8)) == 1 or fail("unusable"))
    """),
    "Ring.recv_many": ("recv_many", """
        def make():
            r = q.Ring(fresh("ring"), N)
            p, c = r.register_producer(), r.register_consumer()
            r.send_many(p, ITEMS)
            return (lambda: r.recv_many(c, N)), (lambda: drain(lambda: r.recv_many(c, 256))), \\
                (lambda: r.send(p, b"after") and len(r.recv_many(c, 8)) == 1 or fail("unusable"))
    """),
    "BroadcastRing.recv_many": ("recv_many", """
        def make():
            r = q.BroadcastRing(fresh("broadcast"), N)
            c = r.register_consumer()
            r.push_many(ITEMS)
            return (lambda: r.recv_many(c, N)), (lambda: drain(lambda: r.recv_many(c, 256))), \\
                (lambda: r.push(b"after") and len(r.recv_many(c, 8)) == 1 or fail("unusable"))
    """),
    "Stack.pop_many": ("pop_many", """
        def make():
            s = q.Stack(fresh("stack"), N, 8)
            assert s.push_many(ITEMS) == N
            return (lambda: s.pop_many(N)), (lambda: drain(lambda: s.pop_many(256))), \\
                (lambda: s.push(b"after") and s.pop_many(8) == [b"after\\0\\0\\0"] or fail("unusable"))
    """),
    "Deque.steal_many": ("steal_many", """
        def make():
            d = q.Deque(fresh("deque"), N, 8)
            assert d.push_many(ITEMS) == N
            return (lambda: d.steal_many(N)), (lambda: drain(lambda: d.steal_many(256))), \\
                (lambda: d.push(b"after") and d.steal_many(8) == [b"after\\0\\0\\0"] or fail("unusable"))
    """),
    "WorkQueue.steal_many": ("steal_many", """
        def make():
            w = q.WorkQueue(fresh("work"), N)
            assert w.push_many(ITEMS) == N
            return (lambda: w.steal_many(N)), (lambda: drain(lambda: w.steal_many(256))), \\
                (lambda: w.push(b"after") and w.steal_many(8) == [b"after"] or fail("unusable"))
    """),
    "OrderedReceiver.drain": ("drain", """
        def make():
            r = q.Ring(fresh("ordered"), N, stamps="counter")
            p = r.register_producer()
            receiver = r.ordered_receiver(r.register_consumer())
            r.send_many(p, ITEMS)
            return (lambda: receiver.drain(N)), (lambda: drain(lambda: receiver.drain(256))), \\
                (lambda: r.send(p, b"after") and len(receiver.drain()) == 1 or fail("unusable"))
    """),
    # Held out of order, every item waits in the window for the flush.
    "ReorderWindow.flush_all": ("flush_all", """
        def make():
            w = q.ReorderWindow(8, N)
            w.push_many([(i, x) for i, x in enumerate(ITEMS)][::-1])
            assert len(w) == N
            return w.flush_all, w.flush_all, \\
                (lambda: w.push(N, b"after") or w.flush_all() == [(b"after", N)] or fail("unusable"))
    """),
}

CONSUMING_CHILD = """
import json, os, signal, sys, threading, time, _quenlor as q
root = sys.argv[1]
N = 1 << 21
ITEMS = [b"%d" % i for i in range(N)]

def fresh(name):
    return os.path.join(root, name)

def fail(what):
    raise AssertionError(what)

def drain(short):
    out = []
    while (got := short()):
        out += got
    return out
"""

CONSUMING_RUNNER = """
take, rest, again = make()
began = time.monotonic()
expected = take()
full = time.monotonic() - began
assert len(expected) >= N - 1 and rest() == [], len(expected)
del take, rest, again
for f in os.listdir(root):
    os.unlink(os.path.join(root, f))

take, rest, again = make()
done = False

def ctrl_c_once_taking(base):
    while not done:
        if sys.getallocatedblocks() - base > len(expected) // 10:
            os.kill(os.getpid(), signal.SIGINT)
            return
        time.sleep(0.001)

signaller = threading.Thread(target=ctrl_c_once_taking, args=(sys.getallocatedblocks(),), daemon=True)
signaller.start()
began = time.monotonic()
caught = None
try:
    answered = take()
    done = True
except KeyboardInterrupt as e:
    done = True
    caught = e
stopped = time.monotonic() - began
signaller.join(timeout=60)
assert caught is not None, "the run went to its end (%.3f s of %.3f s) without a look for Ctrl-C" % (stopped, full)
taken = getattr(caught, "items", None)
assert isinstance(taken, list) and taken, "the KeyboardInterrupt carries no items: %r" % (caught.__dict__,)
left = rest()
assert len(taken) + len(left) == len(expected), (len(taken), len(left), len(expected))
assert taken + left == expected, "an item lost, taken twice or out of order"
assert caught.__notes__ == ["%s was stopped by a signal after taking %d items: they are this exception's items"
                            % (CALL, len(taken))], caught.__notes__
again()
print(json.dumps({"full": full, "stopped": stopped, "taken": len(taken), "of": len(expected)}), flush=True)
"""


@pytest.mark.parametrize("case", list(CONSUMING))
def test_ctrl_c_stops_a_consuming_run_with_what_it_took(case):
    call, make = CONSUMING[case]
    root = f"/dev/shm/quenlor-taking-{os.getpid()}-{abs(hash(case))}"
    os.makedirs(root)
    try:
        code = CONSUMING_CHILD + f"CALL = {call!r}\n" + textwrap.dedent(make) + CONSUMING_RUNNER
        child = start_python(code, root)
        watchdog = threading.Timer(300, child.kill)
        watchdog.start()
        try:
            out, err = child.communicate()
        finally:
            watchdog.cancel()
        assert child.returncode == 0, err
        seen = json.loads(out)
        # Counted in items, not seconds: the signal came a tenth of the way in, and the
        # run stopped at its next piece, well before half.
        assert seen["taken"] < seen["of"] / 2, f"{case}: {seen}"
    finally:
        import shutil
        shutil.rmtree(root, ignore_errors=True)


# The exception is whatever the handler raised: one that takes no attribute still
# propagates, saying in a note that the items it could not carry are lost, the refusal
# as its context; any other carries them as KeyboardInterrupt does.
HANDLER_CHILD = CONSUMING_CHILD + """
class Sealed(Exception):
    @property
    def items(self):
        return "its own"

    @items.setter
    def items(self, value):
        raise AttributeError("sealed against items")

class Other(Exception):
    pass

RAISED = {"Sealed": Sealed, "Other": Other}[sys.argv[2]]

def handler(signum, frame):
    raise RAISED("from the handler")

signal.signal(signal.SIGINT, handler)
c = q.Channel(fresh("channel"), N)
assert c.send_many(ITEMS) == N
done = False

def ctrl_c_once_taking(base):
    while not done:
        if sys.getallocatedblocks() - base > N // 10:
            os.kill(os.getpid(), signal.SIGINT)
            return
        time.sleep(0.001)

signaller = threading.Thread(target=ctrl_c_once_taking, args=(sys.getallocatedblocks(),), daemon=True)
signaller.start()
try:
    c.recv_many(N)
    fail("the run went to its end")
except RAISED as e:
    done = True
    caught = e
signaller.join(timeout=60)
left = drain(lambda: c.recv_many(256))
print(json.dumps({
    "items": len(caught.__dict__.get("items", [])) if RAISED is Other else None,
    "left": len(left), "of": N, "notes": caught.__notes__,
    "context": repr(caught.__context__),
}), flush=True)
"""


@pytest.mark.parametrize("raised", ["Sealed", "Other"])
def test_a_consuming_run_stopped_by_a_handler_of_ones_own(raised):
    root = f"/dev/shm/quenlor-handler-{os.getpid()}-{raised}"
    os.makedirs(root)
    try:
        child = start_python(HANDLER_CHILD, root, raised)
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0, err
        seen = json.loads(out)
        assert 0 < seen["left"] < seen["of"]
        taken = seen["of"] - seen["left"]
        if raised == "Sealed":
            assert seen["notes"] == [f"recv_many took {taken} items before this exception, which could not carry "
                                     "them (sealed against items): they are lost"], seen
            assert seen["context"] == "AttributeError('sealed against items')", seen
        else:
            assert seen["items"] == taken, seen
            assert seen["notes"] == [f"recv_many was stopped by a signal after taking {taken} items: they are "
                                     "this exception's items"], seen
    finally:
        import shutil
        shutil.rmtree(root, ignore_errors=True)


# A producing run of the work queue stops between two items, those before it pushed,
# and says how many (`done`, and its note): a thief's first steal (from a thread, which
# runs only while the run lets the interpreter go) shows the pushes have begun, and
# sends SIGINT.
PUSH_CHILD = CONSUMING_CHILD + """
path = fresh("work")
w = q.WorkQueue(path, N)
thief = q.WorkQueue.steal_from(path)
stolen, done = [], False

def ctrl_c_once_pushing():
    while not done:
        if (item := thief.steal()) is not None:
            stolen.append(item)
            os.kill(os.getpid(), signal.SIGINT)
            return
        time.sleep(0.001)

signaller = threading.Thread(target=ctrl_c_once_pushing, daemon=True)
signaller.start()
try:
    w.push_many(ITEMS)
    fail("the run went to its end")
except KeyboardInterrupt as e:
    done = True
    assert not hasattr(e, "items")
    said = e.done
    assert e.__notes__ == ["push_many was stopped by a signal after %d of %d items" % (said, N)], e.__notes__
signaller.join(timeout=60)
pushed = stolen + drain(lambda: w.steal_many(256))
assert pushed == ITEMS[:len(pushed)], "the items pushed are not the run's first ones"
assert len(pushed) == said, (len(pushed), said)
assert w.push(b"after") and w.steal_many(8) == [b"after"]
print(json.dumps({"pushed": len(pushed), "of": N}), flush=True)
"""


def test_ctrl_c_stops_work_queue_push_many_between_items():
    root = f"/dev/shm/quenlor-pushing-{os.getpid()}"
    os.makedirs(root)
    try:
        child = start_python(PUSH_CHILD, root)
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0, err
        seen = json.loads(out)
        assert 0 < seen["pushed"] < seen["of"] / 2, seen
    finally:
        import shutil
        shutil.rmtree(root, ignore_errors=True)


# A signal handler runs at each look for Ctrl-C while a long list is taken, and may change
# the list: the snapshot never reads past the list's end, takes the items as they stand at
# each piece, and ends where the list is first found to end, never past its length at the
# start. Each item is its position's own, showing which positions were taken.
LIST_CHANGING_CHILD = """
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
    child = start_python(LIST_CHANGING_CHILD, tmp_path / "set", change)
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    seen = json.loads(out)
    assert seen["fired"], seen
    if change == "grow":
        assert seen["taken"] == 10_000_000, seen
    else:
        # The handler ran while the list was taken: it ended early.
        assert seen["taken"] < 10_000_000, seen
