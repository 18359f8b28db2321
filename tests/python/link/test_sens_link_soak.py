"""The link's soak: readers killed, dropped and started again, senders killed
and started again at their address or a new port, blackouts both ways, all in
processes of their own through a relay that loses, reorders and duplicates a
little; then a quiet close, which returns. What the readers handed out is held
to what the link promises (see link_soak.py). Short here; by hand, a quarter
of an hour per code with blackouts of 5-20 s:

    QUENLOR_LINK_SOAK_SECONDS=900 pytest tests/python/link/test_sens_link_soak.py
"""
import dataclasses
import gc
import os
import threading
import types

import pytest

from link_soak import Life, Plan, SenderLife, Soak, check, judge, reader_lives

CODES = ["rs", "rlc", None]
SECONDS = float(os.environ.get("QUENLOR_LINK_SOAK_SECONDS", "12"))


# The three codes' soaks run side by side (each has its own reader, sender and
# relay processes, mostly waiting out their events), started by the first test
# that asks, so the file takes about as long as one of them; each code's test
# then judges its own.
@pytest.fixture(scope="module")
def soaks(tmp_path_factory):
    reports = {}
    dirs = {code: tmp_path_factory.mktemp(f"soak-{code}") for code in CODES}  # (the factory is one thread's)

    def soak(code):
        try:
            reports[code] = check(Soak(Plan.from_environment(code), dirs[code]).run())
        except BaseException as e:  # raised by that code's test
            reports[code] = e

    # A collection runs on the thread that sets it off, and would drop there what
    # an earlier test left in a cycle, a link end among it, which may only be
    # dropped on its own thread: the garbage goes here first, and none is
    # collected until the soaks have ended.
    gc.collect()
    gc.disable()
    try:
        threads = [threading.Thread(target=soak, args=(code,)) for code in CODES]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=SECONDS + 240)
    finally:
        gc.enable()
    return reports


@pytest.mark.timeout(SECONDS + 300)
@pytest.mark.parametrize("code", CODES)
def test_both_ends_killed_through_blackouts_hand_out_only_what_the_link_allows(soaks, code):
    assert code in soaks, "the soak did not end"
    report = soaks[code]
    if isinstance(report, BaseException):
        raise report
    print(report.text())
    assert not report.faults, report.text()


def _life(name, how, end, *polls):
    """A reader's life: `polls` are (time, label, first, last) runs of items."""
    return Life(name, 0.0, end, how, [(t, [f"{label}-{i}" for i in range(a, b + 1)]) for t, label, a, b in polls])


def _senders(*lives):
    return {s.label: s for s in lives}


CLOSED_20 = SenderLife("s0", 0.0, 20, "closed", 9.0)

# What the checker makes of small records: (case, code, reader lives, senders,
# blackouts, the reason a repeat is allowed or the start of the fault).
JUDGED = [
    ("each item once", "rs",
     [_life("a", "killed", 5.0, (1.0, "s0", 0, 9)), _life("b", "dropped", 9.0, (6.0, "s0", 10, 19))],
     _senders(CLOSED_20), [], None),
    ("a poll the kill followed at once", "rs",
     [_life("a", "killed", 5.0, (4.9, "s0", 0, 9)), _life("b", "dropped", 9.0, (6.0, "s0", 5, 19))],
     _senders(CLOSED_20), [], "polled just before the reader was killed"),
    ("a poll whose acknowledgement had time to cross", "rs",
     [_life("a", "killed", 5.0, (1.0, "s0", 0, 9)), _life("b", "dropped", 9.0, (6.0, "s0", 5, 19))],
     _senders(CLOSED_20), [], "b handed out s0-5 again"),
    ("a poll in the blackout the reader was killed in", "rs",
     [_life("a", "killed", 6.0, (4.0, "s0", 0, 9)), _life("b", "dropped", 15.0, (11.0, "s0", 5, 19))],
     _senders(CLOSED_20), [(3.0, 10.0)], "polled in the blackout the reader was killed in"),
    ("a poll before the blackout, acknowledged before it", "rs",
     [_life("a", "killed", 6.0, (1.0, "s0", 0, 9)), _life("b", "dropped", 15.0, (11.0, "s0", 5, 19))],
     _senders(CLOSED_20), [(3.0, 10.0)], "b handed out s0-5 again"),
    ("a kill long after the blackout ended", "rs",
     [_life("a", "killed", 8.0, (3.5, "s0", 0, 9)), _life("b", "dropped", 15.0, (11.0, "s0", 5, 19))],
     _senders(CLOSED_20), [(3.0, 4.0)], "b handed out s0-5 again"),
    ("a reader dropped in a blackout", "rlc",
     [_life("a", "dropped", 6.0, (1.0, "s0", 0, 3), (4.0, "s0", 4, 9)),
      _life("b", "dropped", 15.0, (11.0, "s0", 4, 19))],
     _senders(CLOSED_20), [(3.0, 10.0)], "polled in the blackout that took the dropped reader's goodbyes"),
    ("a reader dropped in the light", "rlc",
     [_life("a", "dropped", 6.0, (5.9, "s0", 0, 9)), _life("b", "dropped", 15.0, (11.0, "s0", 9, 19))],
     _senders(CLOSED_20), [], "b handed out s0-9 again"),
    ("the first polls of a sliding sender", "rlc",
     [_life("a", "killed", 3.0, (1.0, "s0", 0, 3), (1.05, "s0", 4, 7)),
      _life("b", "dropped", 9.0, (6.0, "s0", 0, 19))],
     _senders(CLOSED_20), [], "polled before the sliding sender counted acknowledgements"),
    ("the first polls of a block sender", "rs",
     [_life("a", "killed", 3.0, (1.0, "s0", 0, 3), (1.05, "s0", 4, 7)),
      _life("b", "dropped", 9.0, (6.0, "s0", 0, 19))],
     _senders(CLOSED_20), [], "b handed out s0-0 again"),
    ("a repeat within one reader", "rs",
     [_life("a", "dropped", 9.0, (1.0, "s0", 0, 9), (1.0, "s0", 9, 19))],
     _senders(CLOSED_20), [], "a handed out s0-9 after s0-9"),
    ("a gap", "rs",
     [_life("a", "killed", 5.0, (4.99, "s0", 0, 9)), _life("b", "dropped", 9.0, (6.0, "s0", 12, 19))],
     _senders(CLOSED_20), [], "b handed out s0-12 with s0-10..11 never handed out"),
    ("a killed reader's last poll, unrecorded", "rlc",
     [_life("a", "killed", 5.0, (4.9, "s0", 0, 9)), _life("b", "dropped", 9.0, (6.0, "s0", 18, 19))],
     _senders(dataclasses.replace(CLOSED_20, progress=[(4.0, 16)])), [],
     "handed to a killed reader's caller by a poll it had not yet recorded"),
    ("a gap past what had gone by the kill", "rlc",
     [_life("a", "killed", 5.0, (4.9, "s0", 0, 9)), _life("b", "dropped", 9.0, (6.0, "s0", 18, 19))],
     _senders(dataclasses.replace(CLOSED_20, progress=[(4.0, 8), (5.5, 20)])), [],
     "b handed out s0-18 with s0-10..17 never handed out"),
    ("a gap after a dropped reader", "rlc",
     [_life("a", "dropped", 5.0, (4.9, "s0", 0, 9)), _life("b", "dropped", 9.0, (6.0, "s0", 11, 19))],
     _senders(dataclasses.replace(CLOSED_20, progress=[(4.0, 16)])), [],
     "b handed out s0-11 with s0-10..10 never handed out"),
    ("a closed sender's last items never handed out", "rs",
     [_life("a", "dropped", 9.0, (1.0, "s0", 0, 17))],
     _senders(CLOSED_20), [], "s0 closed (closed) with 20 items sent, of which 18"),
    ("a killed sender's last items never handed out", "rs",
     [_life("a", "killed", 5.0, (1.0, "s0", 0, 9)), _life("b", "dropped", 9.0, (6.0, "s1", 0, 19))],
     _senders(SenderLife("s0", 0.0, 30, "killed", 3.0), SenderLife("s1", 3.0, 20, "closed", 9.0)), [], None),
    ("a dead sender's items after its successor's", "rs",
     [_life("a", "dropped", 9.0, (1.0, "s0", 0, 9), (2.0, "s1", 0, 19), (3.0, "s0", 10, 10))],
     _senders(SenderLife("s0", 0.0, 30, "killed", 3.0), SenderLife("s1", 3.0, 20, "closed", 9.0)), [],
     "a handed out s0-10 after a later sender's items"),
    ("an item never sent", "rs",
     [_life("a", "dropped", 9.0, (1.0, "s0", 0, 19), (2.0, "t9", 0, 0))],
     _senders(CLOSED_20), [], "a handed out 't9-0', which no sender sent"),
    ("a close that failed", "rs",
     [_life("a", "dropped", 9.0, (1.0, "s0", 0, 19))],
     _senders(SenderLife("s0", 0.0, 20, "close failed", 9.0)), [], "the last sender's close"),
]


@pytest.mark.parametrize("case, code, lives, senders, blackouts, expected", JUDGED, ids=[c[0] for c in JUDGED])
def test_the_checker_allows_exactly_the_repeats_the_link_promises(case, code, lives, senders, blackouts, expected):
    for s in senders.values():
        s.handed_out = 0
    report = judge(code, lives, senders, blackouts, [], None)
    if expected is None:
        assert not report.faults and not report.repeats, report.text()
    elif expected.startswith(("polled", "handed to")):
        assert not report.faults and list(report.repeats) == [expected], report.text()
    else:
        assert any(f.startswith(expected) for f in report.faults), report.text()


# A reader killed while it wrote the long line of a poll that ended one
# sender's items and began those of the sender started again at its address:
# its short lines, one for each sender's run, still say what the poll handed
# out; a long line written whole stands in for them. (Before, the one short
# line of such a poll read as its first and last items alone, a gap.)
@pytest.mark.parametrize("written", ["short lines only", "long line too"])
def test_a_killed_readers_poll_across_two_senders_is_read_from_its_short_lines(written):
    lines = [["open", "9", "1.0"], ["polled", "2.0", "3", "s0-7", "s0-9"], ["polled", "2.0", "2", "s1-0", "s1-1"]]
    if written == "long line too":
        lines.append(["got", "2.0", "s0-7", "s0-8", "s0-9", "s1-0", "s1-1"])
    soak = types.SimpleNamespace(readers=[types.SimpleNamespace(lines=lambda: lines, killed_at=3.0)])
    [life] = reader_lives(soak)
    assert [item for _, items in life.polls for item in items] == ["s0-7", "s0-8", "s0-9", "s1-0", "s1-1"]
