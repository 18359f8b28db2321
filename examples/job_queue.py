"""A job queue: worker processes take jobs from one Channel and put their results on another.

The parent makes both channels, starts the workers, sends the jobs and a stop item per
worker, and collects one result per job. Every wait has a timeout, so a worker that dies
ends the program with a message instead of a hang.

    python examples/job_queue.py
"""
import os
import tempfile

import _quenlor
from _processes import join_all, started

WORKERS = 4
JOBS = 2000
CAPACITY = 256  # a power of two; every process opens the channel with the same one
PATIENCE = 10.0  # seconds any one wait may take before the program gives up
STOP = b"stop"


def worker(directory: str) -> None:
    jobs = _quenlor.Channel.open(os.path.join(directory, "jobs"), capacity=CAPACITY)
    results = _quenlor.Channel.open(os.path.join(directory, "results"), capacity=CAPACITY)
    while (job := jobs.recv_for(PATIENCE)) != STOP:
        if job is None:
            raise SystemExit("worker: no job came")
        n = int(job)
        if not results.send_for(b"%d %d" % (n, n * n), PATIENCE):
            raise SystemExit("worker: nobody takes the results")


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="quenlor-jobs-") as directory:
        # The parent makes the channels before any worker opens them.
        jobs = _quenlor.Channel(os.path.join(directory, "jobs"), capacity=CAPACITY, readers=WORKERS)
        results = _quenlor.Channel(os.path.join(directory, "results"), capacity=CAPACITY, senders=WORKERS)
        with started(worker, [(directory,)] * WORKERS) as workers:
            squares: dict[int, int] = {}
            sent = 0
            while len(squares) < JOBS:
                # Keep the job channel topped up, and take whatever results are there.
                while sent < JOBS and jobs.send(b"%d" % sent):
                    sent += 1
                got = results.recv_many(256)
                if not got:  # nothing there yet: wait for one
                    one = results.recv_for(PATIENCE)
                    if one is None:
                        raise SystemExit("no result came: a worker died?")
                    got = [one]
                for item in got:
                    n, square = map(int, item.split())
                    squares[n] = square
            for _ in workers:
                if not jobs.send_for(STOP, PATIENCE):
                    raise SystemExit("the workers stopped taking jobs")
            join_all(workers, PATIENCE)
        assert all(squares[n] == n * n for n in range(JOBS))
        print(f"job queue: {WORKERS} workers squared {JOBS} numbers, every result collected")


if __name__ == "__main__":
    main()
