"""QosPolicy and QosSnapshot: settings, presets, parsers and the advice."""
import threading

import pytest

LATENCY = "a latency is a number of seconds that is not negative"


def test_defaults_and_repr(q):
    p = q.QosPolicy()
    assert (p.durability, p.reliability, p.keep_last, p.max_latency, p.ordering) == (
        "volatile", "best_effort", 1024, 0.1, "per_producer")
    assert repr(p) == "<quenlor.QosPolicy volatile best_effort ordering=per_producer>"
    assert repr(p.snapshot()) == "<quenlor.QosSnapshot volatile best_effort ordering=per_producer>"


@pytest.mark.parametrize("keep_last", [None, 0, 4_294_967_295])
def test_keep_last_kept_as_given(q, keep_last):
    p = q.QosPolicy(keep_last=keep_last)
    assert p.keep_last == keep_last and p.snapshot().keep_last == keep_last
    p.keep_last = 7
    assert p.keep_last == 7


@pytest.mark.parametrize("value, expected", [(-0.0, 0.0), (0.1, 0.1), (0, 0.0), (2.0**63, None)])
def test_max_latency_accepted(q, value, expected):
    if value == 2.0**63:
        # 2^63 s has no nanosecond count: it saturates at the largest u64.
        assert q.QosPolicy(max_latency=value).max_latency == pytest.approx((2**64 - 1) / 1e9)
        return
    p = q.QosPolicy(max_latency=value)
    assert p.max_latency == expected
    p.max_latency = value
    assert p.max_latency == expected


@pytest.mark.parametrize("value", [-1, -1e-12, float("nan"), float("inf"), float("-inf"), 2.0**64, 1e300])
def test_max_latency_refused(q, value):
    with pytest.raises(ValueError) as made:
        q.QosPolicy(max_latency=value)
    p = q.QosPolicy()
    with pytest.raises(ValueError) as set_:
        p.max_latency = value
    assert p.max_latency == 0.1  # unchanged
    for info in (made, set_):
        assert str(info.value) == LATENCY
        # A value that is not negative (NaN, or one past the largest latency) says why in a note.
        assert (getattr(info.value, "__notes__", []) != []) == (not value < 0)


def test_wrong_types(q):
    p = q.QosPolicy()
    with pytest.raises(TypeError) as e:
        p.max_latency = "soon"
    assert "while processing 'seconds'" in e.value.__notes__
    for kwargs in ({"durability": 1}, {"keep_last": "x"}, {"max_latency": "x"}):
        with pytest.raises(TypeError):
            q.QosPolicy(**kwargs)
    with pytest.raises(OverflowError):
        q.QosPolicy(keep_last=2**32)
    with pytest.raises(OverflowError):
        q.QosPolicy(keep_last=-1)
    with pytest.raises(TypeError):
        p.snapshot().recommends_locale_change(1)
    with pytest.raises(TypeError):
        q.QosSnapshot()


@pytest.mark.parametrize("call, message", [
    (lambda q: q.QosPolicy(durability="Volatile"),
     "unknown durability Volatile, expected volatile, transient or persistent"),
    (lambda q: q.QosPolicy(reliability="reliable "),
     "unknown reliability reliable , expected best_effort or reliable"),
    (lambda q: setattr(q.QosPolicy(), "ordering", "fifo"),
     "unknown ordering fifo, expected per_producer or global_fifo"),
    (lambda q: q.QosPolicy().snapshot().recommends_ordering_change("fifo"),
     "unknown ordering fifo, expected per_producer or global_fifo"),
    (lambda q: q.QosPolicy().snapshot().recommends_locale_change("ANON"),
     "unknown locale ANON, expected anon, file or shmfs"),
    # The durability check comes before the latency check.
    (lambda q: q.QosPolicy(durability="x", max_latency=-1),
     "unknown durability x, expected volatile, transient or persistent"),
])
def test_parser_refusals(q, call, message):
    with pytest.raises(ValueError) as e:
        call(q)
    assert str(e.value) == message


@pytest.mark.parametrize("preset, settings, advice", [
    ("streaming", ("volatile", "best_effort", 1024, 0.1), {"anon": None, "file": "anon", "shmfs": "anon"}),
    ("persistent_log", ("persistent", "reliable", None, 5.0), {"anon": "file", "file": None, "shmfs": "file"}),
    ("reliable_pubsub", ("transient", "reliable", None, 1.0), {"anon": "shmfs", "file": "shmfs", "shmfs": None}),
])
def test_presets_and_locale_advice(q, preset, settings, advice):
    p = getattr(q.QosPolicy, preset)()
    assert (p.durability, p.reliability, p.keep_last, p.max_latency, p.ordering) == (*settings, "per_producer")
    s = p.snapshot()
    for current, answer in advice.items():
        assert s.recommends_locale_change(current) == answer


def test_ordering_advice_and_snapshot_is_frozen(q):
    p = q.QosPolicy()
    before = p.snapshot()
    p.ordering = "global_fifo"
    p.durability = "persistent"
    after = p.snapshot()
    assert after.recommends_ordering_change("per_producer") == "global_fifo"
    assert after.recommends_ordering_change("global_fifo") is None
    assert before.ordering == "per_producer" and before.durability == "volatile"
    assert before.recommends_ordering_change("global_fifo") == "per_producer"
    with pytest.raises(AttributeError):
        before.ordering = "global_fifo"


def test_setters_and_snapshots_from_threads(q):
    """Settings are words of their own: a snapshot taken while setters run copies each whole."""
    p = q.QosPolicy()
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            p.durability = "persistent"
            p.max_latency = 5.0
            p.durability = "volatile"
            p.max_latency = 0.1

    t = threading.Thread(target=flip)
    t.start()
    try:
        for _ in range(20_000):
            s = p.snapshot()
            assert s.durability in ("persistent", "volatile") and s.max_latency in (5.0, 0.1)
    finally:
        stop.set()
        t.join(timeout=10)
