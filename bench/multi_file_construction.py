"""Constructing the structures made of several files, at a path where they stand
already (the files rewritten in place) and afresh (each built and dropped): the
median time of one constructor."""
import os
import statistics
import tempfile
import time

import _quenlor as q

ROUNDS = 200
MAKERS = {
    "Ring(stamps='counter')": lambda p: q.Ring(p, 1024, max_producers=4, stamps="counter"),
    "CapacityRing(stamped)": lambda p: q.CapacityRing(p, 1024, max_producers=4, stamped=True),
    "AdaptiveQueue": lambda p: q.AdaptiveQueue(p, 1024, senders=2, readers=1),
    "mpsc_pool(4)": lambda p: q.mpsc_pool(p, 4, 1024),
}


def median_us(make, path, keep):
    times = []
    held = make(path) if keep else None  # another handle holds the files: rewritten in place
    for _ in range(ROUNDS):
        start = time.perf_counter()
        h = make(path)
        times.append(time.perf_counter() - start)
        del h
    del held
    return statistics.median(times) * 1e6


def main():
    with tempfile.TemporaryDirectory(dir="/dev/shm") as d:
        print(f"{'structure':26} {'held by another (us)':>22} {'afresh (us)':>12}")
        for name, make in MAKERS.items():
            held = median_us(make, os.path.join(d, name.split("(")[0] + "-h"), True)
            fresh = median_us(make, os.path.join(d, name.split("(")[0] + "-f"), False)
            print(f"{name:26} {held:22.1f} {fresh:12.1f}")


if __name__ == "__main__":
    main()
