"""Hand-overs of the link, by hand and in numbers: a reader that goes and the
one that takes its port, a sender started again at its own port, run hundreds
of times in parallel batches beside a load, each judged on what the readers'
callers got, what the sender's close answered and what crossed the path.

    python tests/python/link/link_handover.py FORM --code CODE --runs N --jobs J [--load L]

FORM is one of:

- lossy: a sender process sends items 0-2999 at 4,000 a second through a relay
  process that loses 2-10% forward and 10-30% back, delays 2-20 ms, reorders
  5% and lets traffic go in bunches after stalls of up to 0.3 s. The first
  reader polls every millisecond, pausing 40-200 ms after 8% of its polls;
  right after one of its polls the sender is stopped (SIGSTOP) for --stop
  seconds (0: not stopped), the reader is dropped and a second opens on its
  port; the sender sends items 3000-3099 and closes. The second reader must
  hand out exactly what follows the first one's last item.
- stopped: a sender process sends items 0-99 on loopback and is stopped
  (SIGSTOP) once they have all reached the first reader's thread; the first
  reader polls all 100 while it is stopped (its acknowledgements wait unread
  at the sender's socket) and is dropped; a second reader opens on its port;
  the sender is let go --stop seconds later (0.3 by default), sends items
  100-199 and closes. The sender's socket's queue and drops are read from
  /proc/net/udp just before it is let go. With --starve idle, every thread of
  the sending process runs at SCHED_IDLE from the moment the first reader has
  its items until --free seconds after it is let go; with --starve cpu, at
  nice 19 pinned to one processor beside three busy loops, as the starved form
  does: it takes in the first reader's words and answers the second one's
  check as late as it runs.
- starved: a sender process sends items 0-99 on loopback; the first reader
  polls them all; from then on every thread of the sending process runs at
  nice 19 pinned to one processor beside three busy loops pinned there (in
  this session: nice ranks only within one scheduling group). The reader is
  dropped, a second opens on its port, the sender sends items 100-199 and
  closes, and is freed --free seconds after the second reader opened. With
  --control the first reader stays and takes items 100-199 itself: the same
  starvation without a hand-over, to tell what starvation alone does.
- flooded: a sender process sends items 0-99 on loopback and the first reader
  polls them all; from then on --flooders processes (2 by default) send 41-byte
  datagrams of every first byte from ports of their own at the sender's port,
  as fast as they go, until the close (--flood-nice N, as root, e.g. -5, runs
  them at that nice value, ahead of the machine's other work). 0.3 s into the
  flood the first reader is dropped and a second opens on its port; the
  sender sends items 100-199 and closes. A sender whose line on standard error
  blamed a stopped or starved process is marked "(line blamed starvation)".
- restarted: a sender streams 3,000 items a second through a relay (2% loss
  forward, 1% back, 20% duplicated and reordered) to a reader that polls
  throughout; it is killed with SIGKILL at 4 s; a second sender starts at the
  first one's own port 1 s later, the relay's side facing the reader moving
  (as a NAT rebinding) just before it starts and again 2.5 s later; it sends
  24,000 items (--rate a second, 0: as fast as it goes) and closes. The reader must hand out a first run of the first
  sender's items and then every item of the second, once and in order.

CODE is rlc, rs or auto. --load L runs L busy loops and a loop that starts
short-lived processes (pid churn) beside the whole batch; --relay-nice N (as
root, e.g. -15) runs the lossy form's relay at that nice value, so that the
load starves the link's ends and not its path. Each run's record
(children's output, the relay's record of every datagram, the run's times)
is kept under --keep (a temporary directory by default) when the run is not
exact. The last line is a table of outcomes; --json prints every run.

Repeats the link allows: on the sliding code a dropped reader's successor may
hand out again what the first reader's caller had only when every
acknowledgement of it the first reader sent was lost on the path; the judge
reads that from the relay's record (lossy form, sliding code without a change
of code). On every code, a repeat whose sender said on standard error that its
socket dropped datagrams while it served the first reader is marked "(sender's
socket dropped words: allowed)". Any other repeat, any gap and any close that
failed or did not return is a fault, but for one kind: a relay starved of the
processor (one that left a datagram unread in its socket for a second or more,
as the kernel's arrival stamps tell) holds the path's traffic for seconds past
what it was asked, and a run through it that only stalled or failed its close
is marked "(relay starved: harness)"; so is a starved run whose sender the
harness, starved itself, freed more than a second late ("freed late").
"""
import argparse
import collections
import concurrent.futures
import json
import os
import pathlib
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import udp_relay  # noqa: E402

# A sender driven by lines on its standard input: "send FIRST N RATE" sends
# items b"FIRST".."FIRST+N-1" (RATE a second, 0: as fast as it goes) and says
# "sent"; "close" says "closed" or "failed". A failure says "failed SENT TEXT".
SENDER = """
import sys, time, _quenlor
port, code, local = int(sys.argv[1]), None if sys.argv[2] == "auto" else sys.argv[2], int(sys.argv[3])
label = sys.argv[4].encode()
s = _quenlor.SensSender(("127.0.0.1", local), ("127.0.0.1", port), 64, code)
print("ready", s.local_addr[1], time.monotonic(), flush=True)
for line in sys.stdin:
    cmd, *a = line.split()
    try:
        if cmd == "send":
            first, n, rate = int(a[0]), int(a[1]), float(a[2])
            t0, i = time.monotonic(), first
            while i < first + n:
                k = min(8, first + n - i)
                s.send_many([b"%s%d" % (label, j) for j in range(i, i + k)])
                i += k
                if rate:
                    wait = t0 + (i - first) / rate - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
            print("sent", i, time.monotonic(), flush=True)
        elif cmd == "close":
            t0 = time.monotonic()
            s.close()
            print("closed", t0, time.monotonic(), flush=True)
    except OSError as e:
        print("failed", getattr(e, "sent", ""), time.monotonic(), str(e).replace("\\n", " "), flush=True)
"""


class Child:
    """A child process whose answers are read with a bound on every wait."""

    def __init__(self, script, *args, path=None):
        self.out = open(path, "w") if path else subprocess.PIPE
        self.proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.out, text=True)
        self.buffer = ""
        self.said = []

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def poll_line(self):
        """A whole line if one has come, without waiting."""
        if "\n" not in self.buffer and select.select([self.proc.stdout], [], [], 0)[0]:
            chunk = os.read(self.proc.stdout.fileno(), 65536).decode()
            if not chunk:
                raise RuntimeError(f"the child ended: {self.buffer!r}")
            self.buffer += chunk
        if "\n" not in self.buffer:
            return None
        line, self.buffer = self.buffer.split("\n", 1)
        self.said.append(line)
        return line.split()

    def line(self, timeout=60.0):
        end = time.monotonic() + timeout
        while (words := self.poll_line()) is None:
            if time.monotonic() > end:
                raise RuntimeError(f"no answer in {timeout} s: {self.buffer!r}")
            select.select([self.proc.stdout], [], [], 0.05)
        return words

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        if self.out is not subprocess.PIPE:
            self.out.close()


def code_arg(code):
    return None if code == "auto" else code


def _poll_until(reader, child, items, done, limit):
    """Polls every millisecond until `done(words)` for a line of the child, or
    the limit; answers that line (None at the limit)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        items += [int(x) for x in reader.poll()]
        words = child.poll_line()
        if words and done(words):
            return words
        time.sleep(0.001)
    return None


def _reader_acks_passed(record_path, before, at_least, code):
    """How many acknowledgements the first reader sent (before `before`) that
    name `at_least` items or more and that the relay let through; None where
    the sliding code did not carry the whole run (the block code, or the
    automatic code once it moved to the block code)."""
    if code == "rs" or not record_path.exists():
        return None
    passed = 0
    for line in record_path.read_text().splitlines():
        t, direction, _, head, action = line.split()
        head = bytes.fromhex(head)
        if direction == "forward" and head[:1] in (b"\x01", b"\x09"):  # a block shard, a change of code
            return None
        if direction != "backward" or float(t) >= before or head[:1] != b"\x0d" or len(head) < 5:
            continue
        if int.from_bytes(head[1:5], "little") >= at_least and "drop" not in action and "blackout" not in action:
            passed += 1
    return passed


# A relay that left a datagram unread this long (seconds) was starved of the
# processor: the path held traffic for far more than the delays and stalls it
# was asked for (at most 0.3 s), and a sender whose close then failed waited
# in vain on the harness, not on the link.
RELAY_STARVED = 1.0


def relay_unread(record_path):
    """The longest a datagram waited unread in the relay's sockets, either way."""
    try:
        return max(float(x) for x in pathlib.Path(f"{record_path}.unread").read_text().split())
    except (OSError, ValueError):
        return 0.0


def harness_late(outcome, why):
    """The outcome, marked as the harness's where `why` says the harness fell
    behind the run it set up and the link only waited (a lost or repeated item
    is the link's, however slow the harness)."""
    waited = outcome.startswith(("nothing handed out", "stall", "close failed", "close did not return"))
    return f"{outcome} ({why}: harness)" if waited and why else outcome


def starved_relay(outcome, unread):
    return harness_late(outcome, "relay starved" if unread >= RELAY_STARVED else None)


def dropped_words(err_path):
    """Whether the sender said its own socket dropped a reader's words."""
    try:
        return "this sender's socket dropped" in pathlib.Path(err_path).read_text()
    except OSError:
        return False


def allowed_if_dropped(outcome, dropped):
    return f"{outcome} (sender's socket dropped words: allowed)" if dropped and outcome.startswith("REPEAT") else outcome


def judge_successor(first, second, total, close, acks_passed):
    """The outcome of a hand-over: the first reader's items, the second's, how
    many the sender sent, its close's line and how many of the first reader's
    acknowledgements of all it had crossed the path (None: not judged)."""
    n1 = len(first)
    if first != list(range(n1)):
        return "first reader out of order"
    closed = close is not None and close[0] == "closed"
    if second == list(range(n1, total)):
        return "exact" if closed else "close failed, every item there"
    if not second:
        return "nothing handed out, close " + ("returned" if closed else "failed" if close else "did not return")
    start = second[0]
    run = second == list(range(start, start + len(second)))
    if not run:
        return "out of order"
    complete = second[-1] == total - 1
    if start > n1:
        return ("ITEMS LOST behind a close that returned" if closed and complete
                else "gap, close " + ("returned" if closed else "failed"))
    if not complete:
        return "stall after a repeat" if start < n1 else "stall"
    if acks_passed == 0:
        return "repeat, every acknowledgement lost (allowed)"
    return "REPEAT" + ("" if closed else ", close failed")


def one_lossy(a, run_dir):
    import _quenlor
    rng = random.Random(a.seed)
    first = _quenlor.SensReceiver(("127.0.0.1", 0), 64, code_arg(a.code))
    port = first.local_addr[1]
    record = run_dir / "relay.txt"
    relay = udp_relay.RelayProcess(port, a.seed, seconds=120, record=record, delay=0.011, jitter=0.009,
                                   reorder=0.05, stall=0.002, stall_gap=0.3)
    favour(relay.proc.pid, a.relay_nice)
    relay.command(f"forward loss {rng.uniform(0.02, 0.10):.4f}")
    relay.command(f"backward loss {rng.uniform(0.10, 0.30):.4f}")
    sender = Child(SENDER, relay.port, a.code, 0, "", path=run_dir / "sender.err")
    times, sock = {}, {}
    try:
        local = int(sender.line()[1])
        sender.say("send 0 3000 4000")
        items1, items2 = [], []
        drop_at = time.monotonic() + rng.uniform(0.1, 1.2)
        while time.monotonic() < drop_at:
            items1 += [int(x) for x in first.poll()]
            time.sleep(rng.uniform(0.04, 0.2) if rng.random() < 0.08 else 0.001)
        if a.stop:
            os.kill(sender.proc.pid, signal.SIGSTOP)
        times["drop"] = time.monotonic()
        del first
        second = _quenlor.SensReceiver(("127.0.0.1", port), 64, code_arg(a.code))
        times["open"] = time.monotonic()
        if a.stop:
            end = time.monotonic() + a.stop
            while time.monotonic() < end:
                items2 += [int(x) for x in second.poll()]
                time.sleep(0.001)
            sock["before"] = udp_socket_state(local)
            os.kill(sender.proc.pid, signal.SIGCONT)
            times["continued"] = time.monotonic()
        said = _poll_until(second, sender, items2, lambda w: w[0] in ("sent", "failed"), 30)
        close = None
        if said and said[0] == "sent":
            sender.say("send 3000 100 0")
            said = _poll_until(second, sender, items2, lambda w: w[0] in ("sent", "failed"), 30)
        if said and said[0] == "sent":
            sender.say("close")
            close = _poll_until(second, sender, items2, lambda w: w[0] in ("closed", "failed"), 40)
        else:
            close = said
        sock["after"] = udp_socket_state(local)
        _poll_until(second, sender, items2, lambda w: False, 0.3)
    finally:
        os.kill(sender.proc.pid, signal.SIGCONT)
        sender.end()
        relay.quit()
    n1 = len(items1)
    passed = _reader_acks_passed(record, times["open"], n1, a.code)
    unread = relay_unread(record)
    outcome = starved_relay(judge_successor(items1, items2, 3100, close, passed), unread)
    return {"outcome": outcome, "relay_unread_s": unread, "first": [items1[:1], items1[-1:], n1], "second": [items2[:3], items2[-1:], len(items2)],
            "close": " ".join(close or ["(none)"])[:400], "acks_passed": passed, "times": times, "socket": sock,
            "sender": sender.said[-4:]}


def udp_socket_state(port):
    """[remote address, bytes queued to read, datagrams dropped] of each UDP
    socket bound to `port` on this host (a sender's two: the one connected to
    its reader, and its own for every other address), from /proc/net/udp."""
    found = []
    for line in pathlib.Path("/proc/net/udp").read_text().splitlines()[1:]:
        f = line.split()
        if int(f[1].split(":")[1], 16) == port:
            found.append([f[2], int(f[4].split(":")[1], 16), int(f[-1])])
    return found


def one_stopped(a, run_dir):
    import _quenlor
    first = _quenlor.SensReceiver(("127.0.0.1", 0), 64, code_arg(a.code))
    port = first.local_addr[1]
    sender = Child(SENDER, port, a.code, 0, "", path=run_dir / "sender.err")
    times, close, items1, items2, sock = {}, None, [], [], {}
    stopped = False
    busy = None
    try:
        local = int(sender.line()[1])
        sender.say("send 0 100 0")
        said = sender.line(30)
        if said[0] != "sent":
            return {"outcome": "harness error", "error": " ".join(said)[:300]}
        # Every item at the first reader's thread (the block code's part-filled
        # group goes 10 ms after the send) before the sender stops.
        time.sleep(0.05)
        os.kill(sender.proc.pid, signal.SIGSTOP)
        stopped = True
        times["stopped"] = time.monotonic()
        # A loaded host may stop the sender before it answered the reader's
        # check of its path, or before its part-filled group went: it is let
        # run 20 ms at a time until the reader has every item.
        end = time.monotonic() + 10
        while len(items1) < 100 and time.monotonic() < end:
            turn = time.monotonic() + 0.3
            while len(items1) < 100 and time.monotonic() < turn:
                items1 += [int(x) for x in first.poll()]
            if len(items1) < 100:
                os.kill(sender.proc.pid, signal.SIGCONT)
                time.sleep(0.02)
                os.kill(sender.proc.pid, signal.SIGSTOP)
                times["nudged"] = times.get("nudged", 0) + 1
        if len(items1) < 100:
            return {"outcome": "first reader short (harness)", "first": len(items1)}
        if a.starve:
            busy = _starve_stopped(sender.proc.pid, a)
        del first
        times["drop"] = time.monotonic()
        second = _quenlor.SensReceiver(("127.0.0.1", port), 64, code_arg(a.code))
        times["open"] = time.monotonic()
        end = times["open"] + a.stop
        while time.monotonic() < end:
            items2 += [int(x) for x in second.poll()]
            time.sleep(0.001)
        sock["before"] = udp_socket_state(local)
        os.kill(sender.proc.pid, signal.SIGCONT)
        stopped = False
        times["continued"] = time.monotonic()
        sender.say("send 100 100 0")
        sender.say("close")
        free_at = times["continued"] + a.free
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if busy is not None and time.monotonic() >= free_at:
                _free_stopped(sender.proc.pid, busy)
                busy = None
                times["freed"] = time.monotonic()
            items2 += [int(x) for x in second.poll()]
            words = sender.poll_line()
            if words and words[0] in ("closed", "failed"):
                close = words
                break
            time.sleep(0.001)
        sock["after"] = udp_socket_state(local)
        _poll_until(second, sender, items2, lambda w: False, 0.3)
    finally:
        if busy is not None:
            _free_stopped(sender.proc.pid, busy)
        if stopped:
            os.kill(sender.proc.pid, signal.SIGCONT)
        sender.end()
    outcome = allowed_if_dropped(judge_successor(items1, items2, 200, close, None), dropped_words(run_dir / "sender.err"))
    return {"outcome": outcome, "first": [items1[:1], items1[-1:], len(items1)],
            "second": [items2[:3], items2[-1:], len(items2)], "close": " ".join(close or ["(none)"])[:400],
            "times": times, "socket": sock, "sender": sender.said[-4:]}


def _starve_stopped(pid, a):
    """The stopped form's starving of the sender (--starve): the busy loops it
    started, to be ended with the starving."""
    busy = []
    if a.starve == "idle":
        for tid in _threads(pid):
            os.sched_setscheduler(tid, os.SCHED_IDLE, os.sched_param(0))
        return busy
    for _ in range(3):
        p = subprocess.Popen(["bash", "-c", "while :; do :; done"])
        os.sched_setaffinity(p.pid, {a.cpu})
        busy.append(p)
    _starve(pid, a.cpu)
    return busy


def _free_stopped(pid, busy):
    for tid in _threads(pid):
        try:
            os.sched_setscheduler(tid, os.SCHED_OTHER, os.sched_param(0))
        except OSError:
            pass
    _free(pid)
    for p in busy:
        p.kill()
        p.wait()


def _threads(pid):
    return [int(t) for t in os.listdir(f"/proc/{pid}/task")]


def favour(pid, nice):
    """Every thread of process `pid` at `nice` (0: as it is): the lossy form's
    relay, which the load would starve into holding the path's traffic for
    seconds (the link then judged on the harness, not on itself), or the
    flooded form's flooders, ahead of the machine's other work."""
    for tid in _threads(pid) if nice else []:
        os.setpriority(os.PRIO_PROCESS, tid, nice)


def _starve(pid, cpu):
    for tid in _threads(pid):
        os.sched_setaffinity(tid, {cpu})
        os.setpriority(os.PRIO_PROCESS, tid, 19)


def _free(pid):
    every = os.sched_getaffinity(0)
    for tid in _threads(pid):
        try:
            os.sched_setaffinity(tid, every)
            os.setpriority(os.PRIO_PROCESS, tid, 0)
        except (OSError, PermissionError):
            pass


# Junk at the sender's port from a port of its own, 41 bytes of every first
# byte, as fast as this process goes, until it is killed.
FLOOD = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("127.0.0.1", int(sys.argv[1])))
junk = [bytes([i * 37 % 256]) + bytes(40) for i in range(64)]
while True:
    for d in junk:
        try:
            s.send(d)
        except OSError:
            pass
"""


def one_flooded(a, run_dir):
    import _quenlor
    first = _quenlor.SensReceiver(("127.0.0.1", 0), 64, code_arg(a.code))
    port = first.local_addr[1]
    sender = Child(SENDER, port, a.code, 0, "", path=run_dir / "sender.err")
    times, close, items1, items2, sock = {}, None, [], [], {}
    floods = []
    try:
        local = int(sender.line()[1])
        sender.say("send 0 100 0")
        said = _poll_until(first, sender, items1, lambda w: w[0] in ("sent", "failed"), 30)
        if not said or said[0] != "sent":
            return {"outcome": "harness error", "error": " ".join(said or ["(none)"])[:300]}
        end = time.monotonic() + 30
        while len(items1) < 100 and time.monotonic() < end:
            items1 += [int(x) for x in first.poll()]
            time.sleep(0.001)
        floods = [subprocess.Popen([sys.executable, "-c", FLOOD, str(local)]) for _ in range(a.flooders)]
        for f in floods:
            favour(f.pid, a.flood_nice)
        times["flood"] = time.monotonic()
        time.sleep(0.3)
        sock["before"] = udp_socket_state(local)
        del first
        times["drop"] = time.monotonic()
        second = _quenlor.SensReceiver(("127.0.0.1", port), 64, code_arg(a.code))
        times["open"] = time.monotonic()
        sender.say("send 100 100 0")
        sender.say("close")
        close = _poll_until(second, sender, items2, lambda w: w[0] in ("closed", "failed"), 60)
        times["closed"] = time.monotonic()
        sock["after"] = udp_socket_state(local)
        _poll_until(second, sender, items2, lambda w: False, 0.3)
    finally:
        for f in floods:
            f.kill()
            f.wait()
        sender.end()
    outcome = judge_successor(items1, items2, 200, close, None)
    try:
        errors = (run_dir / "sender.err").read_text()
    except OSError:
        errors = ""
    if "stopped, or starved" in errors:
        outcome += " (line blamed starvation)"
    return {"outcome": outcome, "first": [items1[:1], items1[-1:], len(items1)],
            "second": [items2[:3], items2[-1:], len(items2)], "close": " ".join(close or ["(none)"])[:400],
            "times": times, "socket": sock, "sender": sender.said[-4:]}


def one_starved(a, run_dir):
    import _quenlor
    first = _quenlor.SensReceiver(("127.0.0.1", 0), 64, code_arg(a.code))
    port = first.local_addr[1]
    sender = Child(SENDER, port, a.code, 0, "", path=run_dir / "sender.err")
    busy = []
    times = {}
    close = None
    items1, items2 = [], []
    try:
        sender.line()
        sender.say("send 0 100 0")
        _poll_until(first, sender, items1, lambda w: w[0] in ("sent", "failed"), 30)
        end = time.monotonic() + 30
        while len(items1) < 100 and time.monotonic() < end:
            items1 += [int(x) for x in first.poll()]
            time.sleep(0.001)
        for _ in range(3):
            p = subprocess.Popen(["bash", "-c", "while :; do :; done"])
            os.sched_setaffinity(p.pid, {a.cpu})
            busy.append(p)
        _starve(sender.proc.pid, a.cpu)
        times["drop"] = time.monotonic()
        if a.control:  # the same starvation without a hand-over
            second = first
        else:
            del first
            second = _quenlor.SensReceiver(("127.0.0.1", port), 64, code_arg(a.code))
        times["open"] = time.monotonic()
        free_at = times["open"] + a.free
        sender.say("send 100 100 0")
        sender.say("close")
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if busy and time.monotonic() >= free_at:
                _free(sender.proc.pid)
                for p in busy:
                    p.kill()
                    p.wait()
                busy = []
                times["freed"] = time.monotonic()
            items2 += [int(x) for x in second.poll()]
            words = sender.poll_line()
            if words and words[0] == "sent" and "first" not in times:
                pass
            if words and (words[0] == "closed" or (words[0] == "failed")):
                close = words
                break
            if items2 and "first" not in times:
                times["first"] = time.monotonic()
            time.sleep(0.001)
        _poll_until(second, sender, items2, lambda w: False, 0.3)
    finally:
        for p in busy:
            p.kill()
            p.wait()
        sender.end()
    # A harness starved itself frees the sender late, and a sender starved
    # past its waits' 10 s fails them, as the link says it may.
    late = times.get("freed", float("inf")) - times["open"] > a.free + 1.0
    outcome = harness_late(judge_successor(items1, items2, 200, close, None), "freed late" if late else None)
    first_item = times["first"] - times["open"] if "first" in times else None
    return {"outcome": outcome, "first": [items1[:1], items1[-1:], len(items1)],
            "second": [items2[:3], items2[-1:], len(items2)], "close": " ".join(close or ["(none)"])[:400],
            "times": times, "first_item_after_s": first_item, "sender": sender.said[-4:]}


def one_restarted(a, run_dir):
    import _quenlor
    reader = _quenlor.SensReceiver(("127.0.0.1", 0), 64, code_arg(a.code))
    port = reader.local_addr[1]
    record = run_dir / "relay.txt"
    relay = udp_relay.RelayProcess(port, a.seed, seconds=120, record=record, duplicate=0.2, reorder=0.2)
    relay.command("forward loss 0.02")
    relay.command("backward loss 0.01")
    got = []  # (sender label, item)
    times = {}

    def poll():
        for item in reader.poll():
            text = item.decode()
            got.append((text[0], int(text[1:])))

    old = Child(SENDER, relay.port, a.code, 0, "A", path=run_dir / "sender-a.err")
    new = None
    close = None
    try:
        local = int(old.line()[1])
        old.say("send 0 1000000 3000")
        t0 = time.monotonic()
        while time.monotonic() < t0 + 4:
            poll()
            time.sleep(0.001)
        old.proc.kill()
        times["killed"] = time.monotonic()
        while time.monotonic() < t0 + 5:
            poll()
            time.sleep(0.001)
        relay.command("rebind")
        new = Child(SENDER, relay.port, a.code, local, "B", path=run_dir / "sender-b.err")
        new.line()
        times["started"] = time.monotonic()
        new.say(f"send 0 24000 {a.rate}")
        rebound = False
        end = time.monotonic() + 60
        while time.monotonic() < end:
            poll()
            if not rebound and time.monotonic() >= times["started"] + 2.5:
                relay.command("rebind")
                rebound = True
            words = new.poll_line()
            if words and words[0] == "sent":
                new.say("close")
            elif words and words[0] in ("closed", "failed"):
                close = words
                break
            time.sleep(0.001)
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            poll()
            time.sleep(0.001)
    finally:
        old.end()
        if new:
            new.end()
        relay.quit()
    olds = [i for s, i in got if s == "A"]
    news = [i for s, i in got if s == "B"]
    closed = close is not None and close[0] == "closed"
    first_run = olds == list(range(len(olds)))
    if news == list(range(24000)) and closed and first_run:
        outcome = "exact"
    elif news == list(range(24000)) and closed:
        outcome = "the first sender's items not a first run"
    else:
        missing = sorted(set(range(24000)) - set(news))
        repeated = len(news) - len(set(news))
        if missing and closed:
            outcome = "ITEMS LOST behind a close that returned"
        elif repeated:
            outcome = "REPEAT" + ("" if closed else ", close failed")
        elif not closed:
            outcome = "close failed" if close else "close did not return"
        else:
            outcome = "out of order"
        times["missing"] = [missing[:1], missing[-1:], len(missing)]
        times["repeated"] = repeated
    unread = relay_unread(record)
    outcome = starved_relay(outcome, unread)
    return {"outcome": outcome, "relay_unread_s": unread, "old": len(olds), "new": [news[:2], news[-1:], len(news)],
            "close": " ".join(close or ["(none)"])[:400], "times": times, "sender": new.said[-4:] if new else []}


FORMS = {"lossy": one_lossy, "stopped": one_stopped, "starved": one_starved, "flooded": one_flooded,
         "restarted": one_restarted}


def run_one(a):
    """One run in this process; prints its result as JSON."""
    run_dir = pathlib.Path(a.dir)
    run_dir.mkdir(parents=True, exist_ok=True)
    # The readers' own lines on standard error, kept with the run's record.
    err = os.open(run_dir / "readers.err", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.dup2(err, 2)
    os.close(err)
    try:
        result = FORMS[a.form](a, run_dir)
    except Exception as e:  # the harness's own trouble, told apart from the link's
        result = {"outcome": "harness error", "error": repr(e)[:400]}
    result.update(seed=a.seed, code=a.code, stop=a.stop, dir=str(run_dir))
    print(json.dumps(result), flush=True)


class Load:
    """Busy loops and pid churn beside a batch."""

    def __init__(self, loops):
        self.procs = [subprocess.Popen(["bash", "-c", "while :; do :; done"]) for _ in range(loops)]
        if loops:
            self.procs.append(subprocess.Popen(["bash", "-c", "while :; do /bin/true; done"]))

    def stop(self):
        for p in self.procs:
            p.kill()
            p.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("form", choices=[*FORMS, "one"])
    p.add_argument("--one", choices=list(FORMS), help=argparse.SUPPRESS)
    p.add_argument("--code", default="rlc", choices=["rlc", "rs", "auto"])
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--seed", type=int, default=1, help="the first run's seed")
    p.add_argument("--stop", default=None,
                   help="lossy: the sender's stops, taken in turn (seconds; 0,0.05,0.3 by default); stopped: how long "
                        "after the second reader opened the sender is let go (0.3)")
    p.add_argument("--free", type=float, default=3.0,
                   help="starved: freed this long after the second reader opened; stopped --starve: after it was let go")
    p.add_argument("--starve", choices=["idle", "cpu"], default=None,
                   help="stopped: the sender starved (SCHED_IDLE, or nice 19 on one busy processor) from before the "
                        "second reader opens")
    p.add_argument("--control", action="store_true",
                   help="starved: the first reader stays and takes items 100-199 (no hand-over)")
    p.add_argument("--rate", type=int, default=0, help="restarted: the second sender's items a second (0: at once)")
    p.add_argument("--flooders", type=int, default=2, help="flooded: how many processes flood the sender's port")
    p.add_argument("--flood-nice", type=int, default=0,
                   help="flooded: the flooders' threads at this nice value (e.g. -5, as root)")
    p.add_argument("--load", type=int, default=0)
    p.add_argument("--relay-nice", type=int, default=0,
                   help="lossy: the relay's threads at this nice value (e.g. -15, as root)")
    p.add_argument("--keep", default=None, help="where the records of runs not exact are kept")
    p.add_argument("--json", action="store_true")
    p.add_argument("--dir", help=argparse.SUPPRESS)
    p.add_argument("--cpu", type=int, default=0, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.form == "one":
        a.form = a.one
        a.stop = float(a.stop.split(",")[0]) if a.stop else 0.3
        return run_one(a)
    keep = pathlib.Path(a.keep or tempfile.mkdtemp(prefix="link-handover-"))
    default_stop = {"lossy": "0,0.05,0.3", "stopped": "0.3"}.get(a.form, "0")
    stops = [float(s) for s in (a.stop or default_stop).split(",")]
    cpus = sorted(os.sched_getaffinity(0))
    load = Load(a.load)
    outcomes = collections.Counter()
    started = time.monotonic()

    def launch(n):
        seed = a.seed + n
        run_dir = keep / f"{a.form}-{a.code}-{seed}"
        stop = stops[n % len(stops)]
        cmd = [sys.executable, __file__, "one", "--one", a.form, "--code", a.code, "--seed", str(seed),
               "--stop", str(stop), "--free", str(a.free), *(["--control"] if a.control else []),
               *(["--starve", a.starve] if a.starve else []), "--rate", str(a.rate), "--relay-nice", str(a.relay_nice),
               "--flooders", str(a.flooders), "--flood-nice", str(a.flood_nice),
               "--dir", str(run_dir),
               "--cpu", str(cpus[(1 + n % a.jobs) % len(cpus)])]
        try:
            done = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
            result = json.loads(done.stdout.strip().splitlines()[-1])
        except (subprocess.TimeoutExpired, IndexError, json.JSONDecodeError) as e:
            result = {"outcome": "harness error", "error": repr(e)[:300], "seed": seed, "stop": stop,
                      "dir": str(run_dir)}
        if result["outcome"] == "exact":
            shutil.rmtree(run_dir, ignore_errors=True)
        return result

    try:
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            for result in pool.map(launch, range(a.runs)):
                key = (result["outcome"], result.get("stop", 0.0))
                outcomes[key] += 1
                if a.json or result["outcome"] != "exact":
                    print(json.dumps(result), flush=True)
    finally:
        load.stop()
    print(f"{a.form} code={a.code} runs={a.runs} load={a.load} in {time.monotonic() - started:.0f} s; "
          f"records of runs not exact under {keep}")
    for (outcome, stop), n in sorted(outcomes.items()):
        print(f"  {n:5d}  {outcome}" + (f"  (sender stopped {stop} s)" if a.form in ("lossy", "stopped") else ""))


if __name__ == "__main__":
    main()
