"""A signal that comes while a run works, however short the run and wherever in it the
signal lands, does not lose items: a consuming run raises the handler's exception with
the items it took (`e.items`), a producing run with how many it did (`e.done`), both
once more after their last item, where the interpreter would otherwise raise it as the
call returns and drop the answer. Only the few instructions between that last look and
the interpreter's own are left, which a signal rarely meets.

Each case runs in a child that takes SIGALRM every 0.3 ms (ITIMER_REAL): its handler
raises only while the call runs (`armed`), so a stop is one the call saw, or the
interpreter right after it. The child counts over an exactly-once stream for a fixed
wall time (a slow machine gives fewer stops, never a longer test) and reports; the
test bounds what was lost by a fraction of the stops that today's code fails by far
(it loses at nearly every stop of a short run)."""
import json
import os
import shutil
import textwrap

import pytest

from conftest import run_python, start_python

SIZES = (200, 5000, 100_000)
SECONDS = 0.5  # of stops, per size of run

PRELUDE = """
import functools, json, os, signal, sys, time, _quenlor as q
root = sys.argv[1]
SIZES, SECONDS = %r, %r
ROOM = 1 << 18
ITEMS = [b"%%d" %% i for i in range(ROOM // 2)]

class Stop(Exception):
    pass

armed = False

def handler(signum, frame):  # one stop a call: a signal meanwhile finds it disarmed
    global armed
    if armed:
        armed = False
        raise Stop("from the handler")

signal.signal(signal.SIGALRM, handler)
made = 0

def fresh(name):
    global made
    made += 1
    return os.path.join(root, "%%s-%%d" %% (name, made))
""" % (SIZES, SECONDS)

# Consuming runs: `make()` answers (fill(items), take(m), count(answer)); `fill` puts
# items in (refilled once a take comes back empty), `take` is the run.
CONSUMING = {
    "Channel.recv_many": """
        def make():
            c = q.Channel(fresh("channel"), ROOM)
            return c.send_many, c.recv_many, len
    """,
    "AdaptiveQueue.recv_many": """
        def make():
            c = q.AdaptiveQueue(fresh("adaptive"), ROOM)
            return c.send_many, c.recv_many, len
    """,
    **{
        f"{ring}.recv_many": f"""
            def make():
                r = q.{ring}(fresh("{ring}"), ROOM)
                p, c = r.register_producer(), r.register_consumer()
                return functools.partial(r.send_many, p), functools.partial(r.recv_many, c), len
        """
        for ring in ("Ring", "CapacityRing", "LocaleRing")
    },
    "BroadcastRing.recv_many": """
        def make():
            r = q.BroadcastRing(fresh("broadcast"), ROOM)
            c = r.register_consumer()
            return r.push_many, functools.partial(r.recv_many, c), len
    """,
    "Stack.pop_many": """
        def make():
            s = q.Stack(fresh("stack"), ROOM, 8)
            return s.push_many, s.pop_many, len
    """,
    "Deque.steal_many": """
        def make():
            d = q.Deque(fresh("deque"), ROOM, 8)
            return d.push_many, d.steal_many, len
    """,
    "WorkQueue.steal_many": """
        def make():
            w = q.WorkQueue(fresh("work"), ROOM)
            return w.push_many, w.steal_many, len
    """,
    "SpscRing.pop_many": """
        def make():
            r = q.SpscRing(fresh("spsc"), ROOM)
            return r.push_many, r.pop_many, len
    """,
    "SpscRing.pop_buffer": """
        def make():
            r = q.SpscRing(fresh("spsc"), ROOM)
            return r.push_many, r.pop_buffer, (lambda answer: answer[1])
    """,
    "MpscConsumer.pop_many": """
        def make():
            producers, consumer = q.mpsc_pool(fresh("pool"), 1, ROOM)
            return producers[0].push_many, consumer.pop_many, len
    """,
    "Subscriber.next_many": """
        def make():
            p = q.PubSub(fresh("pubsub"), ROOM)
            s = p.subscribe()
            return p.publish_many, s.next_many, len
    """,
    "OrderedReceiver.drain": """
        def make():
            r = q.Ring(fresh("ordered"), ROOM, stamps="counter")
            p = r.register_producer()
            receiver = r.ordered_receiver(r.register_consumer())
            return functools.partial(r.send_many, p), receiver.drain, len
    """,
    # Filled with as many as a run takes: flush_all takes all it holds.
    "ReorderWindow.flush_all": """
        FILL_BY_RUN = True
        def make():
            w = q.ReorderWindow(8, ROOM)
            stamp = iter(range(10**12))
            return (lambda items: w.push_many([(next(stamp), x) for x in items])), (lambda m: w.flush_all()), len
    """,
}

CONSUMING_RUNNER = """
out = {}
signal.setitimer(signal.ITIMER_REAL, 0.0003, 0.0003)
for m in SIZES:
    fill, take, count = make()
    batch = ITEMS[:m] if globals().get("FILL_BY_RUN") else ITEMS
    put = got = stops = carried = 0
    deadline = time.monotonic() + SECONDS
    while time.monotonic() < deadline:
        fill(batch)
        put += len(batch)
        while time.monotonic() < deadline:
            armed = True
            try:
                answer = take(m)
                armed = False
            except Stop as e:
                armed = False
                stops += 1
                answer = getattr(e, "items", None)
                if answer is None:
                    continue
                carried += 1
            n = count(answer)
            got += n
            if n == 0:
                break
    while (n := count(take(m))):
        got += n
    out[m] = {"put": put, "got": got, "stops": stops, "carried": carried}
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps(out), flush=True)
"""


def run_child(code, *args, timeout=120):
    root = f"/dev/shm/quenlor-late-{os.getpid()}-{abs(hash(code))}"
    os.makedirs(root)
    try:
        child = start_python(PRELUDE + code, root, *args)
        out, err = child.communicate(timeout=timeout)
        assert child.returncode == 0, err
        return json.loads(out), err
    finally:
        shutil.rmtree(root, ignore_errors=True)


def lost_within_the_window(size, seen):
    """What a size's stops lost, against what the window allows: a stop that lands there
    loses one run's answer, and it is met by well under a tenth of the stops."""
    lost = seen["put"] - seen["got"]
    assert lost >= 0, f"items taken twice: {seen}"
    assert seen["stops"] >= 10, f"too few stops to tell: {seen}"
    return lost <= 0.1 * seen["stops"] * size


@pytest.mark.parametrize("case", list(CONSUMING))
def test_a_late_signal_loses_no_taken_items(case):
    seen, _ = run_child(textwrap.dedent(CONSUMING[case]) + CONSUMING_RUNNER)
    failed = {m: s for m, s in seen.items() if not lost_within_the_window(int(m), s)}
    assert not failed, f"{case}: items lost at more stops than the window explains: {failed}"


# Producing runs: `make(size)` answers (put(items) -> its answer, inside() -> how many
# the structure holds, empty()) for runs of `size` items. A stop's `done` must be exactly what is inside; a stop
# without one (raised by the interpreter after the call) counts as not known, which the
# window alone explains.
PRODUCING = {
    "Channel.send_many": """
        def make(size):
            c = q.Channel(fresh("channel"), ROOM)
            taken = lambda: sum(len(b) for b in iter(lambda: c.recv_many(1 << 16), []))
            return c.send_many, taken, taken
    """,
    "AdaptiveQueue.send_many": """
        def make(size):
            c = q.AdaptiveQueue(fresh("adaptive"), ROOM)
            taken = lambda: sum(len(b) for b in iter(lambda: c.recv_many(1 << 16), []))
            return c.send_many, taken, taken
    """,
    "Ring.send_many": """
        def make(size):
            r = q.Ring(fresh("ring"), ROOM)
            p, c = r.register_producer(), r.register_consumer()
            taken = lambda: sum(len(b) for b in iter(lambda: r.recv_many(c, 1 << 16), []))
            return functools.partial(r.send_many, p), taken, taken
    """,
    "WorkQueue.push_many": """
        def make(size):
            w = q.WorkQueue(fresh("work"), ROOM)
            taken = lambda: sum(len(b) for b in iter(lambda: w.steal_many(1 << 16), []))
            return w.push_many, taken, taken
    """,
    "Vec.push_many": """
        def make(size):
            v = q.Vec(fresh("vec"), ROOM, 8)
            return v.push_many, (lambda: len(v)), v.clear
        def prepared(items):
            return [k.ljust(8, b".") for k in items]
    """,
    "HashMap.insert_many": """
        def make(size):
            m = q.HashMap(fresh("map"), 2 * size, 8, 8)  # clear walks it all
            return m.insert_many, (lambda: len(m)), m.clear
        def prepared(items):
            return [(k.ljust(8, b"."), k.ljust(8, b".")) for k in items]
    """,
}

PRODUCING_RUNNER = """
CALL = sys.argv[2]
out = {}
signal.setitimer(signal.ITIMER_REAL, 0.0003, 0.0003)
for m in SIZES:
    put, inside, empty = make(m)
    run = globals().get("prepared", list)(ITEMS[:m])
    stops = unknown = part_way = at_end = none_done = 0
    wrong = []
    deadline = time.monotonic() + SECONDS
    while time.monotonic() < deadline:
        empty()
        armed = True
        try:
            done = put(run)
            armed = False
        except Stop as e:
            armed = False
            stops += 1
            done = getattr(e, "done", None)
            if done is None:
                unknown += 1
                continue
            if e.__notes__[-1] != "%s was stopped by a signal after %d of %d items" % (CALL.split(".")[1], done, m):
                wrong.append(e.__notes__)
            part_way += 0 < done < m
            at_end += done == m
            none_done += done == 0
        if inside() != done:
            wrong.append((done, inside()))
    out[m] = {"stops": stops, "unknown": unknown, "part_way": part_way, "at_end": at_end, "none_done": none_done,
              "wrong": wrong[:5]}
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps(out), flush=True)
"""


@pytest.mark.parametrize("case", list(PRODUCING))
def test_a_producing_run_a_signal_stops_says_how_far_it_got(case):
    seen, _ = run_child(textwrap.dedent(PRODUCING[case]) + PRODUCING_RUNNER, case)
    for m, s in seen.items():
        assert not s["wrong"], f"{case}, {m} items: `done` is not what the run put in: {s}"
        assert s["stops"] >= 10, f"{case}, {m} items: too few stops to tell: {s}"
        assert s["unknown"] <= 0.1 * s["stops"], f"{case}, {m} items: stops that said nothing: {s}"
    # A stop after the last item says so, with every item of the run in.
    assert sum(s["at_end"] for s in seen.values()) > 0, seen


# A ring's run that sends item by item (a stamped ring's send_many and send_buffer)
# looks for signals between its items too, not only after the last: a signal a few
# milliseconds into half a million items stops it part way, with every item before
# `done` in the ring.
def test_a_rings_item_by_item_run_stops_part_way(tmp_path):
    proc = run_python("""
        import signal, sys, _quenlor as q
        def handler(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, handler)
        n = 1 << 19
        r = q.Ring(sys.argv[1], n, stamps="counter")
        p, c = r.register_producer(), r.register_consumer()
        items = b"12345678" * n
        signal.setitimer(signal.ITIMER_REAL, 0.005)
        try:
            done = r.send_buffer(p, items, 8)
        except KeyboardInterrupt as e:
            done = e.done
        signal.setitimer(signal.ITIMER_REAL, 0)
        taken = sum(len(b) for b in iter(lambda: r.recv_many(c, 1 << 16), []))
        print(done, n, taken)
    """, tmp_path / "ring")
    done, n, taken = map(int, proc.stdout.split())
    assert 0 < done < n and taken == done, (done, n, taken)


# A handler's exception that takes neither `items` nor a note: the loss is said through
# the unraisable hook, naming the run and how many items it took, and the exception
# raised is the handler's. Every item is accounted: taken, said lost, or lost where the
# interpreter raised after the call (the window).
REFUSING_CHILD = """
REFUSAL = sys.argv[2]

class Sealed(Exception):
    def __setattr__(self, name, value):
        if REFUSAL == "SystemExit":
            raise SystemExit()
        raise AttributeError("sealed against " + name)

def handler(signum, frame):
    global armed
    if armed:
        armed = False
        raise Sealed("from the handler")

signal.signal(signal.SIGALRM, handler)
reports = []
sys.unraisablehook = lambda u: reports.append([u.err_msg, repr(u.exc_value)])
c = q.Channel(fresh("channel"), ROOM)
put = got = stops = 0
signal.setitimer(signal.ITIMER_REAL, 0.0003, 0.0003)
deadline = time.monotonic() + 5
while time.monotonic() < deadline and len(reports) < 20:
    c.send_many(ITEMS)
    put += len(ITEMS)
    while time.monotonic() < deadline and len(reports) < 20:
        armed = True
        try:
            batch = c.recv_many(5000)
            armed = False
        except Sealed as e:
            armed = False
            stops += 1
            assert not hasattr(e, "__notes__"), e.__notes__
            continue
        got += len(batch)
        if not batch:
            break
signal.setitimer(signal.ITIMER_REAL, 0)
got += sum(len(b) for b in iter(lambda: c.recv_many(1 << 16), []))
print(json.dumps({"put": put, "got": got, "stops": stops, "reports": reports}), flush=True)
"""


@pytest.mark.parametrize("refusal", ["AttributeError", "SystemExit"])
def test_a_loss_no_exception_can_carry_is_said(refusal):
    seen, _ = run_child(REFUSING_CHILD, refusal, timeout=60)
    assert seen["reports"], f"no loss was said: {seen}"
    said = 0
    why = "sealed against items" if refusal == "AttributeError" else "SystemExit()"
    for message, exc in seen["reports"]:
        head, _, tail = message.partition(" items before Sealed (from the handler), ")
        assert head.startswith("quenlor: recv_many took "), message
        assert tail == f"which could carry neither them nor a note ({why}): they are lost", message
        assert exc.startswith("SystemExit" if refusal == "SystemExit" else "AttributeError"), exc
        said += int(head.rsplit(" ", 1)[1])
    # What was said lost went missing; the rest missing is the window's.
    lost = seen["put"] - seen["got"]
    assert said <= lost <= said + 0.1 * seen["stops"] * 5000, seen
