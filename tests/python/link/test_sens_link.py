"""SensSender and SensReceiver: their checks and messages, getters, the
thread binding, items end to end on loopback, and a dead reader ending a
block-code send while other Python threads run."""
import subprocess
import sys
import threading
import time

import pytest


def _raised(call):
    try:
        call()
    except BaseException as e:  # the thread-bound panic derives from BaseException
        return e
    return None


def _pair(q, code=None, size=64):
    r = q.SensReceiver(("127.0.0.1", 0), size, code)
    s = q.SensSender(("127.0.0.1", 0), r.local_addr, size, code)
    return s, r


def _collect(r, want, limit=20.0, use_from=False):
    got = []
    end = time.monotonic() + limit
    while len(got) < want and time.monotonic() < end:
        got.extend(r.poll_from() if use_from else r.poll())
    return got


@pytest.mark.parametrize("args, kind, text", [
    ((("127.0.0.1", 0), ("127.0.0.1", 9), 0), ValueError, "an item is at least one byte"),
    ((("127.0.0.1", 0), ("127.0.0.1", 9), 2027), ValueError,
     "an item on this link is at most 2026 bytes, so max_item_size cannot be 2027"),
    ((("127.0.0.1", 0), ("127.0.0.1", 9), 1, "fec"), ValueError,
     "unknown code fec, expected rlc or rs, or None to choose from the loss"),
    ((("127.0.0.1", 0), ("no-such-host.invalid", 9), 1), ValueError, "no-such-host.invalid:9 is not an address: "),
    ((("127.0.0.1", 0), ("127.0.0.1", 9, 1), 1), TypeError, "peer"),
    ((("127.0.0.1", 0), ["127.0.0.1", 9], 1), TypeError, "peer"),
    ((("127.0.0.1", 0), ("127.0.0.1", 70000), 1), (OverflowError, ValueError, TypeError), "peer"),
    ((("203.0.113.1", 0), ("127.0.0.1", 9), 1), OSError, "opening the link: "),
])
def test_the_senders_checks_and_messages(q, args, kind, text):
    with pytest.raises(kind) as caught:
        q.SensSender(*args)
    assert text in str(caught.value) + "".join(getattr(caught.value, "__notes__", []))


@pytest.mark.parametrize("args, kind, text", [
    ((("127.0.0.1", 0), 0), ValueError, "an item is at least one byte"),
    ((("127.0.0.1", 0), 1, "RS"), ValueError, "unknown code RS, expected rlc or rs, or None to choose from the loss"),
    ((("no-such-host.invalid", 0), 1), OSError, "opening the link: "),
])
def test_the_receivers_checks_and_messages(q, args, kind, text):
    with pytest.raises(kind) as caught:
        q.SensReceiver(*args)
    assert text in str(caught.value)


def test_fresh_ends_their_getters_and_printed_forms(q):
    s, r = _pair(q)
    assert repr(s) == "<quenlor.SensSender on rlc after 0 switches>"
    assert repr(r) == "<quenlor.SensReceiver on rlc after 0 switches>"
    assert s.loss is None and s.switches == 0 and s.code == "rlc" and s.max_item_size == 64
    assert r.local_addr[0] == "127.0.0.1" and r.local_addr[1] != 0 and s.local_addr[1] != 0
    assert r.poll() == [] and r.poll_from() == [] and r.alive and r.send_failures == 0
    assert isinstance(s.datagrams, tuple) and s.datagrams[1] == 0
    rs = q.SensReceiver(("127.0.0.1", 0), 8, "rs")
    assert rs.code == "rs" and repr(rs) == "<quenlor.SensReceiver on rs after 0 switches>"
    six = q.SensReceiver(("::1", 0), 8)
    assert six.local_addr[0] == "::1"


def test_item_checks_send_many_and_items_end_to_end(q):
    s, r = _pair(q, size=16)
    with pytest.raises(TypeError):
        s.send(bytearray(b"x"))
    with pytest.raises(ValueError, match="an item on this link is at most 16 bytes, got 17"):
        s.send(b"x" * 17)
    before = s.datagrams[0]
    with pytest.raises(ValueError, match="at most 16 bytes, got 17"):
        s.send_many([b"a", b"b" * 17])
    assert s.datagrams[0] == before  # none of the run was sent
    assert s.send_many([]) == 0
    items = [b"", b"a", bytearray(b"bc"), [1, 2, 3], b"x" * 16]
    assert s.send_many(items) == 5
    s.send(b"")
    want = [b"", b"a", b"bc", b"\x01\x02\x03", b"x" * 16, b""]
    # poll and poll_from share one stream of items: taken alternately they agree.
    got, ids = [], set()
    end = time.monotonic() + 20
    turn = 0
    while len(got) < len(want) and time.monotonic() < end:
        if turn % 2:
            for sender, item in r.poll_from():
                assert isinstance(sender, int) and isinstance(item, bytes)
                ids.add(sender)
                got.append(item)
        else:
            got.extend(r.poll())
        turn += 1
    assert got == want
    assert len(ids) <= 1
    # The reader reports what arrived: a loss share appears, within [0, 1].
    end = time.monotonic() + 10
    while s.loss is None and time.monotonic() < end:
        s.send(b"k")
        r.poll()
        time.sleep(0.002)
    assert s.loss is not None and 0.0 <= s.loss <= 1.0
    assert s.datagrams[1] > 0


def test_both_ends_are_bound_to_their_thread(q):
    s, r = _pair(q)
    caught = {}

    def elsewhere():
        caught["send"] = _raised(lambda: s.send(b"x"))
        caught["poll"] = _raised(r.poll)
        caught["repr"] = _raised(lambda: repr(r))

    t = threading.Thread(target=elsewhere)
    t.start()
    t.join(timeout=30)
    assert type(caught["send"]).__name__ == "PanicException"
    assert str(caught["send"]) == "_quenlor::SensSender is unsendable, but sent to another thread"
    assert str(caught["poll"]) == "_quenlor::SensReceiver is unsendable, but sent to another thread"
    assert "unsendable" in str(caught["repr"])


def test_dropping_an_end_joins_its_threads_promptly(q):
    # Each end's threads are woken on drop, not left to a receive time-out.
    s, r = _pair(q)
    s.send(b"x")
    _collect(r, 1, limit=5.0)
    time.sleep(0.3)  # idle, so every thread sits in its longest wait
    taken = []
    for name in ("s", "r"):
        start = time.monotonic()
        if name == "s":
            del s
        else:
            del r
        taken.append(time.monotonic() - start)
    assert max(taken) < 0.25, taken


READER = """
import sys, time, _quenlor
r = _quenlor.SensReceiver(("127.0.0.1", 0), 64, "rs")
print(r.local_addr[1], flush=True)
while True:
    r.poll()
"""


def test_a_dead_reader_ends_a_block_code_send_while_other_threads_run(q):
    child = subprocess.Popen([sys.executable, "-c", READER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(child.stdout.readline())
        s = q.SensSender(("127.0.0.1", 0), ("127.0.0.1", port), 64, "rs")
        for i in range(200):
            s.send(bytes([i % 256]) * 10)
        child.kill()
        child.wait(timeout=30)
        ticks = [0]
        stop = threading.Event()

        def count():
            while not stop.is_set():
                ticks[0] += 1
                time.sleep(0.001)

        other = threading.Thread(target=count)
        other.start()
        start = time.monotonic()
        with pytest.raises(OSError, match="sending: ") as caught:
            for _ in range(10**6):
                s.send(b"y" * 10)
        elapsed = time.monotonic() - start
        stop.set()
        other.join(timeout=30)
        assert "the reader acknowledged no block for 10 s" in str(caught.value)
        assert elapsed < 30
        assert ticks[0] > 100  # the waiting send did not hold the interpreter
    finally:
        if child.poll() is None:
            child.kill()
