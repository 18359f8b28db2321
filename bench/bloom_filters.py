"""The Bloom filters against rbloom, the filter a Python user would pick instead (its
bits in private memory, its items hashed with Python's hash). Every filter is sized for
the same number of items at the same target rate; the figures are nanoseconds per item,
for one call per item and for one call per run of items.

    python bench/bloom_filters.py
    QUENLOR_BENCH_SCALE=0.2 python ...   # fewer items
"""
import os
import tempfile
import time

import _quenlor
from _table import Table, repeat, save, seconds

try:
    import rbloom
except ImportError:  # the comparison is skipped, ours are still measured
    rbloom = None

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
ITEMS = max(20_000, int(1_000_000 * SCALE))
RATE = 0.01
TINY_KEYS = _quenlor.TinyBloom.suggested_capacity


def per_item(run, n):
    began = time.perf_counter()
    run()
    return (time.perf_counter() - began) / n


def single_insert(add, items):
    def run():
        for x in items:
            add(x)
    return run


def single_lookup(has, items):
    def run():
        for x in items:
            has(x)
    return run


def measure(make, items, others):
    """Seconds per item of each way of calling a filter that `make()` answers empty
    (insert, lookup) x (single, batch). Lookups ask for half inserted, half other items."""
    asked = items[: len(items) // 2] + others[: len(items) // 2]
    out = {}
    f = make()
    out["single insert"] = repeat(lambda: per_item(single_insert(f.insert, items), len(items)))
    out["batch insert"] = repeat(lambda: per_item(lambda: f.insert_many(items), len(items)))
    out["single lookup"] = repeat(lambda: per_item(single_lookup(f.contains, asked), len(asked)))
    out["batch lookup"] = repeat(lambda: per_item(lambda: f.contains_many(asked), len(asked)))
    return out


def measure_rbloom(n, items, others):
    asked = items[: len(items) // 2] + others[: len(items) // 2]
    b = rbloom.Bloom(n, RATE)
    return {
        "single insert": repeat(lambda: per_item(single_insert(b.add, items), len(items))),
        "batch insert": repeat(lambda: per_item(lambda: b.update(items), len(items))),
        "single lookup": repeat(lambda: per_item(single_lookup(b.__contains__, asked), len(asked))),
        "batch lookup": repeat(lambda: per_item(lambda: [x in b for x in asked], len(asked))),
    }


def main():
    items = [b"item-%011d" % i for i in range(ITEMS)]  # 16 bytes each
    others = [b"else-%011d" % i for i in range(ITEMS)]
    with tempfile.TemporaryDirectory() as scratch:
        bits, hashes = _quenlor.BloomFilter.suggest_config(ITEMS, RATE)
        plain = measure(lambda: _quenlor.BloomFilter(os.path.join(scratch, "plain"), bits, hashes), items, others)
        bbits, bhashes = _quenlor.BlockedBloomFilter.suggest(ITEMS, RATE)
        blocked = measure(lambda: _quenlor.BlockedBloomFilter(os.path.join(scratch, "blocked"), bbits, bhashes),
                          items, others)
    peer = measure_rbloom(ITEMS, items, others) if rbloom else None

    tables = []
    for what in ("single insert", "batch insert", "single lookup", "batch lookup"):
        t = Table(f"{what.capitalize()}, per 16-byte item: {ITEMS:,} items at a 1% target rate", seconds,
                  lower_is_better=True)
        t.add("BloomFilter", plain[what], ours=True)
        t.add("BlockedBloomFilter", blocked[what], ours=True)
        if peer:
            t.add("rbloom.Bloom" + (" (a list of `in`)" if what == "batch lookup" else ""), peer[what])
        tables.append(t)

    tiny_items, tiny_others = items[:TINY_KEYS], others[:TINY_KEYS]
    tiny = measure(_quenlor.TinyBloom, tiny_items * 1000, tiny_others * 1000)
    tiny_peer = None
    if rbloom:
        tiny_peer = measure_rbloom(TINY_KEYS, tiny_items * 1000, tiny_others * 1000)
    for what in ("single insert", "single lookup", "batch lookup"):
        t = Table(f"TinyBloom, {what}, per 16-byte key: {TINY_KEYS} keys, rbloom sized alike", seconds,
                  lower_is_better=True)
        t.add("TinyBloom", tiny[what], ours=True)
        if tiny_peer:
            t.add("rbloom.Bloom" + (" (a list of `in`)" if what == "batch lookup" else ""), tiny_peer[what])
        tables.append(t)

    for t in tables:
        t.print()
    save(__file__, tables, notes=(
        "Ours keep their bits in a shared mapped file and hash the item's bytes with a fixed hash every process "
        "agrees on; rbloom keeps private memory and uses Python's own (cached) hash. rbloom has no batch lookup, so "
        "its row there is a list comprehension of `in`."))


if __name__ == "__main__":
    main()
