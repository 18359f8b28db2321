"""A lock around a read-modify-write of a file: four processes each add 1 to a number kept
in a text file 250 times; the write hold of one RWLock makes every update whole, so the
file ends at 1000. Without the lock, updates that overlap are lost.

    python examples/locked_file.py
"""
import os
import pathlib
import tempfile

import _quenlor
from _processes import run_together

PROCESSES = 4
ROUNDS = 250
PATIENCE = 10.0  # seconds a process may wait for the lock before the program gives up


def add_one_each_round(directory: str) -> None:
    lock = _quenlor.RWLock.open(os.path.join(directory, "counter"))
    counter = pathlib.Path(directory, "counter.txt")
    for _ in range(ROUNDS):
        hold = lock.write_for(PATIENCE)
        if hold is None:
            raise SystemExit("the lock was not given back in time")
        with hold:  # given back when the block ends, however it ends
            counter.write_text(str(int(counter.read_text()) + 1))


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="quenlor-lock-") as directory:
        _quenlor.RWLock(os.path.join(directory, "counter"))  # makes the lock's files
        counter = pathlib.Path(directory, "counter.txt")
        counter.write_text("0")
        run_together(add_one_each_round, [(directory,)] * PROCESSES, timeout=60)
        total = int(counter.read_text())
        assert total == PROCESSES * ROUNDS, total
        print(f"locked file: {PROCESSES} processes x {ROUNDS} updates, the file holds {total}")


if __name__ == "__main__":
    main()
