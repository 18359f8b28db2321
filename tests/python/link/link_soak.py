"""A soak of the link with both ends killed and the path blacked out, and the
checker of what it handed out.

Readers and senders run in processes of their own, through a relay process
that loses, reorders and duplicates a little. At seeded random times a reader
is killed with SIGKILL (sometimes while its caller is busy and its thread holds
items it never polled), dropped, or started again on its port; a sender is
killed and started again at the same address, or at a new one (the relay's
side facing the reader moves, as a NAT rebinding does); and the path goes dark
both ways for a while. At the end the path is quiet, the running sender closes,
and its close must return.

Every child prints what it did with time.monotonic() (one clock across the
host's processes), each to a file of its own, so nothing waits on a pipe. The
checker then holds the record to what the link promises, and names each repeat
by the reason it is allowed, or as a fault:

- per sender, the items handed out across every reader, in reader order, run
  0, 1, 2, ... with no gap and nothing a sender never sent; a reader hands out
  no sender's items after those of a later sender at its port;
- a repeat starts only at a reader's first item of that sender, and repeats
  only what an earlier reader handed out and could not have acknowledged:
  * a reader killed with SIGKILL, for what it polled in the last `ACK_WAY` s
    before the kill (the acknowledgement of a poll leaves as it returns and is
    repeated within 10 ms while the sender sends; a busy host and the relay
    hold it a little);
  * a reader killed inside a blackout, for what it polled since `ACK_WAY` s
    before the blackout began, and likewise one killed in the first `AFTER_DARK`
    s after it ended (its acknowledgements go out again only once the sender
    is heard, or at the quiet link's pace of at most once a second);
  * a reader dropped inside a blackout, whose three goodbyes the path lost,
    for what it polled since `ACK_WAY` s before the blackout began;
  * a killed reader's last poll may have returned (and acknowledged) items
    its caller never got to write down: the next reader may start after
    them, if they had gone by the kill;
  * a reader killed after polling a sliding-code sender's items within
    `CHECK_FENCE` s of its first items of that sender (the sender counts no
    acknowledgement in the first 50 ms after the reader's check of its path);
- every item of the sender that closed cleanly was handed out. A sender killed
  with SIGKILL dies holding what it had not seen acknowledged: of its items
  only a first run is handed out, and how many is reported, not judged.
"""
import bisect
import dataclasses
import json
import os
import random
import select
import signal
import subprocess
import sys
import textwrap
import time

import udp_relay

ACK_WAY = 0.25
AFTER_DARK = 1.25
CHECK_FENCE = 0.07

# A reader that polls on its own, printing each answer; commands on standard
# input: "pause S" (its caller busy for S seconds, its thread taking items in),
# "drop" (dropped, and the process ends), "restart" (dropped, and another opened
# on the same port).
READER = """
import os, sys, time, _quenlor
port, code = int(sys.argv[1]), None if sys.argv[2] == "None" else sys.argv[2]
r = _quenlor.SensReceiver(("127.0.0.1", port), 64, code)
port = r.local_addr[1]
print("open", port, time.monotonic(), flush=True)
os.set_blocking(0, False)
pending, pause_until = b"", 0.0
while True:
    try:
        pending += os.read(0, 4096) or b"quit\\n"
    except BlockingIOError:
        pass
    while b"\\n" in pending:
        line, pending = pending.split(b"\\n", 1)
        cmd, *arg = line.decode().split()
        if cmd == "pause":
            pause_until = time.monotonic() + float(arg[0])
            print("paused", time.monotonic(), flush=True)
        elif cmd in ("drop", "quit"):
            t0 = time.monotonic()
            del r
            print("dropped", t0, time.monotonic(), flush=True)
            sys.exit(0)
        elif cmd == "restart":
            t0 = time.monotonic()
            del r
            r = _quenlor.SensReceiver(("127.0.0.1", port), 64, code)
            print("restarted", t0, time.monotonic(), flush=True)
    if time.monotonic() < pause_until:
        time.sleep(0.005)
        continue
    got = r.poll()
    if got:
        # First short lines, one for each sender's run of the poll, written at
        # once, so a kill that lands while the long one is being made still
        # leaves what the poll returned (a poll may end one sender's items and
        # begin the next one's).
        t, start = time.monotonic(), 0
        for k in range(1, len(got) + 1):
            if k == len(got) or got[k].rpartition(b"-")[0] != got[start].rpartition(b"-")[0]:
                print("polled", t, k - start, got[start].decode(), got[k - 1].decode(), flush=True)
                start = k
        print("got", t, *(g.decode() for g in got), flush=True)
    else:
        time.sleep(0.001)
"""

# A sender of items b"<label>-<i>", 8 every 5 ms, from its local port (0: any)
# until a line comes on standard input; then it closes. A send that fails is
# said and the sending goes on after what went.
SENDER = """
import select, sys, time, _quenlor
port, code, label, local = int(sys.argv[1]), None if sys.argv[2] == "None" else sys.argv[2], sys.argv[3], int(sys.argv[4])
s = _quenlor.SensSender(("127.0.0.1", local), ("127.0.0.1", port), 64, code)
print("ready", s.local_addr[1], time.monotonic(), flush=True)
i = 0
while not select.select([sys.stdin], [], [], 0)[0]:
    try:
        s.send_many([b"%s-%d" % (label.encode(), j) for j in range(i, i + 8)])
        i += 8
        print("sent", time.monotonic(), i, flush=True)
    except OSError as e:
        i += getattr(e, "sent", 0)
        print("failed", time.monotonic(), i, str(e)[:300].replace("\\n", " "), flush=True)
    time.sleep(0.005)
try:
    s.close()
    print("closed", time.monotonic(), i, flush=True)
except OSError as e:
    print("close-failed", time.monotonic(), i, str(e)[:2000].replace("\\n", " "), flush=True)
"""


def _env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


class Child:
    """A child process whose standard output goes to a file, read back by
    bounded waits."""

    def __init__(self, script, path, *args):
        self.path = path
        self.out = open(path, "w")
        self.err = open(str(path) + ".err", "w")
        self.proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                                     env=_env(), stdin=subprocess.PIPE, stdout=self.out, stderr=self.err)
        self.seen = 0  # lines already taken by wait_for
        self.killed_at = None

    def say(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def lines(self):
        """Every whole line it printed, split into words."""
        with open(self.path) as f:
            text = f.read()
        return [line.split() for line in text[:text.rfind("\n") + 1].splitlines()]

    def wait_for(self, words, timeout=30.0):
        """The first line after those taken before that starts with one of
        `words` (a word or a tuple of them)."""
        words = (words,) if isinstance(words, str) else words
        end = time.monotonic() + timeout
        while True:
            ended = self.proc.poll() is not None
            with open(self.path) as f:
                text = f.read()
            complete = text[:text.rfind("\n") + 1].splitlines()
            for n in range(self.seen, len(complete)):
                line = complete[n].split()
                if line and line[0] in words:
                    self.seen = n + 1
                    return line
            if ended:
                raise AssertionError(f"{self.path}: the child ended ({self.proc.returncode}) before {words}")
            if time.monotonic() > end:
                raise AssertionError(f"{self.path}: no {words} in {timeout} s")
            time.sleep(0.01)

    def kill(self):
        self.killed_at = time.monotonic()
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)

    def end(self, timeout=30.0):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=timeout)
        self.proc.stdin.close()
        self.out.close()
        self.err.close()


class Relay:
    """The relay process, with bounded answers to its commands."""

    def __init__(self, target_port, seed, seconds, **rates):
        self.inner = udp_relay.RelayProcess(target_port, seed, seconds=seconds, **rates)
        self.port = self.inner.port

    def command(self, line, timeout=10.0):
        proc = self.inner.proc
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        if not select.select([proc.stdout], [], [], timeout)[0]:
            raise AssertionError(f"the relay did not answer {line!r} in {timeout} s")
        answer = proc.stdout.readline().strip()
        assert answer == "ok", (line, answer)

    def stop(self):
        self.inner.stop()


@dataclasses.dataclass
class Plan:
    """How long and how hard: `seconds` of events, then a quiet close."""
    code: str | None
    seconds: float
    seed: int = 1
    blackout: tuple = (1.0, 3.0)  # its length, drawn uniformly
    blackout_gap: tuple = (2.0, 5.0)  # light between blackouts
    event_gap: tuple = (0.3, 1.2)  # between ends' events
    close_timeout: float = 90.0

    @classmethod
    def from_environment(cls, code, seed=1):
        """Short by default; QUENLOR_LINK_SOAK_SECONDS sets the length, and from
        five minutes up the blackouts are those of a long soak (5-20 s)."""
        seconds = float(os.environ.get("QUENLOR_LINK_SOAK_SECONDS", "12"))
        seed = int(os.environ.get("QUENLOR_LINK_SOAK_SEED", seed))
        if seconds >= 300:
            return cls(code, seconds, seed, blackout=(5.0, 20.0), blackout_gap=(15.0, 45.0), event_gap=(1.0, 5.0))
        return cls(code, seconds, seed)


# What may happen to the ends, with weights.
EVENTS = [("reader killed", 3), ("reader killed while busy", 4), ("reader dropped", 2),
          ("reader dropped while busy", 2), ("reader restarted", 2), ("reader busy", 3),
          ("reader killed in a blackout, polling what it held", 2),
          ("sender killed, again at its address", 3), ("sender killed, again at a new port", 2)]


class Soak:
    def __init__(self, plan, workdir):
        self.plan, self.dir = plan, workdir
        self.rng = random.Random(f"soak/{plan.seed}/{plan.code}")
        self.readers = []  # every reader process, in order
        self.senders = []  # (label, Child), in order
        self.blackouts = []  # (start, end)
        self.events = []  # (time, what)
        self.closed = None  # the last sender's closing line

    def _reader(self, port):
        child = Child(READER, self.dir / f"reader-{len(self.readers)}.out", port, self.plan.code)
        self.readers.append(child)
        return int(child.wait_for("open")[1])

    def _sender(self, local):
        label = f"s{len(self.senders)}"
        child = Child(SENDER, self.dir / f"sender-{len(self.senders)}.out", self.relay.port, self.plan.code,
                      label, local)
        self.senders.append((label, child))
        return int(child.wait_for("ready")[1])

    def run(self):
        plan, rng = self.plan, self.rng
        self.port = self._reader(0)
        self.relay = Relay(self.port, plan.seed, plan.seconds + plan.close_timeout + 120,
                           loss=0.02, reorder=0.03, duplicate=0.02)
        try:
            self._run(plan, rng)
        finally:
            for child in self.readers + [c for _, c in self.senders]:
                child.end()
            self.relay.stop()
            with open(self.dir / "soak.json", "w") as f:
                json.dump({"blackouts": self.blackouts, "events": self.events, "closed": self.closed,
                           "code": self.plan.code, "seconds": self.plan.seconds,
                           "readers": [c.killed_at for c in self.readers],
                           "senders": [(label, c.killed_at) for label, c in self.senders]}, f)
        return self

    def _run(self, plan, rng):
        local = self._sender(0)
        start = time.monotonic()
        stop = start + plan.seconds
        next_dark = start + rng.uniform(*plan.blackout_gap) / 2
        next_event = start + rng.uniform(*plan.event_gap)
        sender_due = None  # when a killed sender's successor starts, and where
        while True:
            now = time.monotonic()
            if now >= stop and sender_due is None:
                break
            if sender_due and now >= sender_due[0]:
                local = self._sender(sender_due[1])
                sender_due = None
            elif now >= next_dark and now < stop:
                length = rng.uniform(*plan.blackout)
                t0 = time.monotonic()
                self.relay.command(f"blackout {length}")
                self.blackouts.append((t0, time.monotonic() + length))
                next_dark = self.blackouts[-1][1] + rng.uniform(*plan.blackout_gap)
            elif now >= next_event and now < stop:
                what = rng.choices([e for e, _ in EVENTS], [w for _, w in EVENTS])[0]
                if (what.startswith("sender") and sender_due is not None) or (
                        "blackout" in what and _dark(self.blackouts, time.monotonic() + 0.5)):
                    what = "reader killed"
                self.events.append((time.monotonic(), what))
                if what.startswith("sender"):
                    self.senders[-1][1].kill()
                    again = 0 if "new port" in what else local
                    if again == 0:
                        self.relay.command("rebind")
                    sender_due = (time.monotonic() + rng.uniform(0.0, 1.5), again)
                elif "blackout" in what:
                    next_dark = self._killed_in_the_dark(rng)
                else:
                    self._reader_event(what, rng)
                next_event = time.monotonic() + rng.uniform(*plan.event_gap)
            time.sleep(0.01)
        # The quiet end: the path clear, the ends left alone, then the close.
        while time.monotonic() < max([e for _, e in self.blackouts], default=0) + 2.0:
            time.sleep(0.05)
        sender = self.senders[-1][1]
        sender.say("stop")
        self.closed = sender.wait_for(("closed", "close-failed"), plan.close_timeout)
        time.sleep(0.5)
        reader = self.readers[-1]
        reader.say("drop")
        reader.wait_for("dropped")

    def _killed_in_the_dark(self, rng):
        """The reader's caller is away while its thread takes items in; the path
        goes dark; the caller polls what its thread held, and the reader is
        killed before the path clears. Answers when the next blackout may come."""
        reader = self.readers[-1]
        busy = rng.uniform(0.3, 1.0)
        reader.say(f"pause {busy:.3f}")
        reader.wait_for("paused")
        time.sleep(busy * 0.6)
        length = rng.uniform(*self.plan.blackout)
        t0 = time.monotonic()
        self.relay.command(f"blackout {length}")
        self.blackouts.append((t0, time.monotonic() + length))
        time.sleep(busy * 0.4 + rng.uniform(0.05, (length - busy * 0.4) * 0.9))
        reader.kill()
        self._reader(self.port)
        return self.blackouts[-1][1] + rng.uniform(*self.plan.blackout_gap)

    def _reader_event(self, what, rng):
        reader = self.readers[-1]
        if "busy" in what:
            # Its caller away for a while, its thread taking items in; it goes
            # while away or soon after its polls take them.
            busy = rng.uniform(0.2, 1.5)
            reader.say(f"pause {busy:.3f}")
            reader.wait_for("paused")
            if what == "reader busy":
                return
            time.sleep(rng.uniform(0.05, busy + 0.4))
        if what.startswith("reader killed"):
            reader.kill()
        elif what.startswith("reader dropped"):
            reader.say("drop")
            reader.wait_for("dropped")
        else:
            reader.say("restart")
            reader.wait_for("restarted")
            return
        self._reader(self.port)


@dataclasses.dataclass
class Life:
    """One reader, from its opening to its end, and what its polls handed out."""
    name: str
    start: float
    end: float | None = None
    how: str = "killed"  # or "dropped", "restarted"
    polls: list = dataclasses.field(default_factory=list)  # (time, [item, ...])


@dataclasses.dataclass
class SenderLife:
    label: str
    start: float
    went: int = 0  # items on their way: what its sends answered
    how: str = "killed"  # or "closed", "close failed"
    end: float | None = None
    failures: list = dataclasses.field(default_factory=list)  # (time, line)
    handed_out: int = 0  # how many of its items, from the first, readers handed out
    progress: list = dataclasses.field(default_factory=list)  # (time, items gone) as its sends answered

    def went_by(self, t):
        """How many of its items may have gone by `t`: what its sends had
        answered, and the call then under way."""
        n = bisect.bisect_right(self.progress, (t, float("inf")))
        return (self.progress[n - 1][1] if n else 0) + 8


def reader_lives(soak):
    lives = []
    for n, child in enumerate(soak.readers):
        for words in child.lines():
            kind, rest = words[0], words[1:]
            if kind == "open":
                lives.append(Life(f"reader-{n}", float(rest[1])))
            elif kind == "polled":
                lives[-1].polls.append((float(rest[0]), _run_of(*rest[1:])))
            elif kind == "got":  # the whole poll, in place of its short lines
                t = float(rest[0])
                while lives[-1].polls and lives[-1].polls[-1][0] == t:
                    lives[-1].polls.pop()
                lives[-1].polls.append((t, rest[1:]))
            elif kind in ("dropped", "restarted"):
                lives[-1].end, lives[-1].how = float(rest[1]), kind
                if kind == "restarted":
                    lives.append(Life(f"reader-{n}.{len(lives)}", float(rest[1])))
        if lives and lives[-1].end is None:
            lives[-1].end = child.killed_at
    return lives


def _run_of(count, first, last):
    """The items of a poll whose full line was never written, from one of its
    short ones: the run from `first` to `last` of one sender's `count` items."""
    label, _, a = first.rpartition("-")
    other, _, b = last.rpartition("-")
    if label == other and int(b) - int(a) + 1 == int(count):
        return [f"{label}-{i}" for i in range(int(a), int(b) + 1)]
    return [first, last]


def sender_lives(soak):
    senders = {}
    for label, child in soak.senders:
        life = None
        for words in child.lines():
            kind, rest = words[0], words[1:]
            if kind == "ready":
                life = senders[label] = SenderLife(label, float(rest[1]))
            elif kind in ("sent", "failed", "closed", "close-failed"):
                life.went = int(rest[1])
                life.progress.append((float(rest[0]), life.went))
                if kind != "sent":
                    life.failures.append((float(rest[0]), " ".join(words)))
                if kind in ("closed", "close-failed"):
                    life.how, life.end = ("closed" if kind == "closed" else "close failed"), float(rest[0])
        if life and life.how == "killed":
            life.end = child.killed_at
    return senders


@dataclasses.dataclass
class Report:
    code: str | None
    faults: list
    repeats: dict  # reason -> items
    figures: dict

    def text(self):
        lines = [f"code {self.code}:"]
        lines += [f"  {k}: {v}" for k, v in self.figures.items()]
        lines += [f"  allowed, {k}: {v} items" for k, v in sorted(self.repeats.items())]
        lines += [f"  FAULT {f}" for f in self.faults[:40]]
        if len(self.faults) > 40:
            lines.append(f"  ... and {len(self.faults) - 40} more faults")
        return "\n".join(lines)


def _dark(blackouts, t):
    return any(b0 <= t <= b1 for b0, b1 in blackouts)


def _why_allowed(life, t, first, blackouts, sliding):
    """Why the link may hand out again an item `life` handed out at `t`, or None."""
    if life.how == "killed":
        if life.end - t <= ACK_WAY:
            return "polled just before the reader was killed"
        if any(b0 - ACK_WAY <= t and b0 <= life.end <= b1 + AFTER_DARK for b0, b1 in blackouts):
            return "polled in the blackout the reader was killed in"
        if sliding and t - first <= CHECK_FENCE:
            return "polled before the sliding sender counted acknowledgements"
    elif any(b0 - ACK_WAY <= t and b0 <= life.end <= b1 for b0, b1 in blackouts):
        return "polled in the blackout that took the dropped reader's goodbyes"
    return None


def check(soak):
    """Holds what the soak's readers handed out to what the link promises."""
    return judge(soak.plan.code, reader_lives(soak), sender_lives(soak), soak.blackouts, soak.events, soak.closed,
                 soak.plan.seconds)


def judge(code, lives, senders, blackouts, events, closed, seconds=0.0):
    """The report on readers' `lives` (in order) and `senders` (by label, in
    order, the last the one that closed), the path's `blackouts` (start, end)
    and the ends' `events` (time, what)."""
    faults, repeats = [], {}
    sequences = {label: [] for label in senders}
    order = {label: n for n, label in enumerate(senders)}
    for life in lives:
        latest = -1
        for t, items in life.polls:
            for item in items:
                label, _, n = item.rpartition("-")
                if label not in senders or not n.isdigit():
                    faults.append(f"{life.name} handed out {item!r}, which no sender sent")
                    continue
                if order[label] < latest:
                    faults.append(f"{life.name} handed out {item} after a later sender's items")
                latest = max(latest, order[label])
                sequences[label].append((life, t, int(n)))
    handed_out = 0
    for label, sequence in sequences.items():
        sender = senders[label]
        last, following, life_before = -1, 0, None
        held = {}  # item -> (life, time) of its latest hand-out
        first = {}  # life name -> when it first handed out this sender's items
        for life, t, i in sequence:
            handed_out += 1
            first.setdefault(life.name, t)
            if i >= sender.went + 8:
                faults.append(f"{life.name} handed out {label}-{i}; the sender's sends answered {sender.went}")
            if i > following and (life_before is not None and life_before is not life and last == following - 1
                                  and life_before.how == "killed" and i <= sender.went_by(life_before.end)):
                # The killed reader's last poll returned these, and acknowledged
                # them, and the kill came before its caller wrote them down.
                why = "handed to a killed reader's caller by a poll it had not yet recorded"
                repeats[why] = repeats.get(why, 0) + i - following
            elif i > following:
                faults.append(f"{life.name} handed out {label}-{i} with {label}-{following}..{i - 1} never handed out")
            elif i != last + 1 and not (life is not life_before and i <= last):
                faults.append(f"{life.name} handed out {label}-{i} after {label}-{last}")
            elif i < following:
                was, when = held[i]
                why = _why_allowed(was, when, first[was.name], blackouts, code != "rs")
                if why is None:
                    faults.append(f"{life.name} handed out {label}-{i} again at {t:.3f}: {was.name} had it at "
                                  f"{when:.3f} and was {was.how} at {was.end:.3f}"
                                  f"{' (in a blackout)' if _dark(blackouts, was.end) else ''}")
                else:
                    repeats[why] = repeats.get(why, 0) + 1
            held[i] = (life, t)
            following = max(following, i + 1)
            last, life_before = i, life
        sender.handed_out = following
        if sender.how != "killed" and following != sender.went:
            faults.append(f"{label} closed ({sender.how}) with {sender.went} items sent, "
                          f"of which {following} were handed out")
    last_sender = list(senders.values())[-1]
    if last_sender.how != "closed":
        faults.append(f"the last sender's close: {closed}")
    for label, sender in senders.items():
        for t, line in sender.failures:
            if line.startswith("close-failed"):
                faults.append(f"{label}: {line}")
    killed = [life for life in lives if life.how == "killed"]
    sender_kills = [(t, what) for t, what in events if what.startswith("sender")]
    figures = {
        "seconds": seconds,
        "readers killed (of them busy, in a blackout)":
            (len(killed), sum(1 for _, w in events if w == "reader killed while busy"),
             sum(1 for life in killed if _dark(blackouts, life.end))),
        "readers dropped / restarted (in a blackout)":
            (sum(1 for life in lives[:-1] if life.how == "dropped"), sum(1 for life in lives if life.how == "restarted"),
             sum(1 for life in lives[:-1] if life.how != "killed" and _dark(blackouts, life.end))),
        "senders killed: again at its address / at a new port (in a blackout)":
            (sum(1 for _, w in sender_kills if "address" in w), sum(1 for _, w in sender_kills if "new port" in w),
             sum(1 for t, _ in sender_kills if _dark(blackouts, t))),
        "blackouts (dark seconds)": (len(blackouts), round(sum(b1 - b0 for b0, b1 in blackouts), 1)),
        "items sent": sum(s.went for s in senders.values()),
        "items handed out (first times)": (handed_out, sum(s.handed_out for s in senders.values())),
        "killed senders' items never handed out":
            sum(max(0, s.went - s.handed_out) for s in senders.values() if s.how == "killed"),
        "sends that failed": sum(1 for s in senders.values() for _, line in s.failures if line.startswith("failed")),
        "last sender": f"{last_sender.label} {last_sender.how}, {last_sender.went} items",
    }
    return Report(code, faults, repeats, figures)


class Record:
    """A soak read back from its directory, to judge again."""

    class _Ended:
        def __init__(self, path, killed_at):
            self.path, self.killed_at = path, killed_at

        lines = Child.lines

    def __init__(self, workdir):
        with open(workdir / "soak.json") as f:
            saved = json.load(f)
        self.plan = Plan(saved["code"], saved["seconds"])
        self.blackouts, self.events, self.closed = saved["blackouts"], saved["events"], saved["closed"]
        self.readers = [self._Ended(workdir / f"reader-{n}.out", k) for n, k in enumerate(saved["readers"])]
        self.senders = [(label, self._Ended(workdir / f"sender-{n}.out", k))
                        for n, (label, k) in enumerate(saved["senders"])]


def main():
    import argparse
    import pathlib
    import tempfile
    p = argparse.ArgumentParser(description="The link's soak, by hand.")
    p.add_argument("code", choices=["rs", "rlc", "None"])
    p.add_argument("--seconds", type=float, default=900)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--dir")
    p.add_argument("--judge", action="store_true", help="judge again the soak recorded in --dir")
    a = p.parse_args()
    if a.judge:
        report = check(Record(pathlib.Path(a.dir)))
        print(report.text())
        sys.exit(1 if report.faults else 0)
    os.environ["QUENLOR_LINK_SOAK_SECONDS"] = str(a.seconds)
    plan = Plan.from_environment(None if a.code == "None" else a.code, a.seed)
    workdir = pathlib.Path(a.dir or tempfile.mkdtemp(prefix=f"link-soak-{a.code}-"))
    workdir.mkdir(parents=True, exist_ok=True)
    report = check(Soak(plan, workdir).run())
    print(report.text(), flush=True)
    print("record in", workdir)
    sys.exit(1 if report.faults else 0)


if __name__ == "__main__":
    main()
