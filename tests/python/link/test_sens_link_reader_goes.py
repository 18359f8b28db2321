"""What a reader that goes leaves its successor, in real processes: a reader
acknowledges only what poll handed out, so one dropped, killed or started again
after its own thread took items its caller never polled leaves every one of
them to the next reader at its port, which hands out nothing twice; a reader
dropped just after a poll acknowledges it before it goes; and a soak kills and
restarts readers while the path loses, duplicates and reorders."""
import os
import select
import signal
import subprocess
import time

import pytest

from conftest import start_python
from udp_relay import Impairment, Relay, RelayProcess

CODES = ["rlc", "rs", None]

# A reader driven by lines on its standard input, each answered by lines on its
# standard output: "poll N" polls until N items came (30 s at most), "poll-for S"
# polls for S seconds, each printing "got <item> ..." per poll that answered and
# then "done"; "drop" drops the reader ("dropped"); "restart" drops it and opens
# another on the same port ("restarted"). Nothing polls between commands.
READER = """
import sys, time, _quenlor
port, code = int(sys.argv[1]), None if sys.argv[2] == "None" else sys.argv[2]
r = _quenlor.SensReceiver(("127.0.0.1", port), 64, code)
port = r.local_addr[1]
print("port", port, flush=True)
for line in sys.stdin:
    cmd, *arg = line.split()
    if cmd in ("poll", "poll-for"):
        n, end = 0, time.monotonic() + (float(arg[0]) if cmd == "poll-for" else 30)
        while (cmd == "poll-for" or n < int(arg[0])) and time.monotonic() < end:
            got = r.poll()
            if got:
                n += len(got)
                print("got", *(g.decode() for g in got), flush=True)
        print("done", flush=True)
    elif cmd == "drop":
        del r
        print("dropped", flush=True)
    elif cmd == "restart":
        del r
        r = _quenlor.SensReceiver(("127.0.0.1", port), 64, code)
        print("restarted", flush=True)
"""

# A sender of items b"<label>-<i>" driven the same way (it says "ready PORT"
# once open, with the port it sends from): "send LABEL FROM N"
# sends N items in one send_many ("sent N", or "failed SENT: <error>"); "run
# LABEL" sends 8 items every 5 ms ("run LABEL 1 0.001": one item every
# millisecond) until a line "stop" comes, then closes ("closed N" or "failed
# N: <error>"); "close" closes ("closed" or "failed <error>").
SENDER = """
import select, sys, time, _quenlor
port, code = int(sys.argv[1]), None if sys.argv[2] == "None" else sys.argv[2]
s = _quenlor.SensSender(("127.0.0.1", 0), ("127.0.0.1", port), 64, code)
print("ready", s.local_addr[1], flush=True)
for line in sys.stdin:
    cmd, *arg = line.split()
    try:
        if cmd == "send":
            label, first, n = arg[0], int(arg[1]), int(arg[2])
            s.send_many([b"%s-%d" % (label.encode(), i) for i in range(first, first + n)])
            print("sent", n, flush=True)
        elif cmd == "run":
            i, step, pause = 0, int(arg[1]) if len(arg) > 1 else 8, float(arg[2]) if len(arg) > 2 else 0.005
            while not select.select([sys.stdin], [], [], 0)[0]:
                s.send_many([b"%s-%d" % (arg[0].encode(), j) for j in range(i, i + step)])
                i += step
                time.sleep(pause)
            sys.stdin.readline()
            s.close()
            print("closed", i, flush=True)
        elif cmd == "close":
            s.close()
            print("closed", flush=True)
    except OSError as e:
        print("failed", getattr(e, "sent", i if cmd == "run" else ""), e, flush=True)
"""


class _Child:
    """A process of one of the scripts above, whose answers are read with a
    bound on every wait."""

    def __init__(self, script, *args):
        self.proc = start_python(script, *args, stdin=subprocess.PIPE)
        self.buffer = b""

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def answered(self):
        """Whether a line has come, without waiting."""
        return b"\n" in self.buffer or bool(select.select([self.proc.stdout.fileno()], [], [], 0)[0])

    def line(self, timeout=60.0):
        end = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout.fileno()], [], [], left)[0]:
                raise AssertionError(f"no answer in {timeout} s: {self.buffer!r}")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError(f"the child ended: {self.buffer!r} {self.proc.stderr.read()}")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def items(self, timeout=60.0):
        """The items of a poll command's answer, up to its "done"."""
        got = []
        while (line := self.line(timeout)) != "done":
            assert line.startswith("got "), line
            got += line.split()[1:]
        return got

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)

    def end(self):
        if self.proc.stdin.closed:
            return
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()


def _reader(port, code):
    child = _Child(READER, port, code)
    line = child.line()
    assert line.startswith("port "), line
    return child, int(line.split()[1])


def _sender(port, code):
    child = _Child(SENDER, port, code)
    ready, port = child.line().split()
    assert ready == "ready"
    child.port = int(port)
    return child


def _labelled(label, first, n):
    return [f"{label}-{i}" for i in range(first, first + n)]


def _polled(reader, n, limit=30.0):
    """What `reader` polls until it has `n` items (or the limit passes)."""
    got, end = [], time.monotonic() + limit
    while len(got) < n and time.monotonic() < end:
        got += reader.poll()
    return got


def _goes(reader, how, port, code):
    """The reader goes as `how` says; answers the reader that follows it at its port."""
    if how == "restarted":
        reader.say("restart")
        assert reader.line() == "restarted"
        return reader
    if how == "dropped":
        reader.say("drop")
        assert reader.line() == "dropped"
    else:
        reader.kill()
    reader.end()
    return _reader(port, code)[0]


# A reader polls 100 items; its own thread then takes 100 more that its caller
# never polls, and it goes: dropped, killed with SIGKILL, or started again on its
# port. The next reader at the port gets those 100 and nothing of the first 100,
# and the sender's close returns once it has them. (Before, the thread
# acknowledged what it held, and all 100 were lost while the close returned.)
@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("how", ["dropped", "killed", "restarted"])
def test_a_reader_that_goes_leaves_its_successor_what_its_caller_never_polled(code, how):
    first, port = _reader(0, code)
    sender = _sender(port, code)
    readers = [first]
    try:
        sender.say("send a 0 100")
        assert sender.line() == "sent 100"
        first.say("poll 100")
        assert first.items() == _labelled("a", 0, 100)
        sender.say("send b 0 100")
        assert sender.line() == "sent 100"
        time.sleep(0.5)  # the first reader's thread takes them in; its caller is busy
        second = _goes(first, how, port, code)
        readers.append(second)
        sender.say("close")
        second.say("poll 100")
        assert second.items() == _labelled("b", 0, 100)
        assert sender.line() == "closed"
        second.say("poll-for 0.3")
        assert second.items() == []
    finally:
        for child in readers + [sender]:
            child.end()


# The same with a whole window (4,096 items on the sliding code, 256 groups of
# eight on the block code) that the first reader's thread took and its caller
# never polled, while the sender makes no call at all (its own thread answers
# the reader): the next reader gets every one of them within seconds, through
# a clean path or one that loses 5% each way. The first reader's caller polls
# late, as one thread that sends ahead of its poll does, so the sender's round
# trip reads long. (Before, the sliding code sent the new reader eight items a
# stall, 300 ms apart with that round trip: the window in about three minutes,
# the automatic code likewise while on the sliding code.)
WINDOW = {"rlc": 4096, "rs": 256 * 8, None: 4096}


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("how, loss", [("dropped", 0.0), ("killed", 0.0), ("dropped", 0.05)])
def test_a_held_window_reaches_the_next_reader_at_its_pace(code, how, loss):
    first, port = _reader(0, code)
    lossy = Impairment(loss=loss)
    relay = Relay("127.0.0.1:0", f"127.0.0.1:{port}", 8, forward=lossy, backward=lossy).start()
    sender = _sender(relay.address[1], code)
    readers = [first]
    window = WINDOW[code]
    try:
        sender.say("send a 0 100")
        assert sender.line() == "sent 100"
        time.sleep(1)
        first.say("poll 100")
        assert first.items() == _labelled("a", 0, 100)
        sender.say(f"send b 0 {window}")
        assert sender.line() == f"sent {window}"
        time.sleep(0.5)  # the first reader's thread takes them in; its caller is busy
        second = _goes(first, how, port, code)
        readers.append(second)
        second.say(f"poll {window}")  # for 30 s at most
        assert second.items() == _labelled("b", 0, window)
        sender.say("close")
        assert sender.line() == "closed"
    finally:
        for child in readers + [sender]:
            child.end()
        relay.stop()


# A reader polls 100 items and is dropped 0 to 50 ms later; a new reader opens on
# its port. Its acknowledgements of them may not have counted yet (the sliding
# sender takes none within 50 ms of the reader's first check of its path), so the
# drop sends them again, after that time: the new reader hands none of them out
# again. (Before, it handed out all 100 again in 8 runs of 9 on the sliding code.)
@pytest.mark.parametrize("code", CODES)
def test_a_reader_dropped_just_after_a_poll_leaves_nothing_to_hand_out_twice(q, code):
    probe = q.SensReceiver(("127.0.0.1", 0), 64, code)
    port = probe.local_addr[1]
    del probe
    sender = _sender(port, code)
    try:
        for round_, delay in enumerate([0.0, 0.01, 0.025, 0.05]):
            reader = q.SensReceiver(("127.0.0.1", port), 64, code)
            sender.say(f"send a{round_} 0 100")
            assert sender.line() == "sent 100"
            got = _polled(reader, 100)
            assert got == [x.encode() for x in _labelled(f"a{round_}", 0, 100)], (round_, len(got), got[:3], got[-3:])
            time.sleep(delay)
            del reader
            reader = q.SensReceiver(("127.0.0.1", port), 64, code)
            sender.say(f"send b{round_} 0 10")
            assert sender.line() == "sent 10"
            got = _polled(reader, 10)
            assert got == [x.encode() for x in _labelled(f"b{round_}", 0, 10)], (round_, delay, len(got), got[:3])
            del reader
        reader = q.SensReceiver(("127.0.0.1", port), 64, code)
        sender.say("close")
        end = time.monotonic() + 30
        while time.monotonic() < end and not sender.answered():
            assert reader.poll() == []
        assert sender.line() == "closed"
    finally:
        sender.end()


# How long a sender stopped before the first reader's poll is first left to
# send, and then, when that was not enough, again.
SETTLES = [0.3, 1.0, 3.0]


# A sender's first reader polls its items 0-99 and is dropped right after the
# poll; another reader opens on its port and gets items 100-199. Meanwhile the
# sending process is held stopped, from before the first reader's poll or from
# the moment it has its items, until the second has been open 50 or 300 ms
# (the first one's last acknowledgements wait at the sender's socket, as for a
# sender descheduled on a busy host), or the path loses each reader's first
# check of the sender's path, or every sliding acknowledgement of the first
# reader's after the one its poll sent (which came, most often, inside the
# sender's fence after its check of the path). The second reader hands out
# exactly items 100-199, and the close returns. (Before: with the sender
# stopped, the second reader handed out items 0-7 again and then nothing in
# most turns, and the close failed after 10 s naming items 8 to 199; with the
# check lost, it handed out all of 0-199, and so it did with the last
# acknowledgements lost: the sender answered its head request with item 0.)
@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize(
    "how", ["sender stopped before the poll", "sender stopped after the poll", "first check lost", "last acks lost"]
)
def test_a_dropped_readers_successor_hands_out_exactly_what_follows(q, code, how):
    stopped = how.startswith("sender stopped")
    probe = q.SensReceiver(("127.0.0.1", 0), 64, code)
    port = probe.local_addr[1]
    del probe
    checks_lost = []
    poll_acknowledged = []

    def lose_each_readers_first_check(direction, d):
        if direction == "backward" and d[:1] == bytes([18]) and not checks_lost:
            checks_lost.append(d)
            return None
        return d

    # The first sliding acknowledgement of all 100 items passes (that of the
    # first reader's poll); every later one is lost (its repeats, its drop's).
    def lose_the_last_acknowledgements(direction, d):
        if direction == "backward" and d[:1] == bytes([13]) and int.from_bytes(d[1:5], "little") == 100:
            if poll_acknowledged:
                return None
            poll_acknowledged.append(d)
        return d

    def stop_sender():
        os.kill(sender.proc.pid, signal.SIGSTOP)

    rewrite = lose_the_last_acknowledgements if how == "last acks lost" else lose_each_readers_first_check
    relay = None if stopped else Relay("127.0.0.1:0", f"127.0.0.1:{port}", rewrite=rewrite)
    to = relay.start().address[1] if relay else port
    try:
        turn, settles = 0, iter(SETTLES)
        while turn < 4:
            sender = _sender(to, code)
            try:
                checks_lost.clear()
                poll_acknowledged.clear()
                first = q.SensReceiver(("127.0.0.1", port), 64, code)
                sender.say("send a 0 100")
                assert sender.line() == "sent 100"
                if how == "sender stopped before the poll":
                    # Once the path is checked, the block code's part-filled
                    # group has gone (10 ms after the send) and every item
                    # reached the reader: a loaded host may take longer for
                    # that than the wait, and the reader then cannot have them
                    # all. The turn showed nothing and is made again, waiting
                    # longer (twice at most).
                    settle = next(settles, None)
                    assert settle is not None, f"items held back from the reader in every try, turn {turn}"
                    time.sleep(settle)
                    stop_sender()
                    got = _polled(first, 100, limit=5)
                    if len(got) < 100 and got == [x.encode() for x in _labelled("a", 0, len(got))]:
                        print(f"turn {turn} tried again: {len(got)} items had reached the reader after {settle} s")
                        del first
                        continue
                else:
                    got = _polled(first, 100)
                if how == "sender stopped after the poll":
                    stop_sender()
                del first
                checks_lost.clear()
                second = q.SensReceiver(("127.0.0.1", port), 64, code)
                if stopped:
                    time.sleep([0.05, 0.3][turn % 2])
                    os.kill(sender.proc.pid, signal.SIGCONT)
                assert got == [x.encode() for x in _labelled("a", 0, 100)], (turn, len(got), got[:3])
                sender.say("send a 100 100")
                assert sender.line() == "sent 100"
                sender.say("close")
                got, end = [], time.monotonic() + 30
                while time.monotonic() < end and not sender.answered():
                    got += second.poll()
                assert sender.line() == "closed", (turn, got[:10])
                got += second.poll()
                assert got == [x.encode() for x in _labelled("a", 100, 100)], (turn, len(got), got[:10])
                del second
                turn, settles = turn + 1, iter(SETTLES)
            finally:
                if stopped:
                    os.kill(sender.proc.pid, signal.SIGCONT)
                sender.end()
    finally:
        if relay:
            relay.stop()


# A reader's successor through a path that loses, delays, reorders and lets
# traffic go in bunches (a relay process), the sender stopped meanwhile or
# not: the first reader polls items 0-99 and is dropped, the next opens on its
# port, and the path then lets go old copies of what the sender sent first
# (items 0 to 20 or so, or the first groups on the block code), as a loaded
# path that held them back may. Where a successor starts is its sender's
# word, given after everything the first reader said: it hands out exactly
# items 100-199, and the close returns. (Before, it took the old item 0, or
# the old first group, for the stream's start: it handed out again what the
# first reader's caller had, then waited for items its sender had released,
# and the close failed after 10 s.)
@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("stop", [0.0, 0.3], ids=["sender running", "sender stopped"])
def test_a_successor_through_a_misbehaving_path_starts_exactly_after_its_predecessor(q, code, stop):
    probe = q.SensReceiver(("127.0.0.1", 0), 64, code)
    port = probe.local_addr[1]
    del probe
    relay = RelayProcess(port, 96, seconds=120, delay=0.004, jitter=0.002, reorder=0.05, stall=0.002, stall_gap=0.05)
    relay.command("forward loss 0.03")
    relay.command("backward loss 0.05")
    sender = _sender(relay.port, code)
    try:
        first = q.SensReceiver(("127.0.0.1", port), 64, code)
        sender.say("send a 0 100")
        assert sender.line() == "sent 100"
        assert _polled(first, 100) == [x.encode() for x in _labelled("a", 0, 100)]
        time.sleep(0.1)  # its acknowledgements cross
        if stop:
            os.kill(sender.proc.pid, signal.SIGSTOP)
        del first
        second = q.SensReceiver(("127.0.0.1", port), 64, code)
        relay.command("replay forward 24")
        if stop:
            time.sleep(stop)
            os.kill(sender.proc.pid, signal.SIGCONT)
        sender.say("send a 100 100")
        sender.say("close")
        got, said, end = [], [], time.monotonic() + 40
        while len(said) < 2 and time.monotonic() < end:
            got += second.poll()
            if sender.answered():
                said.append(sender.line())
        got += second.poll()
        assert said == ["sent 100", "closed"], (said, got[:10])
        assert got == [x.encode() for x in _labelled("a", 100, 100)], (len(got), got[:10])
    finally:
        os.kill(sender.proc.pid, signal.SIGCONT)
        sender.end()
        relay.stop()


# A path holds back every word a reader says while its sender streams (its
# acknowledgements, of every code, its reports and requests: well past the
# room a socket has by default), and lets them all go at once onto the
# sender while it is stopped (as one descheduled on a busy host). The reader
# then polls what its own thread took in meanwhile and is dropped, and a
# second reader opens on its port: the acknowledgement of that last poll, and
# the dropped reader's last ones, reach the stopped sender behind the whole
# bunch. It keeps them all, and the second reader hands out exactly what
# follows what the first one's caller had. (Before, the sender's socket held
# the oldest of the bunch, as much as its default room took, and the kernel
# dropped the rest and the last words with it: the second reader started
# where the first stood early in the bunch and handed out again everything
# its caller had polled since.) With the room a socket has by default (the
# sender made to ask for no more), the last words may still be dropped: the
# second reader then hands out again, from an older word on, and the sender
# says on standard error that its socket dropped the reader's words, which
# is the one way left for such a repeat.
HELD_WORDS = 600


@pytest.mark.parametrize(
    "code, room", [("rlc", None), ("rs", None), (None, None), ("rlc", "104"), ("rs", "104")],
    ids=["rlc", "rs", "auto", "rlc-default-room", "rs-default-room"])
def test_a_bunch_of_a_readers_words_onto_a_stopped_sender_loses_none_of_its_last(q, monkeypatch, code, room):
    if room:
        monkeypatch.setenv("QUENLOR_TEST_SENDER_RECEIVE_KIB", room)
    probe = q.SensReceiver(("127.0.0.1", 0), 64, code)
    port = probe.local_addr[1]
    del probe
    relay = RelayProcess(port, 7, seconds=120)
    sender = _sender(relay.port, code)
    stopped = False
    try:
        first = q.SensReceiver(("127.0.0.1", port), 64, code)
        sender.say("run s 1 0.001")
        got, end = [], time.monotonic() + 0.3
        while time.monotonic() < end:
            got += first.poll()
        relay.command("hold backward")
        held, end = 0, time.monotonic() + 30
        while held < HELD_WORDS and time.monotonic() < end:
            got += first.poll()
            held = int(relay.command("held backward"))
        time.sleep(0.05)  # the first reader's thread takes items in; its caller is busy
        os.kill(sender.proc.pid, signal.SIGSTOP)
        stopped = True
        relay.command("release backward")
        got += first.poll()
        del first
        second = q.SensReceiver(("127.0.0.1", port), 64, code)
        later, end = [], time.monotonic() + 0.3
        while time.monotonic() < end:
            later += second.poll()
        os.kill(sender.proc.pid, signal.SIGCONT)
        stopped = False
        sender.say("stop")
        end = time.monotonic() + 60
        while not sender.answered() and time.monotonic() < end:
            later += second.poll()
        said = sender.line()
        end = time.monotonic() + 0.3
        while time.monotonic() < end:
            later += second.poll()
        _, errors = sender.proc.communicate(timeout=30)  # what it said on standard error, once it ends
    finally:
        if stopped:
            os.kill(sender.proc.pid, signal.SIGCONT)
        sender.end()
        relay.stop()
    assert held >= HELD_WORDS, f"the path held only {held} of the reader's words"
    assert said.startswith("closed "), said
    sent = int(said.split()[1])
    first_had = [x.decode() for x in got]
    assert first_had == _labelled("s", 0, len(first_had))
    handed = [x.decode() for x in later]
    said_dropped = "this sender's socket dropped" in errors
    if room:
        # A run to the end from at most where the first reader's caller
        # stood, and a start before that only with the sender's word.
        start = int(handed[0].split("-")[1]) if handed else sent
        assert start <= len(first_had) and handed == _labelled("s", start, sent - start), (start, len(handed))
        assert start == len(first_had) or said_dropped, (len(first_had), start, errors)
        return
    assert handed == _labelled("s", len(first_had), sent - len(first_had)), (len(first_had), handed[:3], len(handed))
    assert not said_dropped, errors


# Junk from other ports, 41-byte datagrams as fast as two processes send them,
# aimed at a sender's port while its first reader polls what its thread took
# in and goes, and a second opens on the reader's port; the sender sends 100
# more items and closes. Either the flood outpaces the sender's reading (the
# sender at a lower priority than the flooders on one processor), or the
# sender is stopped while 40,000 of them come (as a descheduled one on a busy
# host). The junk neither takes the room the reader's words need nor sits
# ahead of them: the second reader hands out exactly what follows what the
# first one's caller had, the close returns, and the sender says nothing of
# its socket dropping the reader's words. (Before, the socket's 8 MiB held the
# junk ahead of the reader's words and dropped them once full: the first
# reader's acknowledgements and last words were lost there, and the second
# handed out all of the first one's items again, the close returning; or,
# with the flood outpacing the sender, the second reader's checks of the path
# were answered after they had lapsed, or lost, and the sender, never finding
# its socket empty, sent nothing again on its own: the second reader got
# nothing and the close failed after 10 s. Either way the sender said its
# socket dropped the reader's words, blaming a stopped or starved process.)
FLOOD = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("127.0.0.1", int(sys.argv[1])))
junk = [bytes([i * 37 % 256]) + bytes(40) for i in range(64)]  # first bytes of every kind
count, until, sent = int(sys.argv[2]), time.monotonic() + float(sys.argv[3]), 0
while sent < count and time.monotonic() < until:
    for d in junk:
        try:
            s.send(d)
        except OSError:
            pass
    sent += len(junk)
print("flooded", sent, flush=True)
time.sleep(max(0, until - time.monotonic()))
"""


def _threads(pid):
    return [int(t) for t in os.listdir(f"/proc/{pid}/task")]


def _starved_by_floods(pid, port, niceness):
    """Two endless floods at `port`, sharing one processor with process `pid`,
    which runs at `niceness` and so gets little of it; the floods' processes."""
    cpu = max(os.sched_getaffinity(0))
    floods = [start_python(FLOOD, port, 1 << 62, 60) for _ in range(2)]
    for each in [pid] + [f.pid for f in floods]:
        for tid in _threads(each):
            os.sched_setaffinity(tid, {cpu})
    for tid in _threads(pid):
        os.setpriority(os.PRIO_PROCESS, tid, niceness)
    return floods


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("sender", ["outpaced", "stopped"])
def test_a_flood_from_other_ports_beside_a_hand_over_changes_nothing(q, code, sender):
    probe = q.SensReceiver(("127.0.0.1", 0), 64, code)
    port = probe.local_addr[1]
    del probe
    sending = _sender(port, code)
    floods = []
    stopped = False
    try:
        first = q.SensReceiver(("127.0.0.1", port), 64, code)
        sending.say("send a 0 100")
        assert sending.line() == "sent 100"
        time.sleep(0.3)  # they reach the first reader's thread; its caller is busy
        if sender == "stopped":
            os.kill(sending.proc.pid, signal.SIGSTOP)
            stopped = True
            floods = [start_python(FLOOD, sending.port, 20_000, 60) for _ in range(2)]
            for f in floods:
                assert f.stdout.readline().startswith("flooded ")
        else:
            # One processor for the sender and the flooders, which the sender
            # gets little of: its reading falls behind the flood.
            floods = _starved_by_floods(sending.proc.pid, sending.port, 10)
            time.sleep(0.5)  # the flood fills what room it is given
        # The first reader's acknowledgements, and its last words, reach the
        # sender's socket in the thick of the flood.
        had = [x.decode() for x in _polled(first, 100, limit=2)]
        assert had == _labelled("a", 0, len(had))
        del first
        second = q.SensReceiver(("127.0.0.1", port), 64, code)
        if stopped:
            time.sleep(0.3)
            os.kill(sending.proc.pid, signal.SIGCONT)
            stopped = False
        sending.say("send a 100 100")
        sending.say("close")
        got, said, end = [], [], time.monotonic() + 30
        while len(said) < 2 and time.monotonic() < end:
            got += second.poll()
            if sending.answered():
                said.append(sending.line())
        got += second.poll()
        for f in floods:
            f.kill()
        _, errors = sending.proc.communicate(timeout=30)  # what it said on standard error, once it ends
    finally:
        if stopped:
            os.kill(sending.proc.pid, signal.SIGCONT)
        for f in floods:
            f.kill()
            f.wait(timeout=30)
        sending.end()
    assert said == ["sent 100", "closed"], (said, len(had), got[:10])
    assert [x.decode() for x in got] == _labelled("a", len(had), 200 - len(had)), (len(had), len(got), got[:10])
    assert "this sender's socket dropped" not in errors, errors


# Readers killed, dropped and started again in turn while one sender goes on
# through a path that loses, duplicates and reorders, each going after its own
# thread took items its caller never polled. Every item of the sender's close,
# which returned, reached a reader, exactly once and in order across them all.
@pytest.mark.parametrize("code", CODES)
def test_readers_killed_and_started_again_while_the_path_misbehaves(code):
    rounds = int(os.environ.get("QUENLOR_LINK_READER_SOAK_ROUNDS", "3"))
    first, port = _reader(0, code)
    noisy = Impairment(loss=0.03, reorder=0.1, duplicate=0.1)
    relay = Relay("127.0.0.1:0", f"127.0.0.1:{port}", 6, forward=noisy, backward=noisy).start()
    sender = _sender(relay.address[1], code)
    readers, reader, got, story = [first], first, [], []
    try:
        sender.say("run s")
        for round_ in range(rounds):
            reader.say("poll-for 0.4")
            polled = reader.items()
            got += polled
            story.append((polled[:1], polled[-1:], len(polled)))
            time.sleep(0.2)  # its caller busy, its thread takes items in
            how = ["killed", "dropped", "restarted"][round_ % 3]
            story.append(how)
            reader = _goes(reader, how, port, code)
            if reader is not readers[-1]:
                readers.append(reader)
        sender.say("stop")
        end = time.monotonic() + 60
        while not sender.answered() and time.monotonic() < end:
            reader.say("poll-for 0.2")
            got += reader.items()
        said = sender.line()
        assert said.startswith("closed "), said
        reader.say("poll-for 0.3")
        got += reader.items()
    finally:
        for child in readers + [sender]:
            child.end()
        relay.stop()
    assert got == _labelled("s", 0, int(said.split()[1])), "; ".join(map(str, story))


# On the automatic code a reader whose caller is away takes items in and
# acknowledges none, so its sender's sliding window fills and the sender
# moves to the block code, carrying again what was not acknowledged; the
# reader follows it there. What its caller then polls came by the sliding
# code, and is acknowledged on it: the sender takes that word in and tells
# the reader's successor to start after it. (Before, the reader set its
# sliding session aside at the switch and acknowledged nothing of it any
# more: the successor started where the switch carried from, and handed out
# again everything the first reader's caller had polled since.)
def test_what_a_reader_held_from_before_its_senders_switch_is_acknowledged_after_it(q):
    first = q.SensReceiver(("127.0.0.1", 0), 64, None)
    port = first.local_addr[1]
    sender = _sender(port, "None")
    later = []
    try:
        sender.say("run s")
        got, end = [], time.monotonic() + 0.3
        while time.monotonic() < end:
            got += first.poll()
            time.sleep(0.01)
        # The caller away until its reader follows the sender's switch.
        end = time.monotonic() + 30
        while first.code != "rs" and time.monotonic() < end:
            time.sleep(0.05)
        assert first.code == "rs", "the sender never moved to the block code"
        got += first.poll()  # what the thread took in by the sliding code
        del first
        second = q.SensReceiver(("127.0.0.1", port), 64, None)
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            later += second.poll()
            time.sleep(0.01)
        sender.say("stop")
        end = time.monotonic() + 60
        while not sender.answered() and time.monotonic() < end:
            later += second.poll()
            time.sleep(0.01)
        said = sender.line()
        end = time.monotonic() + 0.3
        while time.monotonic() < end:
            later += second.poll()
    finally:
        sender.end()
    assert said.startswith("closed "), said
    first_had = [x.decode() for x in got]
    assert first_had == _labelled("s", 0, len(first_had))
    handed = [x.decode() for x in later]
    assert handed == _labelled("s", len(first_had), int(said.split()[1]) - len(first_had)), (
        len(first_had), handed[:3], len(handed))
