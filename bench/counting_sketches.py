"""HyperLogLog and CountMinSketch against Apache DataSketches (`hll_sketch` at the same
precision, `count_min_sketch` at the same depth and width), the sketches a Python user would
pick instead (private memory, one process). Inserts and estimates, one call per item and one
call per run of items (DataSketches has no batch call: its row there is the same loop),
in nanoseconds per item; the HyperLogLog's relative error over 20 streams of distinct items
beside hll_sketch's; Histogram.record and Reservoir.record per second.

    python bench/counting_sketches.py
    QUENLOR_BENCH_SCALE=0.2 python ...   # fewer items
"""
import math
import os
import statistics
import tempfile
import time

import _quenlor
from _table import Table, load_note, per_second, plain, repeat, save, seconds

try:
    import datasketches
except ImportError:  # the comparison is skipped, ours are still measured
    datasketches = None

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
ITEMS = max(20_000, int(500_000 * SCALE))
PRECISION = 14
DEPTH, WIDTH = 5, 2048
ERROR_RUNS = 20
ERROR_ITEMS = max(20_000, int(200_000 * SCALE))


def per_item(run, n):
    began = time.perf_counter()
    run()
    return (time.perf_counter() - began) / n


def loop(call, items):
    def run():
        for x in items:
            call(x)
    return run


def relative_errors(make, insert_run, runs, n):
    """|estimate - n| / n of `runs` fresh sketches, each fed n distinct items of its own."""
    errors = []
    for r in range(runs):
        sketch = make(r)
        items = [b"run%02d-%09d" % (r, i) for i in range(n)]
        estimate = insert_run(sketch, items)
        errors.append(abs(estimate - n) / n)
    return errors


def main():
    items = [b"item-%011d" % i for i in range(ITEMS)]  # 16 bytes each
    texts = [x.decode() for x in items]
    tables = []
    with tempfile.TemporaryDirectory() as scratch:
        def hll(name):
            return _quenlor.HyperLogLog(os.path.join(scratch, name), PRECISION)

        def cms(name):
            return _quenlor.CountMinSketch(os.path.join(scratch, name), DEPTH, WIDTH)

        h = hll("hll")
        hll_single = repeat(lambda: per_item(loop(h.insert, items), ITEMS))
        hll_batch = repeat(lambda: per_item(lambda: h.insert_many(items), ITEMS))
        hll_estimate = repeat(lambda: per_item(lambda: [h.estimate() for _ in range(1000)], 1000))
        c = cms("cms")
        cms_single = repeat(lambda: per_item(loop(c.insert, items), ITEMS))
        cms_batch = repeat(lambda: per_item(lambda: c.insert_many(items), ITEMS))
        cms_estimate = repeat(lambda: per_item(loop(c.estimate_count, items), ITEMS))
        cms_estimate_batch = repeat(lambda: per_item(lambda: c.estimate_many(items), ITEMS))

        counter = [0]

        def fresh_hll(r):
            counter[0] += 1
            return hll(f"err{counter[0]}")

        def fill_ours(sketch, run):
            sketch.insert_many(run)
            return sketch.estimate()
        ours_errors = relative_errors(fresh_hll, fill_ours, ERROR_RUNS, ERROR_ITEMS)

        histogram = _quenlor.Histogram(os.path.join(scratch, "hist"), [2 ** k for k in range(1, 40)])
        values = [(i * 2654435761) % (1 << 32) for i in range(ITEMS)]
        hist_single = repeat(lambda: ITEMS / (per_item(loop(histogram.record, values), ITEMS) * ITEMS))
        hist_batch = repeat(lambda: ITEMS / (per_item(lambda: histogram.record_many(values), ITEMS) * ITEMS))
        reservoir = _quenlor.Reservoir(os.path.join(scratch, "res"), 1000)
        res_single = repeat(lambda: 1 / per_item(loop(reservoir.record, items), ITEMS))
        res_batch = repeat(lambda: 1 / per_item(lambda: reservoir.record_many(items), ITEMS))

    peer = None
    if datasketches:
        dh = datasketches.hll_sketch(PRECISION)
        dc = datasketches.count_min_sketch(DEPTH, WIDTH)
        peer = {
            "hll insert": repeat(lambda: per_item(loop(dh.update, texts), ITEMS)),
            "hll estimate": repeat(lambda: per_item(lambda: [dh.get_estimate() for _ in range(1000)], 1000)),
            "cms insert": repeat(lambda: per_item(loop(dc.update, texts), ITEMS)),
            "cms estimate": repeat(lambda: per_item(loop(dc.get_estimate, texts), ITEMS)),
        }

        def fill_peer(sketch, run):
            update = sketch.update
            for x in run:
                update(x.decode())
            return sketch.get_estimate()
        peer_errors = relative_errors(lambda r: datasketches.hll_sketch(PRECISION), fill_peer, ERROR_RUNS,
                                      ERROR_ITEMS)

    def table(title, rows, peer_row=None, unit=seconds, lower=True):
        t = Table(title, unit, lower_is_better=lower)
        for label, samples in rows:
            t.add(label, samples, ours=True)
        if peer_row:
            t.add(*peer_row)
        tables.append(t)

    table(f"HyperLogLog inserts, per 16-byte item, precision {PRECISION}",
          [("HyperLogLog.insert_many", hll_batch), ("HyperLogLog.insert", hll_single)],
          peer and ("datasketches.hll_sketch.update (a loop; there is no batch call)", peer["hll insert"]))
    table("HyperLogLog estimate, per call",
          [("HyperLogLog.estimate", hll_estimate)],
          peer and ("datasketches.hll_sketch.get_estimate", peer["hll estimate"]))
    table(f"CountMinSketch inserts, per 16-byte item, {DEPTH} x {WIDTH}",
          [("CountMinSketch.insert_many", cms_batch), ("CountMinSketch.insert", cms_single)],
          peer and ("datasketches.count_min_sketch.update (a loop)", peer["cms insert"]))
    table(f"CountMinSketch estimates, per 16-byte item, {DEPTH} x {WIDTH}",
          [("CountMinSketch.estimate_many", cms_estimate_batch), ("CountMinSketch.estimate_count", cms_estimate)],
          peer and ("datasketches.count_min_sketch.get_estimate (a loop)", peer["cms estimate"]))

    def rms(errors):
        return math.sqrt(statistics.fmean(e * e for e in errors))
    err = Table(f"HyperLogLog relative error, {ERROR_RUNS} streams of {ERROR_ITEMS:,} distinct items, "
                f"precision {PRECISION} (each row: one value per stream)", lambda v: f"{v * 100:.2f}%",
                lower_is_better=True)
    err.add("HyperLogLog", ours_errors, ours=True)
    if datasketches:
        err.add("datasketches.hll_sketch", peer_errors)
    tables.append(err)

    rates = Table("Histogram and Reservoir records per second (no peer: nothing shared does this)", per_second)
    rates.add("Histogram.record_many (40 buckets)", hist_batch, ours=True)
    rates.add("Histogram.record", hist_single, ours=True)
    rates.add("Reservoir.record_many (capacity 1000, 16-byte values)", res_batch, ours=True)
    rates.add("Reservoir.record", res_single, ours=True)
    tables.append(rates)

    for t in tables:
        t.print()
    notes = ("Ours live in a shared mapped file that every process feeds at once and hash the item's bytes with a "
             "fixed hash; DataSketches keeps private memory, takes str items (the same text here) and has no batch "
             "call. The error rows are the median over the streams of |estimate - n| / n")
    if datasketches:
        notes += (f"; root mean square: ours {rms(ours_errors) * 100:.2f}%, hll_sketch "
                  f"{rms(peer_errors) * 100:.2f}% (hll_sketch's estimator is the HIP one, which a sketch fed by many "
                  "processes at once cannot keep)")
    notes += (". HyperLogLog.estimate reads the totals the file keeps as registers change (the sum of 2^-r and "
              "the count of zero registers) rather than summing every register; one estimate in 1024 of a handle "
              "still sums them, to check the totals")
    save(__file__, tables, notes=notes + ". " + load_note())


if __name__ == "__main__":
    main()
