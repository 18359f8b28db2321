"""A seeded user-space UDP impairment relay for the link's tests, since the test
kernels have no netem.

Clients send to the relay's listening address; the relay forwards to the target
and sends the target's answers back to the client they answer (the most recent
client heard from); what anyone else sends to its side facing the target is
dropped and counted (`strangers`), as by a NAT that filters by address. Each
direction has its own impairments and its own seeded generator, drawn once per
datagram in arrival order, so the same seed drops, reorders, duplicates, cuts
and forges the same datagrams on every run:

- loss: Bernoulli (`loss`) or two-state bursts (Gilbert-Elliott: `burst_enter`,
  `burst_leave`, `burst_loss`);
- `delay` and `jitter` in seconds (uniform in delay ± jitter);
- `reorder`: the datagram is held back and sent after the next one;
- `duplicate`: sent twice;
- `truncate`: cut to a random shorter length;
- `forge`: a copy with a flipped byte sent from another address (the relay's
  forging socket), which a link end must reject or survive;
- `drop_types`: first bytes (datagram types) dropped every time, e.g. {9} for
  every copy of the link's code-switch announcement, for as long as it is set;
- `stall` and `stall_gap`: a datagram stalls its direction, with chance
  `stall`, for up to `stall_gap` seconds: what arrives meanwhile goes out
  together, in order, when the stall ends, as a loaded path lets traffic go in
  bunches (drawn from a generator of their own, so the other decisions stay
  those of the seed).

More change the path itself while it runs: `blackout(seconds)` drops
everything both ways for that long, `hold(direction)` keeps everything that
comes that way (after the impairments) until `release(direction)` sends it
all at once, in order, as a path that held traffic back and then let it go
in one bunch, `rebind()` moves the relay's side facing
the target to a new port, so the target sees its client come from a new
address, as a NAT rebinding does, and `replay(direction, n)` sends copies of
the first `n` datagrams that came that way again, now, as a path that held a
copy back lets it go late.

Every decision is logged as (direction, index, action) in `relay.log`, and, with
--log, as lines of a file. With `record=True` (--record FILE) every datagram is
kept as (time on the monotonic clock, direction, index, its first 24 bytes,
what became of it), to judge a run against what crossed. As a program:

    python udp_relay.py --listen 127.0.0.1:9000 --target 127.0.0.1:9001 --seed 7 --loss 0.05

it also takes commands on its standard input, one a line, and answers each
with a line "ok" once it is in force (or "error ..." for a line it cannot
read), so a test can step the path while its link runs (`RelayProcess` runs
it so):

    forward loss 0.2      (forward, backward or both; any impairment's rate)
    blackout 5
    rebind
    replay forward 8      (copies of the first 8 datagrams that came that way)
    hold backward         (what comes that way waits, until "release backward")
    held backward         (answered "ok N": how many datagrams it holds)
    release backward      (answered once all it held has gone)
    quit                  (the logs written, then the relay ends)
"""
import argparse
import dataclasses
import heapq
import ipaddress
import itertools
import random
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time


@dataclasses.dataclass
class Impairment:
    loss: float = 0.0
    burst_enter: float = 0.0
    burst_leave: float = 1.0
    burst_loss: float = 1.0
    delay: float = 0.0
    jitter: float = 0.0
    reorder: float = 0.0
    duplicate: float = 0.0
    truncate: float = 0.0
    forge: float = 0.0
    stall: float = 0.0
    stall_gap: float = 0.0
    drop_types: frozenset = frozenset()


def parse_address(text):
    host, _, port = text.rpartition(":")
    host = host.strip("[]")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    info = socket.getaddrinfo(host, int(port), family, socket.SOCK_DGRAM)[0]
    return family, info[4]


def _same_endpoint(a, b):
    """Whether two socket addresses name one host and port (an IPv6 zone and
    flow label aside)."""
    return a[1] == b[1] and ipaddress.ip_address(a[0].split("%")[0]) == ipaddress.ip_address(b[0].split("%")[0])


SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux; SCM_TIMESTAMPNS is the same number


def _roomy(sock, size=4 << 20):
    """A receive buffer large enough that a relay starved of the processor for a
    while loses nothing the seeded decisions did not choose to lose."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, 33, size)  # SO_RCVBUFFORCE, as root
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)
    # The kernel stamps each datagram's arrival, so the relay knows how long it
    # held one unread (see Relay.unread).
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)


def _arrived(ancillary):
    """The arrival stamp (wall clock) of a datagram read with its ancillary data."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
            sec, nsec = struct.unpack_from("qq", data)
            return sec + nsec / 1e9
    return None


class _Direction:
    """The decisions of one direction, drawn in arrival order."""

    def __init__(self, name, impairment, seed):
        self.name, self.imp = name, impairment
        self.rng = random.Random(f"{seed}/{name}")
        self.index = 0
        self.bursting = False
        self.held = None  # a datagram held back to be sent after the next one
        self.stall_rng = random.Random(f"{seed}/{name}/stall")
        self.stalled_until = 0.0
        self.first = []  # the first datagrams that came this way, for replay

    def decide(self, data, dark=False):
        """The datagrams to send for `data`, each with its delay and socket ('main'
        or 'forge'), and the log entries; nothing at all while `dark`."""
        imp, rng, i = self.imp, self.rng, self.index
        self.index += 1
        # Every draw is made whether or not it is used, so one decision never
        # shifts the draws of the others.
        draws = [rng.random() for _ in range(8)]
        cut = rng.randrange(len(data)) if data else 0
        flip = rng.randrange(len(data)) if data else 0
        if self.bursting and draws[1] < imp.burst_leave:
            self.bursting = False
        elif not self.bursting and draws[1] < imp.burst_enter:
            self.bursting = True
        log, out = [], []
        lost = draws[0] < imp.loss or (self.bursting and draws[2] < imp.burst_loss)
        if dark:
            log.append((self.name, i, "blackout"))
        elif data and data[0] in imp.drop_types:
            log.append((self.name, i, f"drop type {data[0]}"))
        elif lost:
            log.append((self.name, i, "drop"))
        else:
            delay = max(0.0, imp.delay + (2 * draws[3] - 1) * imp.jitter)
            body = data
            if draws[4] < imp.truncate and data:
                body = data[:cut]
                log.append((self.name, i, f"truncate {len(body)}"))
            out.append((delay, "main", body))
            if draws[5] < imp.duplicate:
                out.append((delay, "main", body))
                log.append((self.name, i, "duplicate"))
            if draws[6] < imp.forge and data:
                forged = bytearray(data)
                forged[flip] ^= 0xFF
                out.append((delay, "forge", bytes(forged)))
                log.append((self.name, i, "forge"))
        release, self.held = (None if dark else self.held), None
        if out and draws[7] < imp.reorder:
            self.held = out
            log.append((self.name, i, "reorder"))
            out = []
        if release:
            out.extend(release)
        return out, log


class Relay:
    """Runs in a thread of its own from start() until stop()."""

    KEEP_FIRST = 256  # datagrams kept each way for replay

    def __init__(self, listen, target, seed=1, forward=None, backward=None, log_path=None, rewrite=None,
                 record=False):
        self.family, self.listen_address = parse_address(listen) if isinstance(listen, str) else listen
        _, self.target = parse_address(target) if isinstance(target, str) else target
        self.forward = _Direction("forward", forward or Impairment(), seed)
        self.backward = _Direction("backward", backward or Impairment(), seed)
        self.log, self.log_path = [], log_path
        self.record = [] if record else None
        # rewrite(direction, datagram): what to pass on instead, or None to drop
        # it; a test's own alteration of the path, before the impairments.
        self.rewrite = rewrite
        self.outer = socket.socket(self.family, socket.SOCK_DGRAM)
        _roomy(self.outer)
        self.outer.bind(self.listen_address)
        # The target may be on another interface than the listening address: the
        # inner and forging sockets take whatever address reaches it.
        wildcard = "::" if self.family == socket.AF_INET6 else "0.0.0.0"
        self.inner = socket.socket(self.family, socket.SOCK_DGRAM)
        _roomy(self.inner)
        self.inner.bind((wildcard, 0))
        self.forger = socket.socket(self.family, socket.SOCK_DGRAM)
        self.forger.bind((wildcard, 0))
        self.client = None
        self.strangers = 0  # datagrams to the inner side from anyone but the target, dropped
        self.blackout_until = 0.0
        # The longest a datagram waited in the relay's socket before the relay
        # read it, each way: a relay starved of the processor holds the path's
        # traffic that long on top of the delays it was asked for.
        self.unread = {"forward": 0.0, "backward": 0.0}
        self._rebind = threading.Event()
        self._rebound = threading.Event()
        self._stop = threading.Event()
        self._thread = None
        self._queue, self._order = [], itertools.count()
        self._replays = []
        # Directions held, with what they hold, in order; and releases asked.
        self._held = {}
        self._releases = []
        self._passes = 0  # turns of the relay's loop completed, for settled()

    @property
    def address(self):
        return self.outer.getsockname()

    def start(self):
        self._thread = threading.Thread(target=self._run, name="udp-relay", daemon=True)
        self._thread.start()
        return self

    def stop(self, record_path=None):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=5)
        for s in (self.outer, self.inner, self.forger):
            s.close()
        if self.log_path:
            with open(self.log_path, "w") as f:
                f.writelines(f"{d} {i} {a}\n" for d, i, a in self.log)
        if record_path and self.record is not None:
            with open(record_path, "w") as f:
                f.writelines(f"{t:.6f} {d} {i} {head.hex()} {','.join(a) or 'pass'}\n"
                             for t, d, i, head, a in self.record)
            with open(f"{record_path}.unread", "w") as f:
                f.write(f"{self.unread['forward']:.3f} {self.unread['backward']:.3f}\n")

    def blackout(self, seconds):
        """Everything both ways is dropped for `seconds` from now."""
        self.blackout_until = time.monotonic() + seconds

    def rebind(self, timeout=5.0):
        """The side facing the target moves to a new port; answers once it has."""
        self._rebound.clear()
        self._rebind.set()
        return self._rebound.wait(timeout)

    def _move_inner(self, sel):
        old = self.inner
        self.inner = socket.socket(self.family, socket.SOCK_DGRAM)
        _roomy(self.inner)
        self.inner.bind((old.getsockname()[0], 0))
        sel.unregister(old)
        sel.register(self.inner, selectors.EVENT_READ, "inner")
        old.close()  # what the target still sends to the old port is lost, as at a NAT
        self._rebind.clear()
        self._rebound.set()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def replay(self, direction, n, timeout=5.0):
        """Copies of the first `n` datagrams that came `direction`'s way
        ("forward" or "backward"), sent again now, in their order; answers
        once they have gone."""
        done = threading.Event()
        self._replays.append((getattr(self, direction), n, done))
        return done.wait(timeout)

    def hold(self, direction):
        """From now on, what comes `direction`'s way waits in the relay."""
        self._held.setdefault(direction, [])

    def held(self, direction):
        """How many datagrams `direction` holds now."""
        return len(self._held.get(direction, ()))

    def release(self, direction, timeout=5.0):
        """Everything `direction` held goes now, at once and in order, and the
        direction passes traffic again; answers once it has gone."""
        done = threading.Event()
        self._releases.append((direction, done))
        return done.wait(timeout)

    def settled(self, forward, timeout=30.0):
        """Waits until the relay has taken `forward` datagrams from its clients and
        sent all it decided to send of them (a datagram held back for the next one
        aside); answers whether it did within `timeout`. On loopback what it sent
        is then in the receiver's socket: a test need not wait for the path to
        fall quiet."""
        deadline = time.monotonic() + timeout
        while self.forward.index < forward:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.002)
        # The turn that took the last datagram sends what is due at its end.
        passes = self._passes
        while self._passes <= passes or self._queue:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.002)
        return True

    def _schedule(self, direction, data, to, arrived):
        if len(direction.first) < self.KEEP_FIRST:
            direction.first.append((data, to))
        index = direction.index
        # A blackout takes what reaches the path while it lasts, judged by
        # arrival: a relay starved of the processor must not drop what came
        # before the dark and waited unread into it.
        out, log = direction.decide(data, arrived < self.blackout_until)
        self.log.extend(log)
        now = time.monotonic()
        imp = direction.imp
        if imp.stall > 0 and now >= direction.stalled_until and direction.stall_rng.random() < imp.stall:
            direction.stalled_until = now + direction.stall_rng.uniform(0, imp.stall_gap)
        if self.record is not None:
            self.record.append((now, direction.name, index, bytes(data[:24]), [a for _, _, a in log]))
        for delay, via, body in out:
            at = max(now + delay, direction.stalled_until)
            heapq.heappush(self._queue, (at, next(self._order), via, body, to, direction.name))

    def _run(self):
        sel = selectors.DefaultSelector()
        sel.register(self.outer, selectors.EVENT_READ, "outer")
        sel.register(self.inner, selectors.EVENT_READ, "inner")
        while not self._stop.is_set():
            if self._rebind.is_set():
                self._move_inner(sel)
            while self._replays:
                direction, n, done = self._replays.pop(0)
                for data, to in direction.first[:n]:
                    self.log.append((direction.name, direction.index, "replay"))
                    sock = self.inner if direction.name == "forward" else self.outer
                    try:
                        sock.sendto(data, to)
                    except OSError:
                        pass
                done.set()
            timeout = 0.05
            if self._queue:
                timeout = max(0.0, min(timeout, self._queue[0][0] - time.monotonic()))
            for key, _ in sel.select(timeout):
                sock = key.fileobj
                try:
                    data, ancillary, _, source = sock.recvmsg(65536, 64)
                except OSError:
                    continue
                unread = 0.0 if (stamp := _arrived(ancillary)) is None else max(0.0, time.time() - stamp)
                way = "forward" if key.data == "outer" else "backward"
                self.unread[way] = max(self.unread[way], unread)
                arrived = time.monotonic() - unread
                if key.data == "outer":
                    self.client = source
                elif not _same_endpoint(source, self.target):
                    # Only the target's answers go back, as through a NAT that
                    # filters by address: whoever else sends to this port (another
                    # test's reader still answering the relay that had the port
                    # before it) must not reach the client.
                    self.strangers += 1
                    continue
                if self.rewrite is not None and (key.data == "outer" or self.client is not None):
                    data = self.rewrite("forward" if key.data == "outer" else "backward", data)
                    if data is None:
                        continue
                if key.data == "outer":
                    self._schedule(self.forward, data, self.target, arrived)
                elif self.client is not None:
                    self._schedule(self.backward, data, self.client, arrived)
            now = time.monotonic()
            while self._queue and self._queue[0][0] <= now:
                _, _, via, body, to, name = heapq.heappop(self._queue)
                if name in self._held:
                    self._held[name].append((via, body, to))
                    continue
                self._send(via, body, to, name)
            while self._releases:
                name, done = self._releases.pop(0)
                for via, body, to in self._held.pop(name, []):
                    self._send(via, body, to, name)
                done.set()
            self._passes += 1
        sel.close()

    def _send(self, via, body, to, name):
        sock = self.forger if via == "forge" else (self.inner if name == "forward" else self.outer)
        try:
            sock.sendto(body, to)
        except OSError:
            pass


class RelayProcess:
    """This program as a process of its own, for `seconds`, stepped by its
    commands (`command`), with the impairments `rates` gives (both ways, by
    their names) from the start: on a busy machine a relay thread shares the
    interpreter with a test's own loops and falls behind them for a second at
    a time, which a link rightly reads as loss. With `record`, a file, every
    datagram is written there once `quit` ends it."""

    def __init__(self, target_port, seed, seconds=120, record=None, **rates):
        flags = [a for name, value in rates.items() for a in (f"--{name.replace('_', '-')}", str(value))]
        if record is not None:
            flags += ["--record", str(record)]
        self.proc = subprocess.Popen([sys.executable, __file__, "--listen", "127.0.0.1:0",
                                      "--target", f"127.0.0.1:{target_port}", "--seed", str(seed),
                                      "--seconds", str(seconds), *flags],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("relaying"), line
        self.port = int(line.split("', ")[1].split(")")[0])

    def command(self, line):
        """Answers what follows "ok" in the relay's answer ("" for most commands)."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().split()
        assert answer[:1] == ["ok"], (line, answer)
        return " ".join(answer[1:])

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=30)

    def quit(self, timeout=30.0):
        """Ends the relay once its logs are written (its record too)."""
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=timeout)
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--listen", required=True)
    p.add_argument("--target", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--log")
    p.add_argument("--record", help="every datagram, as lines of this file")
    p.add_argument("--seconds", type=float, default=60.0, help="how long to run (bounded, always)")
    rates = [f for f in dataclasses.fields(Impairment) if f.name != "drop_types"]
    for field in rates:
        p.add_argument(f"--{field.name.replace('_', '-')}", type=float, default=field.default)
    p.add_argument("--drop-type", type=int, action="append", default=[], help="a first byte always dropped")
    a = p.parse_args()
    imp = Impairment(**{f.name: getattr(a, f.name) for f in rates}, drop_types=frozenset(a.drop_type))
    relay = Relay(a.listen, a.target, a.seed, imp, dataclasses.replace(imp), log_path=a.log,
                  record=a.record is not None).start()
    print(f"relaying {relay.address} -> {relay.target}", flush=True)
    done = threading.Event()
    threading.Thread(target=_take_commands, args=(relay, done), daemon=True).start()
    done.wait(a.seconds)
    relay.stop(a.record)


def _take_commands(relay, done):
    """Applies the commands of standard input (see the module's text) until it ends."""
    rates = {f.name for f in dataclasses.fields(Impairment) if f.name != "drop_types"}
    for line in sys.stdin:
        words = line.split()
        try:
            if words == ["quit"]:
                done.set()
                return
            if words == ["rebind"]:
                relay.rebind()
            elif len(words) == 3 and words[0] == "replay" and words[1] in ("forward", "backward"):
                relay.replay(words[1], int(words[2]))
            elif len(words) == 2 and words[0] == "blackout":
                relay.blackout(float(words[1]))
            elif len(words) == 2 and words[0] == "hold" and words[1] in ("forward", "backward"):
                relay.hold(words[1])
            elif len(words) == 2 and words[0] == "held" and words[1] in ("forward", "backward"):
                print("ok", relay.held(words[1]), flush=True)
                continue
            elif len(words) == 2 and words[0] == "release" and words[1] in ("forward", "backward"):
                relay.release(words[1])
            elif len(words) == 3 and words[0] in ("forward", "backward", "both") and words[1] in rates:
                sides = [relay.forward, relay.backward] if words[0] == "both" else [getattr(relay, words[0])]
                for side in sides:
                    setattr(side.imp, words[1], float(words[2]))
            else:
                raise ValueError(line.strip())
            print("ok", flush=True)
        except ValueError as e:
            print(f"error {e}", flush=True)


if __name__ == "__main__":
    main()
