"""Ctrl-C into every call whose work grows with a size or a run the caller gives.

Each case runs in a child of its own: its setup, then the call with SIGINT sent from
another process AFTER seconds in (default 0.5). The child reports how long after the
signal KeyboardInterrupt came (or that the call ended before it, and when), the longest
gap of another thread of the process while the call ran, and whether the check after it
(object usable, a refused build's directory empty) held.

    PYTHONPATH=build/python python scripts/interrupt_sweep.py [-k SUBSTR] [--after S] [--jobs N]

A case whose call ends before the signal is too small here: its size is printed so it can
be raised. Files go to $QUENLOR_SWEEP_DIR (default /tmp), one directory a case.
"""
import argparse
import concurrent.futures as futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

PRELUDE = r"""
import json, os, signal, subprocess, sys, threading, time, _quenlor as q
root, after_s = sys.argv[1], float(sys.argv[2])
# Started in the background of a shell, the child would inherit SIGINT ignored, and the
# interpreter then sets no handler of its own: no call would ever see Ctrl-C.
signal.signal(signal.SIGINT, signal.default_int_handler)
def fresh(name):
    d = os.path.join(root, name)
    os.makedirs(d, exist_ok=True)
    return os.path.join(d, "x")
def listed(p):
    return sorted(os.listdir(os.path.dirname(p)))
def empty_dir(p):
    assert listed(p) == [], listed(p)
# The signaller is forked before the setup makes the process large, and says when it sent.
KILLER = subprocess.Popen([sys.executable, "-c", "import os, sys, time\n"
    "d = float(sys.stdin.readline()); time.sleep(d); t = time.monotonic(); os.kill(%d, 2); print(t, flush=True)"
    % os.getpid()], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
def items(n, width=8):
    return [i.to_bytes(width, "little") for i in range(n)]
"""

RUNNER = r"""
call, after = make()
ticks, done = [], threading.Event()
def ticker():
    while not done.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.002)
t = threading.Thread(target=ticker, daemon=True)
t.start()
time.sleep(0.05)
began = time.monotonic()
KILLER.stdin.write("%f\n" % after_s)
KILLER.stdin.flush()
out = {"signal_at": after_s}
try:
    try:
        call()
    except KeyboardInterrupt:
        raise
    except Exception as e:  # a run refused once taken: it ended, as a return would
        out["raised"] = type(e).__name__
    out["returned"] = time.monotonic() - began
except KeyboardInterrupt:
    caught = time.monotonic()
    out["interrupted"] = caught - began
ended = time.monotonic()
try:
    sent = float(KILLER.stdout.readline())
    if "interrupted" in out:
        out["latency"] = caught - sent
    KILLER.wait()
except KeyboardInterrupt:
    pass
done.set()
inside = [began] + [x for x in ticks if began <= x <= ended] + [ended]
out["gap"] = max(b - a for a, b in zip(inside, inside[1:]))
try:
    time.sleep(0.05)  # a late signal lands here, not in the check
except KeyboardInterrupt:
    out["late_signal"] = True
try:
    after()
    out["after"] = "ok"
except BaseException as e:
    out["after"] = "%s: %s" % (type(e).__name__, str(e)[:200])
print(json.dumps(out), flush=True)
"""

# name -> body defining make() -> (call, after)
CASES = {}


def case(name, body):
    CASES[name] = textwrap.dedent(body)


def build(name, ctor, check="empty_dir(p)"):
    case(name, f"""
        def make():
            p = fresh("b")
            return (lambda: {ctor}), (lambda: {check})
    """)


GIB_BITS = 1 << 35  # 4 GiB of bits
# Builds: constructors whose file grows with an argument.
build("Region(capacity)", "q.Region(p, 1 << 28, 8)")
build("FrameRegion(block_count)", "q.FrameRegion(p, 4096, 1 << 20)")
build("HolderTable(capacity)", "q.HolderTable(p, 1 << 26)")
build("Heartbeat(capacity)", "q.Heartbeat(p, 1 << 24)")
build("FenceClock(capacity)", "q.FenceClock(p, 1 << 24)")
build("LazyValue(value_bytes)", "q.LazyValue(p, 4 << 30)")
build("SpscRing(capacity)", "q.SpscRing(p, 1 << 26)")
build("Stack(capacity)", "q.Stack(p, 1 << 28, 16)")
build("Deque(capacity)", "q.Deque(p, 1 << 28, 16)")
build("WorkQueue(capacity)", "q.WorkQueue(p, 1 << 28)")
build("BroadcastRing(capacity)", "q.BroadcastRing(p, 1 << 26)")
build("PubSub(capacity)", "q.PubSub(p, 1 << 26)")
build("Arena(capacity_bytes)", "q.Arena(p, 4 << 30)")
build("HandleTable(capacity)", "q.HandleTable(p, 1 << 27)")
build("Vec(capacity)", "q.Vec(p, 1 << 28, 16)")
build("Slab(capacity)", "q.Slab(p, 1 << 28, 16)")
build("HashMap(capacity)", "q.HashMap(p, 1 << 27, 8, 8)")
build("LinkedList(capacity)", "q.LinkedList(p, 1 << 27, 16)")
build("LruCache(capacity)", "q.LruCache(p, 1 << 26, 8, 8)")
build("Universal(capacity)", "q.Universal(p, 1 << 28)")
build("KvMap(capacity)", "q.KvMap(p, 1 << 26)")
build("Graph(max_edges)", "q.Graph(p, 1 << 20, 1 << 27)")
build("Ring(capacity)", "q.Ring(p, 1 << 26)")
build("CapacityRing(capacity)", "q.CapacityRing(p, 1 << 26)")
build("Channel(capacity)", "q.Channel(p, 1 << 24)")
build("AdaptiveQueue(capacity)", "q.AdaptiveQueue(p, 1 << 24)")
build("LocaleRing(capacity)", "q.LocaleRing(p, 1 << 24)")
build("lamport_pair(capacity)", "q.lamport_pair(p, 1 << 26)")
build("mpsc_pool(producers)", "q.mpsc_pool(p, 100_000, 2)")
build("mpmc_grid(producers)", "q.mpmc_grid(p, 100_000, 2, 2)")
build("Ring(max_producers)", "q.Ring(p, 2, max_producers=50_000)")
build("LocaleRing(max_producers)", "q.LocaleRing(p, 2, max_producers=20_000)")
build("TopologyMap(participants)", "q.TopologyMap(p, 1 << 15)")
build("Epochs(capacity)", "q.Epochs(p, 1 << 24)")
build("VersionedSlab(capacity)", "q.VersionedSlab(p, 1 << 26, p + '.e')")
build("VersionedMap(capacity)", "q.VersionedMap(p, 1 << 26, p + '.e')")
build("LanedMap(nodes_per_lane)", "q.LanedMap(p, 4, 1 << 26)")
build("BTreeMap(capacity)", "q.BTreeMap(p, 1 << 26, 8, 8)")
build("VersionChain(capacity)", "q.VersionChain(p, 1 << 26)")
build("BitVec(capacity_bits)", f"q.BitVec(p, {GIB_BITS})")
build("BloomFilter(n_bits)", f"q.BloomFilter(p, {GIB_BITS}, 3)")
build("BlockedBloomFilter(bits)", f"q.BlockedBloomFilter(p, {GIB_BITS}, 3)")
build("CountMinSketch(width)", "q.CountMinSketch(p, 8, 1 << 26)")
build("Reservoir(capacity)", "q.Reservoir(p, 1 << 26)")
build("Histogram(boundaries)", "q.Histogram(p, B)", "empty_dir(p)")
CASES["Histogram(boundaries)"] = "B = list(range(1, 20_000_001))\n" + CASES["Histogram(boundaries)"]
build("Tower(capacity)", "q.Tower(p, 1 << 26, 16, [(p + '.l1', 64)])")
build("SharedArc(value)", "q.SharedArc(p, V)")
CASES["SharedArc(value)"] = "V = bytes(3 << 30)\n" + CASES["SharedArc(value)"]
build("TinyBloom(keys)", "q.TinyBloom(K)", "None")
CASES["TinyBloom(keys)"] = "K = items(20_000_000)\n" + CASES["TinyBloom(keys)"]
build("FineBloom(keys)", "q.FineBloom(K)", "None")
CASES["FineBloom(keys)"] = "K = items(20_000_000)\n" + CASES["FineBloom(keys)"]

# Resets and opens of a large file made in setup.
def made_then(name, make_expr, call_expr, check="None"):
    case(name, f"""
        def make():
            p = fresh("m")
            o = {make_expr}
            return (lambda: {call_expr}), (lambda: {check})
    """)


made_then("HandleTable.reset", "q.HandleTable(p, 1 << 27)", "q.HandleTable.reset(p, 1 << 27)",
          "q.HandleTable.open(p, 1 << 27)")
made_then("Universal.reset", "q.Universal(p, 1 << 28)", "q.Universal.reset(p, 1 << 28)",
          "q.Universal.open(p, 1 << 28)")
made_then("VersionChain.reset", "q.VersionChain(p, 1 << 26)", "q.VersionChain.reset(p, 1 << 26)",
          "q.VersionChain.open(p, 1 << 26)")
made_then("HandleTable.reset to another capacity", "q.HandleTable(p, 1 << 10)", "q.HandleTable.reset(p, 1 << 27)",
          "q.HandleTable.open(p, 1 << 10)")
made_then("VersionChain.reset of no file", "None", "q.VersionChain.reset(p, 1 << 26)", "empty_dir(p)")
made_then("TopologyMap.reset", "q.TopologyMap(p, 1 << 15)", "q.TopologyMap.reset(p, 1 << 15)",
          "q.TopologyMap.open(p, 1 << 15)")
made_then("BlockedBloomFilter.reset", f"q.BlockedBloomFilter(p, {GIB_BITS}, 3)",
          f"q.BlockedBloomFilter.reset(p, {GIB_BITS}, 3)", f"q.BlockedBloomFilter.open(p, {GIB_BITS}, 3)")
for cls, args in [("BitVec", f"{GIB_BITS}"), ("BloomFilter", f"{GIB_BITS}, 3"),
                  ("Universal", "1 << 28"), ("HashMap", "1 << 27, 8, 8"), ("Vec", "1 << 28, 16"),
                  ("BTreeMap", "1 << 26, 8, 8"), ("Graph", "1 << 20, 1 << 27"),
                  ("HandleTable", "1 << 27"), ("CountMinSketch", "8, 1 << 26"),
                  ("Reservoir", "1 << 26"), ("LinkedList", "1 << 27, 16"), ("Arena", "4 << 30")]:
    made_then(f"{cls}.open", f"q.{cls}(p, {args})", f"q.{cls}.open(p, {args})")

# Runs and long answers on an object made in setup.
def run(name, setup, call_expr, check="None"):
    case(name, f"""
        def make():
            p = fresh("r")
{textwrap.indent(textwrap.dedent(setup), " " * 12)}
            return (lambda: {call_expr}), (lambda: {check})
    """)


N = 10_000_000
run("Atomic.fetch_add_many", "a = q.Atomic(p)", "a.fetch_add_many(10**12)", "a.load()")
for cls, ctor in [("Stack", "q.Stack(p, 1 << 25, 8)"), ("Deque", "q.Deque(p, 1 << 25, 8)"),
                  ("WorkQueue", "q.WorkQueue(p, 1 << 25)"), ("BroadcastRing", "q.BroadcastRing(p, 1 << 25)"),
                  ("SpscRing", "q.SpscRing(p, 1 << 25)")]:
    run(f"{cls}.push_many", f"o = {ctor}\nR = items({N})", "o.push_many(R)", "len(o) if hasattr(o, '__len__') else None")
# The snapshot of a run alone (refused at its first item, which its conversion reaches only
# once the whole run is taken): a long list, a range, and one item given as many ints.
run("Stack.push_many, list snapshot", "o = q.Stack(p, 16, 8)\nR = [None] + [b'12345678'] * 80_000_000",
    "o.push_many(R)", "o.push_many([b'12345678'])")
run("Universal.insert_many, range snapshot", "o = q.Universal(p, 16)", "o.insert_many(range(-1, 1 << 26))",
    "len(o)")
run("Stack.push_many, an item of many ints", "o = q.Stack(p, 16, 8)\nR = [[7] * 60_000_000]", "o.push_many(R)",
    "o.push_many([b'12345678'])")
run("PubSub.publish_many", f"o = q.PubSub(p, 1 << 25)\nR = items({N})", "o.publish_many(R)")
run("Arena.intern_many", f"o = q.Arena(p, 1 << 30)\nR = [str(i) for i in range({N})]", "o.intern_many(R)",
    "o.intern_many(['x'])")
run("Arena.get_many", f"o = q.Arena(p, 1 << 30)\nR = o.intern_many(['abc'] * 10)\nR = R * {N // 10}",
    "o.get_many(R)")
run("HandleTable.insert_many", f"o = q.HandleTable(p, 1 << 25)\nR = items({N})", "o.insert_many(R)", "len(o)")
run("HandleTable.get_many", "o = q.HandleTable(p, 1 << 10)\nR = o.insert_many([b'x'] * 10) * 1_000_000",
    "o.get_many(R)")
run("Vec.push_many", f"o = q.Vec(p, 1 << 25, 8)\nR = items({N})", "o.push_many(R)", "len(o)")
run("Vec.clear", "o = q.Vec(p, 1 << 26, 16)\no.write_range(0, bytes(1 << 30))", "o.clear()", "len(o)")
run("Vec.read_range", "o = q.Vec(p, 1 << 26, 16)\no.write_range(0, bytes(1 << 30))", "o.read_range(0, 1 << 26)")
run("Vec.write_range", "o = q.Vec(p, 1 << 26, 16)\nD = bytes(1 << 30)", "o.write_range(0, D)", "len(o)")
run("Slab.read_range", "o = q.Slab(p, 1 << 26, 16)", "o.read_range(0, 1 << 26)")
run("Slab.write_range", "o = q.Slab(p, 1 << 26, 16)\nD = bytes(1 << 30)", "o.write_range(0, D)")
run("HashMap.insert_many", f"o = q.HashMap(p, 1 << 25, 8, 8)\nR = items({N})\nR = list(zip(R, R))",
    "o.insert_many(R)", "len(o)")
run("HashMap.get_many", f"o = q.HashMap(p, 1 << 10, 8, 8)\nR = items({N})", "o.get_many(R)")
run("HashMap.clear", "o = q.HashMap(p, 1 << 28, 8, 8)\no.insert(b'a' * 8, b'b' * 8)", "o.clear()", "len(o)")
run("LinkedList.push_back_many", f"o = q.LinkedList(p, 1 << 25, 8)\nR = items({N})", "o.push_back_many(R)",
    "len(o)")
run("LruCache.put_many", f"o = q.LruCache(p, 1 << 25, 8, 8)\nR = items({N})\nR = list(zip(R, R))",
    "o.put_many(R)", "len(o)")
run("LruCache.get_many", f"o = q.LruCache(p, 1 << 10, 8, 8)\nR = items({N})", "o.get_many(R)")
run("Universal.insert_many", f"o = q.Universal(p, 1 << 25)\nR = list(range(1, {N}))", "o.insert_many(R)", "len(o)")
run("Universal.contains_many", f"o = q.Universal(p, 1 << 10)\nR = list(range(1, {N}))", "o.contains_many(R)")
run("Universal.snapshot", "o = q.Universal(p, 1 << 25)\no.insert_many(range(1, 1 << 24))", "o.snapshot()",
    "len(o)")
run("Universal.clear", "o = q.Universal(p, 1 << 29)\no.insert_many(range(1, 1000))", "o.clear()", "len(o)")
run("Universal.len", "o = q.Universal(p, 1 << 29)\no.insert_many(range(1, 1000))", "len(o)", "len(o)")
run("KvMap.insert_many", f"o = q.KvMap(p, 1 << 25)\nR = [(i, i) for i in range({N})]", "o.insert_many(R)",
    "len(o)")
run("KvMap.get_many", f"o = q.KvMap(p, 1 << 10)\nR = list(range({N}))", "o.get_many(R)")
run("Tower.append_many", f"o = q.Tower(p, 1 << 25, 8, [(p + '.l1', 64)])\nR = items({N})", "o.append_many(R)",
    "len(o)")
run("Tower.get_many", "o = q.Tower(p, 1 << 10, 8, [(p + '.l1', 64)])\nP = o.append_many([b'x' * 8])\n"
    "R = P * 5_000_000", "o.get_many(R)")
for cls, ctor, send in [("Ring", "q.Ring(p, 1 << 25)", "o.send_many(0, R)"),
                        ("CapacityRing", "q.CapacityRing(p, 1 << 25)", "o.send_many(0, R)"),
                        ("LocaleRing", "q.LocaleRing(p, 1 << 25)", "o.send_many(0, R)"),
                        ("Channel", "q.Channel(p, 1 << 24)", "o.send_many(R)"),
                        ("AdaptiveQueue", "q.AdaptiveQueue(p, 1 << 24)", "o.send_many(R)")]:
    reg = "o.register_producer()\n" if cls in ("Ring", "CapacityRing", "LocaleRing") else ""
    run(f"{cls}.send_many", f"o = {ctor}\n{reg}R = items({N})", send)
run("ReorderWindow.push_many", f"o = q.ReorderWindow(8, 1 << 30)\nR = [(i, b'x') for i in range({N}, 0, -1)]",
    "o.push_many(R)", "len(o)")
run("ReorderWindow.flush_all", f"o = q.ReorderWindow(8, 1 << 30)\no.push_many([(i, b'x') for i in range({N}, 0, -1)])",
    "o.flush_all()", "len(o)")
run("TopologyMap.record_many", f"o = q.TopologyMap(p, 64)\nR = [(i % 64, (i + 1) % 64) for i in range({N})]",
    "o.record_many(R)")
run("LossBursts.observe_many", f"o = q.LossBursts()\nR = [i % 7 == 0 for i in range({N})]", "o.observe_many(R)")
run("RoundTripShape.observe_many", f"o = q.RoundTripShape()\nR = [float(i % 1000) for i in range({N})]",
    "o.observe_many(R)")
run("VersionedMap.insert_many", f"o = q.VersionedMap(p, 1 << 25, p + '.e')\nR = [(i, i) for i in range({N})]",
    "o.insert_many(R)", "len(o)")
run("VersionedMap.get_many", f"o = q.VersionedMap(p, 1 << 10, p + '.e')\nR = list(range({N}))", "o.get_many(R)")
run("MapPin.scan", "o = q.VersionedMap(p, 1 << 24, p + '.e')\no.insert_many([(i, i) for i in range(1 << 23)])\n"
    "pin = o.pin()", "pin.scan(limit=1 << 24)", "len(o)")
run("MapPin.get_many", f"o = q.VersionedMap(p, 1 << 10, p + '.e')\npin = o.pin()\nR = list(range({N}))",
    "pin.get_many(R)")
run("BTreeMap.insert_many", f"o = q.BTreeMap(p, 1 << 25, 8, 8)\nR = items({N})\nR = list(zip(R, R))",
    "o.insert_many(R)", "len(o)")
run("BTreeMap.clear", "o = q.BTreeMap(p, 1 << 27, 8, 8)\no.insert_many([(i.to_bytes(8, 'big'),) * 2 for i in range(1 << 22)])",
    "o.clear()", "len(o)")
run("VersionChain.clear", "o = q.VersionChain(p, 1 << 27)", "o.clear()", "len(o)")
run("BitVec.set_range", f"o = q.BitVec(p, {GIB_BITS})", f"o.set_range(0, {GIB_BITS})", "o[5]")
run("BloomFilter.false_positive_rate", f"o = q.BloomFilter(p, {GIB_BITS}, 3)", "o.false_positive_rate()")
run("BloomFilter.clear", f"o = q.BloomFilter(p, {GIB_BITS}, 3)", "o.clear()")
run("BlockedBloomFilter.clear", f"o = q.BlockedBloomFilter(p, {GIB_BITS}, 3)", "o.clear()")
run("BitVec.len/count", f"o = q.BitVec(p, {GIB_BITS})", "o.count_ones() if hasattr(o, 'count_ones') else len(o)")
for cls, ctor in [("BloomFilter", "q.BloomFilter(p, 1 << 26, 8)"),
                  ("BlockedBloomFilter", "q.BlockedBloomFilter(p, 1 << 26, 8)"),
                  ("TinyBloom", "q.TinyBloom()"), ("FineBloom", "q.FineBloom()"),
                  ("HyperLogLog", "q.HyperLogLog(p)"), ("CountMinSketch", "q.CountMinSketch(p, 8, 1 << 16)")]:
    run(f"{cls}.insert_many", f"o = {ctor}\nR = items({2 * N})", "o.insert_many(R)")
    if cls not in ("HyperLogLog", "CountMinSketch"):
        run(f"{cls}.contains_many", f"o = {ctor}\nR = items({2 * N})", "o.contains_many(R)")
run("CountMinSketch.estimate_many", f"o = q.CountMinSketch(p, 8, 1 << 16)\nR = items({2 * N})", "o.estimate_many(R)")
run("CountMinSketch.reset", "o = q.CountMinSketch(p, 8, 1 << 27)", "o.reset()")
run("HyperLogLog.reset", "o = q.HyperLogLog(p, 16)", "o.reset()")
run("Histogram.record_many", f"o = q.Histogram(p, list(range(1, 64)))\nR = list(range({2 * N}))", "o.record_many(R)")
run("Histogram.counts", "o = q.Histogram(p, list(range(1, 20_000_001)))", "o.counts()")
run("Reservoir.record_many", f"o = q.Reservoir(p, 1 << 16)\nR = items({2 * N})", "o.record_many(R)")
run("Reservoir.reset", "o = q.Reservoir(p, 1 << 26)\no.record_many(items(1 << 22))", "o.reset()", "len(o)")
run("Region.len", "o = q.Region(p, 1 << 28, 8)", "len(o)")
run("HandleTable.len", "o = q.HandleTable(p, 1 << 28)", "len(o)")
run("CausalClock.counts", "o = q.CausalClock()\n[o.tick(i) for i in range(0)]", "o.counts()")


def run_case(name, after_s, python):
    root = tempfile.mkdtemp(prefix="sweep-", dir=os.environ.get("QUENLOR_SWEEP_DIR", "/tmp"))
    code = PRELUDE + CASES[name] + RUNNER
    try:
        proc = subprocess.run([python, "-c", code, root, str(after_s)], capture_output=True, text=True,
                              timeout=300)
        last = proc.stdout.strip().splitlines()[-1:] or [""]
        try:
            return name, json.loads(last[0])
        except ValueError:
            return name, {"error": (proc.stderr.strip().splitlines() or ["?"])[-1][:200], "rc": proc.returncode}
    except subprocess.TimeoutExpired:
        return name, {"error": "child still running after 300 s"}
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-k", action="append", default=[])
    ap.add_argument("--after", type=float, default=0.5)
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    names = [n for n in CASES if not args.k or any(k in n for k in args.k)]
    with futures.ThreadPoolExecutor(args.jobs) as pool:
        for name, out in pool.map(lambda n: run_case(n, args.after, sys.executable), names):
            if "latency" in out:
                verdict = "LATE" if out["latency"] > 0.3 else "ok"
                what = "KI %.0f ms after the signal" % (out["latency"] * 1000)
            elif "returned" in out:
                verdict = "short" if out["returned"] < out["signal_at"] else "RAN-ON"
                what = "returned at %.2f s" % out["returned"]
            else:
                verdict, what = "ERROR", out.get("error")
            gap = out.get("gap")
            held = " GIL-held %.0f ms" % (gap * 1000) if gap and gap > 0.1 else ""
            after = out.get("after", "")
            after = "" if after == "ok" else " after: " + str(after)
            print(f"{verdict:6} {name:40} {what}{held}{after}", flush=True)


if __name__ == "__main__":
    main()
