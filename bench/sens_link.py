"""The link as its classes drive it (both engines, the code chosen from the loss)
against SRT (Debian's srt-tools, live mode with its defaults), both through the
same seeded impairment relay on loopback at 0%, 1%, 5% and 20% loss: goodput and
the 99th-percentile latency of 64-byte items offered at a fixed rate. Ours runs
build/bench/sens_link (both ends in one process); SRT runs two
srt-live-transmit processes fed and drained over plain UDP by rlc_link --plain.

Then, on each code through 0% and 5% loss, how soon a reader opened at a gone
reader's port has the window the gone one's thread took and its caller never
polled, with the sender idle (the classes, both ends in one child process:
bench/_held_window.py).

Given an earlier build, every case runs on it too, side by side in the same
tables: its bench/sens_link for the link runs, its module (in a child process,
PYTHONPATH set to its python/ folder) for the held windows. The builds take turns
case by case (this build, then the earlier, then SRT, on the same relay seed),
so that load from elsewhere on the machine falls on each alike.

    PYTHONPATH=build/python python bench/run_all.py sens_link     # this build beside SRT
    QUENLOR_BENCH_BASELINE=/other/tree/build \\
      PYTHONPATH=build/python python bench/run_all.py sens_link   # and an earlier build
    PYTHONPATH=build/python python bench/sens_link.py --against /other/tree/build
    QUENLOR_BENCH_BASELINE_NAME=main ...   # how to call it (else its tree's commit)
    QUENLOR_BENCH_REPEATS=3 ...            # runs of each case (default 5)
    QUENLOR_BENCH_NICE=0 ...               # at the priority it was started with (else nice -10,
                                           # where it may)

The earlier build's folder is the one `make build` made (holding python/ and
bench/), or its python/ folder. With five runs of each case a whole run takes
some six minutes beside an earlier build, four without."""
import json
import math
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

from _link_relay import BENCH_BIN, finish, relay
from _link_relay import srt as srt_pair
from _table import REPEATS, Table, load_note, per_second, save, seconds

HERE = pathlib.Path(__file__).resolve().parent
ITEMS, RATE = 40_000, 10_000
LOSSES = (0.0, 0.01, 0.05, 0.20)
HELD_LOSSES = (0.0, 0.05)
CODES = (("rlc", "sliding code"), ("auto", "automatic code"), ("rs", "block code"))
HELD_LIMIT = 20.0  # a window drains in well under a second; a build that has not by then has failed it
# The change of niceness the benchmark makes to itself, and so to every process it starts (drivers,
# relays, SRT, the held windows' children), where it may (QUENLOR_BENCH_NICE; 0 leaves it be): on a
# machine busy with other work the relay, a Python process forwarding every datagram both ways, is
# otherwise starved in bursts, and those bursts, not the builds, decide the figures.
NICE = int(os.environ.get("QUENLOR_BENCH_NICE", "-10") or 0)


class Build:
    """A build's module folder and bench drivers, and what to call it in the tables."""

    def __init__(self, folder, role, name):
        self.folder, self.role, self.name = folder, role, name
        self.python, self.driver = folder / "python", folder / "bench" / "sens_link"
        self.called = role if role == "this build" else f"the {role}"  # in a sentence

    def label(self, what, alone):
        return what if alone else f"{what}, {self.role} ({self.name})"


def commit_of(folder):
    """The short commit of the git tree the folder is in, or None."""
    try:
        done = subprocess.run(["git", "-C", str(folder), "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return (done.stdout.strip() or None) if done.returncode == 0 else None


def earlier_build():
    """The build named by --against or QUENLOR_BENCH_BASELINE, or None."""
    args = sys.argv[1:]
    given = args[args.index("--against") + 1] if "--against" in args[:-1] else os.environ.get("QUENLOR_BENCH_BASELINE")
    if not given:
        return None
    folder = pathlib.Path(given).resolve()
    if not (folder / "python").is_dir() and any(folder.glob("_quenlor*.so")):
        folder = folder.parent  # its python/ folder was named
    build = Build(folder, "earlier build", None)
    if not any(build.python.glob("_quenlor*.so")) or not build.driver.is_file():
        raise SystemExit(f"sens_link: {given} is not a build folder: it needs python/_quenlor*.so and "
                         "bench/sens_link (make build makes both)")
    build.name = os.environ.get("QUENLOR_BENCH_BASELINE_NAME") or commit_of(folder) or folder.name
    return build


def prioritised():
    """Change this process's niceness by NICE (its children inherit it); the words for the notes."""
    if NICE:
        try:
            return f"ran at nice {os.nice(NICE)}"
        except OSError as e:
            print(f"sens_link: the priority stays as it was ({e.strerror})", flush=True)
    return f"ran at nice {os.nice(0)} (the priority they were started with)"


def ours(build, loss, seed):
    driver = subprocess.Popen([str(build.driver), "--items", str(ITEMS), "--rate", str(RATE), "--size", "64",
                               "--seconds", "60"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(driver.stdout.readline().split()[1])
    r, listen = relay(port, loss, seed)
    driver.stdin.write(f"127.0.0.1:{listen}\n")
    driver.stdin.flush()
    return finish(driver, r)


def srt(loss, seed):
    return srt_pair(ITEMS, RATE, loss, seed)


def held_window(build, code, loss, seed):
    """One held window drained, in a child process with the build's module: its JSON answer."""
    done = subprocess.run([sys.executable, str(HERE / "_held_window.py"), code, str(loss), str(seed),
                           str(HELD_LIMIT)], env=dict(os.environ, PYTHONPATH=str(build.python)),
                          capture_output=True, text=True, timeout=HELD_LIMIT + 120)
    sys.stderr.write(done.stderr)  # what the link itself says (a drop's line) is worth seeing
    if done.returncode != 0 or not done.stdout.strip():
        raise SystemExit(f"sens_link: the held window ({code}, {loss:.0%} loss) on {build.role} failed "
                         f"with exit status {done.returncode}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def ratio(a, b):
    return a / b if b > 0 else float("inf")


def apart(what, mine, theirs, peer, higher):
    """Words when every run of this build beat, or lost to, every run of the peer, else None."""
    if min(mine) > max(theirs) or max(mine) < min(theirs):
        better = (min(mine) > max(theirs)) == higher
        return f"every run of this build {'better' if better else 'worse'} than every run of {peer} in {what}"
    return None


def beside(builds, pairs):
    """A sentence on whether this build and the earlier one differ beyond their runs' spread:
    `pairs` holds (what, this build's samples, the earlier build's, whether higher is better)."""
    if len(builds) < 2:
        return []
    # Were the builds alike, every order of the runs of both would be as likely as any other:
    # all of one build's runs on one side of all the other's, once in comb(n + m, n) / 2.
    found = [(w, math.comb(len(mine) + len(theirs), len(mine)) // 2) for what, mine, theirs, higher in pairs
             if mine and theirs and (w := apart(what, mine, theirs, builds[1].called, higher))]
    if not found:
        return ["The runs of the two builds overlap in every figure here (no difference beyond their spread)."]
    words = "; ".join(w for w, _ in found)
    odds = min(o for _, o in found)
    return [f"{words[0].upper()}{words[1:]} (as apart as that by chance once in {odds} were the builds alike)."]


def ended_on(runs):
    """Which code the automatic code ended on, and after how many switches, in words."""
    seen = sorted({(r["code"], r["switches"]) for r in runs})
    if len(seen) == 1:
        return f"{seen[0][0]} after {seen[0][1]} switches in every run"
    return ", ".join(f"{code} after {n} switches in {sum((r['code'], r['switches']) == (code, n) for r in runs)}"
                     for code, n in seen)


def link_runs(builds, have_srt, loss, notes):
    """Goodput and p99 latency at one loss rate, each build and SRT in turns run by run."""
    alone = len(builds) == 1
    runs = {b.role: [] for b in builds}
    if have_srt:
        runs["SRT"] = []
    for turn in range(REPEATS):
        for b in builds:
            runs[b.role].append(ours(b, loss, seed=turn + 1))
        if have_srt:
            runs["SRT"].append(srt(loss, seed=turn + 1))
        print(f"  {loss:.0%} loss, run {turn + 1}: " + "; ".join(
            f"{who} {per_second(rs[-1]['items_per_s'])}, p99 {seconds(rs[-1]['p99_us'] / 1e6)}"
            for who, rs in runs.items()), flush=True)

    def of(who, key):  # a run that delivered nothing has no latency to speak of
        return [r[key] for r in runs[who] if r["delivered"] or key != "p99_us"]

    def by_median(who, key):  # this build's median over the one of `who`
        mine, theirs = of(builds[0].role, key), of(who, key)
        return ratio(statistics.median(mine), statistics.median(theirs)) if mine and theirs else float("nan")

    good = Table(f"goodput of 64-byte items offered at {RATE // 1000} k/s, {loss:.0%} loss", per_second)
    late = Table(f"99th-percentile item latency, {loss:.0%} loss", seconds, lower_is_better=True)
    names = {b.role: b.label("link, automatic code", alone) for b in builds}
    names["SRT"] = "SRT (srt-live-transmit, live mode)"
    for who in runs:
        good.add(names[who], of(who, "items_per_s"), ours=who == builds[0].role)
        if of(who, "p99_us"):
            late.add(names[who], [us / 1e6 for us in of(who, "p99_us")], ours=who == builds[0].role)

    this, peers = builds[0].role, [who for who in runs if who != builds[0].role]
    called = {b.role: b.called for b in builds} | {"SRT": "SRT"}
    said = [f"- {loss:.0%} loss:"]
    if peers:
        said.append("this build's goodput and p99 latency (medians) are " + "; ".join(
            f"{by_median(who, 'items_per_s'):.2f} and {by_median(who, 'p99_us'):.2g} times "
            f"{called[who]}'s" for who in peers) + ".")
    said += beside(builds, [(what, of(this, key), of(builds[-1].role, key), higher) for what, key, higher
                            in (("goodput", "items_per_s", True), ("p99 latency", "p99_us", False))])
    said.append(f"Items lost over the {REPEATS} runs: " + ", ".join(
        f"{who} {sum(r['items'] - r['delivered'] for r in rs)}" for who, rs in runs.items()) + ".")
    said += [f"The automatic code of {b.called} ended on {ended_on(runs[b.role])}." for b in builds]
    said += [f"A send failed in {n} of the runs of {b.called}." for b in builds
             if (n := sum(of(b.role, "send_failed")))]
    said += [f"{called[who][0].upper()}{called[who][1:]} delivered nothing in {n} of its runs (left out of its "
             "p99 latency)." for who, rs in runs.items() if (n := sum(r["delivered"] == 0 for r in rs))]
    line = " ".join(said)
    print(line, flush=True)
    notes.append(line)
    return good, late


def held_windows(builds, loss, notes):
    """The held window on each code at one loss rate, each build in turns run by run."""
    alone = len(builds) == 1
    answers = {(code, b.role): [] for code, _ in CODES for b in builds}
    for turn in range(REPEATS):
        for code, _ in CODES:
            for b in builds:
                answers[(code, b.role)].append(held_window(b, code, loss, seed=7 + turn))
    held = Table(f"a held window (4,096 items; 2,048 on the block code) drained by the next reader, {loss:.0%} "
                 "loss: from its open to the last item", seconds, lower_is_better=True)
    for code, what in CODES:
        first = builds[0].label(what, alone)
        for b in builds:
            held.add(b.label(what, alone), [a["seconds"] for a in answers[(code, b.role)]], ours=b is builds[0],
                     against=None if b is builds[0] else first)
    said = beside(builds, [(what, [a["seconds"] for a in answers[(code, builds[0].role)]],
                            [a["seconds"] for a in answers[(code, builds[-1].role)]], False) for code, what in CODES])
    faults = []
    for (code, role), got in answers.items():
        short = sum(not a["drained"] for a in got)
        if short:
            faults.append(f"{role}, {code}: {short} of {len(got)} windows not drained in {HELD_LIMIT:.0f} s")
        for error in {a["close_error"] for a in got if a["close_error"]}:
            faults.append(f"{role}, {code}: close() failed after the drain: {error}")
    if faults:
        said.append("; ".join(faults) + ".")
    if said:
        line = f"- held windows, {loss:.0%} loss: " + " ".join(said)
        print(line, flush=True)
        notes.append(line)
    return held


def main():
    start = time.monotonic()
    priority = prioritised()
    this = Build(BENCH_BIN.parent, "this build", None)
    this.name = commit_of(this.folder) or this.folder.name
    earlier = earlier_build()
    builds = [this] + ([earlier] if earlier else [])
    if earlier:
        print(f"sens_link: this build ({this.name}, {this.folder}) beside the earlier build ({earlier.name}, "
              f"{earlier.folder}), {REPEATS} runs of each case in turns", flush=True)
    have_srt = shutil.which("srt-live-transmit") is not None
    if not have_srt:
        print("sens_link: srt-live-transmit is not installed (apt install srt-tools); SRT rows left out")
    tables, notes = [], []
    for loss in LOSSES:
        for t in link_runs(builds, have_srt, loss, notes):
            t.print()
            tables.append(t)
    for loss in HELD_LOSSES:
        held = held_windows(builds, loss, notes)
        held.print()
        tables.append(held)
    took = time.monotonic() - start
    print(f"sens_link: {took:.0f} s in all", flush=True)
    peers = [name for name, there in (("the earlier build", earlier), ("SRT", have_srt)) if there]
    turns = f", this build and {' and '.join(peers)} taking turns run by run on the same relay seed" if peers else ""
    save(__file__, tables, notes=(
        f"Each case ran {REPEATS} times{turns} ({took / 60:.1f} minutes in all); the processes {priority}. "
        f"Goodput counts items delivered (in order, once) per second from the first send to the last delivery "
        f"of {ITEMS:,} items. SRT's live mode holds every packet for its default 120 ms latency. A held window: "
        "one full window sent while the reader's thread took it in and its caller never polled; that reader "
        "dropped, the next opened at its port while the sender makes no call. " + load_note() + "\n\n"
        + "\n".join(notes)))


if __name__ == "__main__":
    main()
