"""The edges of the Python face every class shares through the binding core: paths as Python
passes them, OSError subclasses with notes that name the path and the cause, one rule for
timeouts too large for the clock, pickling, and a str where a run of items is taken."""
import errno
import json
import math
import os
import pathlib
import pickle
import shutil
import tempfile
import threading
import uuid

import pytest

from conftest import run_python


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


# Every class whose constructor takes a path, as `name: (make(q, p, sib), the suffix of the
# file it makes at p)`: `sib(p, suffix)` is a sibling path of the same kind as p, for the
# classes that take a second path (an epochs file, a tower's levels). None for LanedMap,
# whose path is a directory.
EVERY_PATH = {
    "Atomic": (lambda q, p, sib: q.Atomic(p), ""),
    "Cell": (lambda q, p, sib: q.Cell(p, 8), ""),
    "Region": (lambda q, p, sib: q.Region(p, 4, 64), ""),
    "HolderTable": (lambda q, p, sib: q.HolderTable(p, 4), ""),
    "FrameRegion": (lambda q, p, sib: q.FrameRegion(p, 64, 4), ""),
    "NotifierSet": (lambda q, p, sib: q.NotifierSet(p), ""),
    "Channel": (lambda q, p, sib: q.Channel(p, capacity=4), ""),
    "SpscRing": (lambda q, p, sib: q.SpscRing(p, 8), ""),
    "RWLock": (lambda q, p, sib: q.RWLock(p), ".rwlock.bin"),
    "Semaphore": (lambda q, p, sib: q.Semaphore(p, 1), ".count.bin"),
    "Condvar": (lambda q, p, sib: q.Condvar(p), ".gen.bin"),
    "FenceClock": (lambda q, p, sib: q.FenceClock(p, 4), ""),
    "Heartbeat": (lambda q, p, sib: q.Heartbeat(p, 4), ""),
    "EpochBarrier": (lambda q, p, sib: q.EpochBarrier(p, q.Heartbeat(sib(p, ".hb"), 4)), ".state.bin"),
    "LeaderElection": (lambda q, p, sib: q.LeaderElection(p), ""),
    "OwnerLease": (lambda q, p, sib: q.OwnerLease(p), ""),
    "RateLimiter": (lambda q, p, sib: q.RateLimiter(p, 4, 1), ""),
    "LazyValue": (lambda q, p, sib: q.LazyValue(p, 8), ""),
    "SharedArc": (lambda q, p, sib: q.SharedArc(p, b"v"), ""),
    "lamport_pair": (lambda q, p, sib: q.lamport_pair(p, 8), ""),
    "mpsc_pool": (lambda q, p, sib: q.mpsc_pool(p, 2, 8), ".0.bin"),
    "mpmc_grid": (lambda q, p, sib: q.mpmc_grid(p, 2, 2, 8), ".0.bin"),
    "BroadcastRing": (lambda q, p, sib: q.BroadcastRing(p, 8), ""),
    "PubSub": (lambda q, p, sib: q.PubSub(p, 8), ""),
    "Stack": (lambda q, p, sib: q.Stack(p, 8, 8), ""),
    "Deque": (lambda q, p, sib: q.Deque(p, 8, 8), ""),
    "WorkQueue": (lambda q, p, sib: q.WorkQueue(p, 8), ""),
    "Ring": (lambda q, p, sib: q.Ring(p, 64), ".mpmc.0.bin"),
    "CapacityRing": (lambda q, p, sib: q.CapacityRing(p, 64), ".cap_64.bin.mpmc.0.bin"),
    "AdaptiveQueue": (lambda q, p, sib: q.AdaptiveQueue(p, 64), ".ctl.bin"),
    "LocaleRing": (lambda q, p, sib: q.LocaleRing(p, 64), ".locale.tag.bin"),
    "KvMap": (lambda q, p, sib: q.KvMap(p, 64), ""),
    "TopologyMap": (lambda q, p, sib: q.TopologyMap(p, 4), ""),
    "Arena": (lambda q, p, sib: q.Arena(p, 4096), ""),
    "Vec": (lambda q, p, sib: q.Vec(p, 8, 8), ""),
    "Slab": (lambda q, p, sib: q.Slab(p, 8, 8), ""),
    "HashMap": (lambda q, p, sib: q.HashMap(p, 64, 8, 24), ""),
    "Universal": (lambda q, p, sib: q.Universal(p, 64), ".state.bin"),
    "LinkedList": (lambda q, p, sib: q.LinkedList(p, 8, 8), ""),
    "LruCache": (lambda q, p, sib: q.LruCache(p, 64, 8, 8), ".lrumap.bin"),
    "Graph": (lambda q, p, sib: q.Graph(p, 8, 8), ".nodes.bin"),
    "Tower": (lambda q, p, sib: q.Tower(p, 64, 8, [(sib(p, ".top"), 8)]), ""),
    "HandleTable": (lambda q, p, sib: q.HandleTable(p, 8), ""),
    "BTreeMap": (lambda q, p, sib: q.BTreeMap(p, 64, 8, 8), ""),
    "Epochs": (lambda q, p, sib: q.Epochs(p, 8), ""),
    "VersionChain": (lambda q, p, sib: q.VersionChain(p, 8), ""),
    "TimePointTile": (lambda q, p, sib: q.TimePointTile(p), ""),
    "VersionedSlab": (lambda q, p, sib: q.VersionedSlab(p, 8, sib(p, ".ep")), ""),
    "VersionedMap": (lambda q, p, sib: q.VersionedMap(p, 8, sib(p, ".ep")), ""),
    "LanedMap": (lambda q, p, sib: q.LanedMap(p, 2, 64), None),
    "BitVec": (lambda q, p, sib: q.BitVec(p, 64), ""),
    "BloomFilter": (lambda q, p, sib: q.BloomFilter(p, 64, 2), ".bloom.bin"),
    "BlockedBloomFilter": (lambda q, p, sib: q.BlockedBloomFilter(p, 512, 2), ""),
    "HyperLogLog": (lambda q, p, sib: q.HyperLogLog(p, 10), ""),
    "CountMinSketch": (lambda q, p, sib: q.CountMinSketch(p, 2, 64), ""),
    "Histogram": (lambda q, p, sib: q.Histogram(p, [1, 2]), ""),
    "Reservoir": (lambda q, p, sib: q.Reservoir(p, 8), ""),
}


def every_path_case(scratch, name):
    """A directory of the case's own, and a last component no other run shares (a
    LocaleRing names its shared memory by it)."""
    case = os.path.join(scratch, name)
    os.mkdir(case)
    return case, "obj-" + uuid.uuid4().hex[:12]


def elsewhere(scratch):
    """Second paths that stand apart, so that a call fails at its first path."""
    return lambda p, suffix: os.path.join(scratch, "elsewhere-" + uuid.uuid4().hex[:12] + suffix)


@pytest.mark.parametrize("form", ["text", "not utf-8"])
@pytest.mark.parametrize("kind", [str, pathlib.Path, OwnPath], ids=["str", "pathlib", "own"])
def test_every_path_parameter_takes_what_python_takes(q, scratch, kind, form):
    # A str, any os.PathLike, and a name os.listdir answers for a file whose name is not
    # UTF-8 (a surrogate escape): each names the file os.fsencode names, second paths
    # (an epochs file, a tower's levels) as much as the first.
    made = []
    for name, (make, suffix) in EVERY_PATH.items():
        case, last = every_path_case(scratch, name)
        if form == "not utf-8":
            last = "caf\udce9-" + last
        made.append(make(q, kind(os.path.join(case, last)), lambda p, s: kind(os.fspath(p) + s)))
        on_disk = os.listdir(case)
        assert on_disk and all(n.startswith(last) for n in on_disk), (name, on_disk)
        assert os.fsencode(last + (suffix or "")) in os.listdir(os.fsencode(case)), name
    del made


def test_a_path_holding_nul_is_refused_as_python_refuses_it(q, scratch):
    for name, (make, _) in EVERY_PATH.items():
        case, last = every_path_case(scratch, name)
        with pytest.raises(ValueError) as info:
            make(q, os.path.join(case, last + "\0x"), elsewhere(scratch))
        assert str(info.value) == "embedded null character in path", name
        assert info.value.__notes__ == ["while processing 'path'" if name != "LanedMap"
                                        else "while processing 'directory'"], name
        assert os.listdir(case) == [], name
    # A second path too.
    with pytest.raises(ValueError, match="(?m)^embedded null character in path$") as info:
        q.Tower(os.path.join(scratch, "t"), 64, 8, [(os.path.join(scratch, "t\0top"), 8)])
    assert info.value.__notes__[-1] == "while processing 'levels'"


def test_a_directory_or_a_file_in_the_way(q, scratch):
    # The standard subclass, by the system's error number, whatever the class: a
    # directory where its file goes, a file where a directory on its way should be.
    plain = os.path.join(scratch, "plain")
    with open(plain, "w") as f:
        f.write("x")
    for name, (make, suffix) in EVERY_PATH.items():
        case, last = every_path_case(scratch, name)
        with pytest.raises(NotADirectoryError) as info:
            make(q, os.path.join(plain, last), elsewhere(scratch))
        assert info.value.__notes__[0].startswith(f"path: '{os.path.join(plain, last)}'"), name
        if suffix is None:
            continue
        os.mkdir(os.path.join(case, last + suffix))
        with pytest.raises(IsADirectoryError) as info:
            make(q, os.path.join(case, last), elsewhere(scratch))
        assert info.value.__notes__[0].startswith(f"path: '{os.path.join(case, last)}'"), name
        assert os.listdir(case) == [last + suffix], name  # nothing left beside it


def test_a_directory_at_the_path_is_refused_whatever_the_class(q, scratch):
    # Also where the path is not itself a file of the object (a filter's ".bloom.bin", a
    # lock's ".rwlock.bin"): nothing is made beside the directory or in it, and the
    # failure is the system's, said of the path. A LanedMap's path is its directory.
    refused = []
    for name, (make, suffix) in EVERY_PATH.items():
        if suffix is None:
            continue
        case, last = every_path_case(scratch, name)
        path = os.path.join(case, last)
        os.mkdir(path)
        try:
            make(q, path, elsewhere(scratch))
        except IsADirectoryError as e:
            assert (e.errno, e.filename) == (errno.EISDIR, path), name
            assert e.__notes__[0] == f"path: '{path}'; the path names a directory: name a file in it", name
            refused.append(name)
        assert os.listdir(case) == [last] and os.listdir(path) == [], name
        assert not [n for n in os.listdir("/dev/shm") if last in n], name
    assert refused == [name for name, (_, suffix) in EVERY_PATH.items() if suffix is not None]


def copy_renamed(source, last, target, new_last):
    """The files of an object made at source/last, copied into target as made at
    target/new_last (a directory's files inside it)."""
    os.mkdir(target)
    for name in os.listdir(source):
        assert name.startswith(last), name
        copy = shutil.copytree if os.path.isdir(os.path.join(source, name)) else shutil.copy
        copy(os.path.join(source, name), os.path.join(target, new_last + name[len(last):]))


def test_a_directory_where_a_file_beside_the_path_goes(q, scratch):
    # Every file a class keeps beside its path (or in its directory), one at a time, a
    # directory in a copy of a made object: the standard subclass, and notes that name the
    # path and then that file, the cause said of the file rather than of the path.
    tried = 0
    for name, (make, _) in EVERY_PATH.items():
        made_in, last = every_path_case(scratch, name)
        made = make(q, os.path.join(made_in, last), elsewhere(scratch))
        kept = os.path.join(scratch, name + "-kept")
        copy_renamed(made_in, last, kept, last)
        del made
        if os.path.isdir(os.path.join(kept, last)):
            beside = [os.path.join(last, f) for f in os.listdir(os.path.join(kept, last))]
        else:
            beside = [f for f in os.listdir(kept) if f != last]
        for n, sibling in enumerate(sorted(beside)):
            case = os.path.join(scratch, f"{name}-{n}")
            new_last = "obj-" + uuid.uuid4().hex[:12]  # a LocaleRing names its shared memory by it
            copy_renamed(kept, last, case, new_last)
            p, where = os.path.join(case, new_last), os.path.join(case, new_last + sibling[len(last):])
            os.unlink(where)
            os.mkdir(where)
            with pytest.raises(IsADirectoryError) as info:
                make(q, p, elsewhere(scratch))
            assert info.value.__notes__[:2] == [
                f"path: '{p}'",
                f"file: '{where}'; a directory stands where this file goes: remove it, or name another path"], name
            assert os.path.isdir(where), name
            tried += 1
    assert tried > 50  # every class with files beside its path: locks, rings, maps, filters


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

def test_os_errors_are_the_standard_subclass_with_errno_and_the_same_text(q, scratch):
    """Derived from the standard subclass, with errno, strerror and filename set as the
    interpreter's own are, str() the module's text alone; pickled, the same class with the
    text, the notes, errno and filename."""
    missing = os.path.join(scratch, "missing")
    plain = os.path.join(scratch, "plain")
    with open(plain, "w") as f:
        f.write("x")
    cases = [
        (lambda: q.Atomic.open(missing), FileNotFoundError, errno.ENOENT,
         "attaching to the atomic: IoError(NotFound)", missing),
        (lambda: q.Atomic(scratch), IsADirectoryError, errno.EISDIR, "opening the atomic: IoError(IsADirectory)",
         scratch),
        (lambda: q.Atomic(os.path.join(plain, "x")), NotADirectoryError, errno.ENOTDIR,
         "opening the atomic: IoError(NotADirectory)", os.path.join(plain, "x")),
    ]
    for call, exc, code, text, path in cases:
        with pytest.raises(exc) as info:
            call()
        e = info.value
        assert type(e).__bases__ == (exc,) and type(e).__name__ == exc.__name__
        assert str(e) == text and e.args == (code, os.strerror(code))  # the text as it was
        assert (e.errno, e.strerror, e.filename) == (code, os.strerror(code), path)
        assert e.__notes__[0].startswith(f"path: '{path}'; ")
        back = pickle.loads(pickle.dumps(e))
        assert (type(back), str(back), back.errno, back.filename, back.__notes__) == (
            type(e), text, code, path, e.__notes__)
    # Files kept beside the path (a kind carried inside another error's, for the lock): the
    # file not found is one of those, and the notes name it.
    for call, text, first in ((lambda: q.mpsc_pool_open(missing, 2, 8), "attaching to the pool: IoError(NotFound)",
                               ".0.bin"),
                              (lambda: q.RWLock.open(missing), "attaching to the lock: Lock(IoError(NotFound))",
                               ".rwlock.bin")):
        with pytest.raises(FileNotFoundError) as info:
            call()
        assert str(info.value) == text
        assert info.value.__notes__[0] == f"path: '{missing}'"
        assert info.value.__notes__[1].startswith(f"file: '{missing}{first}'; the file (or a directory on its way) "
                                                  "was not found")


@pytest.mark.skipif(os.geteuid() != 0, reason="acting as another user needs root")
def test_a_directory_this_user_may_not_write_is_permission_error_with_eacces():
    """As the user 65534, in a directory of root's that it may only search."""
    scratch = tempfile.mkdtemp()
    os.chmod(scratch, 0o755)
    try:
        out = run_python("""
            import errno, json, os, sys, _quenlor as q
            os.setgid(65534)
            os.setuid(65534)
            try:
                q.KvMap(os.path.join(sys.argv[1], "kv"), 4)
            except PermissionError as e:
                print(json.dumps([str(e), e.errno == errno.EACCES, e.strerror]))
        """, scratch).stdout
        assert json.loads(out) == ["opening the map: map: IoError(PermissionDenied)", True, os.strerror(errno.EACCES)]
        assert os.listdir(scratch) == []
    finally:
        os.rmdir(scratch)


def test_a_front_door_queue_refusing_its_file_says_so_as_every_class_and_names_its_cause(q, scratch):
    missing = os.path.join(scratch, "missing")
    for call, context in ((lambda: q.Channel.open(missing), "attaching to the channel"),
                          (lambda: q.WorkQueue.steal_from(missing), "attaching to the queue"),
                          (lambda: q.Channel(os.path.join(missing, "chan")), "opening the channel")):
        with pytest.raises(FileNotFoundError) as info:
            call()
        assert str(info.value) == f"{context}: IoError(NotFound)"
        assert "was not found" in info.value.__notes__[0]
    chan = os.path.join(scratch, "chan")
    q.Channel(chan, 8)
    with pytest.raises(OSError) as info:
        q.Channel.open(chan, 16)
    assert type(info.value) is OSError and str(info.value) == "attaching to the channel: LayoutMismatch"
    assert info.value.__notes__ == [
        f"path: '{chan}'",
        f"{chan} holds a file of this kind made with capacity 8; this call asks for capacity 16",
        "the file at the path is no channel's, or was made with another capacity: open it with the capacity it "
        "was made with (Channel.open(path, capacity)), or use another path"]
    with pytest.raises(OSError) as info:
        q.WorkQueue(os.path.join(scratch, "big"), capacity=2**63 + 1)
    assert info.value.__notes__[-1] == "a capacity above 2^63 slots has no power of two to round to"


def test_a_socket_failure_is_noted_in_words_of_addresses(q):
    # Not the words of a file ("this user may not open the file"): the address, and why
    # the system refused it.
    with pytest.raises(PermissionError) as info:
        q.SensSender(("127.0.0.1", 0), ("255.255.255.255", 9), 64)
    assert info.value.__notes__ == [
        "address: '255.255.255.255:9'; the system refused to send to this address: it refuses a broadcast address "
        "(such as 255.255.255.255) to a socket that talks to one peer, and any address a firewall rule forbids"]
    taken = q.SensReceiver(("127.0.0.1", 0), 64)
    port = taken.local_addr[1]
    for call in (lambda: q.SensReceiver(("127.0.0.1", port), 64),
                 lambda: q.SensSender(("127.0.0.1", port), ("127.0.0.1", 9), 64)):
        with pytest.raises(OSError) as info:
            call()
        assert info.value.__notes__ == [
            f"address: '127.0.0.1:{port}'; another socket is bound to this address: name another port, or 0 for "
            "any free one"]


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
              "path to the child and open it there with Channel.open(path, capacity=4)",
        q.TinyBloom(): "cannot pickle 'quenlor.TinyBloom' object: it lives in this process's memory; make a new "
                       "one in the child",
        lock.write(): "cannot pickle 'quenlor.Hold' object: it is handed out by another object of this process; "
                      "open that object by its path in the child and take a new one there",
    }
    for obj, text in expected.items():
        with pytest.raises(TypeError) as info:
            pickle.dumps(obj)
        assert str(info.value) == text


# Objects made with arguments other than the defaults, as `make(q, p)`: their pickling
# refusal names the call that opens each again, with those arguments.
MADE_OTHERWISE = {
    "Atomic": lambda q, p: q.Atomic(p, 3),
    "Region": lambda q, p: q.Region(p, 8, 16, alignment=8, tag=5),
    "SpscRing": lambda q, p: q.SpscRing(p, 16),
    "BroadcastRing": lambda q, p: q.BroadcastRing(p, 16),
    "Cell": lambda q, p: q.Cell(p, 16),
    "Vec": lambda q, p: q.Vec(p, 16, 8, alignment=8, tag=3),
    "HashMap": lambda q, p: q.HashMap(p, 32, 8, 16),
    "Slab": lambda q, p: q.Slab(p, 16, 8, alignment=8, tag=2),
    "BTreeMap": lambda q, p: q.BTreeMap(p, 32, 8, 8, tag=4),
    "Arena": lambda q, p: q.Arena(p, 8192),
    "LinkedList": lambda q, p: q.LinkedList(p, 16, 8, alignment=8, tag=1),
    "Semaphore": lambda q, p: q.Semaphore(p, 2, 5),
    "FrameRegion": lambda q, p: q.FrameRegion(p, 128, 8),
    "PubSub": lambda q, p: q.PubSub(p, 16),
    "Stack": lambda q, p: q.Stack(p, 16, 8, alignment=8, tag=1),
    "Deque": lambda q, p: q.Deque(p, 16, 8, alignment=8, tag=1),
    "Ring": lambda q, p: q.Ring(p, 16, max_producers=2),
    "CapacityRing": lambda q, p: q.CapacityRing(p, 32, max_producers=2),
    "LocaleRing": lambda q, p: q.LocaleRing(p, 32, max_producers=2),
    "BloomFilter": lambda q, p: q.BloomFilter(p, 1024, 3),
    "BlockedBloomFilter": lambda q, p: q.BlockedBloomFilter(p, 2048, 3),
    "Histogram": lambda q, p: q.Histogram(p, [1, 5, 9]),
    "RateLimiter": lambda q, p: q.RateLimiter(p, 9, 3),
    "HyperLogLog": lambda q, p: q.HyperLogLog(p, precision=10),
    "CountMinSketch": lambda q, p: q.CountMinSketch(p, 3, 128),
    "BitVec": lambda q, p: q.BitVec(p, 300),
    "Reservoir": lambda q, p: q.Reservoir(p, 12),
    "LazyValue": lambda q, p: q.LazyValue(p, 24),
    "FenceClock": lambda q, p: q.FenceClock(p, 6),
    "Heartbeat": lambda q, p: q.Heartbeat(p, 6),
    "HolderTable": lambda q, p: q.HolderTable(p, 6),
    "SharedArc": lambda q, p: q.SharedArc(p, b"12345", max_holders=4),
    "LruCache": lambda q, p: q.LruCache(p, 16, 8, 8),
    "Epochs": lambda q, p: q.Epochs(p, 6),
    "HandleTable": lambda q, p: q.HandleTable(p, 12),
    "VersionChain": lambda q, p: q.VersionChain(p, 12),
    "VersionedSlab": lambda q, p: q.VersionedSlab(p, 12, pathlib.Path(p + ".ep"), 5),
    "VersionedMap": lambda q, p: q.VersionedMap(p, 12, p + ".ep", 5),
    "LanedMap": lambda q, p: q.LanedMap(p, 2, 64, 5),
    "TopologyMap": lambda q, p: q.TopologyMap(p, 5),
    "Graph": lambda q, p: q.Graph(p, 12, 20),
    "Universal": lambda q, p: q.Universal(p, 128),
    "Tower": lambda q, p: q.Tower(p, 64, 8, [(p + ".top", 8)]),
    "Channel": lambda q, p: q.Channel(p, capacity=8),
    "Channel.open": lambda q, p: (q.Channel(p, capacity=8), q.Channel.open(p, 8))[1],
    "HyperLogLog.open": lambda q, p: (q.HyperLogLog(p, 11), q.HyperLogLog.open(p, 11))[1],
    "KvMap": lambda q, p: q.KvMap(p, capacity=100),
    "WorkQueue": lambda q, p: q.WorkQueue(p, capacity=16),
    "AdaptiveQueue": lambda q, p: q.AdaptiveQueue(p, capacity=16, senders=2),
}


def test_the_pickling_refusal_names_the_call_that_opens_the_object_again(q, scratch):
    for name, make in MADE_OTHERWISE.items():
        case, last = every_path_case(scratch, name)
        p = os.path.join(case, last)
        made = make(q, p)
        with pytest.raises(TypeError) as info:
            pickle.dumps(made)
        call = str(info.value).split(" there with ", 1)[1].removesuffix(", which attaches to the files at the path")
        assert call.startswith(name.split(".")[0]), (name, call)
        again = eval("q." + call, {"q": q, "path": p, "directory": p})  # the call the words name
        assert type(again) is type(made), name
    # Ints, lists and path texts: each as the object was made, however it was given.
    texts = {}
    for name in ("HyperLogLog", "Vec", "Tower", "VersionedSlab", "SharedArc", "Deque", "WorkQueue", "LanedMap"):
        with pytest.raises(TypeError) as info:
            pickle.dumps(MADE_OTHERWISE[name](q, os.path.join(scratch, "again-" + name)))
        texts[name] = str(info.value).split(" there with ", 1)[1]
    p = os.path.join(scratch, "again-")
    assert texts == {
        "HyperLogLog": "HyperLogLog.open(path, precision=10)",
        "Vec": "Vec.open(path, capacity=16, element_size=8, alignment=8, tag=3)",
        "Tower": f"Tower.open(path, capacity=64, value_size=8, levels=(('{p}Tower.top', 8),))",
        "VersionedSlab": f"VersionedSlab.open(path, capacity=12, epochs_path='{p}VersionedSlab.ep', max_pins=5)",
        "SharedArc": "SharedArc.open(path, value_bytes=5, max_holders=4, keep_on_last=False)",
        # A thief's attach, not the constructor that makes the queue afresh.
        "Deque": "Deque.open_as_thief(path, element_size=8, alignment=8, tag=1)",
        "WorkQueue": "WorkQueue.steal_from(path)",
        "LanedMap": "LanedMap.open(directory, lanes=2, nodes_per_lane=64, max_pins=5)",
    }


# Opens each hinted call in a fresh process, as the hint tells a caller to: `q.` + the
# call, `path` (and `directory`) the object's path, and a name the hint leaves to fill in
# (an EpochBarrier's `heartbeat`, an object no literal makes) the child's own. Prints, for
# each, the class of what it answered or the failure.
FOLLOW_HINTS = r"""
import json, sys
import _quenlor as q
answers = []
for call, path in json.loads(sys.argv[1]):
    names = {"q": q, "path": path, "directory": path}
    try:
        if "heartbeat" in call:
            names["heartbeat"] = q.Heartbeat.open(path + ".hb", 4)
        answers.append(type(eval("q." + call, names)).__name__)
    except Exception as e:
        answers.append(f"{type(e).__name__}: {e}")
print(json.dumps(answers))
"""


def test_every_pickling_hint_opens_the_object_in_another_process(q, scratch):
    """Each class whose pickling refusal names a call, made with its defaults (a None among
    them: Semaphore(path, 3) has max_permits=None, which its open does not take) and made
    otherwise: the call the words name, run in a child, opens that object."""
    from test_argument_refusals import BASELINES, signatures
    params = signatures()

    def with_defaults(name):
        def make(q, p):
            given = dict(BASELINES[name], path=p, directory=p)
            if given.get("epochs_path") == "EPOCHS":
                given["epochs_path"] = p + ".epochs"
            if given.get("heartbeat") == "HEARTBEAT":
                given["heartbeat"] = q.Heartbeat(p + ".hb", 4)
            return getattr(q, name)(**{k: given[k] for k in params[name] if k in given})
        return make

    makers = {name + " (defaults)": with_defaults(name) for name in BASELINES
              if isinstance(getattr(q, name, None), type) and params.get(name, [None])[0] in ("path", "directory")}
    makers["Semaphore (defaults)"] = lambda q, p: q.Semaphore(p, 3)
    makers.update(MADE_OTHERWISE)
    kept, hints = [], []
    for name, make in makers.items():
        case, last = every_path_case(scratch, name.split(" ")[0] + ("-d" if " " in name else ""))
        made = make(q, os.path.join(case, last))
        kept.append(made)
        with pytest.raises(TypeError) as info:
            pickle.dumps(made)
        if " there with " in str(info.value):
            call = str(info.value).split(" there with ", 1)[1].removesuffix(", which attaches to the files at the path")
            hints.append((name, type(made).__name__, call, os.path.join(case, last)))
    assert len(hints) > 60 and "Semaphore (defaults)" in [h[0] for h in hints]
    out = run_python(FOLLOW_HINTS, json.dumps([(call, path) for _, _, call, path in hints]), timeout=120)
    opened = json.loads(out.stdout)
    assert [(name, call, got) for (name, kind, call, _), got in zip(hints, opened) if got != kind] == []


def test_a_str_for_a_run_of_items_says_what_the_argument_takes(q, scratch):
    chan = q.Channel(os.path.join(scratch, "ch"), 4)
    with pytest.raises(TypeError, match="(?m)^a bytes-like object is required, not 'str'$") as info:
        chan.send_many(["a"])
    assert info.value.__notes__ == [
        "a str is not bytes: this takes a bytes-like object or a sequence of ints from 0 to 255; encode a str "
        "first, as 'text'.encode()",
        "at item 0 of the sequence",
        "while processing 'items'"]
    with pytest.raises(TypeError, match=r"(?m)^a sequence \(a list or a tuple\) is required, not 'str'$") as info:
        chan.send_many("ab")
    assert info.value.__notes__ == [
        "this argument takes a sequence of items (a list or a tuple), not one str", "while processing 'items'"]
    assert chan.recv() is None  # nothing was sent
