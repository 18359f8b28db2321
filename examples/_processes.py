"""What every example does with its worker processes: start each afresh (spawned, not forked),
wait for them within a time limit, and never leave one running, however the example ends."""
import contextlib
import multiprocessing
import time
from collections.abc import Callable, Iterator, Sequence
from multiprocessing.process import BaseProcess


@contextlib.contextmanager
def started(target: Callable[..., None], args: Sequence[tuple[object, ...]]) -> Iterator[list[BaseProcess]]:
    """A process running `target(*a)` for each `a` of `args`; those still running when the
    block ends are killed."""
    spawn = multiprocessing.get_context("spawn")
    procs: list[BaseProcess] = [spawn.Process(target=target, args=a) for a in args]
    try:
        for p in procs:
            p.start()
        yield procs
    finally:
        for p in procs:
            if p.pid is not None:
                p.kill()
                p.join()


def join_all(procs: Sequence[BaseProcess], timeout: float) -> None:
    """Wait for every process, `timeout` seconds at most in all; SystemExit when one failed
    or is still running."""
    deadline = time.monotonic() + timeout
    for p in procs:
        p.join(max(0.0, deadline - time.monotonic()))
        if p.exitcode is None:
            raise SystemExit(f"a worker process was still running after {timeout:.0f} s")
        if p.exitcode != 0:
            raise SystemExit(f"a worker process ended with status {p.exitcode}")


def run_together(target: Callable[..., None], args: Sequence[tuple[object, ...]], timeout: float) -> None:
    """Run `target(*a)` in a process of its own for each `a` of `args`, all at once, and wait
    for them all."""
    with started(target, args) as procs:
        join_all(procs, timeout)
