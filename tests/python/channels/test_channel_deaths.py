"""Channel: processes killed with SIGKILL at random points while others go on.

Victims are forked from one process that has the module loaded, so a kill costs a
few milliseconds: each victim sends or receives in a tight loop (every call form, half
of them through an object inherited over the fork) and is killed at a random moment,
most of them at a random moment inside a claim (found by stopping the victim until one
falls there). Survivors meanwhile send and receive with bounded waits, which must never
run out: a position a victim left claimed is settled within milliseconds. A live victim
held stopped inside a claim keeps them waiting for as long as it is held (on a loaded
machine the killer itself may lose the processor for long between stopping a victim and
letting it go), so each wait's bound is stretched by the time victims were held stopped
meanwhile; and a wait that runs out with no claim in its way, only a peer that has not
moved (it lost the processor), starts again. Every item names its sender incarnation and
number, repeated over its 52 bytes, so a half-written item would show. (The native death
tests kill C++ loops, more often inside claims and with stricter counts; this one goes
through the front door.)
"""
import os
import shutil
import struct
import tempfile

import pytest

from conftest import start_python

CAPACITY = 16  # small, so that senders come round to a dead receiver's slot at once
KILLS = 300  # at least; more than the claims table has slots: those of the dead are taken over
MIN_INSIDE = 5  # kills inside a claim: a loaded machine gets more kills (up to twice) until there are as many
BATCH = 32  # send_many and recv_many move at most this many items a call
BOUND = 3.0  # the survivors' waits, past the time victims were held stopped meanwhile
PROBE = 0.15  # at most this long stopping a victim at random moments (a loaded machine tries fewer times)
# The collector's log: room for all the survivors send (at most 16 items a millisecond
# each) for as long as the killer may take, and for the victim senders' items. On two
# loaded processors the killer took 50 s and the collector took over a million items.
COLLECTED = 5 << 20
# Alone on two processors the killer takes about 12 s; with five busy loops beside it,
# up to 80 s. Its bound and the test's leave room for a machine busier still.
KILLER_SECONDS = 150

COMMON = f"""
import mmap, os, struct, sys, time, _quenlor
CAPACITY, BATCH = {CAPACITY}, {BATCH}

def item(ident, seq):
    head = struct.pack("<II", ident, seq)
    return (head * 7)[:52]

# Counters that a kill leaves whole: one 8-byte store each (struct.pack_into writes
# byte by byte, and a process killed inside it leaves a torn count behind).
def words(m):
    return memoryview(m).cast("Q")

# The time the killer held victims stopped (ns): in total, and since when the one held
# now (0: none). A stopped victim may be inside a claim the survivors wait behind.
class Held:
    def __init__(self, path):
        with open(path, "r+b") as f:
            self.words = words(mmap.mmap(f.fileno(), 16))

    def stop(self):
        self.words[1] = time.monotonic_ns()

    def go(self):
        self.words[0] += time.monotonic_ns() - self.words[1]
        self.words[1] = 0

    def total(self):
        # The total first: read across a go(), the hold that ended is missed (a
        # stricter bound), never counted twice.
        held, since = self.words[0], self.words[1]
        return held + (time.monotonic_ns() - since if since else 0)

def patiently(call, bound, held, paced):
    # call(timeout) until it answers: given up once `bound` seconds have passed beyond
    # the time victims were held stopped since the first call, unless then paced()
    # finds no claim in the way, only a live peer that has not moved (it may have lost
    # the processor for seconds): the bound starts again.
    start, held_before = time.monotonic_ns(), held.total()
    while True:
        left = bound - (time.monotonic_ns() - start - (held.total() - held_before)) / 1e9
        if left <= 0:
            if not paced():
                return None
            start, held_before = time.monotonic_ns(), held.total()
            continue
        if got := call(left):
            return got

# The ring's positions and sequence words (see the killer's table below). A sender
# waits on the receivers' pace when the ring is full and its oldest item published;
# a receiver on the senders' when it is empty. An open claim shows as neither.
def ring_words(path):
    with open(path, "r+b") as f:
        return words(mmap.mmap(f.fileno(), 0))

def full_of_published(ring):
    e, d = ring[8], ring[16]
    return e - d >= CAPACITY and ring[(192 + 64 * (d % CAPACITY)) // 8] == d + 1

def empty(ring):
    return ring[8] == ring[16]

class Log:
    # Received items, each written before the count that covers it.
    def __init__(self, path, entries=1 << 17):
        with open(path, "wb") as f:
            f.truncate(8 + 52 * entries)
        with open(path, "r+b") as f:
            self.m = mmap.mmap(f.fileno(), 0)
        self.count = words(self.m)
        self.n, self.entries = 0, entries

    def add(self, items):
        if self.n + len(items) > self.entries:
            raise SystemExit("log full")
        block = b"".join(it.ljust(52, b"?") for it in items)
        self.m[8 + 52 * self.n:8 + 52 * self.n + len(block)] = block
        self.n += len(items)
        self.count[0] = self.n
"""

KILLER = COMMON + """
import random, signal
path, logs, kills, min_inside, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
held = Held(sys.argv[6])
rng = random.Random(seed)
inherited = _quenlor.Channel.open(path, capacity=CAPACITY)  # some victims use this object, forked
acks = mmap.mmap(-1, 8 * (2 * kills + 2))  # shared with the victims: items each sender had answered True
answered = words(acks)
running = words(mmap.mmap(-1, 8))  # the victim of the moment has made its first call

def started():
    if not running[0]:
        running[0] = 1

# The loops spend as little time as they can in Python, so that a kill lands inside
# the channel's calls as often as it can: a sender's items are made before it starts.
def sender(chan, ident, how, items):
    seq, last = 0, len(items) - BATCH
    send, send_many, send_for = chan.send, chan.send_many, chan.send_for
    while seq < last:
        if how == "send_many":
            seq += send_many(items[seq:seq + BATCH])
        elif how == "send_for":
            seq += send_for(items[seq], 0.05)
        else:
            seq += send(items[seq])
        answered[ident] = seq
        started()
    time.sleep(60)

def receiver(chan, ident, how):
    log = Log(os.path.join(logs, f"victim.{ident}"))
    recv, recv_many, recv_for = chan.recv, chan.recv_many, chan.recv_for
    while True:
        if how == "recv_many":
            got = recv_many(BATCH)
        else:
            one = recv_for(0.05) if how == "recv_for" else recv()
            got = [one] if one is not None else []
        if got:
            log.add(got)
        started()

# The claims table after the ring's slots: a 64-byte header, then 256 holder slots of a
# value (0 free), an owner (the pid in the low half), a start time and an activity word
# (4 x position + 1 sending, + 2 receiving). A claim is open while the sequence word of
# its position's slot has not moved past it.
with open(path, "r+b") as f:
    ring = words(mmap.mmap(f.fileno(), 0))
table = ring[(192 + 64 * CAPACITY + 64) // 8:]

def inside_a_claim(pid):
    for i in range(256):
        if table[8 * i] != 0 and (table[8 * i + 1] & 0xFFFFFFFF) == pid:
            activity = table[8 * i + 3]
            position, kind = activity >> 2, activity & 3
            sequence = ring[(192 + 64 * (position % CAPACITY)) // 8]
            return (kind == 1 and sequence == position) or (kind == 2 and sequence == position + 1)
    return False

roles = ["send", "send_many", "send_for", "recv", "recv_many", "recv_for"]
chosen, inside, n = [], 0, 0
while n < 2 * kills and (n < kills or inside < min_inside):
    ident, how = n + 2, roles[n % len(roles)]
    items = [item(ident, seq) for seq in range(4096)] if how.startswith("send") else None
    pid = os.fork()
    if pid == 0:
        try:
            chan = inherited if n % 4 < 2 else _quenlor.Channel.open(path, capacity=CAPACITY)
            if items:
                sender(chan, ident, how, items)
            else:
                receiver(chan, ident, how)
        finally:
            os._exit(3)
    # Killed at a random moment of its loop, once it got going (a loaded machine may
    # not run it for a while); three in four at a random moment inside a claim, found
    # by stopping it at random moments until one falls there (or giving up after 200
    # tries or PROBE seconds: on a loaded machine each try takes long).
    until = time.monotonic() + 2
    while not running[0] and time.monotonic() < until:
        time.sleep(0.0001)
    time.sleep(rng.uniform(0.0002, 0.002))
    there = False
    until = time.monotonic() + {probe}
    for _ in range(200 if n % 4 != 3 else 0):
        held.stop()
        os.kill(pid, signal.SIGSTOP)
        os.waitpid(pid, os.WUNTRACED)
        if there := inside_a_claim(pid):
            break
        os.kill(pid, signal.SIGCONT)
        held.go()
        if time.monotonic() > until:
            break
        time.sleep(rng.uniform(0, 0.0001))
    os.kill(pid, signal.SIGKILL)
    if there:
        held.go()
    os.waitpid(pid, 0)
    running[0] = 0
    chosen.append(how)
    inside += there
    n += 1
with open(os.path.join(logs, "killed"), "w") as f:
    f.write(" ".join(chosen))
with open(os.path.join(logs, "inside"), "w") as f:
    f.write(str(inside))
with open(os.path.join(logs, "acks"), "wb") as f:
    f.write(acks[:])
""".replace("{probe}", str(PROBE))

SURVIVING_SENDER = COMMON + """
path, ident, stop, held = sys.argv[1], int(sys.argv[2]), sys.argv[3], Held(sys.argv[4])
chan = _quenlor.Channel.open(path, capacity=CAPACITY)
ring = ring_words(path)
seq = 0
while seq % 64 or not os.path.exists(stop):
    if not patiently(lambda left: chan.send_for(item(ident, seq), left), {bound}, held, lambda: full_of_published(ring)):
        sys.exit(f"send_for ran out at item {{seq}}")
    seq += 1
    if seq % 16 == 0:
        time.sleep(0.001)  # room for the victims' own traffic
if not patiently(lambda left: chan.send_for(b"end", left), {bound}, held, lambda: full_of_published(ring)):
    sys.exit("send_for ran out at the end mark")
print(seq)
""".format(bound=BOUND)

COLLECTOR = COMMON + """
path, out, senders, held = sys.argv[1], sys.argv[2], int(sys.argv[3]), Held(sys.argv[4])
chan = _quenlor.Channel.open(path, capacity=CAPACITY)
ring = ring_words(path)
log = Log(out, {collected})
ends = 0
while ends < senders:
    got = patiently(chan.recv_for, {bound}, held, lambda: empty(ring))
    if got is None:
        sys.exit("recv_for ran out while senders were sending")
    if got == b"end":
        ends += 1
    else:
        log.add([got])
while (got := chan.recv_for(0.3)) is not None:  # what settling the last deaths gives back
    log.add([got])
""".format(bound=BOUND, collected=COLLECTED)


def read_log(path):
    with open(path, "rb") as f:
        head = f.read(8)
        n = struct.unpack("<Q", head)[0] if len(head) == 8 else 0  # killed before its log was made
        data = f.read(52 * n)
    return [item_number(data[52 * i:52 * i + 52]) for i in range(n)]


def item_number(it):
    ident, seq = struct.unpack_from("<II", it)
    assert it == (it[:8] * 7)[:52], f"a half-written item was delivered: {it!r}"
    return ident, seq


@pytest.fixture
def in_memory(scratch):
    """A directory in memory for the ring and the logs. On a disk, a process that writes
    fresh pages of a mapped file is held back while the machine has much to write out
    (for seconds, on a busy machine): the collector, so held, would leave the survivors'
    bounded waits to run out with nothing wrong in the channel."""
    path = tempfile.mkdtemp(prefix="quenlor-deaths-", dir="/dev/shm" if os.path.isdir("/dev/shm") else scratch)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.mark.timeout(KILLER_SECONDS + 90)
def test_senders_and_receivers_killed_at_random_points(in_memory):
    scratch = in_memory
    path = os.path.join(scratch, "chan")
    logs = os.path.join(scratch, "logs")
    os.mkdir(logs)
    stop = os.path.join(scratch, "stop")
    held = os.path.join(scratch, "held")
    with open(held, "wb") as f:
        f.write(bytes(16))
    import _quenlor
    _quenlor.Channel(path, capacity=CAPACITY)
    collector = start_python(COLLECTOR, path, os.path.join(logs, "collector"), 2, held)
    senders = [start_python(SURVIVING_SENDER, path, ident, stop, held) for ident in (0, 1)]
    killer = start_python(KILLER, path, logs, KILLS, MIN_INSIDE, 58, held)
    procs = [collector, *senders, killer]

    def collector_went_on():
        # A collector that gave up leaves the ring full and nobody to take from it:
        # the survivors' waits run out, and the killer, finding no victim sender
        # inside a claim, stops each one all its 200 times. Its failure is the cause.
        assert collector.poll() in (None, 0), collector.stderr.read()

    try:
        try:
            assert killer.wait(KILLER_SECONDS) == 0, killer.stderr.read()
        finally:
            collector_went_on()
        open(stop, "w").close()
        counts = []
        for proc in senders:
            code = proc.wait(30)
            collector_went_on()
            assert code == 0, proc.stderr.read()
            counts.append(int(proc.stdout.read()))
        assert collector.wait(30) == 0, collector.stderr.read()
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()

    with open(os.path.join(logs, "killed")) as f:
        killed = f.read().split()
    assert len(killed) >= KILLS
    with open(os.path.join(logs, "inside")) as f:
        inside = int(f.read())
    assert inside >= MIN_INSIDE, "too few kills landed inside a claim for the test to prove anything"
    with open(os.path.join(logs, "acks"), "rb") as f:
        acks = struct.unpack(f"<{2 * KILLS + 2}Q", f.read())
    streams = [read_log(os.path.join(logs, "collector"))]
    streams += [read_log(os.path.join(logs, name)) for name in os.listdir(logs) if name.startswith("victim.")]

    delivered = [number for stream in streams for number in stream]
    assert len(delivered) == len(set(delivered)), "an item was delivered twice"
    delivered = set(delivered)
    # Every item a sender saw acknowledged arrived, but those a killed receiver had
    # taken and not yet logged (at most one call's worth per receiver killed).
    answered = {0: counts[0], 1: counts[1]} | {n + 2: acks[n + 2] for n in range(len(killed))}
    missing = [(ident, seq) for ident, n in answered.items() for seq in range(n) if (ident, seq) not in delivered]
    may_be_lost = sum(BATCH if how == "recv_many" else 1 for how in killed if how.startswith("recv"))
    assert len(missing) <= may_be_lost, missing[:20]
    # Nothing arrives that was never sent: past what a sender had answered, at most the
    # call it was killed in.
    for ident, seq in delivered:
        assert seq < answered[ident] + BATCH, (ident, seq)
    # Each receiver sees each sender's items in order, but for an item sent again
    # after a receiver was killed taking it, which arrives late.
    late = 0
    for stream in streams:
        newest = {}
        for ident, seq in stream:
            if seq < newest.get(ident, -1):
                late += 1
            newest[ident] = max(seq, newest.get(ident, -1))
    assert late <= sum(1 for how in killed if how.startswith("recv")), late
