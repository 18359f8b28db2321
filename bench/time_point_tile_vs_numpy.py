"""TimePointTile and VersionChain against the same questions answered with NumPy.

From Python, one call each: `visible_mask` (which of sixteen stamped places a reader at a
version sees) and `visible` (those places' versions and values) on a tile with every place
taken, against the same comparison done with NumPy over an array of the sixteen versions
(the mask as one dot product of the compare with the bit weights; the places by
`flatnonzero`). Then `VersionChain.read_at` answering from 100 versions deep, against
NumPy's `searchsorted` over the hundred versions.

    python bench/time_point_tile_vs_numpy.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import os
import tempfile

import _quenlor
from _table import Table, per_call, save, seconds

try:
    import numpy as np
except ImportError:  # installed by `make bench` (bench/requirements.txt)
    np = None

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
CALLS = max(20_000, int(300_000 * SCALE))


def main():
    with tempfile.TemporaryDirectory() as scratch:
        tile = _quenlor.TimePointTile(os.path.join(scratch, "tile"))
        stamps = [10 * (i + 1) for i in range(16)]
        for v in stamps:
            tile.insert(v, b"v" * 16)
        chain = _quenlor.VersionChain(os.path.join(scratch, "chain"), 128)
        for v in range(1, 101):
            chain.push(v, b"c" * 16)
        env = {"tile": tile, "chain": chain, "r": 85}

        masks = Table("visible_mask: which of 16 places a reader sees, one call", seconds, lower_is_better=True)
        places = Table("visible: the places a reader sees with their values, one call", seconds,
                       lower_is_better=True)
        chains = Table("A value 100 versions deep, one call", seconds, lower_is_better=True)
        masks.add("TimePointTile.visible_mask", per_call("tile.visible_mask(r)", env, CALLS), ours=True)
        places.add("TimePointTile.visible", per_call("tile.visible(r)", env, CALLS), ours=True)
        chains.add("VersionChain.read_at", per_call("chain.read_at(1)", env, CALLS), ours=True)
        if np is not None:
            env.update(np=np, versions=np.array(stamps, dtype=np.uint64), taken=np.ones(16, dtype=bool),
                       weights=1 << np.arange(16, dtype=np.uint64), values=[b"v" * 16] * 16,
                       deep=np.arange(1, 101, dtype=np.uint64), deep_values=[b"c" * 16] * 100,
                       reader=np.uint64(85), one=np.uint64(1))
            masks.add("NumPy compare and dot", per_call("int(((versions <= reader) & taken) @ weights)", env, CALLS))
            places.add("NumPy compare and flatnonzero",
                       per_call("[(int(versions[i]), values[i]) for i in np.flatnonzero((versions <= reader) & taken)]",
                                env, CALLS))
            chains.add("NumPy searchsorted", per_call("deep_values[int(np.searchsorted(deep, one, 'right')) - 1]",
                                                      env, CALLS))
        for table in (masks, places, chains):
            table.print()
        save(__file__, [masks, places, chains],
             notes="Every figure includes the cost of one call from Python. The tile compares with the "
                   "widest vector form this processor offers; NumPy works on arrays already in process "
                   "memory, the tile and chain read a mapped file other processes may write.")


if __name__ == "__main__":
    main()
