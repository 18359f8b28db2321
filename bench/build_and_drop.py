"""What a whole life of a handle costs where the names it made are removed: a build at a
fresh path and its drop (each removal first looks whose the object is), for the structures
whose drops remove files, FIFOs and shared-memory objects."""
import itertools
import os
import tempfile
import time

import _quenlor as q
from _table import Table, repeat, save, seconds

ROUNDS = 200


def cycle(make):
    """Seconds per build at a fresh path and drop of what it made."""
    def measure():
        with tempfile.TemporaryDirectory(prefix="quenlor-bench-") as scratch:
            paths = [os.path.join(scratch, f"p{i}") for i in range(ROUNDS)]
            start = time.perf_counter()
            for p in paths:
                make(p)
            return (time.perf_counter() - start) / ROUNDS
    return measure


def notifier(p):
    q.NotifierSet(p).attach()


def main():
    counter = itertools.count()
    table = Table("Build at a fresh path, then drop (names removed)", seconds, lower_is_better=True)
    for label, make in [
        ("Atomic(path), its marker removed", lambda p: q.Atomic(p)),
        ("SharedArc(path, value), removed by its last holder", lambda p: q.SharedArc(p, b"value")),
        ("NotifierSet(path).attach(), its FIFO removed", notifier),
        ("AdaptiveQueue(path, 64), ten files removed", lambda p: q.AdaptiveQueue(p, 64, senders=1, readers=1)),
        ("LocaleRing(path, 8), files and shared memory removed",
         lambda p: q.LocaleRing(f"{p}-{os.getpid()}-{next(counter)}", 8)),
    ]:
        table.add(label, repeat(cycle(make)), ours=True)
    table.print()
    save(__file__, [table], notes="""
Each removal opens the directory once and looks at the name (fstatat) before it unlinks it,
so that only the object the handle made goes: two system calls more per name than a bare
unlink, beside the build's own dozens.
""")


if __name__ == "__main__":
    main()
