"""The binding rules every entry follows, through the test-only module built from
the same binding core as _quenlor."""
import array
import errno
import gc
import math
import os
import sys
import threading

import pytest

from conftest import run_python

t = pytest.importorskip("_quenlor_testbind")


@pytest.fixture
def probe():
    return t.Probe(5)


# (call, exception type, message, note or None)
ARGUMENT_CASES = [
    # matching
    (lambda p: p.three(), TypeError, "Probe.three() missing 3 required positional arguments: 'a', 'b', and 'c'", None),
    (lambda p: p.three(1), TypeError, "Probe.three() missing 2 required positional arguments: 'b' and 'c'", None),
    (lambda p: p.three(1, 2), TypeError, "Probe.three() missing 1 required positional argument: 'c'", None),
    (lambda p: p.take_u64(), TypeError, "Probe.take_u64() missing 1 required positional argument: 'v'", None),
    (lambda p: p.take_u64(1, 2), TypeError, "Probe.take_u64() takes 1 positional arguments but 2 were given", None),
    (lambda p: p.three(1, 2, 3, 4, 5), TypeError,
     "Probe.three() takes from 3 to 4 positional arguments but 5 were given", None),
    (lambda p: t.Probe(1, 2), TypeError, "Probe.__new__() takes from 0 to 1 positional arguments but 2 were given", None),
    (lambda p: t.Probe.static_sum(1, 2, 3), TypeError,
     "Probe.static_sum() takes from 1 to 2 positional arguments but 3 were given", None),
    (lambda p: t.add3(1, 2, 3, 4), TypeError, "add3() takes 3 positional arguments but 4 were given", None),
    (lambda p: t.add3(1, 2), TypeError, "add3() missing 1 required positional argument: 'c'", None),
    (lambda p: p.three(1, 2, 3, a=1), TypeError, "Probe.three() got multiple values for argument 'a'", None),
    (lambda p: p.three(1, 2, 3, zz=1), TypeError, "Probe.three() got an unexpected keyword argument 'zz'", None),
    (lambda p: t.Probe(valu=1), TypeError, "Probe.__new__() got an unexpected keyword argument 'valu'", None),
    # unsigned 64-bit
    (lambda p: p.take_u64(-1), OverflowError, None, "while processing 'v'"),
    (lambda p: p.take_u64(2**64), OverflowError, None, "while processing 'v'"),
    (lambda p: p.take_u64(1.0), TypeError, None, "while processing 'v'"),
    (lambda p: p.take_u64("1"), TypeError, None, "while processing 'v'"),
    (lambda p: t.Probe(-1), OverflowError, None, "while processing 'value'"),
    # signed 64-bit
    (lambda p: p.take_i64(2**63), OverflowError, "Python int too large to convert to C long", "while processing 'v'"),
    # narrow integers
    (lambda p: p.take_narrow(256, 0, 0, 0), OverflowError, "number too large to fit in target type", "while processing 'a'"),
    (lambda p: p.take_narrow(-1, 0, 0, 0), OverflowError, "number too small to fit in target type", "while processing 'a'"),
    (lambda p: p.take_narrow(0, -32769, 0, 0), OverflowError, "number too small to fit in target type", "while processing 'b'"),
    (lambda p: p.take_narrow(0, 0, 2**32, 0), OverflowError, "number too large to fit in target type", "while processing 'c'"),
    (lambda p: p.take_narrow(0, 0, 0, 2**31), OverflowError, "number too large to fit in target type", "while processing 'd'"),
    # floats, booleans, strings, bytes
    (lambda p: p.take_float("x"), TypeError, None, "while processing 'v'"),
    (lambda p: p.take_bool(1), TypeError, "'int' object is not an instance of 'bool'", "while processing 'v'"),
    (lambda p: p.take_bool(None), TypeError, "'None' is not an instance of 'bool'", "while processing 'v'"),
    (lambda p: p.take_str(b"x"), TypeError, "'bytes' object is not an instance of 'str'", "while processing 'v'"),
    (lambda p: p.take_bytes("x"), TypeError, "'str' object is not an instance of 'bytes'", "while processing 'v'"),
    (lambda p: p.take_bytes(5), TypeError, "'int' object is not an instance of 'bytes'", "while processing 'v'"),
    (lambda p: p.take_bytes(memoryview(b"abcd")[::2]), BufferError, "memoryview: underlying buffer is not C-contiguous",
     "while processing 'v'"),
    (lambda p: p.take_copy(memoryview(b"abcd")[::2]), BufferError, None, "while processing 'v'"),
    (lambda p: p.take_copy([1, 256]), OverflowError, "number too large to fit in target type", "while processing 'v'"),
    (lambda p: p.take_copy("ab"), TypeError, "a bytes-like object is required, not 'str'", "while processing 'v'"),
    # runs of items
    (lambda p: p.take_run("123"), TypeError, "a sequence (a list or a tuple) is required, not 'str'",
     "while processing 'items'"),
    (lambda p: p.take_run(5), TypeError, "a sequence (a list or a tuple) is required, not 'int'",
     "while processing 'items'"),
    (lambda p: p.take_run([1, -1]), OverflowError, None, "while processing 'items'"),
    # instances
    (lambda p: t.Probe.twice(None), TypeError, "'None' is not an instance of 'Probe'", "while processing 'other'"),
    (lambda p: t.Probe.twice(3), TypeError, "'int' object is not an instance of 'Probe'", "while processing 'other'"),
    (lambda p: t.Probe.twice(p.make_bound()), TypeError, "'Bound' object is not an instance of 'Probe'",
     "while processing 'other'"),
]


@pytest.mark.parametrize("call, exc, message, note", ARGUMENT_CASES)
def test_argument_rules(probe, call, exc, message, note):
    with pytest.raises(BaseException) as info:
        call(probe)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    notes = getattr(info.value, "__notes__", None)
    if note is None:
        assert notes is None
    else:
        assert notes[-1] == note  # the argument's note comes last; any before it say what the argument takes


def test_accepted_conversions(probe):
    class Index:
        def __index__(self):
            return 7

    class Seq:  # registered as a Sequence, not a native sequence
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    assert probe.take_u64(2**64 - 1) == 2**64 - 1
    assert probe.take_u64(Index()) == 7
    assert probe.take_u64(True) == 1
    assert probe.take_i64(-(2**63)) == -(2**63)
    assert probe.take_narrow(255, -32768, 2**32 - 1, -(2**31)) == 255 - 32768 + 2**32 - 1 - 2**31
    assert probe.take_float(3) == 3.0
    assert math.isnan(probe.take_float(float("nan")))
    assert probe.take_bool(False) is False
    assert probe.take_str("päth") == "päth"
    # Any bytes-like object is an item, in both forms, as Python's own I/O takes it.
    for item in (b"abc", bytearray(b"abc"), memoryview(b"abc"), array.array("B", b"abc"), memoryview(b"xabcx")[1:4]):
        assert probe.take_bytes(item) == 3
        assert probe.take_copy(item) == b"abc"
    assert probe.take_copy(array.array("H", [1])) == b"\x01\x00"  # its bytes, as os.write takes them
    assert probe.take_copy((1, 2, 255)) == b"\x01\x02\xff"
    assert probe.take_run((1, 2, 3)) == 6
    assert probe.take_run(range(4)) == 6
    assert probe.take_run(Seq([5, 6])) == 11
    assert probe.three(1, 2, c=3) == (1, 2, None)
    assert probe.three(c=3, b=2, a=1, d=4) == (1, 2, 4)
    assert probe.maybe() is None and probe.maybe(None) is None and probe.maybe("x") == "x"
    assert t.Probe.static_sum(1) == 3 and t.Probe.static_sum(a=1, b=5) == 6
    assert t.Probe.twice(probe) == 10
    assert t.Probe(value=9).value == 9


def test_runs_are_converted_from_a_snapshot(probe):
    # Converting one item runs Python code that empties the caller's list: the
    # conversion still reads the items the call was given.
    items = []

    class Clearing:
        def __index__(self):
            items.clear()
            items.extend(object() for _ in range(64))
            return 1

    for take, tail, expected in [
        (probe.take_run, [2**40, 2**41], 1 + 2**40 + 2**41),
        (probe.take_copy, [2, 3], b"\x01\x02\x03"),
    ]:
        items[:] = [Clearing(), *tail]
        assert take(items) == expected


def test_numpy_bool_is_a_bool(probe):
    np = pytest.importorskip("numpy")
    assert probe.take_bool(np.bool_(True)) is True


def test_no_argument_methods_refuse_arguments(probe):
    with pytest.raises(TypeError):
        probe.is_inside(1)


def test_type_objects(probe):
    assert type(probe).__module__ == "quenlor" and type(probe).__name__ == "Probe"
    assert t.Probe.__text_signature__ == "(value=0)"
    assert t.Bound.__text_signature__ is None
    assert t.Probe.take_u64.__text_signature__ == "($self, v)"
    assert t.Probe.LIMIT == 52
    assert not gc.is_tracked(probe)
    t.Probe.LIMIT = 53  # the type stays mutable: class attributes are ordinary ones
    assert t.Probe.LIMIT == 53
    t.Probe.LIMIT = 52
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (t.Probe,), {})
    with pytest.raises(TypeError, match="cannot create 'quenlor.Bound' instances"):
        t.Bound()
    assert not hasattr(probe, "__dict__")
    with pytest.raises(TypeError):
        __import__("weakref").ref(probe)


def test_attributes_and_slots(probe):
    probe.value = 7
    assert probe.value == 7 and probe.readonly_value == 7
    with pytest.raises(AttributeError, match="property has no deleter"):
        del probe.value
    with pytest.raises(AttributeError):
        probe.readonly_value = 1
    assert repr(probe) == "<quenlor.Probe 7>"
    assert len(probe) == 7 and 6 in probe and 7 not in probe
    probe.value = 2**63
    with pytest.raises(OverflowError) as info:
        len(probe)
    assert info.value.args == ()


def test_with_block_and_exit(probe):
    with probe as bound:
        assert bound is probe
    for args in [(), (None, None, None), (1, 2, 3, 4)]:
        assert probe.__exit__(*args) is False
    with pytest.raises(KeyError):
        with probe:
            raise KeyError("propagates")


def test_structure_failure_is_one_message_with_the_errno_of_its_kind(probe):
    """A kind the interpreter has a subclass for carries that kind's errno and strerror as
    its args, its str() the message alone; a timeout no system call reported is a
    TimeoutError with errno None and the message as its one argument."""
    with pytest.raises(FileNotFoundError) as info:
        probe.fail_os()
    e = info.value
    assert str(e) == "doing the thing: IoError(NotFound)" and e.args == (errno.ENOENT, os.strerror(errno.ENOENT))
    assert (e.errno, e.strerror) == (errno.ENOENT, os.strerror(errno.ENOENT))
    with pytest.raises(TimeoutError) as info:
        probe.fail_front_door(2)
    assert info.value.errno is None and info.value.strerror is None
    assert info.value.args == ("sending: blocking op timed out",)


@pytest.mark.parametrize(
    "which, exc, text",
    [
        (0, ValueError, "sending: the item does not fit a slot"),
        (1, OSError, "sending: transport: PayloadTooLarge"),
        (2, TimeoutError, "sending: blocking op timed out"),
    ],
)
def test_front_door_failures(probe, which, exc, text):
    with pytest.raises(exc) as info:
        probe.fail_front_door(which)
    assert type(info.value).__name__ == exc.__name__
    assert info.value.args == (text,)


def test_message_that_is_not_utf8_is_still_raised():
    with pytest.raises(OSError) as info:
        t.raise_error("OSError", b"opening: Fichier \xe9 introuvable")
    assert str(info.value) == "opening: Fichier \ufffd introuvable" and info.value.errno is None


def test_panic_is_not_an_exception(probe):
    with pytest.raises(BaseException) as info:
        probe.do_panic()
    assert not isinstance(info.value, Exception)
    assert type(info.value) is t.PanicException
    assert str(info.value) == "the impossible happened"


def wait_until(predicate, timeout=5.0):
    import time
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        time.sleep(0.001)


@pytest.mark.parametrize(
    "holder, intruder, message",
    [
        ("hold_shared", "hold_exclusive", "Already borrowed"),
        ("hold_exclusive", "is_inside", "Already mutably borrowed"),
        ("hold_exclusive", "hold_exclusive", "Already borrowed"),
    ],
)
def test_borrow_conflicts_between_threads(probe, holder, intruder, message):
    th = threading.Thread(target=getattr(probe, holder), args=(1.0,))
    th.start()
    try:
        wait_until(lambda: t.Probe.holding() == 1)
        with pytest.raises(RuntimeError) as info:
            if intruder == "is_inside":
                probe.is_inside()
            else:
                getattr(probe, intruder)(0.0)
        assert str(info.value) == message
    finally:
        th.join(timeout=10)
    assert not th.is_alive()
    # The word is free again after both entries.
    probe.hold_exclusive(0.0)


def test_shared_borrows_do_not_exclude_each_other(probe):
    th = threading.Thread(target=probe.hold_shared, args=(1.0,))
    th.start()
    try:
        wait_until(lambda: t.Probe.holding() == 1)
        assert probe.take_u64(3) == 3
    finally:
        th.join(timeout=10)


def raised_in_new_threads(call, count=1):
    """Run `call` in `count` new threads, one after another; answers what they raised."""
    caught = []

    def run():
        try:
            call()
        except BaseException as e:  # noqa: BLE001 - recorded for the assertion
            caught.append(e)

    for _ in range(count):
        th = threading.Thread(target=run)
        th.start()
        th.join(timeout=10)
    return caught


def test_thread_bound_use_from_another_thread(probe):
    bound = probe.make_bound()
    assert bound.id() == 5
    caught = raised_in_new_threads(bound.id)
    # The caller's misuse: a RuntimeError, which `except Exception` catches.
    assert len(caught) == 1 and type(caught[0]) is RuntimeError
    assert str(caught[0]) == "_quenlor::Bound is unsendable, but sent to another thread"


def test_thread_bound_dropped_on_another_thread_reports_unraisable(probe):
    holder = [probe.make_bound()]
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u)
    try:
        th = threading.Thread(target=holder.clear)
        th.start()
        th.join(timeout=10)
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1
    assert type(seen[0].exc_value) is RuntimeError
    assert str(seen[0].exc_value) == "_quenlor::Bound is unsendable, but is being dropped on another thread"


def test_thread_bound_to_an_ended_thread(probe):
    # A later thread may get the ended owner's system handle; it is still
    # another thread.
    made = []
    assert raised_in_new_threads(lambda: made.append(probe.make_bound())) == []
    bound = made.pop()
    caught = raised_in_new_threads(lambda: bound.id(), 3)
    with pytest.raises(RuntimeError) as info:
        bound.id()
    caught.append(info.value)
    assert len(caught) == 4
    assert all(type(e) is RuntimeError and "is unsendable, but sent to another thread" in str(e) for e in caught)
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        del bound
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert [str(u.exc_value) for u in seen] == ["_quenlor::Bound is unsendable, but is being dropped on another thread"]


def test_drop_from_a_detached_thread_waits_for_the_next_entry():
    # In a child, so that no other thread enters the module in between.
    run_python("""
        import sys, _quenlor_testbind as t
        obj = object()
        before = sys.getrefcount(obj)
        t.drop_elsewhere(obj)
        assert sys.getrefcount(obj) == before + 1, "dropped without the interpreter"
        t.add3(1, 2, 3)   # any entry applies the queued drop
        assert sys.getrefcount(obj) == before
    """)


def test_module_exception_made_once_under_concurrent_first_use():
    proc = run_python("""
        import threading, _quenlor_testbind as t
        barrier = threading.Barrier(8)
        seen = []

        def first_raise():
            barrier.wait()
            try:
                t.raise_error("Lagged", b"behind")
            except Exception as e:
                seen.append(type(e))

        threads = [threading.Thread(target=first_raise) for _ in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert len(seen) == 8 and len(set(seen)) == 1, seen
        print(seen[0].__module__, seen[0].__name__)
    """)
    assert proc.stdout.split() == ["quenlor", "Lagged"]


def test_a_class_that_failed_to_be_made_is_made_whole_later():
    with pytest.raises(RuntimeError) as info:
        t.flaky_type(True)
    assert str(info.value) == "An error occurred while initializing class Flaky"
    assert type(info.value.__cause__) is MemoryError
    flaky = t.flaky_type(False)
    assert t.flaky_type(False) is flaky
    with pytest.raises(TypeError) as info:
        flaky(1, 2, 3)
    assert str(info.value) == "Flaky.__new__() takes 2 positional arguments but 3 were given"
    assert flaky(1, 2).sum(3) == 6 and flaky.sum.__text_signature__ == "($self, c)"


@pytest.mark.parametrize("which, message", [
    (0, "Broken binds one body twice (total($self, c)\n--\n\n); wrap it"),
    (1, "Broken.sum(): the text signature names 2 parameters, the body takes 1"),
    (2, "Broken.sum(): 'c' defaults to None, which the body cannot take"),
])
def test_declarations_that_disagree_with_the_body_are_refused(which, message):
    with pytest.raises(RuntimeError) as info:
        t.broken_type(which)
    assert str(info.value) == "An error occurred while initializing class Broken"
    assert type(info.value.__cause__) is SystemError and str(info.value.__cause__) == message


# A count out of its range notes the range, as every count's refusal does; the words
# about how the options go together have no range to state.
OPTION_CASES = [
    (lambda: t.element_layout(0, 3), "element_size must be at least one byte",
     "element_size must be 1 to 4294967295 bytes; given element_size=0"),
    (lambda: t.element_layout(2**32), "element_size must fit in 32 bits",
     "element_size must be 1 to 4294967295 bytes; given element_size=4294967296"),
    (lambda: t.element_layout(1, 0), "alignment must be a power of two",
     "alignment must be a power of two from 1 to 2147483648; given alignment=0"),
    (lambda: t.element_layout(1, 3), "alignment must be a power of two",
     "alignment must be a power of two from 1 to 2147483648; given alignment=3"),
    (lambda: t.element_layout(1, 6), "alignment must be a power of two",
     "alignment must be a power of two from 1 to 2147483648; given alignment=6"),
    (lambda: t.managed(False, 0), "scan_interval_us is a managed ring's cadence; pass managed=True with it", None),
    (lambda: t.managed(False, 5), "scan_interval_us is a managed ring's cadence; pass managed=True with it", None),
    (lambda: t.managed(True, None, False, "capacity ring"),
     "a managed capacity ring needs scan_interval_us; the library names no default", None),
    (lambda: t.managed(True, 0), "scan_interval_us must be at least one microsecond",
     f"scan_interval_us must be 1 to {2**64 - 1} microseconds; given scan_interval_us=0"),
]


@pytest.mark.parametrize("call, message, note", OPTION_CASES)
def test_option_refusals(call, message, note):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == (None if note is None else [note])


def test_option_answers():
    assert t.element_layout(2**32 - 1, 1) is None
    assert t.managed(False) is None
    assert t.managed(True) == 250
    assert t.managed(True, 1) == 1
    assert t.managed(True, 2**64 - 1) == 2**64 - 1
    assert [t.ordering(w) for w in ("unordered", "merge_by_stamp", "merge_strict")] == [
        "unordered", "merge_by_stamp", "merge_strict"]
    with pytest.raises(ValueError) as info:
        t.ordering("Unordered")
    assert str(info.value) == "unknown ordering mode Unordered, expected unordered, merge_by_stamp or merge_strict"
    assert info.value.__notes__ == ["while processing 'mode'"]


def test_shared_flush_members(scratch):
    import os
    path = os.path.join(scratch, "mapped.bin")
    m = t.Mapped(path)
    assert t.Mapped.flush.__text_signature__ == "($self)"
    assert t.Mapped.flush_async.__text_signature__ == "($self)"
    m.write(100, 0xAB)
    assert m.flush() is None
    assert m.flush_async() is None
    with open(path, "rb") as f:
        assert f.read()[100] == 0xAB
    with pytest.raises(TypeError):
        m.flush(1)
