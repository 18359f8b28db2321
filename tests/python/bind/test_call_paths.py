"""Every shape of call answers the same whichever way the binding core takes it:
positional arguments straight from the interpreter's array, keywords through
the full matching, and defaults converted once when the class was made."""
import pytest

t = pytest.importorskip("_quenlor_testbind")


class Int(int):
    pass


@pytest.fixture
def probe():
    return t.Probe(5)


CALL_CASES = [
    # positional only, keywords, and a mix
    (lambda p: p.add2(1, 2), 3),
    (lambda p: p.add2(1, b=2), 3),
    (lambda p: p.add2(b=2, a=1), 3),
    (lambda p: p.add2(*(1, 2), **{}), 3),
    (lambda p: p.three(1, 2, 3), (1, 2, None)),
    (lambda p: p.three(1, 2, 3, 4), (1, 2, 4)),
    (lambda p: p.three(1, 2, c=3, d=4), (1, 2, 4)),
    (lambda p: p.three(1, 2, 3, d=None), (1, 2, None)),
    (lambda p: p.maybe(), None),
    (lambda p: p.maybe("x"), "x"),
    (lambda p: p.__exit__(), False),
    (lambda p: p.__exit__(1, 2, 3, 4), False),
    (lambda p: t.Probe.static_sum(1), 3),
    (lambda p: t.Probe.static_sum(a=1), 3),
    (lambda p: t.Probe.static_sum(1, b=5), 6),
    (lambda p: t.add3(1, 2, 3), 6),
    (lambda p: t.add3(1, c=3, b=2), 6),
    (lambda p: t.Probe().value, 0),
    (lambda p: t.Probe(value=7).value, 7),
    (lambda p: t.managed(True), 250),
    # defaults of several kinds, converted once, fresh on every call
    (lambda p: p.take_defaults(), ("word", 0.25, 6, True)),
    (lambda p: p.take_defaults(), ("word", 0.25, 6, True)),
    (lambda p: p.take_defaults("other"), ("other", 0.25, 6, True)),
    (lambda p: p.take_defaults(flag=False, items=[4]), ("word", 0.25, 4, False)),
    # integers on and off the short path: small, large, subclasses, booleans
    (lambda p: p.take_u64(0), 0),
    (lambda p: p.take_u64(2**30 - 1), 2**30 - 1),
    (lambda p: p.take_u64(2**30), 2**30),
    (lambda p: p.take_u64(2**63 - 1), 2**63 - 1),
    (lambda p: p.take_u64(2**63), 2**63),
    (lambda p: p.take_u64(2**64 - 1), 2**64 - 1),
    (lambda p: p.take_u64(True), 1),
    (lambda p: p.take_u64(Int(2**40)), 2**40),
    (lambda p: p.take_i64(-(2**30)), -(2**30)),
    (lambda p: p.take_i64(-(2**63)), -(2**63)),
    (lambda p: p.take_narrow(255, -32768, 2**32 - 1, -(2**31)), 255 - 32768 + 2**32 - 1 - 2**31),
    (lambda p: p.take_float(3), 3.0),
    (lambda p: p.take_float(-(2**29)), float(-(2**29))),
    (lambda p: p.take_float(2**70), float(2**70)),
    (lambda p: p.take_float(True), 1.0),
    (lambda p: p.take_float(0), 0.0),
    (lambda p: p.take_float(Int(0)), 0.0),
    (lambda p: p.take_float(-1), -1.0),
]


@pytest.mark.parametrize("call, answer", CALL_CASES)
def test_call_shapes(probe, call, answer):
    got = call(probe)
    assert got == answer and type(got) is type(answer)


# Refusals on the short path word the same as on the full one.
REFUSAL_CASES = [
    (lambda p: p.take_u64(-1), OverflowError, "can't convert negative int to unsigned", "while processing 'v'"),
    (lambda p: p.take_u64(Int(-1)), OverflowError, "can't convert negative int to unsigned", "while processing 'v'"),
    (lambda p: p.take_narrow(256, 0, 0, 0), OverflowError, "number too large to fit in target type",
     "while processing 'a'"),
    (lambda p: p.take_narrow(Int(-1), 0, 0, 0), OverflowError, "number too small to fit in target type",
     "while processing 'a'"),
    (lambda p: p.take_narrow(0, 0, -1, 0), OverflowError, "number too small to fit in target type",
     "while processing 'c'"),
    (lambda p: p.bad_default(), OverflowError, "can't convert negative int to unsigned", "while processing 'v'"),
    (lambda p: p.bad_default(), OverflowError, "can't convert negative int to unsigned", "while processing 'v'"),
    (lambda p: p.take_defaults(f="x"), TypeError, "must be real number, not str", "while processing 'f'"),
    # positional, with the parameters after the refused one left to their defaults
    (lambda p: p.take_defaults("w", "x"), TypeError, "must be real number, not str", "while processing 'f'"),
    (lambda p: p.three(1, 2, -1), OverflowError, "can't convert negative int to unsigned", "while processing 'c'"),
    (lambda p: p.add2(1), TypeError, "Probe.add2() missing 1 required positional argument: 'b'", None),
    (lambda p: p.add2(1, 2, b=2), TypeError, "Probe.add2() got multiple values for argument 'b'", None),
]


@pytest.mark.parametrize("call, exc, message, note", REFUSAL_CASES)
def test_refusals_on_every_path(probe, call, exc, message, note):
    with pytest.raises(BaseException) as info:
        call(probe)
    assert type(info.value) is exc and str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)
    assert probe.bad_default(3) == 3  # the entry is whole afterwards


def test_required_parameter_after_an_optional_one_is_refused():
    with pytest.raises(RuntimeError) as info:
        t.broken_type(3)
    assert str(info.value) == "An error occurred while initializing class Broken"
    assert type(info.value.__cause__) is SystemError
    assert str(info.value.__cause__) == "Broken.sum(): the required parameter 'd' follows an optional one"


def test_a_default_is_converted_once_unless_its_type_asks_for_every_call(probe):
    once = probe.counted_once()
    assert probe.counted_once() == once  # the copy made when the class was
    first = probe.counted_per_call()
    assert probe.counted_per_call() > first
    assert probe.counted_once(0) > once  # a given argument is converted on each call
