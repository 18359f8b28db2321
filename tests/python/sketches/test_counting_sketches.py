"""HyperLogLog, CountMinSketch, Histogram and Reservoir from Python: the known answers,
the files, the argument checks, the messages and the faces."""
import math
import os
import re
import struct
import threading

import pytest

from conftest import run_python, start_python

M64 = (1 << 64) - 1


# ---- HyperLogLog ----------------------------------------------------------------------------

def poke_registers(path, value):
    with open(path, "r+b") as f:
        f.seek(64)
        f.write(bytes([value]) * 16)


def test_hyper_log_log_known_answers_and_poked_registers(q, scratch):
    path = os.path.join(scratch, "h")
    h = q.HyperLogLog(path)
    assert repr(h) == "<quenlor.HyperLogLog precision=14 about 0 distinct>"
    assert h.precision == 14 and h.n_registers == 16384 and h.estimate() == 0
    h.insert(b"abc")
    h.insert(b"abc")
    assert h.estimate() == 1
    assert os.path.getsize(path) == 64 + 16384
    with open(path, "rb") as f:
        regs = f.read()[64:]
    assert regs[3322] == 1 and sum(1 for r in regs if r) == 1
    h.reset()
    assert h.estimate() == 0

    small = os.path.join(scratch, "p4")
    h4 = q.HyperLogLog(small, 4)
    assert h4.n_registers == 16
    h4.insert(b"abc")
    assert h4.estimate() == 1
    poke_registers(small, 61)
    assert h4.estimate() == M64
    poke_registers(small, 1)
    assert h4.estimate() == 22
    assert q.HyperLogLog(os.path.join(scratch, "p16"), 16).n_registers == 65536


@pytest.mark.parametrize("precision", [3, 17])
def test_hyper_log_log_precision_range(q, scratch, precision):
    with pytest.raises(ValueError, match=r"(?m)^precision must lie between 4 and 16$"):
        q.HyperLogLog(os.path.join(scratch, "h"), precision)
    assert os.listdir(scratch) == []


def test_hyper_log_log_open_errors_and_forged_count(q, scratch):
    path = os.path.join(scratch, "h")
    with pytest.raises(OSError, match=r"(?m)^attaching to the counter: IoError\(NotFound\)$"):
        q.HyperLogLog.open(path)
    q.HyperLogLog(path, 10)
    for attach in (q.HyperLogLog, q.HyperLogLog.open):
        with pytest.raises(OSError, match="(?m)LayoutMismatch$"):
            attach(path, 11)
    with open(path, "r+b") as f:
        f.seek(12)
        f.write(struct.pack("<I", 1 << 16))
    with pytest.raises(OSError, match="(?m)^attaching to the counter: LayoutMismatch$"):
        q.HyperLogLog.open(path, 10)
    with pytest.raises(OSError, match="(?m)^opening the counter: LayoutMismatch$"):
        q.HyperLogLog(path, 10)


def test_hyper_log_log_batches(q, scratch):
    h = q.HyperLogLog(os.path.join(scratch, "h"), 12)
    assert h.insert_many([]) == 0
    with pytest.raises(TypeError):
        h.insert_many("ab")
    with pytest.raises(TypeError):
        h.insert("ab")
    assert h.estimate() == 0
    assert h.insert_many([b"a", bytearray(b"b"), [99]]) == 3
    assert h.estimate() == 3
    h.flush()


def hll_header_and_registers(path):
    """(control word, kept totals, totals of the registers, registers) of a counter file;
    the totals are (sum of 2^(36 - r) over r <= 36, registers at 0, registers at 37 or more)."""
    with open(path, "rb") as f:
        data = f.read()
    control, kept_sum, zeros, high = struct.unpack_from("<QQII", data, 16)
    regs = data[64:]
    want = (sum(1 << (36 - r) for r in regs if r <= 36), regs.count(0), sum(1 for r in regs if r >= 37))
    return control, (kept_sum, zeros, high), want, regs


def estimate_of(regs):
    """The estimate worked out from the registers, as a pass over them gives it."""
    m = len(regs)
    alpha = {16: 0.673, 32: 0.697, 64: 0.709}.get(m, 0.7213 / (1 + 1.079 / m))
    e = alpha * m * m / math.fsum(2.0 ** -r for r in regs)
    zeros = regs.count(0)
    if e <= 2.5 * m and zeros:
        e = m * math.log(m / zeros)
    return min(int(math.floor(e + 0.5)), M64)


KEPT, IN_FLIGHT = 1 << 32, 0xFFFF_FFFF  # the kept bit; changes in flight and those left for good


def test_hyper_log_log_totals_stay_exact_across_processes(q, scratch):
    """Four processes of two threads raise registers at once, single items and runs,
    released together; the totals the header keeps end equal to the registers'
    own. (Nothing estimates meanwhile: an estimate's periodic check would mend what a
    fault broke.)"""
    path = os.path.join(scratch, "h")
    go = path + ".go"
    q.HyperLogLog(path, 16)
    feeders = [start_python(f"""
        import os, threading, time, _quenlor as q
        h = q.HyperLogLog.open({path!r}, 16)
        def feed(t):
            items = [b"%d-%d" % ({c}, i) for i in range(t, 150_000, 2)]
            while not os.path.exists({go!r}):
                time.sleep(0.001)
            if t:
                for x in items:
                    h.insert(x)
            else:
                for i in range(0, len(items), 1000):
                    h.insert_many(items[i:i + 1000])
        threads = [threading.Thread(target=feed, args=(t,)) for t in range(2)]
        for t in threads: t.start()
        print("ready", flush=True)
        for t in threads: t.join()
    """) for c in range(4)]
    for p in feeders:
        assert p.stdout.readline() == "ready\n"
    open(go, "w").close()
    for p in feeders:
        assert p.wait(timeout=120) == 0, p.stderr.read()
    control, kept, want, regs = hll_header_and_registers(path)
    assert control & KEPT and control & IN_FLIGHT == 0
    assert kept == want
    assert q.HyperLogLog.open(path, 16).estimate() == estimate_of(regs)
    assert abs(estimate_of(regs) - 600_000) < 12_000


def test_hyper_log_log_file_without_kept_totals(q, scratch):
    """A counter file made before the totals were kept (those header bytes zero) answers
    from its registers, and its first estimate builds them."""
    path = os.path.join(scratch, "h")
    q.HyperLogLog(path).insert_many([b"%d" % i for i in range(30_000)])
    with open(path, "r+b") as f:
        f.seek(16)
        f.write(bytes(48))
    control, _, want, regs = hll_header_and_registers(path)
    assert control == 0
    h = q.HyperLogLog.open(path)
    assert h.estimate() == estimate_of(regs) and abs(h.estimate() - 30_000) < 1_000
    control, kept, want, _ = hll_header_and_registers(path)
    assert control & KEPT and kept == want
    h.reset()
    assert h.estimate() == 0 and hll_header_and_registers(path)[1] == (16384 << 36, 16384, 0)


# ---- CountMinSketch -----------------------------------------------------------------------

def test_count_min_sketch_cells_and_estimates(q, scratch):
    path = os.path.join(scratch, "c")
    s = q.CountMinSketch(path, 4, 1000)
    assert repr(s) == "<quenlor.CountMinSketch 4x1000, 0 inserts>"
    assert s.estimate_count(b"abc") == 0
    s.insert(b"abc")
    s.insert_n(b"abc", 0)
    with open(path, "rb") as f:
        data = f.read()
    assert [struct.unpack_from("<Q", data, o)[0] for o in (1680, 8416, 23152, 29888)] == [1, 1, 1, 1]
    assert s.total_inserts == 1 and s.depth == 4 and s.width == 1000
    assert s.insert_many([]) == 0 and s.estimate_many([]) == []
    with pytest.raises(TypeError):
        s.insert_many("ab")
    assert s.total_inserts == 1
    s.reset()
    assert s.total_inserts == 0 and s.estimate_count(b"abc") == 0

    one = q.CountMinSketch(os.path.join(scratch, "w1"), 3, 1)
    one.insert_n(b"x", 5)
    assert one.insert_many([b"y", b"z"]) == 2
    assert one.estimate_many([b"x", b"never"]) == [7, 7]


def test_count_min_sketch_counters_stop_at_the_top(q, scratch):
    top = 2**64 - 1
    s = q.CountMinSketch(os.path.join(scratch, "c"), 4, 64)
    s.insert_n(b"a", 2**63)
    s.insert_n(b"a", 2**63)
    for _ in range(5):
        s.insert(b"a")
    s.insert_many([b"a", b"a"])
    assert s.estimate_count(b"a") == top and s.total_inserts == top  # not 7: no wrap
    assert repr(s) == f"<quenlor.CountMinSketch 4x64, {top} inserts>"

    # Threads pushing one cell over the top while another reads: never a wrapped value.
    s.reset()
    s.insert_n(b"b", top - 1000)
    low = []
    stop = threading.Event()

    def read():
        while not stop.is_set():
            low.append(s.estimate_count(b"b"))

    def add():
        for _ in range(1000):
            s.insert(b"b")

    threads = [threading.Thread(target=read)] + [threading.Thread(target=add) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads[1:]:
        t.join(timeout=60)
    stop.set()
    threads[0].join(timeout=60)
    assert min(low) >= top - 1000 and s.estimate_count(b"b") == top and s.total_inserts == top


def raises_text(kind, call, *args):
    with pytest.raises(kind) as info:
        call(*args)
    return str(info.value)


def test_count_min_sketch_suggest_config_and_argument_errors(q, scratch):
    cfg = q.CountMinSketch.suggest_config
    assert cfg(0.01, 0.01) == (5, 272)
    assert cfg(0.1, 0.5) == (1, 28)
    # The width is e / epsilon rounded up, and a u32: the least epsilon that width can meet
    # is taken at the most width, and a smaller one refused by name rather than capped.
    least = float(re.search(r"at least (\S+):", raises_text(ValueError, cfg, 1e-10, 0.01))[1])
    assert cfg(least, 0.5) == (1, 4294967295) and math.ceil(math.e / least) <= 2**32 - 1
    for small in (math.nextafter(least, 0), 1e-10, 1e-12, 5e-324):
        with pytest.raises(ValueError, match=f"^epsilon must be at least {least!r}: a smaller error needs a width of "
                                             f"more than 4294967295 counters; given epsilon={small!r}$"):
            cfg(small, 0.5)
    for eps, delta in [(1.0, 0.5), (float("nan"), 0.5), (0.0, 0.0)]:
        with pytest.raises(ValueError, match="^epsilon must lie between zero and one$"):
            cfg(eps, delta)
    with pytest.raises(ValueError, match="^delta must lie between zero and one$"):
        cfg(0.5, 0.0)
    with pytest.raises(ValueError, match=r"(?m)^depth and width must both be at least one$"):
        q.CountMinSketch(os.path.join(scratch, "z"), 0, 5)
    assert os.listdir(scratch) == []
    path = os.path.join(scratch, "c")
    with pytest.raises(OSError, match=r"(?m)^attaching to the sketch: IoError\(NotFound\)$"):
        q.CountMinSketch.open(path, 2, 8)
    q.CountMinSketch(path, 2, 8)
    for attach in (q.CountMinSketch, q.CountMinSketch.open):
        with pytest.raises(OSError, match="(?m)LayoutMismatch$"):
            attach(path, 2, 9)
    with pytest.raises(OSError, match="(?m)^attaching to the sketch: LayoutMismatch$"):
        q.CountMinSketch.open(path, 0, 8)


# ---- Histogram ----------------------------------------------------------------------------

def test_histogram_buckets_counts_and_repr(q, scratch):
    h = q.Histogram(os.path.join(scratch, "h"), [10, 20, 30])
    assert [h.record(v) for v in (5, 10, 29, 30, M64)] == [0, 1, 2, 3, 3]
    assert h.n_buckets == 4 and h.counts == [1, 1, 1, 2] and h.boundaries == [10, 20, 30]
    assert h.count(3) == 2 and h.total_count == 5
    with pytest.raises(OSError, match="(?m)^reading a bucket: OutOfBounds$"):
        h.count(h.n_buckets)
    assert repr(h) == "<quenlor.Histogram 4 buckets, 5 recorded>"
    assert h.record_many([1, 100]) == 2 and h.counts == [2, 1, 1, 3]
    with pytest.raises(TypeError):
        h.record_many([1, "x"])
    assert h.total_count == 7

    single = q.Histogram(os.path.join(scratch, "one"), [100])
    assert [single.record(v) for v in (0, 99, 100, 1000)] == [0, 0, 1, 1]


def test_histogram_percentiles(q, scratch):
    h = q.Histogram(os.path.join(scratch, "h"), [10, 20])
    assert h.percentile(50) == 0
    h.record_many([12, 14, 16, 18])
    assert (h.percentile(50), h.percentile(100), h.percentile(0)) == (15, 20, 0)
    for p in (-1, 100.5, float("nan")):
        with pytest.raises(ValueError, match="^a percentile lies between 0 and 100$"):
            h.percentile(p)
    top = q.Histogram(os.path.join(scratch, "top"), [10])
    top.record(50)
    assert top.percentile(100) == 20


def test_histogram_argument_and_attach_errors(q, scratch):
    path = os.path.join(scratch, "h")
    with pytest.raises(ValueError, match="^a histogram needs at least one boundary$"):
        q.Histogram(path, [])
    with pytest.raises(ValueError, match="^the boundaries must rise$"):
        q.Histogram(path, [5, 5])
    assert os.listdir(scratch) == []
    with pytest.raises(OSError, match="(?m)^attaching to the histogram: EmptyBoundaries$"):
        q.Histogram.open(path, [])
    q.Histogram(path, [1, 2, 3])
    for other in ([1, 2, 4], [1, 2], [1, 2, 3, 4], [3, 2, 1]):
        with pytest.raises(OSError, match="(?m)^attaching to the histogram: LayoutMismatch$"):
            q.Histogram.open(path, other)
    with pytest.raises(OSError, match="(?m)^opening the histogram: LayoutMismatch$"):
        q.Histogram(path, [1, 2, 4])


# ---- Reservoir ----------------------------------------------------------------------------

def test_reservoir_fills_samples_and_resets(q, scratch):
    r = q.Reservoir(os.path.join(scratch, "r"), 3)
    assert [r.record(v) for v in (b"a", b"b", b"c")] == [0, 1, 2]
    assert r.snapshot() == [b"a", b"b", b"c"] and len(r) == 3 and r.total_seen == 3
    fourth = r.record(b"d")
    assert fourth in (None, 0, 1, 2)
    assert r.total_seen == 4 and len(r) == 3
    r.reset()
    assert r.snapshot() == [] and r.total_seen == 0
    assert r.record(b"") == 0 and r.snapshot() == [b""]
    assert r.capacity == 3 and r.max_value_bytes == q.Reservoir.max_value_bytes == 52
    assert repr(r) == "<quenlor.Reservoir 1 of 3 seen 1>"
    r.flush()
    r.flush_async()


def test_reservoir_value_sizes_and_record_many(q, scratch):
    r = q.Reservoir(os.path.join(scratch, "r"), 10)
    assert r.record(b"x" * 52) == 0 and r.snapshot() == [b"x" * 52]
    with pytest.raises(ValueError, match="^a value here is at most 52 bytes, got 53$"):
        r.record(b"x" * 53)
    assert r.total_seen == 1
    with pytest.raises(ValueError, match="^a value here is at most 52 bytes, got 60$"):
        r.record_many([b"x", b"y" * 60, b"z"])
    assert r.total_seen == 2 and r.snapshot() == [b"x" * 52, b"x"]
    with pytest.raises(TypeError):
        r.record_many("ab")
    with pytest.raises(TypeError):
        r.record_many([b"a", "b"])
    assert r.total_seen == 2
    assert r.record_many([bytearray(b"p"), [113]]) == 2
    assert r.snapshot()[2:] == [b"p", b"q"]
    with r as same:
        assert same is r
    with pytest.raises(KeyError):
        with r:
            raise KeyError("passes through")
    assert r.__exit__(None, None, None) is False


def test_reservoir_capacities_and_attach(q, scratch):
    path = os.path.join(scratch, "r")
    with pytest.raises(ValueError, match=r"(?m)^a reservoir holds at least one item$"):
        q.Reservoir(path, 0)
    with pytest.raises(OSError, match="(?m)^opening the reservoir: LayoutMismatch$"):
        q.Reservoir(path, 2**32)
    assert os.listdir(scratch) == []
    with pytest.raises(OSError, match=r"(?m)^attaching to the reservoir: IoError\(NotFound\)$"):
        q.Reservoir.open(path, 3)
    r = q.Reservoir(path, 10)
    for i in range(3):
        r.record(bytes([i]))
    assert repr(r) == "<quenlor.Reservoir 3 of 10 seen 3>"
    for attach in (q.Reservoir, q.Reservoir.open):
        with pytest.raises(OSError, match="(?m)LayoutMismatch$"):
            attach(path, 11)
        with pytest.raises(OSError, match="(?m)LayoutMismatch$"):
            attach(path, 10 + 2**32)
    assert q.Reservoir.open(path, 10).snapshot() == [b"\x00", b"\x01", b"\x02"]


# ---- shared by processes, and observed ------------------------------------------------------

def test_every_sketch_is_shared_between_processes(q, scratch):
    base = os.path.join(scratch, "s")
    run_python(f"""
        import _quenlor as q
        q.HyperLogLog({base!r} + ".h").insert_many([b"%d" % i for i in range(1000)])
        q.CountMinSketch({base!r} + ".c", 4, 256).insert_n(b"k", 41)
        q.Histogram({base!r} + ".g", [10]).record_many([1, 2, 30])
        q.Reservoir({base!r} + ".r", 4).record_many([b"a", b"b"])
    """)
    assert abs(q.HyperLogLog.open(base + ".h").estimate() - 1000) < 50
    assert q.CountMinSketch.open(base + ".c", 4, 256).estimate_count(b"k") == 41
    assert q.Histogram.open(base + ".g", [10]).counts == [2, 1]
    assert q.Reservoir.open(base + ".r", 4).snapshot() == [b"a", b"b"]


def test_observed_operations_reach_the_sidecar(q, scratch):
    c = q.CountMinSketch(os.path.join(scratch, "c"), 2, 16)
    h = q.Histogram(os.path.join(scratch, "g"), [10])
    with c.observe() as creg, h.observe() as hreg:
        c.insert_many([b"a", b"b"])
        c.insert_n(b"a", 0)  # records nothing
        c.estimate_count(b"a")
        c.reset()
        h.record(1)
        h.percentile(50)
        with pytest.raises(OSError):
            h.count(5)  # refused: contended
        q.sidecar_scan_now()
        assert creg.stats().op_kind_counts[:4] == [0, 2, 1, 1]
        hs = hreg.stats()
        assert hs.op_kind_counts[:4] == [0, 1, 1, 1] and hs.contention_ops == 1
