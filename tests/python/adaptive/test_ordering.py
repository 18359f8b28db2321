"""Stamped rings from Python: stamps=, ReorderWindow and OrderedReceiver."""
import json
import os
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import CHILD_HELPERS, process_at_pid, run_python, start_python


# ---- ReorderWindow ----

def test_window_releases_the_smallest_once_more_than_window_are_held(q):
    w = q.ReorderWindow(floor=2)
    for stamp in (5, 3, 4):
        w.push(stamp, b"s%d" % stamp)
    assert repr(w) == "<quenlor.ReorderWindow holding 3 window=2>" and len(w) == 3
    assert w.take() == (b"s3", 3)
    assert w.take() is None  # two held, not more than two
    assert w.flush() == (b"s4", 4)
    assert w.flush() == (b"s5", 5)
    assert w.flush() is None and w.flush_all() == []
    assert w.corrections == 0


@pytest.mark.parametrize("floor, cap, after", [
    (2, 1024, 4),    # doubles
    (600, 1000, 1000),  # up to the cap
    (0, 1024, 1),    # a window of 0 grows to 1
])
def test_a_late_item_counts_a_correction_and_widens_the_window(q, floor, cap, after):
    w = q.ReorderWindow(floor=floor, cap=cap)
    w.push(5, b"")
    assert w.flush() == (b"", 5)
    w.push(3, b"late")
    assert w.flush() == (b"late", 3)
    assert (w.corrections, w.window) == (1, after)


def test_widen_to_cap_equal_stamps_and_long_payloads(q):
    w = q.ReorderWindow(floor=8, cap=4)
    w.widen_to(3)
    assert w.window == 8  # below the window: nothing changes
    w.widen_to(2000)
    assert w.window == 2000
    # The cap was raised with it: a correction may now double up to 2000 only.
    w = q.ReorderWindow(floor=8, cap=4)  # cap raised to the floor
    w.push(9, b"")
    w.flush()
    w.push(1, b"")
    w.flush()
    assert w.window == 8

    w = q.ReorderWindow()
    assert w.push_many([(7, b"first"), (7, b"second"), (7, b"third")]) == 3
    w.push(8, bytes(range(60)))
    assert w.flush_all() == [(b"first", 7), (b"second", 7), (b"third", 7), (bytes(range(56)), 8)]


def test_window_hands_back_what_it_was_given_and_lets_go_of_it(q):
    payload, stamp = bytes(range(12)), 2**40 + 1
    before = sys.getrefcount(payload), sys.getrefcount(stamp)
    w = q.ReorderWindow(floor=0)
    w.push(stamp, payload)
    w.push_many([(stamp, payload)])
    kept = w.take()
    assert kept == (payload, stamp) and kept[0] is payload and kept[1] is stamp
    assert w.flush() == (payload, stamp)  # a new answer: `kept` is still held
    assert kept == (payload, stamp)
    del kept
    w.push(stamp + 1, b"later")
    assert w.flush() == (b"later", stamp + 1)
    # A bytes subclass comes back as bytes, a bool stamp as an int.
    class Payload(bytes):
        pass
    w.push(True, Payload(b"sub"))
    got = w.flush()
    assert got == (b"sub", 1) and type(got[0]) is bytes and type(got[1]) is int
    w.push(stamp, payload)  # still held when the window goes
    del w, got
    assert (sys.getrefcount(payload), sys.getrefcount(stamp)) == before


def test_window_argument_errors(q):
    w = q.ReorderWindow()
    with pytest.raises(TypeError):
        w.push(1, "text")
    with pytest.raises(TypeError):
        w.push_many("text")
    with pytest.raises(TypeError):
        w.push_many([(1, b"ok"), (2, b"x", 3)])
    with pytest.raises(OverflowError):
        w.push(-1, b"")
    assert len(w) == 0  # a bad element pushed nothing


# ---- stamps= on Ring ----

def test_stamps_argument(q, scratch):
    path = os.path.join(scratch, "r")
    with pytest.raises(ValueError) as raised:
        q.Ring(path, 8, stamps="Counter")
    assert str(raised.value) == "unknown stamp kind Counter, expected tsc, counter or monotonic"
    assert os.listdir(scratch) == []

    ring = q.Ring(path, 8, stamps="counter")
    assert ring.stamped and ring.stamps == "counter"
    with open(path + ".ordering.bin", "rb") as f:
        assert f.read(8) == bytes([1, 0, 0, 0, 0x52, 0x44, 0x52, 0x4F])
    assert os.path.getsize(path + ".ordering.bin") == 262_272
    with pytest.raises(OSError) as raised:
        q.Ring.open(path, 8, stamps="tsc")
    assert str(raised.value) == "putting stamps on the ring: LayoutMismatch"
    plain = q.Ring.open(path, 8)  # no stamps asked: this handle sends and receives unstamped
    assert not plain.stamped and plain.stamps is None
    assert q.Ring.open(path, 8, stamps="counter").stamps == "counter"

    p, c = ring.register_producer(), ring.register_consumer()
    assert ring.send(p, b"x" * 56)
    with pytest.raises(OSError, match="(?m)^sending: PayloadTooLarge$"):
        ring.send(p, b"x" * 57)
    assert ring.recv(c) == b"x" * 56
    with pytest.raises(OSError, match="(?m)^sending a frame: LayoutMismatch$"):
        ring.send_frame(p, b"f")
    assert not os.path.exists(os.path.join(scratch, "u.ordering.bin"))
    q.Ring(os.path.join(scratch, "u"), 8)
    assert not os.path.exists(os.path.join(scratch, "u.ordering.bin"))


def test_recreating_resets_the_ordering_region_and_open_keeps_it(q, scratch):
    path = os.path.join(scratch, "r")
    ring = q.Ring(path, 8, stamps="counter")
    p, c = ring.register_producer(), ring.register_consumer()
    for _ in range(3):
        ring.send(p, b"a")
    receiver = ring.ordered_receiver(c)
    assert [s for _, s in receiver.drain()] == [1, 2, 3]
    q.Ring.open(path, 8, stamps="counter")
    ring.send(p, b"b")
    assert [s for _, s in receiver.drain()] == [4]
    q.Ring(path, 8, stamps="counter")  # afresh: the counter starts again, and the mode
    ring.send(p, b"c")
    assert ring.recv(c) == b"c" + bytes(55)


# ---- OrderedReceiver ----

def test_receiver_strategies_and_messages(q, scratch):
    plain = q.Ring(os.path.join(scratch, "plain"), 8)
    with pytest.raises(ValueError, match="needs a ring built with stamps"):
        plain.ordered_receiver(0)
    counter = q.Ring(os.path.join(scratch, "c"), 8, stamps="counter")
    r = counter.ordered_receiver(counter.register_consumer())
    assert r.strategy == "reorder" and r.corrections == 0
    assert repr(r) == "<quenlor.OrderedReceiver reorder corrections=0>"
    with pytest.raises(TypeError):
        q.OrderedReceiver()
    tsc = q.Ring(os.path.join(scratch, "t"), 8, stamps="tsc")
    d = tsc.ordered_receiver(tsc.register_consumer())
    assert d.strategy == "direct" and d.flush() is None and d.flush_all() == []
    mono = q.Ring(os.path.join(scratch, "m"), 8, stamps="monotonic")
    assert mono.ordered_receiver(0).strategy == "direct"

    # Bound to its thread.
    caught = []
    thread = threading.Thread(target=lambda: caught.append(_raised(r.recv)))
    thread.start()
    thread.join(timeout=30)
    assert type(caught[0]) is RuntimeError
    assert str(caught[0]) == "_quenlor::OrderedReceiver is unsendable, but sent to another thread"


def _raised(call):
    try:
        call()
    except Exception as e:  # a thread-bound object used elsewhere: RuntimeError
        return e
    return None


def test_drain_bounds_its_ring_reads_and_flush_releases_the_tail(q, scratch):
    ring = q.Ring(os.path.join(scratch, "r"), 64, stamps="counter")
    p, c = ring.register_producer(), ring.register_consumer()
    r = ring.ordered_receiver(c)  # window 8
    for i in range(10):
        ring.send(p, struct.pack("<I", i))
    got = [r.recv() for _ in range(10)]
    assert got[:8] == [None] * 8  # the window fills first
    assert [s for _, s in got[8:]] == [1, 2]
    assert r.drain(max_items=0) == [(struct.pack("<I", i) + bytes(52), i + 1) for i in range(2, 10)]
    for i in range(3):
        ring.send(p, b"t")
    assert r.recv() is None and r.recv() is None
    assert r.flush()[1] == 11
    assert [s for _, s in r.flush_all()] == [12]
    assert r.flush() is None
    assert [s for _, s in r.drain()] == [13]


def test_two_producer_processes_a_drainer_and_a_refused_fourth(q, scratch):
    path = os.path.join(scratch, "r")
    opener = 'q.Ring.open(sys.argv[1], 4096, max_producers=2, max_consumers=2, stamps="counter")'
    ring = q.Ring(path, 4096, max_producers=2, max_consumers=2, stamps="counter")
    receiver = ring.ordered_receiver(ring.register_consumer())
    # The fourth registers first and stays until the end, so the shape does not
    # move under the stream (merges are per shape).
    fourth = start_python(f"""
        import sys, _quenlor as q
        ring = {opener}
        c = ring.register_consumer()
        print("ready", flush=True)
        sys.stdin.readline()
        try:
            ring.recv(c)
        except OSError as e:
            print(e, flush=True)
        print(ring.ordered_receiver(c).recv(), flush=True)
        sys.stdin.read()
    """, path, stdin=subprocess.PIPE)
    assert fourth.stdout.readline().strip() == "ready"
    n = 500_000  # each
    producers = [start_python(f"""
        import struct, sys, _quenlor as q
        ring = {opener}
        p = ring.register_producer()
        tag, n = int(sys.argv[2]), int(sys.argv[3])
        send = ring.send
        i = 0
        while i < n:
            if send(p, struct.pack("<II", tag, i)):
                i += 1
        """, path, tag, n) for tag in (0, 1)]
    next_of = [0, 0]
    last = total = 0
    answers = None
    deadline = time.monotonic() + 240
    try:
        while total < 2 * n and time.monotonic() < deadline:
            for payload, stamp in receiver.drain(4096):
                assert stamp > last
                last = stamp
                tag, i = struct.unpack_from("<II", payload)
                assert i == next_of[tag]
                next_of[tag] += 1
                total += 1
            if answers is None and total > 0:  # the lease is held now
                fourth.stdin.write("go\n")
                fourth.stdin.flush()
                answers = [fourth.stdout.readline().strip() for _ in range(2)]
        for proc in producers:
            assert proc.wait(timeout=60) == 0, proc.stderr.read()
    finally:
        fourth.stdin.close()
        fourth.wait(timeout=30)
    assert total == 2 * n and next_of == [n, n]
    assert answers == ["receiving: NotDrainer", "None"]


def test_a_killed_drainers_items_arrive_at_the_next_one(q, scratch):
    path = os.path.join(scratch, "r")
    ring = q.Ring(path, 4096, max_consumers=2, stamps="counter")
    p = ring.register_producer()
    n = 3000
    for i in range(n):
        assert ring.send(p, struct.pack("<I", i))
    # The drainer stops after taking a third of the ring, so however late the
    # kill lands (anywhere from its 100th line on), items wait for the next one;
    # unbounded, a drainer scheduled well ahead of this process takes them all.
    drainer = start_python("""
        import struct, sys, time, _quenlor as q
        ring = q.Ring.open(sys.argv[1], 4096, max_consumers=2, stamps="counter")
        r = ring.ordered_receiver(ring.register_consumer())
        printed = 0
        while printed < 1000:
            got = r.recv()
            if got is not None:
                print(struct.unpack_from("<I", got[0])[0], flush=True)
                printed += 1
        time.sleep(600)
    """, path)
    try:
        seen = [int(drainer.stdout.readline()) for _ in range(100)]
    finally:
        drainer.kill()
        drainer.wait(timeout=30)
    seen += [int(line) for line in drainer.stdout.read().split()]
    # The first drain takes the dead drainer's lease over and everything left.
    receiver = ring.ordered_receiver(ring.register_consumer())
    mine = [struct.unpack_from("<I", payload)[0] for payload, _ in receiver.drain(4096)]
    assert receiver.drain(4096) == []
    # Exactly the items still in the ring: what the dead drainer had taken but
    # not printed (its window of 8, one line under way) went with it.
    assert mine and mine == list(range(mine[0], n))
    assert max(seen) < mine[0] <= max(seen) + 10


@pytest.mark.parametrize("handed_on", [False, True], ids=["exited", "pid handed on"])
def test_one_drain_takes_a_dead_drainers_lease_and_answers_what_waits(q, scratch, handed_on):
    """A process takes the drainer lease and exits (and another process may take its
    pid): the next drain takes the lease over and answers what waits, the first time."""
    path = os.path.join(scratch, "r")
    ring = q.Ring(path, 64, max_consumers=2, stamps="counter")
    p = ring.register_producer()
    gone = run_python(f"""
        import os, _quenlor as q
        ring = q.Ring.open({path!r}, 64, max_consumers=2, stamps="counter")
        assert ring.ordered_receiver(ring.register_consumer()).drain(max_items=1) == []
        print(os.getpid())
        os._exit(0)
    """).stdout
    stranger = process_at_pid(int(gone)) if handed_on else None
    try:
        receiver = ring.ordered_receiver(ring.register_consumer())
        assert ring.send(p, b"one") and ring.send(p, b"two")
        assert [payload[:3] for payload, _ in receiver.drain()] == [b"one", b"two"]
        assert ring.send(p, b"three")
        assert [payload[:5] for payload, _ in receiver.drain()] == [b"three"]
    finally:
        if stranger is not None:
            stranger.kill()
            stranger.wait(60)


def test_a_drain_ends_where_the_ring_runs_dry(q, scratch):
    """However large the bound, a drain reads until the ring has nothing to give: its cost
    follows the items taken, not max_items."""
    for stamps in ("counter", "tsc"):
        ring = q.Ring(os.path.join(scratch, stamps), 64, max_producers=2, stamps=stamps)
        p, c = ring.register_producer(), ring.register_consumer()
        receiver = ring.ordered_receiver(c)
        assert receiver.drain(2**64 - 1) == []
        ring.send(p, b"only")
        assert [payload[:4] for payload, _ in receiver.drain(2**63)] == [b"only"]
        assert receiver.drain(2**63) == [] and ring.approx_len == 0


def test_a_long_drain_stops_on_ctrl_c(scratch):
    # A ring full of items, drained with a bound no ring reaches: the signal ends
    # the drain part way, the items it had taken going with it.
    out = run_python("""
        import signal, sys, _quenlor as q
        ring = q.Ring(sys.argv[1], 2**18, stamps="tsc")
        p = ring.register_producer()
        receiver = ring.ordered_receiver(ring.register_consumer())
        assert ring.send_buffer(p, bytes(8 * 2**18), 8) == 2**18
        def stop(*_):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        try:
            receiver.drain(10**15)
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted", 0 < ring.approx_len < 2**18)
    """, os.path.join(scratch, "r"), timeout=120).stdout.split()
    assert out == ["interrupted", "True"]


# ---- a damaged ordering header -------------------------------------------------------

# Every class over a stamped adaptive ring, as (its handle on path p, its ordering header
# beside p, the attach of a second handle). A locale ring is moved to "file" first, so the
# header read is the shared one.
STAMPED = [
    ("q.Ring(p, 8, stamps='counter')", ".ordering.bin", "q.Ring.open(p, 8, stamps='counter')"),
    ("q.CapacityRing(p, 8, stamped=True)", ".cap_8.bin.ordering.bin", "q.CapacityRing.open(p, 8, stamped=True)"),
    ("q.LocaleRing(p, 8, stamped=True)", ".locale.file.ring.ordering.bin", "q.LocaleRing.open(p, 8, stamped=True)"),
]

DAMAGED_HEADER = CHILD_HELPERS + """
import json, os, sys, uuid, _quenlor as q

def made(make):
    p = os.path.join(sys.argv[1], uuid.uuid4().hex[:12])
    ring = eval(make)
    if isinstance(ring, q.LocaleRing):
        ring.migrate_to("file")
    return p, ring
"""


@pytest.mark.parametrize("at, value, found", [
    (8, 7, "holds the ordering mode 7, where a ring has three (0 unordered, 1 merge_by_stamp, 2 merge_strict)"),
    (12, 9, "holds the stamp kind 9, where a ring has three (0 tsc, 1 counter, 2 monotonic)"),
])
def test_an_attach_refuses_a_damaged_ordering_header_at_once(scratch, at, value, found):
    """Ring, CapacityRing and LocaleRing attaching to a ring whose ordering header holds a
    mode or kind no ring writes: OSError LayoutMismatch with a note naming the file and the
    word, never a handle whose calls then meet the panic exception. In a child, so that a
    panic or a hang fails the test cleanly."""
    out = run_python(DAMAGED_HEADER + """
at, value = int(sys.argv[2]), int(sys.argv[3])
for make, header, attach in zip(sys.argv[4::3], sys.argv[5::3], sys.argv[6::3]):
    p, ring = made(make)
    poke(p + header, at, value)
    print(json.dumps(answer(lambda: eval(attach)) + [p + header]), flush=True)
""", scratch, at, value, *[x for case in STAMPED for x in case], timeout=120).stdout
    answers = [json.loads(line) for line in out.splitlines()]
    assert len(answers) == len(STAMPED)
    for (make, _, _), (kind, message, notes, header) in zip(STAMPED, answers):
        assert kind == "OSError", (make, message)
        assert message.endswith(("ring: LayoutMismatch", "ring: Ring(LayoutMismatch)")), (make, message)
        assert f"{header} {found}; it is left as it is" in notes, (make, notes)


def test_a_mode_damaged_under_a_handle_is_answered_and_the_items_stay(scratch):
    """The mode word written over while handles are in use: every call that reads it
    answers OSError LayoutMismatch with a note saying what the word holds (an ordered
    receiver too, whose other refusals read as None), a resize builds nothing, the reprs
    stay quiet, and once the word is mended the item sent before comes out."""
    out = run_python(DAMAGED_HEADER + """
answers = {}
for make, header in zip(sys.argv[2::2], sys.argv[3::2]):
    p, ring = made(make)
    name = type(ring).__name__
    producer, consumer = ring.register_producer(), ring.register_consumer()
    reader = ring.ordered_receiver(consumer) if name == "Ring" else None  # sets its mode
    assert ring.send(producer, b"kept")
    before = sorted(os.listdir(sys.argv[1]))
    poke(p + header, 8, 7)
    calls = {"recv": lambda: ring.recv(consumer), "repr": lambda: repr(ring)}
    if name == "Ring":
        calls.update(reader_recv=reader.recv, reader_drain=reader.drain)
    else:
        calls.update(ordering_mode=lambda: ring.ordering_mode)
    if name == "CapacityRing":
        calls.update(morph_to=lambda: ring.morph_to(16))
    answers[name] = {call: answer(f) for call, f in calls.items()}
    answers[name]["built nothing"] = sorted(os.listdir(sys.argv[1])) == before
    poke(p + header, 8, 1 if reader else 0)
    answers[name]["mended"] = repr(reader.drain() if reader else ring.recv(consumer))
print(json.dumps(answers))
""", scratch, *[x for make, header, _ in STAMPED for x in (make, header)], timeout=120).stdout
    answers = json.loads(out)
    contexts = {"recv": "receiving", "reader_recv": "receiving", "reader_drain": "receiving",
                "ordering_mode": "reading the ordering mode", "morph_to": "resizing"}
    for name, calls in answers.items():
        assert calls.pop("built nothing"), name
        assert "kept" in calls.pop("mended"), name
        assert calls.pop("repr")[0] == "answered", name
        for call, (kind, message, notes) in calls.items():
            assert kind == "OSError", (name, call, message)
            mismatch = "Ring(LayoutMismatch)" if call == "morph_to" else "LayoutMismatch"
            assert message == f"{contexts[call]}: {mismatch}", (name, call)
            assert any("holds the ordering mode 7, where a ring has three" in n for n in notes), (name, call, notes)
