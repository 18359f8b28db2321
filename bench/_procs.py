"""Throughput of one loop run in several processes at once, for the container benchmarks.

    rate = in_processes(work, procs, ops)   # operations per second, all processes together

`work(p)` runs in process p (after a fork) and answers the loop to time, which makes `ops`
operations. Each process times its own loop behind a common start; the rate is all their
operations over the slowest one's time."""
import multiprocessing
import time

CTX = multiprocessing.get_context("fork")


def in_processes(work, procs, ops):
    barrier = CTX.Barrier(procs + 1)
    results = CTX.Queue()

    def child(p):
        prepared = work(p)
        barrier.wait()
        start = time.perf_counter()
        prepared()
        results.put(time.perf_counter() - start)

    kids = [CTX.Process(target=child, args=(p,)) for p in range(procs)]
    for k in kids:
        k.start()
    barrier.wait()
    elapsed = [results.get(timeout=600) for _ in kids]
    for k in kids:
        k.join()
    return procs * ops / max(elapsed)
