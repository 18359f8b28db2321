"""What a reader does with senders other than the one it follows, in real
processes: a reader of any code takes a sender of any code; a second sender
while the first goes on is refused and never acknowledged (its close fails
naming its items), and is followed once the first falls silent; a sender
started again, on a new port or on its own port while the path rebinds,
loses nothing, also one after another for minutes while the loss steps; ends
of different max_item_size deliver every item whole or refuse the stream,
and the refused sender's close fails; a reader opened after its sender
changed code with no reader there gets every item; a reader that never
checks the sender's path (a plain socket speaking the wire format) is
heard."""
import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import start_python
from udp_relay import Impairment, Relay, RelayProcess

CODES = ["rlc", "rs", None]

# Sends labelled items from ("127.0.0.1", local port) to the target port, 8
# every 2 ms, printing its port first: "count:N" items then close, "told"
# until a line comes on stdin then close, or "forever" until killed. Items are
# b"<label>-<i>", or with sizes "n:<largest>", item i of 1 + (37 i mod
# largest) bytes. Prints "closed <n>" or "failed <n>: <error>" (a send that
# fails ends the process at once). Once it stops sending it says on standard
# error "longest pause <s>": the longest it went between the ends of two
# sending calls, however it lost the time (off the processor on a loaded host,
# or in a call that waited), which bounds how long its reader heard nothing
# of it.
SENDER = """
import os, select, sys, time, _quenlor
port, code, label, local, size, mode, shape = sys.argv[1:8]
code = None if code == "None" else code
s = _quenlor.SensSender(("127.0.0.1", int(local)), ("127.0.0.1", int(port)), int(size), code)
print(s.local_addr[1], flush=True)
def item(i):
    if shape == "label":
        return b"%s-%d" % (label.encode(), i)
    largest = int(shape.split(":")[1])
    return bytes([i % 251]) * (1 + (37 * i) % largest)
def more(i):
    if mode == "told":
        return not select.select([sys.stdin], [], [], 0)[0]
    return mode == "forever" or i < int(mode.split(":")[1])
i, last, longest = 0, None, 0.0
while more(i):
    try:
        s.send_many([item(j) for j in range(i, i + 8)])
    except OSError as e:
        print("failed", i + getattr(e, "sent", 0), e, flush=True)
        os._exit(0)
    now = time.monotonic()
    longest, last = max(longest, now - (last or now)), now
    i += 8
    time.sleep(0.002)
print("longest pause", round(longest, 3), file=sys.stderr, flush=True)
try:
    s.close()
    print("closed", i, flush=True)
except OSError as e:
    print("failed", i, e, flush=True)
"""


def _sender(port, code, label, local=0, size=64, mode="count:96", shape="label"):
    """A sender process, once it has said its port: (process, port)."""
    child = start_python(SENDER, port, code, label, local, size, mode, shape,
                         stdin=subprocess.PIPE if mode == "told" else None)
    line = _first_line(child)
    if not line.strip().isdigit():
        child.kill()
        raise AssertionError(f"the sender did not start: {line!r} {child.communicate(timeout=30)}")
    return child, int(line)


def _first_line(child, limit=60.0):
    """The child's next line (its first, unless read before), read a byte at a
    time: a buffered readline takes in whatever else has come (the "closed" line
    of a sender that finished before this process got to read), and
    `communicate` never sees what it took. What came by `limit` seconds."""
    line, end = b"", time.monotonic() + limit
    while not line.endswith(b"\n"):
        if not select.select([child.stdout.fileno()], [], [], max(0.0, end - time.monotonic()))[0]:
            break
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

    def __init__(self, q, code, size=64, port=0):
        self.got, self.stop, made, self.lock = [], threading.Event(), threading.Event(), threading.Lock()

        def run():
            r = q.SensReceiver(("127.0.0.1", port), size, code)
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


# A reader's code is only the one it starts on: a reader of each code takes a
# sender of each, every item once and in order, and the close returns. Before,
# a reader made with "rs" never read the sliding code (an automatic sender
# stalled onto the block code after its window, and left its sliding datagrams
# waiting to be handed out again by a later switch back) and one made with
# "rlc" never read the block code: a sender fixed on the other code got
# nothing acknowledged.
@pytest.mark.parametrize("sender_code", CODES)
@pytest.mark.parametrize("reader_code", CODES)
def test_a_reader_of_any_code_takes_a_sender_of_any_code(q, reader_code, sender_code):
    reader = _Reader(q, reader_code)
    try:
        child, _ = _sender(reader.port, sender_code, "x", mode="count:400")
        out, err = _outcome(child)
        assert out == "closed 400", (out, err)
        assert reader.wait(lambda: len(reader.items(b"x")) >= 400, limit=10)
    finally:
        reader.finish()
    assert reader.items(b"x") == _labelled(b"x", 400)


# A first sender whose longest pause reached this may have been silent for the
# reader's second (it measures from its own sending calls, so allow for slack):
# the reader rightly followed the next sender then, and the try showed nothing
# of refusal. A loaded host can keep a process off the processor that long.
SILENT_ENOUGH = 0.5
TRIES = 3


def _longest_pause(err):
    """What a SENDER said of its longest pause; a sender that never said (it
    failed, or was killed while sending) may have paused any time."""
    said = re.search(r"^longest pause ([0-9.]+)$", err, re.MULTILINE)
    return float(said.group(1)) if said else float("inf")


def _first_never_silent(tries, codes):
    """Runs `tries(codes)`, which answers for each code its first sender's
    longest pause (and checked what a first that kept sending makes sure),
    again for the codes whose first may have fallen silent, up to TRIES times;
    skips when some code's first did in every try, as nothing then tested the
    refusal."""
    pending = list(codes)
    for _ in range(TRIES):
        pauses = tries(pending)
        pending = [code for code, pause in pauses.items() if pause >= SILENT_ENOUGH]
        if not pending:
            return
    pytest.skip(f"the first sender fell silent for {SILENT_ENOUGH} s or more in each of {TRIES} tries on {pending}")


# The first sender goes on for a second or so while a second sends 96 items: the
# second is refused and nothing of it acknowledged until the first has been
# silent for a second, then followed, so every item of both arrives and both
# closes succeed. (Before, the second's items were acknowledged as they were
# thrown away, and its close returned at once.) A first sender that paused
# while the second waited may have been left for the second, and its close
# then fails: that try is made again.
@pytest.mark.parametrize("code", CODES)
def test_a_second_sender_is_followed_once_the_first_falls_silent(q, code):
    def one_try(codes):
        reader = _Reader(q, code)
        try:
            a, _ = _sender(reader.port, code, "a", mode="count:2000")
            assert reader.wait(lambda: len(reader.items(b"a")) >= 64)
            b, _ = _sender(reader.port, code, "b")
            a_said, b_said = _outcome(a), _outcome(b)
            pause = _longest_pause(a_said[1])
            print("the first sender's longest pause", pause)  # shown when the test fails
            kept_on = pause < SILENT_ENOUGH
            if kept_on:
                assert a_said[0].startswith("closed"), a_said
                assert b_said[0] == "closed 96", b_said
                assert reader.wait(lambda: len(reader.items(b"b")) >= 96, limit=10)
        finally:
            reader.finish()
        for label in (b"a", b"b"):
            got = reader.items(label)
            assert got == _labelled(label, len(got)), label  # in order, none twice, either way
        if kept_on:
            assert reader.items(b"a") == _labelled(b"a", int(a_said[0].split()[1]))
            assert reader.items(b"b") == _labelled(b"b", 96)
        return {code: pause}

    _first_never_silent(one_try, [code])


# A second sender refused for longer than its close waits: none of its items is
# acknowledged, so its close fails naming them all, and none arrives. The three
# codes run side by side, as each wait is the link's 10 s (the one test of the
# close's bound at its own length: the others shorten it). The first sender
# must keep sending all the while: a code whose first paused for long enough
# that the reader may rightly have followed the second is tried again.
def test_a_refused_senders_close_fails_naming_every_item(q):
    def one_try(codes):
        readers = {code: _Reader(q, code) for code in codes}
        firsts, seconds = {}, {}
        try:
            for code, reader in readers.items():
                firsts[code], _ = _sender(reader.port, code, "a", mode="told")
            for code, reader in readers.items():
                assert reader.wait(lambda: len(reader.items(b"a")) >= 64)
                seconds[code], _ = _sender(reader.port, code, "b")
            said = {code: _outcome(child) for code, child in seconds.items()}
            for child in firsts.values():
                child.stdin.write("stop\n")
                child.stdin.flush()
            # A first sender on a loaded host has been seen to go silent, off
            # the processor, for over a minute: the time they have to answer.
            pauses = {code: _longest_pause(_outcome(child, timeout=120)[1]) for code, child in firsts.items()}
            print("the first senders' longest pauses", pauses)  # shown when the test fails
        finally:
            for child in firsts.values():
                child.kill()
                child.wait(timeout=30)
            for reader in readers.values():
                reader.finish()
        for code, (out, _) in said.items():
            a_items = readers[code].items(b"a")
            assert a_items == _labelled(b"a", len(a_items)), code
            if pauses[code] >= SILENT_ENOUGH:
                continue
            assert out.startswith("failed 96 closing: 96 of the 96 items sent were not acknowledged (items 0 to 95): "), \
                (code, out)
            assert "the reader acknowledged nothing for 10 s" in out, (code, out)  # the bound at its own length
            assert readers[code].items(b"b") == [], code
        return pauses

    _first_never_silent(one_try, CODES)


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
# on the three codes, as each wait is the link's bound (shortened here).
def test_a_reader_refuses_items_past_its_size(q, capfd, ack_wait):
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


# Sends b"s-<i>" to the port on the automatic code, `batch` items a call, until
# a send_many fails (the reader gone, the code moved to the block code and its
# window full): says "went <items that went> <code>", waits for a line on
# stdin, sends 200 more and closes, saying "closed <n>" or "failed <n>: <error>".
UNTIL_STALLED = """
import sys, _quenlor
port, batch = int(sys.argv[1]), int(sys.argv[2])
s = _quenlor.SensSender(("127.0.0.1", 0), ("127.0.0.1", port), 64)
i = 0
while True:
    try:
        s.send_many([b"s-%d" % j for j in range(i, i + batch)])
        i += batch
    except OSError as e:
        i += e.sent
        break
print("went", i, s.code, flush=True)
sys.stdin.readline()
for j in range(i, i + 200, 50):
    s.send_many([b"s-%d" % k for k in range(j, j + 50)])
try:
    s.close()
    print("closed", i + 200, flush=True)
except OSError as e:
    print("failed", i + 200, e, flush=True)
"""

# A reader that polls until it has 200 items or more, says its port and then
# every item it handed out (one line, comma-separated), and polls no more until
# killed: its thread goes on taking what arrives, which its caller never gets.
POLLS_UNTIL_KILLED = """
import sys, time, _quenlor
r = _quenlor.SensReceiver(("127.0.0.1", 0), 64)
print(r.local_addr[1], flush=True)
got, end = [], time.monotonic() + 60
while len(got) < 200 and time.monotonic() < end:
    got += r.poll()
print(b",".join(got).decode(), flush=True)
sys.stdin.readline()
"""


# The automatic code's switch made with no reader: the reader dropped or killed
# mid-stream (killed once its caller stopped polling, its thread still taking
# items), or none there yet. The sender reads the silence as a stall, moves
# to the block code, and its send_many fails part way once that code's window
# is full, `sent` saying what went (with none yet, a first call of 6,000 items).
# A reader then opened on the same port takes up where the first one's caller
# stopped (all of them with none before), once and in order, those that went
# before it opened with no further call of the sender's and those sent after,
# and the close returns. Before, the switch's resend of
# the kept items stopped at the full window and nothing resumed it: the new
# reader got 2,048 items and then nothing. Side by side, as each wait for the
# gone reader is the link's bound (shortened here).
def test_a_reader_after_a_switch_made_without_one_gets_every_item(q, ack_wait):
    cases = ["dropped", "killed", "none yet"]
    firsts, ports, senders, seconds, said = {}, {}, {}, {}, {}
    try:
        for case in cases:
            if case == "dropped":
                firsts[case] = _Reader(q, None)
                ports[case] = firsts[case].port
            elif case == "killed":
                firsts[case] = start_python(POLLS_UNTIL_KILLED, stdin=subprocess.PIPE)
                ports[case] = int(_first_line(firsts[case]))
            else:
                # Holds the port, reading nothing, until the reader comes.
                firsts[case] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                firsts[case].bind(("127.0.0.1", 0))
                ports[case] = firsts[case].getsockname()[1]
            senders[case] = start_python(UNTIL_STALLED, ports[case], 6000 if case == "none yet" else 50,
                                         stdin=subprocess.PIPE)
        first_got = {}
        for case in cases:
            if case == "dropped":
                assert firsts[case].wait(lambda: len(firsts[case].got) >= 200)
                first_got[case] = firsts[case].finish()
            elif case == "killed":
                first_got[case] = [x.encode() for x in _first_line(firsts[case]).strip().split(",")]
                assert len(first_got[case]) >= 200, first_got[case][-1:]
                firsts[case].send_signal(signal.SIGKILL)
                firsts[case].wait(timeout=30)
        for case in cases:
            went = _first_line(senders[case]).split()
            assert len(went) == 3 and went[0] == "went" and went[2] == "rs", (case, went)
            said[case] = int(went[1])
            if case == "none yet":
                assert said[case] < 6000, said[case]
                firsts[case].close()
            seconds[case] = _Reader(q, None, port=ports[case])
        for case in cases:
            # What went before reaches the new reader with no call of the
            # sender's: its own thread carries what the switch left.
            last = b"s-%d" % (said[case] - 1)
            assert seconds[case].wait(lambda: last in seconds[case].items(b"s"), limit=30), case
            senders[case].stdin.write("go\n")
            senders[case].stdin.flush()
        outcomes = {case: _outcome(child) for case, child in senders.items()}
        for case in cases:
            total = said[case] + 200
            assert outcomes[case][0] == f"closed {total}", (case, outcomes[case])
            assert seconds[case].wait(lambda: b"s-%d" % (total - 1) in seconds[case].items(b"s"), limit=30), case
    finally:
        for child in senders.values():
            child.kill()
            child.wait(timeout=30)
        for case, first in firsts.items():
            if case == "dropped":
                first.finish()
            elif case == "killed":
                first.kill()
                first.wait(timeout=30)
            else:
                first.close()
        for reader in seconds.values():
            reader.finish()
    # The seam: every item a sending call or the close saw acknowledged reaches
    # a reader once, in order. What the first reader handed out is where the
    # second takes up: after it, with nothing between, exactly after it for a
    # dropped reader (its drop says what its polls took); a reader killed may
    # see its last polls' items handed out again by its successor (their
    # acknowledgement on its way, or inside the fence after its path check),
    # never an item its caller did not take.
    for case in cases:
        every = _labelled(b"s", said[case] + 200)
        got = seconds[case].items(b"s")
        first = first_got.get(case, [])
        assert got and got == every[len(every) - len(got):], case  # from some item on, once, in order
        assert first == every[:len(first)], case
        took_up = len(every) - len(got)
        assert took_up <= len(first), (case, len(first), took_up)  # no gap
        if case != "killed":
            assert first + got == every, (case, len(first), took_up)  # nothing twice


# A reader built to the wire format alone, on a plain socket: it admits the
# first sender it hears without a path check (as a reader may), hands out its
# items in order and acknowledges each arrival and every 10 ms ("falls silent":
# only for its first 0.2 s; "acks once": each arrival only, never repeated),
# never checking the path. Ends on a line on stdin, printing the items it
# handed out, one hex line each.
PLAIN_READER = """
import select, socket, struct, sys, time
size, mode = int(sys.argv[1]), sys.argv[2]
S = size + 2
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
print(sock.getsockname()[1], flush=True)
session, peer, held, items, next_seq = None, None, {}, [], 0
first_ack, last_ack, acked_at = None, 0.0, None
end = time.monotonic() + 120
while time.monotonic() < end:
    ready = select.select([sock, sys.stdin], [], [], 0.002)[0]
    if sys.stdin in ready:
        break
    while True:
        try:
            d, source = sock.recvfrom(4096, socket.MSG_DONTWAIT)
        except BlockingIOError:
            break
        if len(d) < 17 + S or d[0] != 10:
            continue
        sid, seq = struct.unpack_from("<QI", d, 1)
        if session is None:
            session, peer = sid, source
        if sid != session or seq < next_seq:
            continue
        n = struct.unpack_from("<H", d, 17)[0]
        held[seq] = d[19:19 + min(n, S - 2)]
    while next_seq in held:
        items.append(held.pop(next_seq))
        next_seq += 1
    now = time.monotonic()
    if peer is None or (mode == "falls silent" and first_ack is not None and now - first_ack > 0.2):
        continue
    if acked_at != next_seq or (now - last_ack >= 0.01 and mode != "acks once"):
        bitmap = sum(1 << k for k in range(64) if next_seq + k + 1 in held)
        sock.sendto(struct.pack("<BIQ", 13, next_seq, bitmap), peer)
        first_ack = now if first_ack is None else first_ack
        last_ack, acked_at = now, next_seq
for item in items:
    print(item.hex())
"""


def _plain_reader(mode):
    child = start_python(PLAIN_READER, 64, mode, stdin=subprocess.PIPE)
    return child, int(_first_line(child))


def _plain_reader_items(child):
    child.stdin.write("\n")
    child.stdin.flush()
    out, err = child.communicate(timeout=60)
    return [bytes.fromhex(line) for line in out.split()]


# Our sender counts a reader's acknowledgements only once it is sure they are
# not a dead predecessor's: 50 ms after the reader's check of its own path or,
# from a reader that checks no path, half a second after the first came. A
# plain reader that never checks is heard, and the close returns (before, it
# raised after 10 s that "the reader acknowledged nothing", every one of its
# acknowledgements fenced off). One that acknowledges only for its first 0.2 s
# gets nothing counted, and the close says so truly.
@pytest.mark.parametrize("code", ["rlc", None])
def test_a_reader_that_never_checks_the_path_is_heard(q, code):
    items = [bytes([i % 251]) * (1 + (37 * i) % 64) for i in range(300)]
    reader, port = _plain_reader("acks")
    try:
        s = q.SensSender(("127.0.0.1", 0), ("127.0.0.1", port), 64, code)
        s.send_many(items)
        s.close()
        assert s.code == "rlc" and s.switches == 0
    finally:
        got = _plain_reader_items(reader)
    assert got == items


# A reader that checks no path and does not repeat its acknowledgements past
# half a second gets nothing counted: the close fails after the link's bound
# (shortened here), and its text leads with what happened (the reader
# acknowledged them, and why this sender held that out), not that nothing
# came. (Before, "the reader acknowledged nothing this sender could take", of
# a reader that had acknowledged all.)
@pytest.mark.parametrize("mode, n", [("falls silent", 3), ("acks once", 200)])
def test_acknowledgements_never_counted_are_said_so(q, ack_wait, mode, n):
    items = [b"%d" % i for i in range(n)]
    reader, port = _plain_reader(mode)
    try:
        s = q.SensSender(("127.0.0.1", 0), ("127.0.0.1", port), 64, "rlc")
        s.send_many(items)
        with pytest.raises(OSError) as raised:
            s.close()
    finally:
        got = _plain_reader_items(reader)
    assert got == items
    text = str(raised.value)
    del raised  # its traceback holds this frame, and so the sender, in a cycle
    assert re.fullmatch(
        f"closing: the reader acknowledged the items up to item {n - 1}, but this sender held out (its "
        r"acknowledgement|all \d+ of its acknowledgements): no check of this sender's path came, and (no other|none) "
        r"came 500 ms or more after the first, so (it|they) could be a reader's of a sender before this one at its "
        r"address \(a reader that checks no path counts from 500 ms after its first acknowledgement, so it repeats "
        f"its latest every 10 ms while it is polled\\); for {ack_wait} s none counted, so {n} of the {n} items sent "
        f"stand unacknowledged \\(items 0 to {n - 1}\\)", text), text


def _restarts(relay, seconds, seed):
    """Senders one after another at one port toward `relay` for `seconds`, each
    killed -9 after 4 to 9 s, or (one time in four, and the last) closed:
    answers (label, how, what it said) for each, in order."""
    rng = random.Random(seed)
    end = time.monotonic() + seconds
    story, port, n = [], 0, 0
    while True:
        last = time.monotonic() + 9 >= end
        label = "s%d" % n
        child, port = _sender(relay.port, None, label, local=port, mode="told")
        try:
            # A sender whose send fails says so at once: that ends its life early.
            said = _first_line(child, limit=rng.uniform(4, 9))
            how = "closed" if last or rng.random() < 0.25 else "killed"
            if said:
                how = "failed"
            elif how == "closed":
                child.stdin.write("stop\n")
                child.stdin.flush()
                said = _first_line(child, limit=60)
        finally:
            child.kill()
            child.wait(timeout=30)
        story.append((label, how, said.strip()))
        n += 1
        if last:
            return story


# A live reader behind a path that duplicates and reorders 5% of the
# datagrams each way, its forward loss stepping between none and 25% every
# 6 s, and one sender after another at one port on the automatic code, each
# killed -9, or one time in four closed, after 4 to 9 s: the reader takes
# every one, on each code it may be made with. Every item of a close that
# returned arrives exactly once and in order; a killed sender's items that
# arrived are in order, none twice; no send or close fails. Before, the block
# code kept a session per sender for good and refused every sender past 16,
# so that after a few minutes of restarts nothing more was acknowledged (from
# the seventeenth sender on, on a reader made with "rs"); and a reader made
# with "rs" left a sender's sliding datagrams unread, which a later switch
# back handed out again. The three run side by side for 24 s;
# QUENLOR_LINK_SENDER_SOAK_SECONDS runs them longer (180 s by hand).
SOAK_SECONDS = float(os.environ.get("QUENLOR_LINK_SENDER_SOAK_SECONDS", "24"))


@pytest.mark.timeout(SOAK_SECONDS + 100)
def test_senders_started_again_at_a_live_reader_while_the_loss_steps(q):
    seconds = SOAK_SECONDS
    readers = {code: _Reader(q, code) for code in CODES}
    relays, stories, failures = {}, {}, []
    try:
        for i, (code, reader) in enumerate(readers.items()):
            relays[code] = RelayProcess(reader.port, 40 + i, seconds=seconds + 120, duplicate=0.05, reorder=0.05)

        def chain(code, seed):
            try:
                stories[code] = _restarts(relays[code], seconds, seed)
            except BaseException as e:  # said by the test below
                failures.append((code, e))

        chains = [threading.Thread(target=chain, args=(code, 40 + i)) for i, code in enumerate(CODES)]
        for t in chains:
            t.start()
        end, lossy = time.monotonic() + seconds, False
        while time.monotonic() < end:
            time.sleep(max(0.0, min(6.0, end - time.monotonic())))
            lossy = not lossy
            for relay in relays.values():
                relay.command(f"forward loss {0.25 if lossy else 0}")
        for t in chains:
            t.join(timeout=120)
        assert not failures and all(code in stories for code in CODES), failures
        for code, reader in readers.items():
            label, how, said = stories[code][-1]
            if how == "closed" and said.startswith("closed "):
                n = int(said.split()[1])
                assert reader.wait(lambda: len(reader.items(label.encode())) >= n, limit=30), (code, label)
    finally:
        for reader in readers.values():
            reader.finish()
        for relay in relays.values():
            relay.stop()
    for code, story in stories.items():
        for label, how, said in story:
            got = readers[code].items(label.encode())
            assert how != "failed", (code, label, said)
            if how == "closed":
                assert said.startswith("closed "), (code, label, said)
                assert got == _labelled(label.encode(), int(said.split()[1])), (code, label, len(got), said)
            else:
                assert got == _labelled(label.encode(), len(got)), (code, label, len(got))
