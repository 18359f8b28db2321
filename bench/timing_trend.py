"""Timing against what a Python program would use instead to follow one-way delay.

- Feeding one item's send and receive times: Timing.observe against the same bookkeeping in
  Python (a bounded deque of the last 64 items and the two moving averages).
- Reading the delay trend over the last 64 items: Timing.trend against numpy.polyfit of degree
  one over the same window (arrays already built, and built from the deque as a caller would),
  and the least-squares slope written in Python.

    python bench/timing_trend.py          # a few seconds
    QUENLOR_BENCH_SCALE=0.2 python ...    # shorter runs
"""
import collections
import os
import random
import time

import _quenlor
from _table import Table, repeat, save, seconds

try:
    import numpy
except ImportError:  # make bench installs it; without it the numpy rows are left out
    numpy = None

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
WINDOW = 64


def scaled(n):
    return max(1000, int(n * SCALE))


def items(n):
    """n (sent, received) pairs 1 ms apart with a delay that wanders and slowly climbs."""
    rng = random.Random(3)
    return [(1000 * i, 1000 * i + 5000 + i // 10 + rng.randrange(300)) for i in range(n)]


class PyTiming:
    """Timing's feeding, as a Python program would write it."""

    def __init__(self):
        self.window = collections.deque(maxlen=WINDOW)
        self.prev = None
        self.spacing = self.jitter = 0.0

    def observe(self, sent, received):
        if self.prev is not None:
            dr, ds = received - self.prev[1], sent - self.prev[0]
            self.spacing += (dr - self.spacing) / 16
            self.jitter += (abs(dr - ds) - self.jitter) / 16
        self.prev = (sent, received)
        self.window.append((received, received - sent))

    def trend(self):
        t0 = self.window[0][0]
        n = sx = sy = sxx = sxy = 0.0
        for r, y in self.window:
            x = r - t0
            n += 1
            sx += x
            sy += y
            sxx += x * x
            sxy += x * y
        return (n * sxy - sy * sx) / (n * sxx - sx * sx)


def time_per(body, n):
    def measure():
        start = time.perf_counter()
        body(n)
        return (time.perf_counter() - start) / n
    return repeat(measure)


def main():
    n = scaled(200_000)
    feed = items(n)

    def observe_ours(k):
        t = _quenlor.Timing(WINDOW)
        observe = t.observe
        for s, r in feed[:k]:
            observe(s, r)

    def observe_python(k):
        observe = PyTiming().observe
        for s, r in feed[:k]:
            observe(s, r)

    filled = _quenlor.Timing(WINDOW)
    py = PyTiming()
    for s, r in feed[:WINDOW]:
        filled.observe(s, r)
        py.observe(s, r)
    reads = scaled(100_000)

    def trend_ours(k):
        t = filled
        for _ in range(k):
            t.trend

    def trend_python(k):
        trend = py.trend
        for _ in range(k):
            trend()

    feeding = Table(f"Feeding one item's send and receive times (window of {WINDOW}): time per call",
                    seconds, lower_is_better=True)
    feeding.add("Timing.observe", time_per(observe_ours, n), ours=True)
    feeding.add("Python: bounded deque and two moving averages", time_per(observe_python, n))

    trend = Table(f"The delay trend over the last {WINDOW} items: time per read", seconds, lower_is_better=True)
    trend.add("Timing.trend", time_per(trend_ours, reads), ours=True)
    if numpy is not None:
        t0 = py.window[0][0]
        x = numpy.array([r - t0 for r, _ in py.window], dtype=float)
        y = numpy.array([d for _, d in py.window], dtype=float)
        assert abs(numpy.polyfit(x, y, 1)[0] - filled.trend) < 1e-9

        def polyfit_ready(k):
            polyfit = numpy.polyfit
            for _ in range(k):
                polyfit(x, y, 1)

        def polyfit_from_window(k):
            polyfit, array, window = numpy.polyfit, numpy.array, py.window
            for _ in range(k):
                a = array(window, dtype=float)
                polyfit(a[:, 0] - a[0, 0], a[:, 1], 1)

        trend.add("numpy.polyfit, arrays already built", time_per(polyfit_ready, max(1000, reads // 20)))
        trend.add("numpy.polyfit, arrays built from the window", time_per(polyfit_from_window, max(1000, reads // 20)))
    trend.add("Python: least squares over the deque", time_per(trend_python, max(1000, reads // 10)))

    tables = [feeding, trend]
    for table in tables:
        table.print()
    save(__file__, tables, notes=(
        "Timing.observe also keeps the long window of 1024 items that the clock skew reads, which the Python "
        "peer does not. Every trend row computes the same least-squares slope over the same 64 items."))


if __name__ == "__main__":
    main()
