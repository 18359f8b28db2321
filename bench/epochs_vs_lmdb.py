"""The epoch table against LMDB's reader table, which does the same job: holding
reclamation back for a reader.

From Python, ns per call: reading the published epoch (`Epochs.now`), taking the next
epoch (`Epochs.advance()`), and a read pin taken and given back (`VersionedSlab.pin()`
and its `release()`, once that class is in the module), against opening and aborting a
read-only transaction in LMDB (py-lmdb), which claims and frees a slot of its reader
table.

    python bench/epochs_vs_lmdb.py
    QUENLOR_BENCH_SCALE=0.2 python ...           # shorter runs
"""
import os
import tempfile

import _quenlor
from _table import Table, per_call, save, seconds

try:
    import lmdb
except ImportError:  # installed by `make bench` (bench/requirements.txt)
    lmdb = None

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
CALLS = max(20_000, int(500_000 * SCALE))


def main():
    with tempfile.TemporaryDirectory() as scratch:
        epochs = _quenlor.Epochs(os.path.join(scratch, "epochs"), 16)
        env = {"e": epochs}
        table = Table("A reader's registration, one call from Python", seconds, lower_is_better=True)
        if hasattr(_quenlor, "VersionedSlab"):
            env["slab"] = _quenlor.VersionedSlab(os.path.join(scratch, "slab"), 16,
                                                 epochs_path=os.path.join(scratch, "epochs"))
            table.add("VersionedSlab.pin() and release()", per_call("slab.pin().release()", env, CALLS), ours=True)
        table.add("Epochs.now", per_call("e.now", env, CALLS), ours=True)
        table.add("Epochs.advance()", per_call("e.advance()", env, CALLS), ours=True)
        if lmdb is not None:
            db = lmdb.open(os.path.join(scratch, "lmdb"), map_size=1 << 20, max_readers=126)
            env["db"] = db
            table.add("LMDB read transaction begun and aborted", per_call("db.begin().abort()", env, CALLS))
        table.print()
        tables = [table]
        if lmdb is not None:
            db.close()
        save(__file__, tables,
             notes="Every figure includes the cost of one call from Python. LMDB's begin and abort "
                   "claim and free a slot of its reader table, as a pin does in the epoch table.")


if __name__ == "__main__":
    main()
