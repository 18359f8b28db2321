"""A map shared by processes: four processes each insert 500 entries into one HashMap
(16-byte keys, 8-byte values) and count into one shared entry by compare-and-exchange;
the parent then reads every entry back.

    python examples/shared_map.py
"""
import os
import tempfile

import _quenlor
from _processes import run_together

PROCESSES = 4
EACH = 500
CAPACITY, KEY, VALUE = 4096, 16, 8  # fixed when the map is made; every opener names the same
TOTAL = b"total".ljust(KEY, b"\0")  # keys and values are exactly KEY and VALUE bytes


def key(worker: int, i: int) -> bytes:
    return f"w{worker}-{i}".encode().ljust(KEY, b"\0")


def fill(directory: str, worker: int) -> None:
    m = _quenlor.HashMap.open(os.path.join(directory, "map"), CAPACITY, KEY, VALUE)
    for i in range(EACH):
        assert m.insert(key(worker, i), (worker * EACH + i).to_bytes(VALUE, "little")) == "inserted"
        while True:  # add one to the shared total: retry when another process got there first
            seen = m.get(TOTAL)
            assert seen is not None
            swapped, _ = m.compare_exchange(TOTAL, seen, (int.from_bytes(seen, "little") + 1).to_bytes(VALUE, "little"))
            if swapped:
                break


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="quenlor-map-") as directory:
        m = _quenlor.HashMap(os.path.join(directory, "map"), CAPACITY, KEY, VALUE)
        m.insert(TOTAL, bytes(VALUE))
        run_together(fill, [(directory, w) for w in range(PROCESSES)], timeout=30)
        keys = [key(w, i) for w in range(PROCESSES) for i in range(EACH)]
        values = m.get_many(keys)
        assert values == [n.to_bytes(VALUE, "little") for n in range(PROCESSES * EACH)]
        total = int.from_bytes(m.get(TOTAL) or b"", "little")
        assert total == PROCESSES * EACH and len(m) == PROCESSES * EACH + 1
        print(f"shared map: {len(m)} entries from {PROCESSES} processes, shared total {total}")


if __name__ == "__main__":
    main()
