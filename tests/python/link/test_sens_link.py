"""SensSender and SensReceiver: their checks and messages, getters, the
thread binding, items end to end on loopback, a dead reader ending a
block-code send while other Python threads run, an idle sender's items
arriving, and a sender's close and drop waiting for the last acknowledgement
through a lossy relay, and late repair requests said once."""
import asyncio
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import run_python, start_python
from udp_relay import Impairment, Relay, RelayProcess

RELAY = pathlib.Path(__file__).with_name("udp_relay.py")

CODES = ["rlc", "rs", None]


def _raised(call):
    try:
        call()
    except Exception as e:  # a thread-bound end used elsewhere raises an ordinary RuntimeError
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


def _settle(r, quiet=0.2, limit=20.0):
    """Polls until nothing has come for `quiet` seconds; answers what came."""
    got, last, end = [], time.monotonic(), time.monotonic() + limit
    while time.monotonic() - last < quiet and time.monotonic() < end:
        more = r.poll()
        if more:
            got.extend(more)
            last = time.monotonic()
    return got


def _items(n):
    return [b"%d" % i * (1 + i % 7) for i in range(n)]


class _ReaderThread:
    """A reader made and polled on a thread of its own (it is bound to it), so
    that the sender's calls may wait while it reads."""

    def __init__(self, q, code, size=64):
        self.got, self.stop, made = [], threading.Event(), threading.Event()

        def run():
            r = q.SensReceiver(("127.0.0.1", 0), size, code)
            self.port = r.local_addr[1]
            made.set()
            while not self.stop.is_set():
                self.got.extend(r.poll())

        self.thread = threading.Thread(target=run)
        self.thread.start()
        assert made.wait(timeout=30)

    def finish(self):
        self.stop.set()
        self.thread.join(timeout=30)
        return self.got


def _lossy(port, loss=0.2, seed=5):
    """A relay in front of the reader on `port` losing `loss` of every datagram both ways."""
    return Relay("127.0.0.1:0", f"127.0.0.1:{port}", seed, forward=Impairment(loss=loss),
                 backward=Impairment(loss=loss))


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


def test_the_two_addresses_of_a_link_are_of_one_family(q):
    # A socket of one family cannot send to the other's addresses: refused when the link
    # is made, rather than by its first send ("Address family not supported").
    for local, peer, families in ((("127.0.0.1", 0), ("::1", 9), ("127.0.0.1:0", "IPv4", "[::1]:9", "IPv6")),
                                  (("::1", 0), ("127.0.0.1", 9), ("[::1]:0", "IPv6", "127.0.0.1:9", "IPv4")),
                                  (("::", 0), ("127.0.0.1", 9), ("[::]:0", "IPv6", "127.0.0.1:9", "IPv4"))):
        with pytest.raises(ValueError) as caught:
            q.SensSender(local, peer, 8)
        assert str(caught.value) == "the local address {} is {} and the peer {} is {}: both addresses of a link must" \
            " be of one family".format(*families)
    del caught  # its traceback holds this frame, and so the ends made below, in a cycle
    # A receiver names no peer: one listening on every address of both families hears an
    # IPv4 sender, and answers it.
    r = q.SensReceiver(("::", 0), 16)
    s = q.SensSender(("127.0.0.1", 0), ("127.0.0.1", r.local_addr[1]), 16)
    s.send_many([b"one", b"two", b"three"])
    assert _collect(r, 3) == [b"one", b"two", b"three"]
    _settle(r)
    s.close()  # raises unless the receiver's acknowledgements reached the IPv4 sender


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
        s.send("x")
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
    # The reader has everything once it settles, so the close finds it all
    # acknowledged.
    _settle(r)
    s.close()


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
    assert type(caught["send"]) is RuntimeError and type(caught["poll"]) is RuntimeError
    assert str(caught["send"]) == "_quenlor::SensSender is unsendable, but sent to another thread"
    assert str(caught["poll"]) == "_quenlor::SensReceiver is unsendable, but sent to another thread"
    assert "unsendable" in str(caught["repr"])
    # The exceptions' tracebacks hold the ends in a cycle, which a collection
    # on another thread would leave undropped: break it here.
    caught.clear()


def test_a_receiver_polled_from_a_worker_thread_raises_runtime_error(q):
    # asyncio.to_thread runs the poll on the loop's worker thread: an Exception the
    # coroutine catches, never one that ends the program.
    s, r = _pair(q)

    async def poll_elsewhere():
        try:
            await asyncio.wait_for(asyncio.to_thread(r.poll), timeout=30)
        except Exception as e:  # noqa: BLE001 - what the caller sees
            return e.with_traceback(None)
        return None

    raised = asyncio.run(poll_elsewhere())
    assert type(raised) is RuntimeError
    assert str(raised) == "_quenlor::SensReceiver is unsendable, but sent to another thread"
    assert r.poll() == []  # still the owner's to use
    s.close()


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
r = _quenlor.SensReceiver(("127.0.0.1", 0), 64, None if sys.argv[1] == "None" else sys.argv[1])
print(r.local_addr[1], flush=True)
while True:
    r.poll()
"""


# A reader killed mid-stream acknowledges nothing more: a send waiting for room
# in the window raises within the bound (without an acknowledgement, shortened
# here: its own 10 s is the refused sender's close's) on either fixed code,
# without holding the interpreter; a send_many it ends says how many of its
# items went; and the close names what the reader lacks.
@pytest.mark.parametrize("code, unit", [("rs", "block"), ("rlc", "item")])
def test_a_dead_reader_ends_a_send_while_other_threads_run(q, ack_wait, code, unit):
    child = subprocess.Popen([sys.executable, "-c", READER, code], stdout=subprocess.PIPE, text=True)
    try:
        port = int(child.stdout.readline())
        s = q.SensSender(("127.0.0.1", 0), ("127.0.0.1", port), 64, code)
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
        run = [b"y%d" % i for i in range(40)]
        with pytest.raises(OSError, match="sending: ") as caught:
            for _ in range(10**6):
                assert s.send_many(run) == 40
        elapsed = time.monotonic() - start
        stop.set()
        other.join(timeout=30)
        went = caught.value.sent
        assert type(went) is int and 0 <= went < 40
        # What it acknowledged before it died may all have come inside the
        # sliding code's fence after its path check: then the text says so.
        assert re.match(
            f"sending: {went} of the 40 items of this call went: "
            f"(the reader acknowledged no {unit} for {ack_wait} s|the reader acknowledged .*; for {ack_wait} s none "
            f"counted) and the "
            f"{'block' if code == 'rs' else 'sliding'} code's window is full", str(caught.value)), str(caught.value)
        assert elapsed < 30
        assert ticks[0] > 100  # the waiting send did not hold the interpreter
        # A send and the close after it wait for the reader too, each its own
        # whole bound (a reader may have come back meanwhile), and fail saying
        # so; neither holds on past it.
        start = time.monotonic()
        with pytest.raises(OSError, match="sending: ") as again:
            s.send(b"z")
        assert not hasattr(again.value, "sent")
        assert time.monotonic() - start < 30
        start = time.monotonic()
        with pytest.raises(OSError, match=r"closing: (\d+ of the \d+ items sent were not acknowledged "
                                          rf"\(items \d+ to \d+\): the reader acknowledged nothing for {ack_wait} s|"
                                          rf"the reader acknowledged .*; for {ack_wait} s none counted, so \d+ of the "
                                          r"\d+ items sent stand unacknowledged \(items \d+ to \d+\))"):
            s.close()
        assert time.monotonic() - start < 30
        s.close()  # closed: nothing more to say
        del caught, again  # their tracebacks hold this frame, and so the sender, in a cycle
    finally:
        if child.poll() is None:
            child.kill()


# The reverse path cut: a reader still reading whose acknowledgements no
# longer reach the sender ends a sliding-code send within the bound (shortened
# here) as well.
def test_a_cut_reverse_path_ends_a_sliding_code_send(q, ack_wait):
    child = subprocess.Popen([sys.executable, "-c", READER, "rlc"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(child.stdout.readline())
        with Relay("127.0.0.1:0", f"127.0.0.1:{port}", 3) as relay:
            s = q.SensSender(("127.0.0.1", 0), relay.address, 64, "rlc")
            s.send_many(_items(500))
            relay.backward.imp.loss = 1.0
            start = time.monotonic()
            with pytest.raises(OSError, match=rf"(the reader acknowledged no item for {ack_wait} s|the reader "
                                              rf"acknowledged .*; for {ack_wait} s none counted) and the sliding "
                                              r"code's window is full") \
                    as caught:
                for _ in range(10**5):
                    s.send_many(_items(40))
            assert time.monotonic() - start < 30
            assert 0 <= caught.value.sent < 40
            with pytest.raises(OSError, match="closing: "):
                s.close()
            del caught
    finally:
        child.kill()
        child.wait(timeout=30)


# A reader takes its first sender on a path whose round trip is longer than
# the life of a check of it (half a second): the check keeps its nonce while
# the sender goes on sending. (Before, the sliding code's reader replaced the
# nonce every half second, every answer came to one already replaced, and the
# sender's items never arrived.)
@pytest.mark.parametrize("code", CODES)
def test_a_reader_takes_a_sender_across_a_slow_round_trip(q, code):
    r = q.SensReceiver(("127.0.0.1", 0), 64, code)
    with Relay("127.0.0.1:0", f"127.0.0.1:{r.local_addr[1]}", 3, backward=Impairment(delay=0.8)) as relay:
        s = q.SensSender(("127.0.0.1", 0), relay.address, 64, code)
        s.send_many(_items(10))
        assert _collect(r, 10, limit=15.0) == _items(10)
        s.close()


STILL_HEARD = re.compile(r", though it was still heard \d+\.\d\d s ago: its caller may not be polling, or its "
                         r"acknowledgements may be held up on the path \(its caller then having some of these items\)")


def _names_only_what_no_caller_had(text, had):
    """Whether a failure's text carries the clause, or names only items from
    `had` on (the reader's caller had the first `had` when it failed)."""
    if STILL_HEARD.search(text):
        return True
    named = re.search(r"\(items? (\d+)(?: to \d+)?\)", text)
    return named is None or int(named.group(1)) >= had


# A path slower than the link's traffic: the relay holds the reader's words
# 1.5 s and lets them go in bunches, so a sender's wait (2 s here) runs out
# while they still arrive: the reader's checks of the path, the reader having
# not yet taken the sender, and then, as its caller has the items, its
# acknowledgements. The failure says the reader was still heard, on every
# code, from a send waiting for room and a close alike, and in the line of a
# drop, which waits as a close does. (Before, the
# sliding and the automatic code said only that the reader acknowledged
# nothing, "and none of this sender's items (a reader refuses ...)", while its
# checks arrived and its caller had every item named; nor did the sliding
# code ever take a sender whose answer to its check came more than half a
# second after it: the check's nonce was replaced meanwhile.)
@pytest.mark.parametrize("wait, code", [(w, c) for w in ("send", "close") for c in CODES] + [("drop", "rlc")])
def test_a_wait_that_runs_out_while_the_reader_is_heard_says_so(q, ack_wait, capfd, code, wait):
    reader = _ReaderThread(q, code)
    # A process of its own: a relay thread here would wait on this one's
    # threads for the interpreter, and hold the path longer than asked.
    relay = RelayProcess(reader.port, 3, seconds=60, delay=1.5, stall=0.05, stall_gap=0.2)
    try:
        relay.command("forward delay 0")
        relay.command("forward stall 0")
        s = q.SensSender(("127.0.0.1", 0), ("127.0.0.1", relay.port), 64, code)
        texts = []
        if wait == "send":
            with pytest.raises(OSError) as raised:
                for i in range(0, 10**6, 40):
                    s.send_many(_items(i + 40)[i:])
            texts.append((str(raised.value), len(reader.got)))
            del raised  # its traceback holds this frame, and so the sender, in a cycle
        else:
            s.send_many(_items(100))
            if wait == "close":
                with pytest.raises(OSError) as raised:
                    s.close()
                texts.append((str(raised.value), len(reader.got)))
                del raised
            else:
                del s
                texts.append((capfd.readouterr().err, len(reader.got)))
        if wait == "send":
            try:  # a close after a send's failure waits on: it may fail too
                s.close()
            except OSError as e:
                texts.append((str(e), len(reader.got)))
    finally:
        relay.stop()
        reader.finish()
    first, _ = texts[0]
    unit = {"rlc": "item", "rs": "block", None: "(item|block)"}[code]
    assert re.search({
        "send": rf"^sending: \d+ of the 40 items of this call went: the reader acknowledged no {unit} for {ack_wait} "
                r"s and the (sliding|block) code's window is full, though",
        "close": rf"^closing: 100 of the 100 items sent were not acknowledged \(items 0 to 99\): the reader "
                 rf"acknowledged nothing for {ack_wait} s, and none of this sender's items .*, though",
        "drop": r"quenlor: a SensSender was dropped, and 100 of the 100 items sent were not acknowledged \(items 0 "
                rf"to 99\): the reader acknowledged nothing for {ack_wait} s, and none of this sender's items .*, "
                r"though"}[wait], first), first
    assert STILL_HEARD.search(first), first
    for text, had in texts:
        assert _names_only_what_no_caller_had(text, had), (text, had)


def _without_item_500(direction, d):
    """Item 500 never reaches the reader, nor any repair that could rebuild it,
    and the reader's first acknowledgement of 500 is altered on its way to say
    501, so the sender releases what the reader lacks."""
    le = lambda b: int.from_bytes(b, "little")  # noqa: E731
    if direction == "forward":
        if d[0] == 10 and len(d) >= 13 and le(d[9:13]) == 500:
            return None
        if d[0] == 11 and len(d) >= 19 and le(d[13:17]) <= 500 < le(d[13:17]) + le(d[17:19]):
            return None
        return d
    if not _without_item_500.altered and d[0] == 13 and len(d) >= 5 and le(d[1:5]) == 500:
        _without_item_500.altered = True
        return d[:1] + (501).to_bytes(4, "little") + d[5:]
    return d


# An acknowledgement that claims more than the reader has (altered or forged
# on the way) ends the sends once the reader has waited the bound for what the
# sender released (shortened here: the refused sender's close is the test of
# the bound at its own length), and the close names exactly the items the
# reader lacks, from where it waits, not from what the claim released.
def test_an_altered_acknowledgement_is_answered_with_what_the_reader_lacks(q, ack_wait):
    child = subprocess.Popen([sys.executable, "-c", READER, "rlc"], stdout=subprocess.PIPE, text=True)
    _without_item_500.altered = False
    try:
        port = int(child.stdout.readline())
        with Relay("127.0.0.1:0", f"127.0.0.1:{port}", 3, rewrite=_without_item_500) as relay:
            s = q.SensSender(("127.0.0.1", 0), relay.address, 64, "rlc")
            # Acknowledgements count from a moment after the reader's check of
            # the path: the altered one must come after that to be taken.
            sent = s.send_many(_items(100))
            time.sleep(0.5)
            sent += s.send_many(_items(900))
            start = time.monotonic()
            with pytest.raises(OSError, match=f"the reader has waited {ack_wait} s for item 500, which this sender "
                                              "no longer holds") as caught:
                while time.monotonic() - start < 40:
                    sent += s.send_many(_items(40))
                    time.sleep(0.005)
            sent += caught.value.sent
            assert _without_item_500.altered
            with pytest.raises(OSError) as closing:
                s.close()
            assert str(closing.value).startswith(
                f"closing: {sent - 500} of the {sent} items sent were not acknowledged (items 500 to {sent - 1}): "), \
                str(closing.value)
            del caught, closing
    finally:
        child.kill()
        child.wait(timeout=30)


# A quiet link's control traffic is a few datagrams a second: a reader polled
# in a loop in its own process, once its sender has gone quiet, repeats its
# acknowledgements, reports and counts ever less often (on the block code it
# sent one frame a poll, 12,500 in 10 s; on the sliding code about 280 a second).
@pytest.mark.parametrize("code", CODES)
def test_an_idle_reader_sends_a_few_datagrams_a_second(q, code):
    child = subprocess.Popen([sys.executable, "-c", READER, str(code)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(child.stdout.readline())
        with Relay("127.0.0.1:0", f"127.0.0.1:{port}", 1) as relay:
            s = q.SensSender(("127.0.0.1", 0), relay.address, 64, code)
            s.send_many(_items(64))
            time.sleep(2.0)
            answers, sent = relay.backward.index, relay.forward.index
            time.sleep(3.0)
            answers, sent = relay.backward.index - answers, relay.forward.index - sent
            s.close()  # the reader had every item all along
        assert answers <= 20, (answers, sent)
        assert sent <= 20, (answers, sent)
    finally:
        child.kill()
        child.wait(timeout=30)


# READER whose socket gets the relay's roomy receive buffer: a reader process
# a loaded machine leaves off the processor for half a second then loses
# nothing the relay did not choose to lose.
ROOMY_READER = """
import os, socket, sys, _quenlor
sys.path.insert(0, sys.argv[1])
from udp_relay import _roomy
r = _quenlor.SensReceiver(("127.0.0.1", 0), 64, None)
port = r.local_addr[1]
for fd in os.listdir("/proc/self/fd"):
    try:
        s = socket.socket(fileno=os.dup(int(fd)))
    except OSError:
        continue
    with s:
        if s.family == socket.AF_INET and s.type == socket.SOCK_DGRAM and s.getsockname()[1] == port:
            _roomy(s)
print(port, flush=True)
while True:
    r.poll()
"""


class _PathWatch:
    """What the kernel's UDP table says of the sockets on a test's path (the
    relay's and the reader's ports): how much they dropped for want of room,
    and the most they held queued for a process off the processor."""

    def __init__(self, *ports):
        self.ports = {"0100007F:%04X" % p for p in ports}
        self.peak = 0
        self.drops0 = self.drops = self.look()

    def look(self):
        queued = drops = 0
        with open("/proc/net/udp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1] in self.ports:
                    queued += int(fields[4].split(":")[1], 16)
                    drops += int(fields[-1])
        self.peak, self.drops = max(self.peak, queued), drops
        return drops

    def upset(self, sent):
        """What upset the path since the watch began, or None."""
        said = []
        if self.peak > 256 << 10:
            said.append(f"{self.peak >> 10} KiB queued at once")
        if self.drops - self.drops0 > sent // 100:
            said.append(f"{self.drops - self.drops0} of {sent} datagrams dropped by full sockets")
        return ", ".join(said) or None


# The automatic code follows the loss, not the noise around it: a steady 5%
# holds the sliding code, and a step to 20% for 3 s gives one switch to the
# block code and one back after it (the figure swung with the pace and the
# delay, and the code changed six times through such a step, five times in
# 20 s at a steady 5%). The relay runs in a process of its own and the items
# go at a steady 2,000 a second, which a starved relay and reader keep up
# with, and the reader's socket has the relay's room: at 20,000 a second on a
# loaded machine the relay thread fell a second behind, its socket and the
# reader's overflowed, the path truly lost 20-40%, and the sender rightly read
# it. A machine that still holds the relay or the reader up for a tenth of a
# second makes the path's delay or loss swing, which the figure follows: the
# test is skipped if it fails then, and says so.
def test_the_automatic_code_switches_once_up_and_once_back_through_a_loss_step(q):
    child = subprocess.Popen([sys.executable, "-c", ROOMY_READER, str(RELAY.parent)], stdout=subprocess.PIPE, text=True)
    relay = None
    try:
        port = int(child.stdout.readline())
        relay = RelayProcess(port, 7)
        s = q.SensSender(("127.0.0.1", 0), ("127.0.0.1", relay.port), 64)
        run = [b"x%d" % i for i in range(40)]

        watch = _PathWatch(port, relay.port)

        def send_for(seconds, until=lambda: False):
            end = time.monotonic() + seconds
            due = time.monotonic()
            while time.monotonic() < end and not until():
                s.send_many(run)
                watch.look()
                # A run every 20 ms; a loop that fell behind carries on from
                # now rather than catching up in a burst.
                due = max(due + 0.02, time.monotonic())
                time.sleep(max(0.0, due - time.monotonic()))

        def holds(ok):
            """Whether `ok`, unless the machine upset the path: a relay or a
            reader held off the processor long enough to queue a tenth of a
            second's datagrams, or sockets that dropped some, is a delay or a
            loss the figure rightly reads until it is over, and says nothing
            of how the code follows a steady path."""
            upset = watch.upset(s.datagrams[0])
            if not ok and upset:
                pytest.skip(f"the machine upset the path ({upset}; loss {s.loss:.3f}, {s.code}, {s.switches})")
            return ok

        relay.command("forward loss 0.05")
        send_for(6.0)
        assert holds((s.code, s.switches) == ("rlc", 0)), (s.code, s.switches, s.loss)
        assert holds(0.02 < s.loss < 0.09), s.loss
        relay.command("forward loss 0.2")
        send_for(3.0)
        send_for(2.0, until=lambda: s.code == "rs")
        assert holds((s.code, s.switches) == ("rs", 1)), (s.code, s.switches, s.loss)
        relay.command("forward loss 0")
        send_for(20.0, until=lambda: s.code == "rlc")
        send_for(2.0)
        assert holds((s.code, s.switches) == ("rlc", 2)), (s.code, s.switches, s.loss)
        s.close()
    finally:
        if relay:
            relay.stop()
        child.kill()
        child.wait(timeout=30)


def test_a_closed_sender_sends_nothing_more(q):
    s, r = _pair(q)
    s.close()  # nothing sent: nothing to wait for
    s.close()
    for call in (lambda: s.send(b"x"), lambda: s.send_many([b"x"])):
        with pytest.raises(OSError, match="sending: this sender is closed"):
            call()
    assert s.code == "rlc" and s.switches == 0 and s.datagrams[0] == 0
    assert r.poll() == []


# A burst and then nothing: the sender's own thread answers the reader's
# challenge, serves its repair requests and sends the block code's part-filled
# group, so every item arrives without another send.
@pytest.mark.parametrize("code, loss, n", [("rs", 0.0, 64), ("rs", 0.0, 61), ("rlc", 0.2, 1024),
                                           ("rs", 0.2, 1024), (None, 0.2, 1024)])
def test_an_idle_senders_burst_arrives_without_another_send(q, code, loss, n):
    r = q.SensReceiver(("127.0.0.1", 0), 64, code)
    with _lossy(r.local_addr[1], loss) as relay:
        s = q.SensSender(("127.0.0.1", 0), relay.address, 64, code)
        s.send_many(_items(n))
        got = _collect(r, n, limit=30.0)
        assert len(got) == n and got == _items(n)
        _settle(r, quiet=0.05)
        s.close()


# close returns only once the reader has acknowledged the last item, which it
# does only once it has every item: nothing is missing when close returns.
@pytest.mark.parametrize("code", CODES)
def test_close_returns_once_the_reader_has_every_item(q, code):
    reader = _ReaderThread(q, code)
    try:
        with _lossy(reader.port) as relay:
            s = q.SensSender(("127.0.0.1", 0), relay.address, 64, code)
            s.send_many(_items(1003))
            s.close()
    finally:
        got = reader.finish()
    assert got == _items(1003)


def _tail_lost(first):
    """A relay's rewrite: the sliding code's items from `first` on are lost the
    first time each goes, as a reader's socket may drop the end of a burst, and
    so is every repair that covers one."""
    le = lambda b: int.from_bytes(b, "little")  # noqa: E731
    went = set()

    def rewrite(direction, d):
        if direction != "forward" or len(d) < 19:
            return d
        if d[0] == 10 and le(d[9:13]) >= first and le(d[9:13]) not in went:
            went.add(le(d[9:13]))
            return None
        return None if d[0] == 11 and le(d[13:17]) + le(d[17:19]) > first else d

    return rewrite


# One thread drives both ends. A reader acknowledges only what poll handed
# out, so the thread may send one full window ahead of its poll (4,096 items on
# the sliding code, 256 blocks of eight on the block code) and lose nothing;
# one more send waits for an acknowledgement that only the poll brings, and
# fails saying how many of its items went, which arrive after the window; a
# close right after the poll that ends that silence returns (it failed at once,
# the silence judged before the poll's acknowledgement was taken in). The
# window's last 1,000 items were lost on their way, where the reader cannot
# name them: its polls get them within seconds all the same, resent as it
# acknowledges (the sliding code sent eight every 300 ms, 40 s).
# Through a lossy path the thread sends and polls in turn, keeping within a
# window of what its polls answered (an item lost holds those behind it back
# from the poll until it is repaired), and loses nothing.
WINDOW = {"rlc": 4096, "rs": 256 * 8, None: 4096}


@pytest.mark.parametrize("code", CODES)
def test_one_thread_sends_a_window_ahead_of_its_poll(q, ack_wait, code):
    r = q.SensReceiver(("127.0.0.1", 0), 64, code)
    with Relay("127.0.0.1:0", f"127.0.0.1:{r.local_addr[1]}", rewrite=_tail_lost(WINDOW[code] - 1000)) as tail:
        s = q.SensSender(("127.0.0.1", 0), tail.address, 64, code)
        items = _items(WINDOW[code] + 40)
        assert s.send_many(items[:WINDOW[code]]) == WINDOW[code]
        went = 0
        if code is not None:  # (the automatic code would stall onto the block code there)
            with pytest.raises(OSError, match="sending: ") as caught:
                s.send_many(items[WINDOW[code]:])
            went = caught.value.sent
            assert 0 <= went < 40
            assert f"{went} of the 40 items of this call went: the reader acknowledged no " in str(caught.value)
            del caught
        assert _collect(r, WINDOW[code] + went, limit=15.0) == items[:WINDOW[code] + went]
        s.close()  # at once: it takes in what the poll acknowledged before it judges the reader's silence
        assert r.poll() == []
    r2 = q.SensReceiver(("127.0.0.1", 0), 64, code)
    items = _items(6000)
    ahead = min(WINDOW[code], WINDOW["rs"])  # the automatic code may carry them on the block code
    with _lossy(r2.local_addr[1], 0.05) as relay:
        s2 = q.SensSender(("127.0.0.1", 0), relay.address, 64, code)
        got, sent = [], 0
        end = time.monotonic() + 60
        while len(got) < len(items) and time.monotonic() < end:
            if sent < len(items) and sent + 40 - len(got) <= ahead:
                assert s2.send_many(items[sent:sent + 40]) == 40
                sent += 40
            got += r2.poll()
        assert got == items
        s2.close()


SENDS_AND_EXITS = """
import sys, _quenlor
s = _quenlor.SensSender(("127.0.0.1", 0), ("127.0.0.1", int(sys.argv[1])), 64, None if sys.argv[2] == "None" else sys.argv[2])
s.send_many([b"%d" % i * (1 + i % 7) for i in range(1003)])
"""


# A process that drops its sender right after sending (here by exiting) waits
# for the reader's last acknowledgement, so every item arrives and nothing is
# said on standard error.
@pytest.mark.parametrize("code", CODES)
def test_a_sender_dropped_right_after_sending_delivers_every_item(q, code):
    reader = _ReaderThread(q, code)
    try:
        with _lossy(reader.port) as relay:
            child = run_python(SENDS_AND_EXITS, relay.address[1], code, timeout=120)
    finally:
        got = reader.finish()
    assert child.stderr == ""
    assert got == _items(1003)



# A path that holds the link's traffic a while and then lets it go (a relay,
# a router or a host starved of the processor; here a relay process, stopped)
# keeps the reader's words from its sender, which takes the reader for quiet.
# Heard again, the reader is sent the newest held group, and asks for the
# rest: before, every return brought everything held again, a whole window of
# copies (2,048 shards) queued in the path ahead of what the reader waited for,
# and where the path held its traffic every few hundred milliseconds the
# copies crowded out the rest: the reader's acknowledgement stalled, and the
# send failed after 10 s with both ends alive.
def test_a_reader_heard_again_is_not_sent_a_window_of_copies(q):
    r = q.SensReceiver(("127.0.0.1", 0), 64, "rs")
    relay = RelayProcess(r.local_addr[1], 1)
    try:
        s = q.SensSender(("127.0.0.1", 0), ("127.0.0.1", relay.port), 64, "rs")
        s.send_many([b"%d" % i for i in range(2048)])  # a full window, held for the reader's caller
        time.sleep(0.2)
        sent = s.datagrams[0]
        for _ in range(2):
            # Longer than the sender's quiet period (eight round trips, at
            # least 250 ms), whatever a loaded machine makes the round trip.
            os.kill(relay.proc.pid, signal.SIGSTOP)
            try:
                time.sleep(2.0)
            finally:
                os.kill(relay.proc.pid, signal.SIGCONT)
            time.sleep(0.5)
        # Counted before the reader's caller polls: what its acknowledgement
        # releases is not sent again.
        copies = s.datagrams[0] - sent
        got = _collect(r, 2048)
        assert [int(g) for g in got] == list(range(2048))
        s.close()
        # The oldest held group at each quiet period, the newest at each
        # return: a few dozen shards, where a window is 2,048.
        assert copies < 1024
    finally:
        os.kill(relay.proc.pid, signal.SIGCONT)
        relay.stop()


SENDS_IN_RUNS = """
import sys, _quenlor
s = _quenlor.SensSender(("127.0.0.1", 0), ("127.0.0.1", int(sys.argv[1])), 64, "rs")
for i in range(0, 20000, 16):
    s.send_many([b"%d" % j for j in range(i, i + 16)])
s.close()
"""


# Reordered and duplicated requests reach the block-code sender after the
# reader has acknowledged what they ask for: each is harmless, and the first
# alone is said on standard error (a line each filled it by the thousand).
def test_late_repair_requests_are_said_once(q):
    reader = _ReaderThread(q, "rs")
    try:
        with Relay("127.0.0.1:0", f"127.0.0.1:{reader.port}", 3,
                   forward=Impairment(loss=0.05, reorder=0.2, duplicate=0.2),
                   backward=Impairment(reorder=0.3, duplicate=0.2)) as relay:
            child = run_python(SENDS_IN_RUNS, relay.address[1], timeout=120)
    finally:
        got = reader.finish()
    assert got == [b"%d" % j for j in range(20000)]
    assert child.stderr.count("quenlor: NAK for block") <= 1, child.stderr

DROPS_UNANSWERED = """
import socket, _quenlor
sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # no reader there: nothing is acknowledged
sink.bind(("127.0.0.1", 0))
s = _quenlor.SensSender(("127.0.0.1", 0), sink.getsockname(), 8)
s.send_many([b"a", b"b"])
print("ready", flush=True)
try:
    del s
except KeyboardInterrupt:
    pass
"""


# A drop cannot raise: what the reader did not acknowledge when its wait ends
# (here by Ctrl-C) is one line on standard error.
def test_a_drop_says_what_was_not_acknowledged():
    child = start_python(DROPS_UNANSWERED)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert "quenlor: a SensSender was dropped, and 2 of the 2 items sent were not acknowledged (items 0 to 1): " \
           "interrupted\n" in err


def _socket_drops(port):
    """The kernel's count of datagrams it dropped for want of receive buffer at
    the UDP socket bound to `port` on 127.0.0.1."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == "0100007F:%04X" % port:
                return int(fields[-1])
    raise AssertionError(f"no UDP socket on port {port}")


# A path that loses one datagram of the sender's in ten reads near a tenth
# from the figure's first reading on: that reading spans the link's first
# second, from the reader's first count. (Before, the first second moved the
# point the figure counts from to each count, and what was on its way there,
# some 20 ms of the sender's traffic, was taken as having arrived: the first
# readings stood at 0.0, as of a path that lost nothing, until as many had
# been lost since; a fast sender's 20,000 items went in less than that.)
@pytest.mark.parametrize("code", ["rlc", "rs"])
def test_loss_reads_near_the_share_a_lossy_path_loses_from_its_first_reading(q, code):
    reader = _ReaderThread(q, code)
    # A process of its own, which keeps up with the traffic: a queue that grew
    # in a relay thread waiting here for the interpreter would read as loss.
    relay = RelayProcess(reader.port, 11, seconds=60, loss=0.1)
    try:
        relay.command("backward loss 0")
        s = q.SensSender(("127.0.0.1", 0), ("127.0.0.1", relay.port), 64, code)
        readings, n, start = [], 0, time.monotonic()
        while time.monotonic() - start < 2.5:  # about 8,000 items
            s.send_many(_items(n + 16)[n:])
            n += 16
            if s.loss is not None:
                readings.append(s.loss)
            time.sleep(0.004)
        s.close()
    finally:
        relay.stop()
        reader.finish()
    assert readings, "no reading in 2.5 s"
    assert 0.04 < readings[0] < 0.2, readings[:5]
    assert 0.04 < readings[-1] < 0.25, readings[-5:]


# Nothing lost reads as nothing lost: each of the reader's counts is set
# against what had been sent well before it arrived, so what is still on its
# way never counts. (A kernel that dropped datagrams at the reader, on a
# machine too busy for its thread, made the path lossy after all.)
def test_loss_reads_zero_on_a_clean_loopback_link(q):
    s, r = _pair(q)
    seen = []
    end = time.monotonic() + 10
    while time.monotonic() < end:  # about 800 items a second, which a busy machine's reader keeps up with
        s.send_many(_items(4))
        r.poll()
        if s.loss is not None:
            seen.append(s.loss)
        time.sleep(0.005)
    _settle(r)
    s.close()
    if _socket_drops(r.local_addr[1]) != 0:
        pytest.skip("the kernel dropped datagrams at the reader: the path was not clean")
    assert len(seen) > 100 and max(seen) == 0.0
    assert s.switches == 0 and s.code == "rlc"
