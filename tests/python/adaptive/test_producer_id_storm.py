"""Producer ids under random kills, drops, resizes and moves, judged by an ordered record of
who holds what (producer_id_storm.py says how): no id is granted while a live handle holds it,
and every id is free again once every holder is gone.

QUENLOR_ID_STORM_SECONDS (5) sets the length of each class's run; longer runs, beside load
and pid churn, go by hand through producer_id_storm.py."""
import os

import pytest

from producer_id_storm import KINDS, MAX_PRODUCERS, run

SECONDS = float(os.environ.get("QUENLOR_ID_STORM_SECONDS", "5"))


# Enough to mean something, of each line of the record before the run's end: grants,
# kills, registrants that ended holding their id, drops, and changes of the ring (none on
# a Ring). A slow machine runs longer for them.
AT_LEAST = {"G": 100, "K": 12, "X": 20, "D": 20}


@pytest.mark.parametrize("kind", KINDS)
def test_no_producer_id_is_granted_while_a_live_handle_holds_it(kind, scratch):
    at_least = AT_LEAST if kind == "ring" else dict(AT_LEAST, M=10)
    faults, counts = run(kind, SECONDS, seed=KINDS.index(kind) + 1, scratch=scratch, at_least=at_least)
    assert faults == []
    assert counts["free_at_end"] == list(range(MAX_PRODUCERS))
    names = {"G": "grants", "K": "kills", "X": "exits", "D": "drops", "M": "changes"}
    assert all(counts[names[k]] >= n for k, n in at_least.items()), counts
