"""The edges of the Python face every class shares through the binding core: paths as Python
passes them, OSError subclasses with notes that name the path and the cause, one rule for
timeouts too large for the clock, pickling, and a str where a run of items is taken."""
import math
import os
import pathlib
import pickle
import threading

import pytest


class OwnPath:
    """An os.PathLike of the user's own, not a pathlib.Path."""

    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return self.text


# ---- paths ------------------------------------------------------------------------------

# One constructor and one attach of each shape the core serves: constructors, static opens,
# open_read_only, module functions, a directory and an epochs path.
PATH_CALLS = [
    ("Atomic", lambda q, p: q.Atomic(p), lambda q, p: q.Atomic.open(p)),
    ("Channel", lambda q, p: q.Channel(p, 4), lambda q, p: q.Channel.open(p, 4)),
    ("WorkQueue", lambda q, p: q.WorkQueue(p), lambda q, p: q.WorkQueue.steal_from(p)),
    ("Arena", lambda q, p: q.Arena(p, 4096), lambda q, p: q.Arena.open_read_only(p, 4096)),
    ("RWLock", lambda q, p: q.RWLock(p), lambda q, p: q.RWLock.open(p)),
    ("mpsc_pool", lambda q, p: q.mpsc_pool(p, 2, 8), lambda q, p: q.mpsc_pool_open(p, 2, 8)),
    ("LanedMap", lambda q, p: q.LanedMap(p, 2, 64), lambda q, p: q.LanedMap.open(p, 2, 64)),
    ("NotifierSet", lambda q, p: q.NotifierSet(p), None),
]


@pytest.mark.parametrize("name, make, attach", PATH_CALLS, ids=[c[0] for c in PATH_CALLS])
@pytest.mark.parametrize("kind", [pathlib.Path, OwnPath])
def test_every_path_takes_a_path_like(q, scratch, name, make, attach, kind):
    path = os.path.join(scratch, "obj")
    made = make(q, kind(path))
    assert any(name.startswith("obj") for name in os.listdir(scratch))  # its files, beside the path
    if attach is not None:
        attach(q, kind(path))
    del made


def test_a_path_is_text_as_the_files_are_named(q, scratch):
    path = os.path.join(scratch, "obj")
    for given, note in ((path.encode(), "a path is a str or an os.PathLike"),
                        (OwnPath(path.encode()), "this path's __fspath__ answered bytes"),
                        (3, "a path is a str or an os.PathLike")):
        with pytest.raises(TypeError, match="(?m)^'(bytes|int)' object is not an instance of 'str'$") as info:
            q.Atomic(given)
        assert info.value.__notes__[0].startswith(note)
        assert info.value.__notes__[-1] == "while processing 'path'"
    assert os.listdir(scratch) == []


# ---- OSError subclasses and notes -----------------------------------------------------------

def test_os_errors_are_the_standard_subclass_with_the_same_text(q, scratch):
    missing = os.path.join(scratch, "missing")
    plain = os.path.join(scratch, "plain")
    with open(plain, "w") as f:
        f.write("x")
    cases = [
        (lambda: q.Atomic.open(missing), FileNotFoundError, "attaching to the atomic: IoError(NotFound)", missing),
        (lambda: q.mpsc_pool_open(missing, 2, 8), FileNotFoundError, "attaching to the pool: IoError(NotFound)",
         missing),
        # a kind carried inside another error's
        (lambda: q.RWLock.open(missing), FileNotFoundError, "attaching to the lock: Lock(IoError(NotFound))",
         missing),
        (lambda: q.Atomic(scratch), IsADirectoryError, "opening the atomic: IoError(IsADirectory)", scratch),
        (lambda: q.Atomic(os.path.join(plain, "x")), NotADirectoryError,
         "opening the atomic: IoError(NotADirectory)", os.path.join(plain, "x")),
    ]
    for call, exc, text, path in cases:
        with pytest.raises(OSError) as info:
            call()
        assert type(info.value) is exc
        assert str(info.value) == text and info.value.args == (text,)  # the text as it was, alone
        assert info.value.errno is None
        assert info.value.__notes__[0].startswith(f"path: '{path}'; ")


def test_transport_other_keeps_its_text_and_names_its_cause(q, scratch):
    missing = os.path.join(scratch, "missing")
    for call, context in ((lambda: q.Channel.open(missing), "attaching to the channel"),
                          (lambda: q.WorkQueue.steal_from(missing), "attaching to the queue"),
                          (lambda: q.Channel(os.path.join(missing, "chan")), "opening the channel")):
        with pytest.raises(FileNotFoundError) as info:
            call()
        assert str(info.value) == f"{context}: transport: Other"
        assert "was not found" in info.value.__notes__[0]
    chan = os.path.join(scratch, "chan")
    q.Channel(chan, 8)
    with pytest.raises(OSError) as info:
        q.Channel.open(chan, 16)
    assert type(info.value) is OSError and str(info.value) == "attaching to the channel: transport: Other"
    assert info.value.__notes__ == [
        f"path: '{chan}'",
        "the file at the path is no channel's, or was made with another capacity: open it with the capacity it "
        "was made with (Channel.open(path, capacity)), or use another path"]
    with pytest.raises(OSError) as info:
        q.WorkQueue(os.path.join(scratch, "big"), capacity=2**63 + 1)
    assert info.value.__notes__[-1] == "a capacity above 2^63 slots has no power of two to round to"


# ---- timeouts -------------------------------------------------------------------------------

def timed_calls(q, scratch):
    """Every timed call, each set up so that it answers at once: (name, call, whether it
    takes None)."""
    p = lambda name: os.path.join(scratch, name)  # noqa: E731
    notifiers = q.NotifierSet(p("n"))
    notifier = notifiers.attach()
    lock, sem = q.RWLock(p("l")), q.Semaphore(p("s"), 1)
    condvar = q.Condvar(p("c"))
    lazy = q.LazyValue(p("v"), 8)
    lazy.claim()
    lazy.publish(b"12345678")
    broadcast = q.BroadcastRing(p("br"), 4)
    chan, queue = q.Channel(p("ch"), 4), q.AdaptiveQueue(p("aq"), capacity=4)
    heartbeat = q.Heartbeat(p("hb"), 4)
    heartbeat.register()  # the one live participant: the barrier is passed on arrival
    barrier = q.EpochBarrier(p("b"), heartbeat)

    def hold(h):
        h.release()
        return True

    def recv(end):
        return lambda t: (end.send(b"x"), end.recv_for(t))[1]

    return [
        ("Notifier.wait", lambda t: (notifiers.signal(), notifier.wait(timeout=t))[1], True),
        ("Condvar.wait_for", lambda t: condvar.wait_for(lambda: True, t), True),
        ("EpochBarrier.wait", lambda t: barrier.wait(0, t), True),
        ("Channel.recv_for", recv(chan), True),
        ("Channel.send_for", lambda t: chan.send_for(b"y", t) and chan.recv() == b"y", True),
        ("AdaptiveQueue.recv_for", recv(queue), True),
        ("AdaptiveQueue.send_for", lambda t: queue.send_for(b"y", t) and queue.recv() == b"y", True),
        ("RWLock.read_for", lambda t: hold(lock.read_for(t)), False),
        ("RWLock.write_for", lambda t: hold(lock.write_for(t)), False),
        ("Semaphore.acquire_for", lambda t: hold(sem.acquire_for(t)), False),
        ("LazyValue.wait", lambda t: lazy.wait(t), False),
        ("BroadcastRing.wait_for_consumers", lambda t: broadcast.wait_for_consumers(0, t), False),
    ]


@pytest.mark.parametrize("timeout", [1e30, 2.0**63, 1e300])
def test_a_timeout_past_the_clock_is_no_limit_or_a_value_error(q, scratch, timeout):
    for name, call, takes_none in timed_calls(q, scratch):
        try:
            answer = call(timeout)
        except ValueError as e:  # never the panic exception
            assert not takes_none, name
            assert str(e) == "the timeout reaches past the range of the monotonic clock", name
            assert e.__notes__[0].startswith("this call takes no None"), name
        else:
            assert takes_none, name
            assert answer not in (None, False), name
            assert call(None) not in (None, False), name


LATENCY = "a latency is a number of seconds that is not negative"
POSITIVE = "the timeout must be positive"
NOT_NEGATIVE = "the timeout must not be negative"
TOO_LONG = "the timeout reaches past the range of the monotonic clock"
NAN_NOTE = "NaN is not a number of seconds: it is refused as that, not as a negative value"
# The refusal of each timed call, in its own words: latencies take 0, positive timeouts do not.
REFUSALS = {
    "Notifier.wait": NOT_NEGATIVE,
    "Condvar.wait_for": POSITIVE,
    "EpochBarrier.wait": POSITIVE,
    "LazyValue.wait": POSITIVE,
    "BroadcastRing.wait_for_consumers": POSITIVE,
}


def outcome(call, timeout):
    """What a call answers or raises: ("answer", truthy) or (type, message, notes)."""
    try:
        return ("answer", call(timeout) not in (None, False))
    except Exception as e:  # noqa: BLE001 - compared by the caller; never the panic exception
        return (type(e), str(e), getattr(e, "__notes__", []))


@pytest.mark.parametrize("timeout", [0, math.nan, -1, math.inf, 1e30, None], ids=str)
def test_every_timed_call_answers_one_rule(q, scratch, timeout):
    for name, call, takes_none in timed_calls(q, scratch):
        refusal = REFUSALS.get(name, LATENCY)
        got = outcome(call, timeout)
        if timeout is None and not takes_none:
            assert got[0] is TypeError, name
            continue
        if timeout is None or timeout > 1:
            if takes_none:  # infinity as None and as 1e30: no limit
                expected = ("answer", True)
            else:  # infinity as 1e30: past the clock, refused with what to do instead
                expected = (ValueError, TOO_LONG, [
                    "this call takes no None: pass a timeout under some 292 years (2^63 nanoseconds), or wait in "
                    "a loop"])
        elif timeout == 0:
            expected = (ValueError, POSITIVE, []) if refusal == POSITIVE else ("answer", True)
        elif math.isnan(timeout):  # never called negative: where the words would say so, a note says why
            expected = (ValueError, refusal, [] if refusal == POSITIVE else [NAN_NOTE])
        else:
            expected = (ValueError, refusal, [])
        assert got == expected, name


@pytest.mark.parametrize("timeout", [1e30, math.inf])
def test_no_limit_waits_until_it_is_woken(q, scratch, timeout):
    # A wait given a timeout past the clock waits as None does, until what it waits for comes.
    p = lambda name: os.path.join(scratch, name)  # noqa: E731
    chan, notifiers, condvar = q.Channel(p("ch"), 4), q.NotifierSet(p("n")), q.Condvar(p("c"))
    notifier, woken = notifiers.attach(), []
    waits = [
        (lambda: chan.recv_for(timeout), lambda: chan.send(b"late")),
        (lambda: notifier.wait(timeout), notifiers.signal),
        (lambda: condvar.wait_for(lambda: woken, timeout), lambda: (woken.append(1), condvar.notify_all())),
    ]
    for wait, wake in waits:
        got = []
        waiter = threading.Thread(target=lambda: got.append(wait()))  # noqa: B023 - joined in this turn
        waiter.start()
        waiter.join(0.2)
        assert waiter.is_alive() and got == []
        wake()
        waiter.join(30)
        assert got and got[0] not in (None, False)


def test_epoch_barrier_takes_a_timeout_past_the_clock_as_none(q, scratch):
    barrier = q.EpochBarrier(os.path.join(scratch, "b"), q.Heartbeat(os.path.join(scratch, "h"), 4))
    for timeout in (None, 1e30, math.inf):
        with pytest.raises(OSError, match="^waiting at the barrier: NoLivePeers$"):  # past the timeout check
            barrier.wait(0, timeout)


# ---- pickling and runs --------------------------------------------------------------------

def test_no_class_can_be_pickled_and_each_says_what_to_do(q, scratch):
    classes = [getattr(q, n) for n in q.__all__
               if isinstance(getattr(q, n), type) and not issubclass(getattr(q, n), BaseException)]
    assert classes and all("__reduce__" in vars(c) for c in classes)
    chan = q.Channel(os.path.join(scratch, "ch"), 4)
    lock = q.RWLock(os.path.join(scratch, "l"))
    expected = {
        chan: "cannot pickle 'quenlor.Channel' object: it is this process's handle on shared files; pass the "
              "path to the child and open it there with Channel.open(path, capacity=1024)",
        q.TinyBloom(): "cannot pickle 'quenlor.TinyBloom' object: it lives in this process's memory; make a new "
                       "one in the child",
        lock.write(): "cannot pickle 'quenlor.Hold' object: it is handed out by another object of this process; "
                      "open that object by its path in the child and take a new one there",
    }
    for obj, text in expected.items():
        with pytest.raises(TypeError) as info:
            pickle.dumps(obj)
        assert str(info.value) == text


def test_a_str_for_a_run_of_items_says_what_the_argument_takes(q, scratch):
    chan = q.Channel(os.path.join(scratch, "ch"), 4)
    with pytest.raises(TypeError, match="(?m)^Can't extract `str` to `Vec`$") as info:
        chan.send_many(["a"])
    assert info.value.__notes__ == [
        "a str is not bytes: this takes a bytes-like object or a sequence of ints from 0 to 255; encode a str "
        "first, as 'text'.encode()",
        "at item 0 of the sequence",
        "while processing 'items'"]
    with pytest.raises(TypeError, match="(?m)^Can't extract `str` to `Vec`$") as info:
        chan.send_many("ab")
    assert info.value.__notes__ == [
        "this argument takes a sequence of items (a list or a tuple), not one str", "while processing 'items'"]
    assert chan.recv() is None  # nothing was sent
