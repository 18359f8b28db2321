"""Producer ids under random kills, drops, resizes and moves, judged by an ordered record of
who holds what (producer_id_storm.py says how): no id is granted while a live handle holds it,
and every id is free again once every holder is gone.

QUENLOR_ID_STORM_SECONDS (5) sets the length of each class's run; longer runs, beside load
and pid churn, go by hand through producer_id_storm.py."""
import os

import pytest

from producer_id_storm import KINDS, MAX_PRODUCERS, run

SECONDS = float(os.environ.get("QUENLOR_ID_STORM_SECONDS", "5"))


@pytest.mark.parametrize("kind", KINDS)
def test_no_producer_id_is_granted_while_a_live_handle_holds_it(kind, scratch):
    faults, counts = run(kind, SECONDS, seed=KINDS.index(kind) + 1, scratch=scratch)
    assert faults == []
    assert counts["free_at_end"] == list(range(MAX_PRODUCERS))
    # Enough happened to mean something: kills, ended registrants, drops, and the ring changed.
    assert counts["grants"] > 100 and counts["kills"] > 5 and counts["exits"] > 20 and counts["drops"] > 20
    assert counts["changes"] > 10 or kind == "ring"
