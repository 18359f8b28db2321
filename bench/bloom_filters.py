"""The Bloom filters against rbloom, the filter a Python user would pick instead (its
bits in private memory, its items hashed with Python's hash). Every filter is sized for
the same number of items at the same target rate; the figures are nanoseconds per item,
for one call per item and for one call per run of items. Then the same on filters sized
for 16 M items, far larger than the caches, where the blocked filter's one cache line per
item should tell against the plain filter's one line per hash.

    python bench/bloom_filters.py
    QUENLOR_BENCH_SCALE=0.2 python ...   # fewer items
"""
import os
import random
import tempfile
import time

import _quenlor
from _table import Table, in_turns, load_note, repeat, save, seconds

try:
    import rbloom
except ImportError:  # the comparison is skipped, ours are still measured
    rbloom = None

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
ITEMS = max(20_000, int(1_000_000 * SCALE))
RATE = 0.01
TINY_KEYS = _quenlor.TinyBloom.suggested_capacity
BIG = max(1_000_000, int(16_000_000 * SCALE))  # the items the large filters are sized for
RUN = 1_000_000  # items per insert_many or contains_many call on the large filters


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


def measure_big(scratch):
    """Seconds per item on filters sized for BIG items (rbloom's too): filling them with
    BIG items in runs of RUN, then lookups of RUN present items picked at random, one call
    per run and one call per item, each way in turn."""
    bits, hashes = _quenlor.BloomFilter.suggest_config(BIG, RATE)
    bbits, bhashes = _quenlor.BlockedBloomFilter.suggest(BIG, RATE)
    plain = _quenlor.BloomFilter(os.path.join(scratch, "big-plain"), bits, hashes)
    blocked = _quenlor.BlockedBloomFilter(os.path.join(scratch, "big-blocked"), bbits, bhashes)
    peer = rbloom.Bloom(BIG, RATE) if rbloom else None
    fillers = {"plain": plain.insert_many, "blocked": blocked.insert_many}
    if peer is not None:  # an empty rbloom.Bloom is false
        fillers["peer"] = peer.update
    fill = {label: [] for label in fillers}
    for lo in range(0, BIG, RUN):
        run = [b"item-%011d" % i for i in range(lo, min(BIG, lo + RUN))]
        for label, insert in fillers.items():
            fill[label].append(per_item(lambda: insert(run), len(run)))
    rng = random.Random(62)
    asked = [b"item-%011d" % rng.randrange(BIG) for _ in range(RUN)]
    ways = {
        "blocked run": lambda: per_item(lambda: blocked.contains_many(asked), len(asked)),
        "plain run": lambda: per_item(lambda: plain.contains_many(asked), len(asked)),
        "blocked one": lambda: per_item(single_lookup(blocked.contains, asked), len(asked)),
        "plain one": lambda: per_item(single_lookup(plain.contains, asked), len(asked)),
    }
    if peer is not None:
        ways["peer one"] = lambda: per_item(single_lookup(peer.__contains__, asked), len(asked))
    return fill, in_turns(ways)


def big_tables(fill, lookups):
    lookup = f"Lookups of present 16-byte items, filters sized for {BIG:,} items at a 1% target rate"
    plain_form = " (ours: the plain form)"
    runs = Table(f"{lookup}, one call per run of {RUN:,} (per item)", seconds, lower_is_better=True)
    runs.add("BlockedBloomFilter.contains_many", lookups["blocked run"], ours=True)
    runs.add("BloomFilter.contains_many" + plain_form, lookups["plain run"])
    singles = Table(f"{lookup}, one call per item", seconds, lower_is_better=True)
    singles.add("BlockedBloomFilter.contains", lookups["blocked one"], ours=True)
    singles.add("BloomFilter.contains" + plain_form, lookups["plain one"])
    if "peer one" in lookups:
        runs.add("rbloom.Bloom `in`, one call per item (no batch lookup)", lookups["peer one"])
        singles.add("rbloom.Bloom `in`", lookups["peer one"])
    filling = Table(f"Filling filters sized for {BIG:,} items, runs of {RUN:,} 16-byte items per call "
                    "(per item; each run's figure is one sample)", seconds, lower_is_better=True)
    filling.add("BloomFilter.insert_many", fill["plain"], ours=True)
    filling.add("BlockedBloomFilter.insert_many", fill["blocked"], ours=True)
    if "peer" in fill:
        filling.add("rbloom.Bloom.update", fill["peer"])
    return [runs, singles, filling]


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
        big = measure_big(scratch)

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

    tables += big_tables(*big)

    for t in tables:
        t.print()
    save(__file__, tables, notes=(
        "Ours keep their bits in a shared mapped file and hash the item's bytes with a fixed hash every process "
        "agrees on; rbloom keeps private memory and uses Python's own (cached) hash. rbloom has no batch lookup, so "
        "its row there is a list comprehension of `in`. On the filters sized for 16 M items a lookup that misses "
        "the caches costs one memory access for the blocked filter and one per hash for the plain one; a run "
        "asks for each item's lines a few items ahead, so their misses overlap, while one call per item waits "
        "out its misses in turn: there the plain filter's independent loads overlap inside one lookup and the "
        "call itself is a fixed share of both. " + load_note()))


if __name__ == "__main__":
    main()
