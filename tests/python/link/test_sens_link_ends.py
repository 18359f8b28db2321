"""What a reader does with senders other than the one it follows, in real
processes: a second sender while the first goes on is refused and never
acknowledged (its close fails naming its items), and is followed once the
first falls silent; a sender started again, on a new port or on its own port
while the path rebinds, loses nothing; ends of different max_item_size
deliver every item whole or refuse the stream, and the refused sender's
close fails."""
import os
import signal
import threading
import time

import pytest

from conftest import start_python
from udp_relay import Impairment, Relay

CODES = ["rlc", "rs", None]

# Sends labelled items from ("127.0.0.1", local port) to the target port,
# printing its port first: "count:N" items then close, or "forever" until
# killed. Items are b"<label>-<i>", or with sizes "n:<largest>", item i of
# 1 + (37 i mod largest) bytes. Prints "closed <n>" or "failed <n>: <error>".
SENDER = """
import sys, time, _quenlor
port, code, label, local, size, mode, shape = sys.argv[1:8]
code = None if code == "None" else code
s = _quenlor.SensSender(("127.0.0.1", int(local)), ("127.0.0.1", int(port)), int(size), code)
print(s.local_addr[1], flush=True)
def item(i):
    if shape == "label":
        return b"%s-%d" % (label.encode(), i)
    largest = int(shape.split(":")[1])
    return bytes([i % 251]) * (1 + (37 * i) % largest)
count = None if mode == "forever" else int(mode.split(":")[1])
i = 0
while count is None or i < count:
    s.send_many([item(j) for j in range(i, i + 8)])
    i += 8
    time.sleep(0.002)
try:
    s.close()
    print("closed", i, flush=True)
except OSError as e:
    print("failed", i, e, flush=True)
"""


def _sender(port, code, label, local=0, size=64, mode="count:96", shape="label"):
    """A sender process, once it has said its port: (process, port)."""
    child = start_python(SENDER, port, code, label, local, size, mode, shape)
    line = _first_line(child)
    if not line.strip().isdigit():
        child.kill()
        raise AssertionError(f"the sender did not start: {line!r} {child.communicate(timeout=30)}")
    return child, int(line)


def _first_line(child):
    """The child's first line, read a byte at a time: a buffered readline takes in
    whatever else has come (the "closed" line of a sender that finished before this
    process got to read), and `communicate` never sees what it took."""
    line = b""
    while not line.endswith(b"\n"):
        byte = os.read(child.stdout.fileno(), 1)
        if not byte:
            break
        line += byte
    return line.decode()


def _outcome(child, timeout=90):
    out, err = child.communicate(timeout=timeout)
    return out.strip(), err


class _Reader:
    """A reader polled on a thread of its own (it is bound to it)."""

    def __init__(self, q, code, size=64):
        self.got, self.stop, made, self.lock = [], threading.Event(), threading.Event(), threading.Lock()

        def run():
            r = q.SensReceiver(("127.0.0.1", 0), size, code)
            self.port = r.local_addr[1]
            made.set()
            while not self.stop.is_set():
                items = r.poll()
                with self.lock:
                    self.got.extend(items)

        self.thread = threading.Thread(target=run)
        self.thread.start()
        assert made.wait(timeout=30)

    def items(self, label):
        with self.lock:
            return [x for x in self.got if x.startswith(label + b"-")]

    def wait(self, done, limit=30.0):
        end = time.monotonic() + limit
        while not done() and time.monotonic() < end:
            time.sleep(0.01)
        return done()

    def finish(self):
        self.stop.set()
        self.thread.join(timeout=30)
        return list(self.got)


def _labelled(label, n):
    return [b"%s-%d" % (label, i) for i in range(n)]


# The first sender goes on for a second or so while a second sends 96 items: the
# second is refused and nothing of it acknowledged until the first has been
# silent for a second, then followed, so every item of both arrives and both
# closes succeed. (Before, the second's items were acknowledged as they were
# thrown away, and its close returned at once.)
@pytest.mark.parametrize("code", CODES)
def test_a_second_sender_is_followed_once_the_first_falls_silent(q, code):
    reader = _Reader(q, code)
    try:
        a, _ = _sender(reader.port, code, "a", mode="count:2000")
        assert reader.wait(lambda: len(reader.items(b"a")) >= 64)
        b, _ = _sender(reader.port, code, "b")
        a_said, b_said = _outcome(a), _outcome(b)
        assert a_said[0].startswith("closed"), a_said
        assert b_said[0] == "closed 96", b_said
        assert reader.wait(lambda: len(reader.items(b"b")) >= 96, limit=10)
    finally:
        reader.finish()
    assert reader.items(b"a") == _labelled(b"a", int(a_said[0].split()[1]))
    assert reader.items(b"b") == _labelled(b"b", 96)


# A second sender refused for longer than its close waits: none of its items is
# acknowledged, so its close fails naming them all, and none arrives. The three
# codes run side by side, as each wait is the link's 10 s.
def test_a_refused_senders_close_fails_naming_every_item(q):
    readers = {code: _Reader(q, code) for code in CODES}
    firsts, seconds = {}, {}
    try:
        for code, reader in readers.items():
            firsts[code], _ = _sender(reader.port, code, "a", mode="forever")
        for code, reader in readers.items():
            assert reader.wait(lambda: len(reader.items(b"a")) >= 64)
            seconds[code], _ = _sender(reader.port, code, "b")
        said = {code: _outcome(child) for code, child in seconds.items()}
    finally:
        for child in firsts.values():
            child.kill()
            child.wait(timeout=30)
        for reader in readers.values():
            reader.finish()
    for code, (out, _) in said.items():
        assert out.startswith("failed 96 closing: 96 of the 96 items sent were not acknowledged (items 0 to 95): "), \
            (code, out)
        assert readers[code].items(b"b") == [], code
        a_items = readers[code].items(b"a")
        assert a_items == _labelled(b"a", len(a_items)), code


# A sender process killed mid-stream and started again, on a new port (the
# system's pick) or on its own port while the path rebinds (its datagrams come
# from a new address either way): the new one is followed once the dead one
# has been silent for a second, not 30 s, and every item of a close that
# returned arrived once and in order; the dead one's delivered items are in
# order, none twice.
@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("again", ["new port", "own port, path rebinds"])
def test_a_sender_started_again_loses_nothing(q, code, again):
    reader = _Reader(q, code)
    relay = None
    try:
        target = reader.port
        if again != "new port":
            relay = Relay("127.0.0.1:0", f"127.0.0.1:{reader.port}", 9, forward=Impairment(loss=0.03),
                          backward=Impairment(loss=0.03)).start()
            target = relay.address[1]
        first, port = _sender(target, code, "p1", mode="forever")
        assert reader.wait(lambda: len(reader.items(b"p1")) >= 200)
        first.send_signal(signal.SIGKILL)
        first.wait(timeout=30)
        if relay is not None:
            assert relay.rebind()
        second, _ = _sender(target, code, "p2", local=0 if again == "new port" else port, mode="count:400")
        out, err = _outcome(second)
        assert out == "closed 400", (out, err)
        assert reader.wait(lambda: len(reader.items(b"p2")) >= 400, limit=10)
    finally:
        reader.finish()
        if relay is not None:
            relay.stop()
    assert reader.items(b"p2") == _labelled(b"p2", 400)
    dead = reader.items(b"p1")
    assert dead == _labelled(b"p1", len(dead))


def _sized(n, largest):
    return [bytes([i % 251]) * (1 + (37 * i) % largest) for i in range(n)]


# A reader of 100 bytes and senders of 1,000: the reader refuses the stream at
# its first item past its size (said on standard error), acknowledges none of
# it, and hands out no item cut; each sender's close fails naming what went
# unacknowledged and its own size (the reader's line names both). Side by side
# on the three codes, as each wait is 10 s.
def test_a_reader_refuses_items_past_its_size(q, capfd):
    readers = {code: _Reader(q, code, size=100) for code in CODES}
    try:
        senders = {code: _sender(r.port, code, "x", size=1000, mode="count:200", shape="n:1000")[0]
                   for code, r in readers.items()}
        said = {code: _outcome(child) for code, child in senders.items()}
    finally:
        got = {code: r.finish() for code, r in readers.items()}
    sent = _sized(200, 1000)
    for code in CODES:
        out, _ = said[code]
        assert out.startswith("failed 200 closing: "), (code, out)
        assert "200 of the 200 items sent were not acknowledged (items 0 to 199): " in out, (code, out)
        assert "larger than its max_item_size; this sender's is 1000)" in out, (code, out)
        assert got[code] == sent[:len(got[code])], code  # whole, in order, or not at all
    err = capfd.readouterr().err
    assert "sends items of up to " in err and "past this reader's max_item_size of 100: its stream is refused" in err


# A reader larger than its sender takes every item of it, whole.
@pytest.mark.parametrize("code", CODES)
def test_a_reader_larger_than_its_sender_takes_every_item(q, code):
    reader = _Reader(q, code, size=1000)
    try:
        child, _ = _sender(reader.port, code, "x", size=100, mode="count:200", shape="n:100")
        out, err = _outcome(child)
        assert out == "closed 200", (out, err)
        assert reader.wait(lambda: len(reader.got) >= 200, limit=10)
    finally:
        got = reader.finish()
    assert got == _sized(200, 100)


# Five sender processes in turn through a path that loses, duplicates and
# reorders: each started again on a new port or on its predecessor's (the path
# rebinding then), the odd ones killed mid-stream, the even ones closed. Every
# item of a close that returned arrives exactly once and in order; a killed
# sender's items that arrived are in order, none twice.
@pytest.mark.parametrize("code", CODES)
def test_senders_killed_and_started_again_five_times(q, code):
    reader = _Reader(q, code)
    noisy = Impairment(loss=0.03, reorder=0.1, duplicate=0.1)
    relay = Relay("127.0.0.1:0", f"127.0.0.1:{reader.port}", 4, forward=noisy, backward=noisy).start()
    closed, port = {}, 0
    try:
        for round_ in range(5):
            label = b"r%d" % round_
            own_port = round_ % 2 == 1
            if own_port:
                assert relay.rebind()
            child, port = _sender(relay.address[1], code, label.decode(), local=port if own_port else 0,
                                  mode="forever" if round_ % 2 == 0 and round_ < 4 else "count:240")
            if round_ % 2 == 0 and round_ < 4:
                assert reader.wait(lambda: len(reader.items(label)) >= 100), round_
                child.send_signal(signal.SIGKILL)
                child.wait(timeout=30)
            else:
                out, err = _outcome(child)
                assert out == "closed 240", (round_, out, err)
                closed[label] = 240
                assert reader.wait(lambda: len(reader.items(label)) >= 240, limit=10), round_
    finally:
        reader.finish()
        relay.stop()
    for round_ in range(5):
        label = b"r%d" % round_
        got = reader.items(label)
        if label in closed:
            assert got == _labelled(label, closed[label]), round_
        else:
            assert got == _labelled(label, len(got)), round_
