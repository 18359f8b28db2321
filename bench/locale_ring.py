"""A locale ring in each of its places (anon, file, shmfs) against `Ring`: a send and a receive
of one item from Python; natively, beside the adaptive ring it routes to in the same memory
(the ring under `Ring`), alone and between a sender thread and a receiver thread; and one
move of 1,000 items between each pair of places. The native part runs
build/bench/locale_ring."""
import os
import pathlib
import subprocess
import tempfile
import timeit

import _quenlor
from _table import REPEATS, Table, in_turns, save, seconds

ITEMS = int(2_000_000 * float(os.environ.get("QUENLOR_BENCH_SCALE", "1")))
BINARY = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "locale_ring"
PLACES = ("anon", "file", "shmfs")


def runs():
    rows = {}
    for _ in range(REPEATS):
        with tempfile.TemporaryDirectory() as tmp:
            out = subprocess.run([str(BINARY), tmp, str(ITEMS)], check=True, capture_output=True, text=True,
                                 timeout=600)
        for line in out.stdout.splitlines():
            name, ns = line.split()
            rows.setdefault(name, []).append(float(ns) * 1e-9)
    return rows


PY_ROUNDS = int(200_000 * float(os.environ.get("QUENLOR_BENCH_SCALE", "1")))


def python_rounds():
    """Seconds per send and receive of one 16-byte item, one Python thread. Every ring is
    made first and the rows are timed in turns, so load from elsewhere on the machine falls
    on each row alike rather than on whichever was running."""
    t = Table("A send and a receive of one 16-byte item from Python", seconds, lower_is_better=True)
    with tempfile.TemporaryDirectory() as tmp:
        rings = {}
        for place in PLACES:
            ring = _quenlor.LocaleRing(os.path.join(tmp, f"py-{os.getpid()}-{place}"), 1024)
            p, c = ring.register_producer(), ring.register_consumer()
            ring.migrate_to(place)
            rings[f"LocaleRing in {place}"] = (ring, p, c)
        if hasattr(_quenlor, "Ring"):
            ring = _quenlor.Ring(os.path.join(tmp, "ring"), 1024)
            rings["Ring (files)"] = (ring, ring.register_producer(), ring.register_consumer())
        timers = {label: timeit.Timer("ring.send(p, item); ring.recv(c)",
                                      globals={"ring": ring, "p": p, "c": c, "item": b"x" * 16})
                  for label, (ring, p, c) in rings.items()}
        rows = in_turns({label: (lambda timer=timer: timer.timeit(PY_ROUNDS) / PY_ROUNDS)
                         for label, timer in timers.items()})
        for label, samples in rows.items():
            t.add(label, samples, ours=label.startswith("LocaleRing"))
        del rings, timers
    t.print()
    return t


def main():
    rows = runs()
    tables = [python_rounds()]
    for how, title in (("alone", "A send and a receive of one 64-byte item, one thread"),
                       ("threads", "One 64-byte item between two threads")):
        for place in PLACES:
            t = Table(f"{title}, {place}", seconds, lower_is_better=True)
            t.add(f"LocaleRing core in {place}", rows[f"locale_{place}_{how}"], ours=True)
            t.add("adaptive ring (Ring's core) in the same memory", rows[f"adaptive_{place}_{how}"])
            t.print()
            tables.append(t)
    moves = Table("One move of 1,000 items", seconds, lower_is_better=True)
    for a in PLACES:
        for b in PLACES:
            if a != b:
                moves.add(f"{a} -> {b}", rows[f"move_{a}_{b}"], ours=True)
    moves.print()
    tables.append(moves)
    save(__file__, tables, notes=(
        "Every send and receive of a locale ring reads the live place and passes a gate that keeps it "
        "apart from moves (its thread's line, marked busy and idle with plain stores); the peer is the "
        "adaptive ring of that place used directly. The Python rows are timed in turns, all four rings "
        "made first. A move waits for the sends and receives under way, checks that the "
        "target has room for everything, and carries each ring to its twin."))


if __name__ == "__main__":
    main()
