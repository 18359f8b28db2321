"""A forked child's copy of an object bound to a thread of its parent, whichever thread
took it, the one that forks included: the copy is on no thread of the child, and is never
"sent to another thread" there. Whatever the child does with it (gives it back on the
forking thread or a thread of its own, leaves a `with` block, drops it, exits in any way),
it says nothing on standard error and gives nothing back: a contender in a third process
cannot take the parent's claims until the parent gives them back. Every call a copy is
not documented to answer (a write through a lane's claim or a lease's hold, a read through
a pin, a push through a ring's end, a link end's readings) is refused in words that say it
is a forked child's copy, and touches nothing of the parent's, while the child's own
objects stay bound to the threads that took them there.

Each case runs in a fresh interpreter: a worker thread takes one object of every
thread-bound class, and either ends or keeps running; the main thread, a third thread or
the worker itself forks a child for each way of ending."""
import json

import pytest
from conftest import run_python
from test_forked_claims import ENDED

# name: (the structure, made on the main thread; the object the owner thread takes from
# it; what a contender in another process tries, true when it took the claim, which it
# gives back at once: None for objects that hold no claim)
OBJECTS = {
    "PermitHold": ("q.Semaphore(P('sem'), 1)", "s.acquire()", "give(s.try_acquire())"),
    "Hold (write)": ("q.RWLock(P('lock-w'))", "s.write()", "give(s.try_read())"),
    "Hold (read)": ("q.RWLock(P('lock-r'))", "s.read()", "give(s.try_write())"),
    "LeaseHold": ("q.OwnerLease(P('lease'))", "s.hold()", "s.try_acquire() and s.release()"),
    "LaneClaim": ("q.LanedMap(P('laned'), lanes=1)", "s.claim_lane()", "took(s.claim_lane, 'Contended')"),
    "LanedPin": ("q.LanedMap(P('laned-pins'), lanes=1, max_pins=1)", "s.pin()", "took(s.pin, 'every pin slot is held')"),
    "SlabPin": ("q.VersionedSlab(P('slab'), 4, P('slab.epochs'), max_pins=1)", "s.pin()", "took(s.pin, 'PinsExhausted')"),
    "MapPin": ("q.VersionedMap(P('map'), 16, P('map.epochs'), max_pins=1)", "s.pin()", "took(s.pin, 'PinsExhausted')"),
    "OrderedReceiver": ("q.Ring(P('ring'), 64, stamps='counter')", "s.ordered_receiver(s.register_consumer())", None),
    "LamportProducer": ("None", "q.lamport_pair(P('lamport'), 64)", None),  # both ends
    "MpscProducer": ("None", "q.mpsc_pool(P('mpsc'), 1, 64)", None),  # ([producer], consumer)
    "MpmcProducer": ("None", "q.mpmc_grid(P('mpmc'), 1, 1, 64)", None),  # ([producer], [consumer])
    "SensReceiver": ("None", "q.SensReceiver(('127.0.0.1', 0), 64)", None),
    "SensSender": ("None", "q.SensSender(('127.0.0.1', 0), ('127.0.0.1', box['SensReceiver'].local_addr[1]), 64)", None),
}
CLAIMS = [name for name, (_, _, contend) in OBJECTS.items() if contend]

# What a child's copy refuses, by class: every call that would write through the parent's
# claim or end, read through it, or read a link end's state (which its threads, left in the
# parent, may have held locked at the fork). The parent then finds key 1 and its lease's
# value as its owner wrote them.
REFUSED = {
    "PermitHold": ["__enter__()", "repr(c)"],
    "Hold (write)": ["__enter__()"],
    "LeaseHold": ["write(b'child')", "beat()", "read()", "__enter__()"],
    "LaneClaim": ["insert(1, 2)", "insert_at(1, 2, 3)", "insert_many([(1, 2)])", "remove(1)", "remove_at(1, 3)",
                  "index", "__enter__()"],
    "LanedPin": ["get(1)", "get_many([1])", "scan()", "scan_from()", "epoch"],
    "SlabPin": ["get(0)", "get_many([0])", "epoch"],
    "MapPin": ["get(1)", "scan()", "epoch"],
    "OrderedReceiver": ["recv()", "drain(4)", "flush()", "flush_all()", "strategy"],
    "LamportProducer": ["push(b'x')", "push_many([b'x'])", "push_buffer(b'xx', 1)", "capacity"],
    "LamportConsumer": ["pop()", "pop_many(4)"],
    "MpscProducer": ["push(b'x')", "push_many([b'x'])"],
    "MpscConsumer": ["pop()", "pop_many(4)", "approx_len"],
    "MpmcProducer": ["push(b'x')"],
    "MpmcConsumer": ["pop()", "approx_len"],
    "SensReceiver": ["code", "switches", "send_failures", "local_addr", "repr(c)"],
    "SensSender": ["code", "switches", "loss", "datagrams", "repr(c)"],
}

COMMON = """
import gc, json, os, sys, threading, _quenlor as q
base = sys.argv[1]

def P(name):
    return os.path.join(base, name)

def give(hold):
    if hold is None:
        return False
    hold.release()
    return True

def took(take, refused):
    try:
        take().release()
    except Exception as e:
        if refused not in f"{type(e).__name__}: {e}":
            raise
        return False
    return True

structures = {}
"""

CONTENDER = COMMON + """
for name, make in json.loads(sys.argv[2]).items():
    structures[name] = eval(make)
tries = json.loads(sys.argv[3])
for line in sys.stdin:
    print(json.dumps(sorted(name for name, contend in tries.items() if eval(contend, {**globals(), "s": structures[name]}))), flush=True)
"""

PARENT = COMMON + ENDED + r"""
import subprocess, time, traceback, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # a fork of a process with threads
objects, claims, owner_runs, forker, ends, refused = (json.loads(sys.argv[2]), json.loads(sys.argv[3]),
                                                      sys.argv[4] == "running", sys.argv[5], sys.argv[6].split(","),
                                                      json.loads(sys.argv[8]))

for name, (make, _, _) in objects.items():
    structures[name] = eval(make)
contender = subprocess.Popen([sys.executable, "-c", sys.argv[7], base,
                              json.dumps({n: objects[n][0] for n in claims}), json.dumps({n: objects[n][2] for n in claims})],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

def contended():
    # The claims a contender in a third process could take.
    contender.stdin.write("probe\n")
    contender.stdin.flush()
    return json.loads(contender.stdout.readline())

# Every object the owner thread took, by class; the ends of one pair, pool or grid each.
box = {}
def take_all():
    for name, (_, take, _) in objects.items():
        box[name] = eval(take, {**globals(), "s": structures[name]})
    box["LamportConsumer"] = box["LamportProducer"][1]
    box["LamportProducer"] = box["LamportProducer"][0]
    box["MpscConsumer"] = box["MpscProducer"][1]
    box["MpscProducer"] = box["MpscProducer"][0][0]
    box["MpmcConsumer"] = box["MpmcProducer"][1][0]
    box["MpmcProducer"] = box["MpmcProducer"][0][0]
    box["LaneClaim"].insert(1, 10)
    box["LeaseHold"].write(b"owner")

# The owner thread: takes everything, then forks (when it is the forker), ends or waits
# for its last turn.
last_turn, done, result = threading.Event(), [], []
def owner():
    take_all()
    if forker == "owner":
        result.append(fork_each())
        if role[0] == "child":
            return  # the child's only thread: its process ends with it
    taken.set()
    if owner_runs:
        last_turn.wait(60)
        done.append(finish())
taken = threading.Event()

def finish():
    # On the owner thread: the parent's objects still work, and it gives its claims back.
    for kind in ("Lamport", "Mpsc", "Mpmc"):  # a slot comes back whole, padded with zeros
        assert box[kind + "Producer"].push(b"a") and box[kind + "Consumer"].pop()[:2] == b"a\0", kind
    assert box["OrderedReceiver"].recv() is None and box["SensReceiver"].alive
    for name in claims:
        box[name].release()
    return "finished"

def raises(call, kind, words):
    try:
        call()
    except kind as e:
        assert words in str(e) and "unsendable" not in str(e), e
    else:
        raise AssertionError(f"{call} answered")

def use_copies(end):
    # In the child: what a copy answers, on whichever thread runs this.
    made = "was made before this process was forked from its parent: "
    answered = []
    for name, calls in refused.items():
        for call in calls:
            try:
                eval(call if call.startswith("repr(") else "c." + call, {"c": box[name]})
            except RuntimeError as e:
                if made not in str(e):
                    answered.append(f"{name}.{call}: {e}")
            else:
                answered.append(f"{name}.{call} answered")
    assert not answered, answered
    raises(lambda: box["LaneClaim"].insert(1, 2), RuntimeError,
           "_quenlor::LaneClaim " + made + "a forked child's copy can be dropped, and answers only held, release(), "
           "and __exit__()")
    raises(lambda: box["LamportProducer"].capacity, RuntimeError,
           "_quenlor::LamportProducer " + made + "a forked child's copy can only be dropped")
    for name in claims:
        copy = box.pop(name)
        if end == "release":
            assert copy.release() is None and not copy.held
        else:
            assert copy.__exit__(None, None, None) is False and not copy.held
    raises(lambda: box["SensSender"].send(b"x"), OSError, "this sender belongs to the process that made it")
    raises(lambda: box["SensReceiver"].poll(), OSError, "this receiver belongs to the process that made it")
    assert not box["SensReceiver"].alive
    for call in (lambda: box["LamportProducer"].push(b"x"), lambda: box["MpscConsumer"].pop(),
                 lambda: box["OrderedReceiver"].recv(), lambda: box["SensSender"].loss):
        raises(call, RuntimeError, "a forked child's copy can")
    box.clear()
    gc.collect()

kept = []
def converse():
    # In the child: its own objects stay bound to the threads that took them, the forking
    # thread (which goes on there under an id of the child's) and a thread of its own, as in
    # any process.
    lock = q.RWLock(P(f"lock-of-child-{os.getpid()}"))
    kept.append(lock.read())
    t = threading.Thread(target=lambda: kept.append(lock.read()))
    t.start()
    t.join()
    caught = []
    def misuse():
        for hold in kept:
            try:
                hold.release()
            except RuntimeError as e:
                caught.append(str(e))
    t = threading.Thread(target=misuse)
    t.start()
    t.join()
    assert caught == ["_quenlor::Hold is unsendable, but sent to another thread"] * 2, caught
    kept[0].release()  # the other one stays held, undropped, until the child exits at once

def child(end):
    # Never returns but for "sys.exit" and "fall", which end the interpreter (or, in a
    # child forked from a thread other than the main one, its only thread).
    try:
        if end == "release":  # on a thread of the child's own
            failed = []
            def run():
                try:
                    use_copies(end)
                except BaseException:
                    failed.append(traceback.format_exc())
            t = threading.Thread(target=run)
            t.start()
            t.join(30)
            assert not failed, failed[0]
        elif end == "with":
            use_copies(end)
            converse()
        elif end == "del":
            box.clear()
            gc.collect()
        elif end == "os._exit":
            os._exit(0)
        elif end == "sys.exit":
            sys.exit(0)  # the interpreter's own finalization drops the copies
        if end == "fall":
            return
    except SystemExit:
        raise
    except BaseException:
        traceback.print_exc()
        os._exit(1)
    os._exit(0)

role = ["parent"]
def fork_each():
    out = []
    for end in ends:
        said = P("stderr-" + end)
        pid = os.fork()
        if pid == 0:
            role[0] = "child"
            fd = os.open(said, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(fd, 2)
            child(end)
            return out
        status = ended(pid)
        with open(said) as f:
            out.append([end, status, f.read(), contended()])
    return out

owner_thread = threading.Thread(target=owner)
owner_thread.start()
taken.wait(60)
if not owner_runs:
    owner_thread.join()

if forker == "main":
    rows = fork_each()
elif forker == "third thread":
    forking = threading.Thread(target=lambda: result.append(fork_each()))
    forking.start()
    forking.join()  # in a child, never reached: its only thread is the forking one
    rows = result[0] if result else None
else:
    rows = result[0]  # the owner forked before it said it had taken everything

if role[0] == "parent":
    before_release = contended()
    # Nothing a child tried through its copies reached the parent's structures.
    untouched = [structures["LaneClaim"].get(1), structures["LeaseHold"].read().decode()]
    last_turn.set()
    if owner_runs:
        owner_thread.join(60)
    print(json.dumps([rows, before_release, untouched, done, contended()]), flush=True)
    contender.stdin.close()
    contender.wait(30)
    os._exit(0)  # an ended owner's objects stay here, as documented, and would say so
"""


@pytest.mark.parametrize(("owner", "forker"), [
    ("running", "main"), ("ended", "main"), ("running", "third thread"), ("ended", "third thread"),
    ("running", "owner"),  # the thread that took every object forks: the child goes on on it
])
def test_a_forked_childs_copies_of_its_parents_bound_objects_are_quiet(scratch, owner, forker):
    ends = ["release", "with", "del", "sys.exit", "os._exit", "fall"]
    objects = json.dumps(OBJECTS)
    proc = run_python(PARENT, scratch, objects, json.dumps(CLAIMS), owner, forker, ",".join(ends), CONTENDER,
                      json.dumps(REFUSED), timeout=120, check=False)
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0 and lines, proc.stderr
    rows, before_release, untouched, done, after_release = json.loads(lines[-1])
    # Every child ended at once with status 0 and said nothing (a traceback names what a
    # copy answered); after each, the contender took none of the parent's claims, and
    # no write through a copy reached the parent's structures.
    assert rows == [[end, 0, "", []] for end in ends]
    assert before_release == []
    assert untouched == [10, "owner"]
    # An owner thread still running finds the parent's objects working, and gives the
    # claims back: the contender takes every one of them then.
    if owner == "running":
        assert (done, after_release) == (["finished"], sorted(CLAIMS))
