"""How every benchmark reports: one table per measurement, printed for the reader and kept
in bench/results.md with the machine the figures came from.

    from _table import Table, per_call, per_second, seconds, repeat, in_turns, save

    trips = Table("Round trip: one 16-byte item there and back", seconds, lower_is_better=True)
    trips.add("Channel", repeat(measure_channel), ours=True)
    trips.add("multiprocessing.Pipe", repeat(measure_pipe))
    trips.print()
    save(__file__, [trips], notes="what a reader needs to know")

A row holds every repeat of one measurement; the table shows its median and its spread
(lowest to highest), our rows first ("ours: ..."), then the peers strongest first, each
peer with how our first row compares to it. Set QUENLOR_BENCH_RESULTS to write somewhere other than
bench/results.md, or to an empty value to write nothing.
"""
import datetime
import os
import pathlib
import platform
import re
import statistics
import sys

REPEATS = int(os.environ.get("QUENLOR_BENCH_REPEATS", "5"))


def repeat(measure, times=None):
    """The answers of `times` calls of `measure()` (QUENLOR_BENCH_REPEATS, default 5)."""
    return [measure() for _ in range(times or REPEATS)]


def in_turns(measures, times=None):
    """The answers of each of `measures` (label -> callable), one of each in turn for `times`
    rounds: a burst of load from elsewhere on the machine then falls on every row alike
    instead of on whichever row happened to be running. A dict of label -> answers."""
    rows = {label: [] for label in measures}
    for _ in range(times or REPEATS):
        for label, measure in measures.items():
            rows[label].append(measure())
    return rows


def per_call(stmt, env, number):
    """Seconds per run of the statement `stmt` (timeit, with `env` as its globals), once
    per repeat."""
    import timeit
    timer = timeit.Timer(stmt, globals=env)
    return repeat(lambda: timer.timeit(number) / number)


# ---- units: each turns a value into short text ------------------------------------------

def seconds(value):
    for scale, unit in ((1, "s"), (1e-3, "ms"), (1e-6, "us")):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value * 1e9:.3g} ns"


def per_second(value):
    for scale, unit in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return f"{value / scale:.3g} {unit}/s"
    return f"{value:.3g} /s"


def plain(value):
    return f"{value:.3g}"


# ---- tables -------------------------------------------------------------------------------

class Row:
    def __init__(self, label, samples, ours, against):
        if not samples:
            raise ValueError(f"{label}: no samples")
        self.label, self.samples, self.ours, self.against = label, list(samples), ours, against
        self.median = statistics.median(self.samples)


class Table:
    """One measurement: what was measured, in which unit, and whether lower is better."""

    def __init__(self, title, unit=plain, *, lower_is_better=False, words=("faster", "slower")):
        self.title, self.unit, self.lower_is_better = title, unit, lower_is_better
        self.better, self.worse = words
        self.rows = []

    def add(self, label, samples, ours=False, against=None):
        """A row: every repeat's value. Ours are the module's own; the others are peers,
        each compared with our row labelled `against` (by default our first)."""
        self.rows.append(Row(label, samples, ours, against))
        return self

    def ordered(self):
        """Our rows in the order added, then the peers from the strongest on."""
        ours = [r for r in self.rows if r.ours]
        peers = sorted((r for r in self.rows if not r.ours), key=lambda r: r.median,
                       reverse=not self.lower_is_better)
        return ours + peers

    def comparison(self, row):
        """How our row (the one it names, else our first) fares against `row`, in words."""
        ours = next((r for r in self.rows if r.ours and (row.against in (None, r.label))), None)
        if ours is None or row.ours or row.median <= 0 or ours.median <= 0:
            return ""
        factor = ours.median / row.median
        if self.lower_is_better:
            factor = 1 / factor
        who = f"{ours.label}:" if row.against else "ours"
        if abs(factor - 1) < 0.05:
            return f"{who} about the same"
        word = self.better if factor > 1 else self.worse
        factor = max(factor, 1 / factor)
        return f"{who} {factor:.0f}x {word}" if factor >= 10 else f"{who} {factor:.1f}x {word}"

    def cells(self):
        """Header and rows as text cells."""
        head = ["", "median", "spread (low - high)", "ours against it"]
        body = []
        for r in self.ordered():
            lo, hi = min(r.samples), max(r.samples)
            spread = f"{self.unit(lo)} - {self.unit(hi)}" if len(r.samples) > 1 else "(one run)"
            label = f"ours: {r.label}" if r.ours else r.label
            body.append([label, self.unit(r.median), spread, self.comparison(r)])
        return head, body

    def caption(self):
        runs = sorted({len(r.samples) for r in self.rows})
        better = "lower is better" if self.lower_is_better else "higher is better"
        if runs == [1]:
            return f"{self.title} ({better}; one run)"
        return f"{self.title} ({better}; median of {'/'.join(map(str, runs))} runs)"

    def text(self):
        head, body = self.cells()
        widths = [max(len(row[i]) for row in [head, *body]) for i in range(len(head))]
        lines = [self.caption()]
        for row in [head, *body]:
            lines.append("  " + "  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
        return "\n".join(lines)

    def markdown(self):
        head, body = self.cells()
        lines = [f"**{self.caption()}**", "", "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(row) + " |" for row in body]
        return "\n".join(lines)

    def print(self):
        print(self.text() + "\n", flush=True)


# ---- bench/results.md ---------------------------------------------------------------------

def machine():
    """One line on where the figures came from."""
    model = "unknown processor"
    hypervisor = False
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") and model == "unknown processor":
                    model = line.split(":", 1)[1].strip()
                elif line.startswith("flags") and " hypervisor" in line:
                    hypervisor = True
    except OSError:
        pass
    guest = ", virtual machine" if hypervisor else ""
    return (f"{os.cpu_count()} processors ({model}{guest}), Linux {platform.release()}, "
            f"CPython {platform.python_version()}")


def load_note():
    """A sentence on how busy the machine was as the figures were taken."""
    try:
        load = os.getloadavg()[0]
    except OSError:
        return ""
    return (f"The machine was shared with other work while these figures were taken (load average "
            f"{load:.0f} on {os.cpu_count()} processors at the end).")


def results_path():
    chosen = os.environ.get("QUENLOR_BENCH_RESULTS")
    if chosen is None:
        return pathlib.Path(__file__).with_name("results.md")
    return pathlib.Path(chosen) if chosen else None


HEADER = """# Benchmark results

The latest figures of each benchmark under `bench/` (`make bench` writes them), with the
machine they came from. Shared machines swing a lot between runs: read the spread beside
each median.
"""


def save(script, tables, notes=""):
    """Replace the section of `script` (a benchmark's __file__) in bench/results.md by
    these tables, or add it at the end."""
    path = results_path()
    if path is None:
        return
    name = pathlib.Path(script).stem
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    parts = [f"<!-- {name} -->", f"## {name}", "", f"{when}; {machine()}.", ""]
    for table in tables:
        parts += [table.markdown(), ""]
    if notes:
        parts += [notes.strip(), ""]
    parts.append(f"<!-- end {name} -->")
    section = "\n".join(parts)
    text = path.read_text() if path.exists() else HEADER
    pattern = re.compile(rf"<!-- {re.escape(name)} -->.*?<!-- end {re.escape(name)} -->", re.S)
    if pattern.search(text):
        text = pattern.sub(lambda _: section, text)
    else:
        text = text.rstrip("\n") + "\n\n" + section
    path.write_text(text.rstrip("\n") + "\n")
    import summarize  # beside this file: the summary at the top follows the sections
    summarize.refresh(path)
    print(f"(written to {path})", file=sys.stderr, flush=True)
