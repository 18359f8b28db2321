"""The link's eight estimator classes: their worked examples to the last digit,
and every refusal leaving the estimator as it was."""
import math
import struct
import time

import pytest


def f32(x):
    """x rounded to single precision and widened back."""
    return struct.unpack("f", struct.pack("f", x))[0]


# ---- fresh estimators ----------------------------------------------------------------

FRESH = {
    "LossBursts": ({"samples": 0, "steady_loss": None, "mean_run_length": None, "transition_rates": None},
                   "<quenlor.LossBursts not enough yet>"),
    "LossKind": ({"congestion_share": 0.0, "delay_spread": 0.0}, "<quenlor.LossKind congestion share 0.00>"),
    "RoundTripShape": ({"samples": 0, "two_groups": None, "wireless_confidence": 0.0},
                       "<quenlor.RoundTripShape wireless confidence 0.00>"),
    "Timing": ({"jitter": 0.0, "spacing": 0.0, "trend": 0.0, "clock_skew": 0.0, "trend_debiased": 0.0, "samples": 0},
               "<quenlor.Timing jitter 0.0us over 0 samples>"),
    "Periodicity": ({"period": None, "seconds_to_next": None}, "<quenlor.Periodicity no beat found>"),
    "PathChanges": ({"route_movement": 0.0, "marked_share": 0.0, "last": None}, "<quenlor.PathChanges movement 0.00>"),
    "Capacity": ({"link_capacity": None, "train_rate": None, "available": None, "samples": (0, 0)},
                 "<quenlor.Capacity not enough yet>"),
    "Forecast": ({"mean_rate": 0.0, "next_rate": 0.0}, "<quenlor.Forecast next 0 bits a second>"),
}


@pytest.mark.parametrize("name", FRESH)
def test_a_fresh_estimator_has_nothing_to_say(q, name):
    getters, text = FRESH[name]
    est = getattr(q, name)()
    assert {g: getattr(est, g) for g in getters} == getters
    assert repr(est) == text
    assert type(est).__module__ == "quenlor"


def test_text_signatures_and_keywords(q):
    import inspect
    assert str(inspect.signature(q.Timing)) == "(window=64)"
    assert str(inspect.signature(q.Capacity)) == "(probe_bytes=1400)"
    assert str(inspect.signature(q.LossBursts)) == "()"
    assert q.LossBursts.__doc__.startswith("Whether losses arrive alone or in runs, and how long a run lasts.")
    assert q.Forecast.__doc__ == "What the next interval's traffic is likely to be, from what the last ones were."
    t = q.Timing(window=2)
    t.observe(sent=1, received=5)
    assert t.samples == 1
    k = q.LossKind()
    assert k.classify(gap=1, spacing_microseconds=5000.0) == "wireless"


# ---- LossBursts --------------------------------------------------------------------------

def test_loss_bursts_fits_runs_and_isolated_losses(q):
    runs = q.LossBursts()
    assert runs.observe_many([True] * 10 + [False] * 90) == 100
    enter, leave = runs.transition_rates
    assert enter == pytest.approx(0.0101, abs=1e-4) and leave == pytest.approx(0.0909, abs=1e-4)
    assert runs.mean_run_length == pytest.approx(11.0)
    assert runs.steady_loss == pytest.approx(0.1)
    assert repr(runs) == "<quenlor.LossBursts runs of 11.0>"

    alone = q.LossBursts()
    alone.observe_many([i % 10 == 0 for i in range(100)])
    assert alone.transition_rates == pytest.approx((0.1, 0.9))
    assert alone.mean_run_length == pytest.approx(1.11, abs=0.01)


@pytest.mark.parametrize("verdicts", [[True] * 50 + [False] * 49, [True] * 7 + [False] * 993, [True] * 100])
def test_loss_bursts_needs_enough_items_and_losses(q, verdicts):
    est = q.LossBursts()
    est.observe_many(verdicts)
    assert est.steady_loss is None and est.transition_rates is None
    assert repr(est) == "<quenlor.LossBursts not enough yet>"


def test_loss_bursts_clamps_long_runs_and_counts_pairs_across_calls(q):
    est = q.LossBursts()
    est.observe_many([True] * 500 + [False] * 9500)
    assert est.mean_run_length == 64.0
    tail = [False, True] * 6 + [False] * 86  # six isolated losses after the pair
    split = q.LossBursts()
    split.observe(True)
    split.observe_many([True])
    split.observe_many(tail)
    whole = q.LossBursts()
    whole.observe_many([True, True] + tail)
    apart = q.LossBursts()
    apart.observe_many([True, False] + tail[:-1] + [True])  # the same losses, none adjacent
    assert split.samples == whole.samples == apart.samples == 100
    assert split.transition_rates == whole.transition_rates != apart.transition_rates
    assert split.observe_many([]) == 0


# ---- LossKind ----------------------------------------------------------------------------

def test_loss_kind_classifies_by_spacing(q):
    est = q.LossKind()
    assert est.classify(1, 5000.0) == "wireless"
    assert est.congestion_share == 0.0
    est = q.LossKind()
    est.observe_spacing(1000.0)
    est.observe_spacing(0.0)  # changes nothing
    cases = [(1, 2250.0, "congestion"), (1, 2249.0, "wireless"), (0, 2250.0, "congestion"),
             (2, 3249.0, "wireless"), (2, 3250.0, "congestion")]
    for gap, spacing, kind in cases:
        assert est.classify(gap, spacing) == kind, (gap, spacing)


def test_loss_kind_share_in_single_precision(q):
    est = q.LossKind()
    est.observe_spacing(1000.0)
    est.classify(1, 5000.0)
    assert est.congestion_share == 0.125
    est.classify(1, 5000.0)
    assert est.congestion_share == 0.234375
    est.classify(1, 1000.0)
    assert est.congestion_share == f32(0.205078125)
    assert repr(est) == "<quenlor.LossKind congestion share 0.21>"


def test_loss_kind_standing_queue_after_the_32nd_delay(q):
    est = q.LossKind()
    est.observe_delay(100.0)
    for _ in range(31):
        est.observe_delay(1200.0)
    assert est.classify(1, 1.0) == "wireless"  # the 100 is still in the window
    est.observe_delay(1200.0)
    assert est.classify(1, 1.0) == "congestion"
    est.observe_delay(400.0)
    assert est.classify(1, 1.0) == "wireless"


def test_loss_kind_delay_spread(q):
    est = q.LossKind()
    est.observe_delay(100.0)
    assert est.delay_spread == 0.0
    est.observe_delay(350.0)
    assert est.delay_spread == 250.0


# ---- RoundTripShape ------------------------------------------------------------------------

@pytest.mark.parametrize("values", [[10000] * 15 + [30000] * 15, [10000.0] * 25 + [30000.0] * 5])
def test_two_valued_round_trips_score_one(q, values):
    est = q.RoundTripShape()
    assert est.observe_many(values) == 30
    assert est.two_groups == pytest.approx(1.0)
    assert est.wireless_confidence == 1.0
    assert repr(est) == "<quenlor.RoundTripShape wireless confidence 1.00>"


def test_round_trip_shape_needs_thirty_unequal_values(q):
    est = q.RoundTripShape()
    est.observe_many([5.0] * 29)
    assert est.two_groups is None
    est.observe(5.0)
    assert est.samples == 30 and est.two_groups is None and est.wireless_confidence == 0.0
    est.observe(-0.0)  # accepted


def test_one_normal_cluster_is_not_wireless(q):
    import random
    rng = random.Random(5)
    est = q.RoundTripShape()
    est.observe_many([max(0.0, rng.gauss(20000, 1000)) for _ in range(1000)])
    assert est.two_groups == pytest.approx(1 / 3, abs=0.05)
    assert est.wireless_confidence == 0.0


# ---- Timing ------------------------------------------------------------------------------

def test_timing_trend_and_skew_of_a_steady_climb(q):
    est = q.Timing()
    est.observe(0, 1000)
    assert (est.samples, est.jitter, est.spacing) == (1, 0.0, 0.0)
    for i in range(1, 10):
        est.observe(1000 * i, 1000 * i + 1000 + 10 * i)
    assert est.trend == pytest.approx(10 / 1010, abs=1e-7)
    assert est.clock_skew == pytest.approx(10 / 1010, abs=1e-7)
    assert est.trend_debiased == pytest.approx(0.0, abs=1e-12)


def test_timing_queue_filling_at_the_end(q):
    est = q.Timing()
    for i, delay in enumerate([1000] * 8 + [1500, 2000]):
        est.observe(1000 * i, 1000 * i + delay)
    assert est.trend == pytest.approx(0.07576, abs=1e-5)
    assert est.clock_skew == 0.0
    assert est.trend_debiased == pytest.approx(0.07576, abs=1e-5)


def test_timing_window_and_odd_times(q):
    est = q.Timing(window=4)
    for i in range(10):
        est.observe(1000 * i, 1000 * i + (5000 if i >= 6 else 1000 * i))
    assert est.samples == 4
    assert est.trend == 0.0  # the last four all have delay 5000
    same = q.Timing()
    same.observe(0, 500)
    same.observe(100, 500)
    assert same.trend == 0.0
    # A receive time that goes backwards gives a negative spacing, not a huge one.
    back = q.Timing()
    back.observe(0, 10_000)
    back.observe(1000, 9_000)
    assert back.spacing == -1000 / 16
    extreme = q.Timing()
    extreme.observe(2**64 - 1, 0)
    extreme.observe(0, 2**64 - 1)
    assert math.isfinite(extreme.trend) and math.isfinite(extreme.jitter)
    assert repr(back) == "<quenlor.Timing jitter 125.0us over 2 samples>"


# ---- Periodicity -------------------------------------------------------------------------

def feed_beat(est, every):
    """Delays every 100 ms for 30 s (t = 0 to 29.9 s): 5000 in every `every`-th
    half-second bucket, 1000 otherwise."""
    for i in range(300):
        at = i * 100_000
        est.observe(5000.0 if (at // 500_000) % every == 0 else 1000.0, at)


@pytest.mark.parametrize("every, period, strength, to_next", [(10, 5.0, 0.833, 1.0), (4, 4.0, 0.866, 3.0)])
def test_periodicity_finds_the_beat(q, every, period, strength, to_next):
    est = q.Periodicity()
    feed_beat(est, every)
    got, got_strength = est.period
    assert got == period and got_strength == pytest.approx(strength, abs=1e-3)
    assert est.seconds_to_next == to_next
    assert repr(est) == f"<quenlor.Periodicity every {period:.3f}s>"


def test_periodicity_needs_sixteen_unequal_buckets(q):
    short = q.Periodicity()
    for i in range(76):  # 7.6 s: 15 closed buckets
        short.observe(5000.0 if i % 7 == 0 else 10.0, i * 100_000)
    assert short.period is None and short.seconds_to_next is None
    flat = q.Periodicity()
    for i in range(600):
        flat.observe(1000.0, i * 100_000)
    assert flat.period is None


def test_periodicity_answers_the_strongest_lag_not_the_first_positive(q):
    # A beat of 12 buckets: lag 8 correlates a little, lag 12 fully.
    est = q.Periodicity()
    for b in range(100):
        est.observe(5000.0 if b % 12 in (0, 4) else 1000.0, b * 500_000)
    assert est.period[0] == 6.0


def test_periodicity_skipped_time(q):
    est = q.Periodicity()
    est.observe(1000.0, 0)
    est.observe(2000.0, 10_000_000)  # 20 buckets of 1000, a new one at 10 s
    est.observe(2000.0, 10_499_999)
    assert est.period is None
    # A jump to the end of time returns at once and keeps every answer defined.
    start = time.monotonic()
    est.observe(3000.0, 2**63)
    est.observe(3000.0, 2**64 - 1)
    assert time.monotonic() - start < 1.0
    assert est.period is None


# ---- PathChanges -------------------------------------------------------------------------

def test_path_changes_movement_decays_in_single_precision(q):
    est = q.PathChanges()
    est.observe(60, 0, 4)
    assert est.route_movement == 0.0 and est.last == (60, 0, 4)
    est.observe(60, 0, 5)
    assert est.route_movement == 1.0
    expected = 1.0
    for _ in range(10):
        est.observe(60, 0, 5)
        expected = f32(expected * f32(0.85))
    assert est.route_movement == expected == pytest.approx(0.19687, abs=1e-5)
    est.observe(60, 0, 4)
    assert est.route_movement == 1.0
    assert repr(est) == "<quenlor.PathChanges movement 1.00>"


def test_path_changes_marked_share(q):
    est = q.PathChanges()
    shares = []
    for mark in (3, 3, 3):
        est.observe(60, mark, 4)
        shares.append(est.marked_share)
    expected, share = [], 0.0
    for _ in range(3):
        share = f32(share + f32(f32(1.0 - share) * f32(0.2)))
        expected.append(share)
    assert shares == expected == pytest.approx([0.2, 0.36, 0.488], abs=1e-6)
    for mark, marked in ((2, False), (1, False), (255, True)):
        fresh = q.PathChanges()
        fresh.observe(1, mark, 1)
        assert (fresh.marked_share > 0) == marked


# ---- Capacity ----------------------------------------------------------------------------

def pairs(est, *gaps):
    for g in gaps:
        est.observe_pair(0, 1000.0)
        est.observe_pair(1, 1000.0 + g)


def test_capacity_median_of_the_pairs(q):
    est = q.Capacity()
    pairs(est, 100, 112, 140)
    assert est.link_capacity == 100000000.0
    two = q.Capacity()
    pairs(two, 100, 112)
    assert two.link_capacity == 106000000.0
    tiny = q.Capacity()
    pairs(tiny, 0.5)
    assert tiny.samples == (0, 0)
    pairs(tiny, 0.6)
    assert tiny.samples == (1, 0)


def test_capacity_pair_opening_and_closing(q):
    est = q.Capacity()
    est.observe_pair(1, 50.0)
    assert est.samples == (0, 0)
    est.observe_pair(0, 100.0)
    est.observe_pair(0, 200.0)
    est.observe_pair(1, 312.0)
    assert est.link_capacity == 1400 * 8 * 1e6 / 112


@pytest.mark.parametrize("spacing, available", [(224, 0.0), (112, 100000000.0), (150, 66071428.6)])
def test_capacity_available_from_a_train(q, spacing, available):
    est = q.Capacity()
    pairs(est, 100, 112, 140)
    for i in range(5):
        est.observe_train(float(i * spacing))
    assert est.available == pytest.approx(available, abs=0.1)
    assert est.samples == (3, 5)
    assert repr(est) == f"<quenlor.Capacity {available:.0f} bits a second free>"
    if spacing == 224:
        assert est.train_rate == 50000000.0


def test_capacity_train_at_one_instant_and_reset(q):
    est = q.Capacity(probe_bytes=1)
    pairs(est, 8)
    for _ in range(3):
        est.observe_train(5.0)
    assert est.train_rate is None and est.available is None
    est.reset()
    assert est.samples == (0, 0) and est.link_capacity is None
    pairs(est, 8)
    assert est.link_capacity == 8 * 1e6 / 8  # the probe size is kept


# ---- Forecast ----------------------------------------------------------------------------

def test_forecast_worked_example(q):
    est = q.Forecast()
    est.observe(1000, 1.0)
    assert est.mean_rate == 8000.0 and est.next_rate == pytest.approx(4163.23, abs=0.01)
    est.observe(1000, 1.0)
    assert est.mean_rate == pytest.approx(8000.0) and est.next_rate == pytest.approx(4271.03, abs=0.01)
    est.observe(2000, 1.0)
    assert est.mean_rate == pytest.approx(11771.94, abs=0.01)
    assert est.next_rate == pytest.approx(6223.39, abs=0.01)
    assert repr(est) == "<quenlor.Forecast next 6223 bits a second>"
    for _ in range(20):
        est.observe(0, 1.0)
    assert est.next_rate == 0.0


def test_forecast_after_empty_intervals_starts_on_the_first_traffic(q):
    est = q.Forecast()
    est.observe(0, 1.0)
    assert (est.mean_rate, est.next_rate) == (0.0, 0.0)
    est.observe(1000, 1.0)  # an estimate and variance of 0 could never move again
    assert est.mean_rate == 8000.0 and est.next_rate == pytest.approx(4163.23, abs=0.01)


# ---- refusals: every message, and the state unchanged ------------------------------------

def primed(q, name):
    """An estimator with some state, so that an unchanged state shows."""
    est = getattr(q, name)()
    feed = {
        "LossBursts": lambda e: e.observe_many([True] * 10 + [False] * 90),
        "LossKind": lambda e: (e.observe_spacing(1000.0), e.observe_delay(10.0), e.observe_delay(30.0),
                               e.classify(1, 9000.0)),
        "RoundTripShape": lambda e: e.observe_many([1.0] * 20 + [9.0] * 20),
        "Timing": lambda e: [e.observe(1000 * i, 1000 * i + 7 * i * i) for i in range(8)],
        "Periodicity": lambda e: feed_beat(e, 10),
        "PathChanges": lambda e: (e.observe(60, 3, 4), e.observe(61, 0, 5)),
        "Capacity": lambda e: (pairs(e, 100, 112), e.observe_pair(0, 5.0), [e.observe_train(i * 150.0) for i in range(4)]),
        "Forecast": lambda e: e.observe(1000, 1.0),
    }[name]
    feed(est)
    return est


def state(est):
    cls = type(est)
    getters = sorted(n for n in dir(cls) if type(getattr(cls, n)).__name__ == "getset_descriptor")
    return repr(est), [getattr(est, n) for n in getters]


NAN, INF = float("nan"), float("inf")
US = "is a number of microseconds that is not negative"
REFUSALS = [
    ("LossBursts", lambda e: e.observe(1), TypeError, "lost", None),
    ("LossBursts", lambda e: e.observe(None), TypeError, "lost", None),
    ("LossBursts", lambda e: e.observe_many([True, 1]), TypeError, "losses", None),
    ("LossBursts", lambda e: e.observe_many("TF"), TypeError, "losses", None),
    ("LossBursts", lambda e: e.observe_many(5), TypeError, "losses", None),
    ("LossKind", lambda e: e.observe_spacing(-1.0), ValueError, None, f"a spacing {US}"),
    ("LossKind", lambda e: e.observe_spacing(INF), ValueError, None, f"a spacing {US}"),
    ("LossKind", lambda e: e.observe_spacing("1"), TypeError, "microseconds", None),
    ("LossKind", lambda e: e.observe_delay(NAN), ValueError, None, f"a delay {US}"),
    ("LossKind", lambda e: e.observe_delay(-1e-300), ValueError, None, f"a delay {US}"),
    ("LossKind", lambda e: e.observe_delay(None), TypeError, "microseconds", None),
    ("LossKind", lambda e: e.classify(-1, 10.0), OverflowError, "gap", None),
    ("LossKind", lambda e: e.classify(2**32, 10.0), OverflowError, "gap", None),
    ("LossKind", lambda e: e.classify(1.0, 10.0), TypeError, "gap", None),
    ("LossKind", lambda e: e.classify(1, NAN), ValueError, None, f"a spacing {US}"),
    ("LossKind", lambda e: e.classify(1, "x"), TypeError, "spacing_microseconds", None),
    ("RoundTripShape", lambda e: e.observe(-1.0), ValueError, None, f"a round trip {US}"),
    ("RoundTripShape", lambda e: e.observe(NAN), ValueError, None, f"a round trip {US}"),
    ("RoundTripShape", lambda e: e.observe(INF), ValueError, None, f"a round trip {US}"),
    ("RoundTripShape", lambda e: e.observe("1"), TypeError, "microseconds", None),
    ("RoundTripShape", lambda e: e.observe_many([100.0, -5.0]), ValueError, None, f"a round trip {US}"),
    ("RoundTripShape", lambda e: e.observe_many([100.0, "5"]), TypeError, "microseconds", None),
    ("RoundTripShape", lambda e: e.observe_many("12"), TypeError, "microseconds", None),
    ("Timing", lambda e: e.observe(-1, 0), OverflowError, "sent", None),
    ("Timing", lambda e: e.observe(0, 2**64), OverflowError, "received", None),
    ("Timing", lambda e: e.observe(1.5, 0), TypeError, "sent", None),
    ("Timing", lambda e: e.observe("a", -1), TypeError, "sent", None),  # sent is converted first
    ("Periodicity", lambda e: e.observe(-5.0, 0), ValueError, None, f"a delay {US}"),
    ("Periodicity", lambda e: e.observe(NAN, 0), ValueError, None, f"a delay {US}"),
    ("Periodicity", lambda e: e.observe(5.0, -1), OverflowError, "at_microseconds", None),
    ("Periodicity", lambda e: e.observe(5.0, 2**64), OverflowError, "at_microseconds", None),
    ("Periodicity", lambda e: e.observe(None, 0), TypeError, "delay_microseconds", None),
    ("Periodicity", lambda e: e.observe(5.0, 1.0), TypeError, "at_microseconds", None),
    ("PathChanges", lambda e: e.observe(60, 0, 256), OverflowError, "hops", None),
    ("PathChanges", lambda e: e.observe(60, -1, 4), OverflowError, "congestion_mark", None),
    ("PathChanges", lambda e: e.observe(256, 0, 4), OverflowError, "ttl", None),
    ("PathChanges", lambda e: e.observe(60, 0, "4"), TypeError, "hops", None),
    ("Capacity", lambda e: e.observe_train(-1.0), ValueError, None, f"an arrival {US}"),
    ("Capacity", lambda e: e.observe_train(INF), ValueError, None, f"an arrival {US}"),
    ("Capacity", lambda e: e.observe_pair(0, NAN), ValueError, None, f"an arrival {US}"),
    ("Capacity", lambda e: e.observe_pair(256, 1.0), OverflowError, "index", None),
    ("Capacity", lambda e: e.observe_pair(-1, 1.0), OverflowError, "index", None),
    ("Capacity", lambda e: e.observe_pair(1, "1"), TypeError, "arrived_microseconds", None),
    ("Forecast", lambda e: e.observe(1000, 0.0), ValueError, None, "an interval is a number of seconds above zero"),
    ("Forecast", lambda e: e.observe(1000, -1.0), ValueError, None, "an interval is a number of seconds above zero"),
    ("Forecast", lambda e: e.observe(1000, INF), ValueError, None, "an interval is a number of seconds above zero"),
    ("Forecast", lambda e: e.observe(1000, NAN), ValueError, None, "an interval is a number of seconds above zero"),
    ("Forecast", lambda e: e.observe(-1, 1.0), OverflowError, "bytes", None),
    ("Forecast", lambda e: e.observe(2**64, 1.0), OverflowError, "bytes", None),
    ("Forecast", lambda e: e.observe(1000, "1"), TypeError, "seconds", None),
    ("Forecast", lambda e: e.observe(2**63, 5e-324), ValueError, None,
     "an interval of 9223372036854775808 bytes in so few seconds has no finite rate"),
]


@pytest.mark.parametrize("name, call, exc, argument, message", REFUSALS)
def test_refusals_leave_the_state_unchanged(q, name, call, exc, argument, message):
    est = primed(q, name)
    before = state(est)
    with pytest.raises(exc) as raised:
        call(est)
    if message is not None:
        assert str(raised.value) == message
    if argument is not None:
        assert f"while processing '{argument}'" in getattr(raised.value, "__notes__", [])
    assert state(est) == before


@pytest.mark.parametrize("make, exc, message", [
    (lambda q: q.Timing(window=1), ValueError, "a window covers at least two items"),
    (lambda q: q.Timing(window=-1), OverflowError, None),
    (lambda q: q.Timing(window=2.0), TypeError, None),
    (lambda q: q.Capacity(probe_bytes=0), ValueError, "a probe is at least one byte"),
    (lambda q: q.Capacity(probe_bytes=-1), OverflowError, None),
    (lambda q: q.Capacity(probe_bytes="1"), TypeError, None),
])
def test_constructor_refusals(q, make, exc, message):
    with pytest.raises(exc) as raised:
        make(q)
    if message is not None:
        assert str(raised.value) == message


def test_huge_windows_and_probes_are_taken(q):
    t = q.Timing(window=2**64 - 1)  # the long window saturates; nothing is allocated ahead
    for i in range(300):
        t.observe(i, i + 5)
    assert t.samples == 300
    c = q.Capacity(probe_bytes=2**64 - 1)
    pairs(c, 1.0)
    assert c.link_capacity == pytest.approx((2**64 - 1) * 8 * 1e6)


def test_estimators_cannot_be_subclassed(q):
    for name in FRESH:
        with pytest.raises(TypeError):
            type("Sub", (getattr(q, name),), {})
