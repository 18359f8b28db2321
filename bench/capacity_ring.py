"""CapacityRing: the time a resize takes with and without a prewarmed ring, and a steady send
and receive of one item from Python against `Ring` of the same capacity."""
import os
import tempfile
import time

import _quenlor
from _table import REPEATS, Table, per_call, save, seconds

ROUNDS = int(200_000 * float(os.environ.get("QUENLOR_BENCH_SCALE", "1")))
MORPHS = 20


def morph_times(tmp, warm):
    """Seconds per resize (1024 <-> 2048, one producer and one consumer registered)."""
    def one():
        ring = _quenlor.CapacityRing(os.path.join(tmp, f"m-{warm}-{time.monotonic_ns()}"), 1024)
        ring.register_producer()
        ring.register_consumer()
        total = 0.0
        for i in range(MORPHS):
            target = 2048 if i % 2 == 0 else 1024
            if warm:
                ring.prewarm(target)
            start = time.perf_counter()
            ring.morph_to(target)
            total += time.perf_counter() - start
        return total / MORPHS
    return [one() for _ in range(REPEATS)]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        morphs = Table("One resize of a ring (1024 <-> 2048 slots)", seconds, lower_is_better=True)
        morphs.add("CapacityRing.morph_to, prewarmed", morph_times(tmp, True), ours=True)
        morphs.add("CapacityRing.morph_to, cold", morph_times(tmp, False))
        morphs.print()
        steady = Table("A send and a receive of one 16-byte item from Python, 1024 slots", seconds,
                       lower_is_better=True)
        cap = _quenlor.CapacityRing(os.path.join(tmp, "steady"), 1024)
        env = {"ring": cap, "p": cap.register_producer(), "c": cap.register_consumer(), "item": b"x" * 16}
        steady.add("CapacityRing", per_call("ring.send(p, item); ring.recv(c)", env, ROUNDS), ours=True)
        ring = _quenlor.Ring(os.path.join(tmp, "ring"), 1024)
        env = {"ring": ring, "p": ring.register_producer(), "c": ring.register_consumer(), "item": b"x" * 16}
        steady.add("Ring", per_call("ring.send(p, item); ring.recv(c)", env, ROUNDS))
        steady.print()
    save(__file__, [morphs, steady], notes=(
        "A cold resize builds a whole file-backed ring (eleven files made through the create-or-attach "
        "protocol) before it publishes it; a prewarmed one only carries the ids and publishes. The "
        "steady figures are one Python call each way; the capacity ring adds one generation load."))


if __name__ == "__main__":
    main()
