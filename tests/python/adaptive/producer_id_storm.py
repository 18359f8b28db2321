"""Producer ids under kills: whether an id is ever granted while a live handle holds it.

One process (the owner) makes the ring, holds a handle with a consumer and a producer,
receives everything and changes the ring now and then (a `CapacityRing` its capacity, a
`LocaleRing` its locale). Five worker processes each hold one or two handles, register a
producer on each (on a `CapacityRing` now and then one more after a resize), send, change the
ring now and then, drop and open handles, and fork short-lived children that register on a
handle of their own and end without dropping it. The harness kills a random worker with
SIGKILL about four times a second and starts another in its place, and stops one a moment
(SIGSTOP, then SIGCONT) every 20 ms or so, wherever it stands, as a loaded machine would.

Every grant (written once `register_producer` answered), every drop and every child's end
(both announced before they happen) goes to one pipe that every process shares; the harness
writes each kill there between stopping the process and killing it. Writes of a line under
PIPE_BUF are whole and in order, so the record says who held what at every step. The judge
replays it and flags every grant of an id that a handle holds which was neither dropped nor
went with its process; once every process is gone, a fresh process must be granted every id
below max_producers.

On a `CapacityRing` the ids are the path's, whatever ring a handle has resized to: a grant on
one handle's ring while another handle holds the id on its own counts as a double grant.

The suite runs a few seconds of it per class (test_producer_id_storm.py). By hand, longer
and beside processes that keep the machine busy and bring pids round:

    python producer_id_storm.py KIND [seconds] [runs] [--load N] [--seed S]

KIND is ring, capacity, capacity_stamped or locale. Prints one line per run: registrations,
kills, ended children, drops, changes, double grants (must be 0) and the ids a fresh process
was granted at the end (must be all); exits 1 when a run found a fault.
"""
import argparse
import collections
import os
import random
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

KINDS = ("ring", "capacity", "capacity_stamped", "locale")
CAPACITY = 64
MAX_PRODUCERS = 6  # fewer than the handles alive at once: ids run out, and the dead are swept
MAX_CONSUMERS = 2
OWNER = 0  # the owner's serial; workers count from 1
WORKERS = 5
FORK_SHARE = 0.2  # of a worker's rounds that fork a short-lived registrant
CHILD_SERIALS = 1 << 20  # a worker's children are serial * CHILD_SERIALS + 1, + 2, ...
NAP = 0.002  # at most, between a worker's rounds
HERE = os.path.dirname(os.path.abspath(__file__))


def open_ring(q, kind, path, create=False):
    if kind == "ring":
        cls, extra = q.Ring, {}
    elif kind in ("capacity", "capacity_stamped"):
        cls, extra = q.CapacityRing, {"stamped": kind == "capacity_stamped"}
    else:
        cls, extra = q.LocaleRing, {}
    make = cls if create else cls.open
    return make(path, CAPACITY, max_producers=MAX_PRODUCERS, max_consumers=MAX_CONSUMERS, **extra)


def change(rng, kind, handle):
    """Changes the ring through `handle` where its class can (a resize, or a move): whether
    it could."""
    if kind.startswith("capacity"):
        handle.morph_to(rng.choice((32, 64, 128)))
        return True
    if kind == "locale":
        try:
            handle.migrate_to(rng.choice(("file", "shmfs", "anon")))
        except OSError as e:
            if "Full" not in str(e):
                raise
        return True
    return False


class Notes:
    """Lines of one process into the shared pipe, each in one write."""

    def __init__(self, fd, serial):
        self.fd, self.serial = fd, serial

    def __call__(self, what, handle, *rest):
        os.write(self.fd, (" ".join(map(str, (what, self.serial, handle, *rest))) + "\n").encode())


def register(handle, serial, ids, note):
    try:
        p = handle.register_producer()
    except OSError as e:
        if "TooManyProducers" in str(e):
            return
        raise
    ids.append(p)
    note("G", serial, p, os.getpid())


def fork_registrant(q, kind, path, serial, fd):
    """A child that registers a producer on a handle of its own and ends without dropping it
    (its end announced first), as a killed process would: its id is a dead holder's for the
    others to sweep. Answers its pid."""
    pid = os.fork()
    if pid == 0:
        note = Notes(fd, serial)
        try:
            handle = open_ring(q, kind, path)
            register(handle, 1, [], note)
        finally:
            note("X", 0)  # the handle is never dropped: it goes with the process
            os._exit(0)
    return pid


def worker(kind, path, serial, fd, seed):
    import _quenlor as q

    rng = random.Random(seed)
    note = Notes(fd, serial)
    handles = []  # [handle serial, handle, ids]
    made = forked = 0
    children = []
    parent = os.getppid()
    while os.getppid() == parent:  # a harness that went leaves no worker behind
        if len(handles) < 2 and (not handles or rng.random() < 0.3):
            made += 1
            handles.append([made, open_ring(q, kind, path), []])
            register(handles[-1][1], made, handles[-1][2], note)
        for _, handle, ids in handles:
            for p in ids:
                try:
                    handle.send(p, b"item")
                except OSError as e:
                    note("E", 0, repr(str(e))[:200])
        children = [c for c in children if os.waitpid(c, os.WNOHANG)[0] != c]
        roll = rng.random()
        if roll < FORK_SHARE:
            forked += 1
            children.append(fork_registrant(q, kind, path, serial * CHILD_SERIALS + forked, fd))
        elif roll < FORK_SHARE + 0.05:
            entry = rng.choice(handles)
            if change(rng, kind, entry[1]):
                note("M", entry[0])
                # A handle that resized registers on its new ring too, now and then.
                if kind.startswith("capacity") and rng.random() < 0.5:
                    register(entry[1], entry[0], entry[2], note)
        elif roll < FORK_SHARE + 0.25 and len(handles) == 2:
            # One handle stays: a LocaleRing's last handle in a process removes the ring.
            entry = handles.pop(rng.randrange(2))
            note("D", entry[0])
            del entry[1:]
        time.sleep(rng.uniform(0, NAP))


def owner(kind, path, fd, seed, ready_fd):
    import _quenlor as q

    rng = random.Random(seed)
    note = Notes(fd, OWNER)
    handle = open_ring(q, kind, path, create=True)
    c = handle.register_consumer()
    register(handle, 1, [], note)
    os.write(ready_fd, b"ready\n")
    os.close(ready_fd)
    next_change = time.monotonic() + rng.uniform(0.05, 0.3)
    parent = os.getppid()
    while os.getppid() == parent:
        if not handle.recv_many(c, 256):
            time.sleep(0.0005)
        if time.monotonic() >= next_change:
            if change(rng, kind, handle):
                note("M", 1)
            next_change = time.monotonic() + rng.uniform(0.05, 0.3)


FINAL_CHECK = """
import sys
sys.path.insert(0, sys.argv[3])
import _quenlor as q
from producer_id_storm import MAX_PRODUCERS, open_ring, peer_words
handle = open_ring(q, sys.argv[1], sys.argv[2])
ids = []
for _ in range(MAX_PRODUCERS):
    try:
        ids.append(handle.register_producer())
    except OSError as e:
        print("refused:", e, "; the peer table:", peer_words(sys.argv[1], sys.argv[2]), file=sys.stderr)
        break
print(" ".join(map(str, ids)))
"""

PEER_TABLE = {"ring": ".peers.bin", "capacity": f".cap_{CAPACITY}.bin.peers.bin",
              "capacity_stamped": f".cap_{CAPACITY}.bin.peers.bin", "locale": ".locale.file.ring.peers.bin"}


def peer_words(kind, path):
    """What the table every handle of the path registers in says of each producer id: taken
    or not, and the pid and start time its word names."""
    with open(path + PEER_TABLE[kind], "rb") as f:
        table = f.read()
    bits = int.from_bytes(table[32:40], "little")
    words = [int.from_bytes(table[2624 + 8 * i:2632 + 8 * i], "little") for i in range(MAX_PRODUCERS)]
    return ", ".join(f"{i}: {'taken' if bits >> i & 1 else 'free'} pid {w & 0xFFFFFFFF} start {w >> 32}"
                     for i, w in enumerate(words))


def judge(lines):
    """Replays the record: the double grants, the errors workers met, and counts of what
    happened."""
    holders = {}  # id -> {(process serial, handle serial)}
    held = {}  # (process serial, handle serial) -> ids
    changed = set()
    faults, errors = [], []
    counts = dict(grants=0, kills=0, exits=0, drops=0, changes=0)

    def who(key):
        return f"process {key[0]} handle {key[1]}{' (resized or moved)' if key in changed else ''}"

    for at, line in enumerate(lines):
        what, serial, handle, *rest = line.split(" ", 3)
        me = (int(serial), int(handle))
        if what == "G":
            p, pid = map(int, rest[0].split())
            counts["grants"] += 1
            others = holders.setdefault(p, set())
            if others:
                faults.append(f"line {at}: id {p} granted to {who(me)} (pid {pid}) while "
                              + ", ".join(map(who, sorted(others))) + " holds it")
            others.add(me)
            held.setdefault(me, []).append(p)
        elif what == "D":
            counts["drops"] += 1
            for p in held.pop(me, []):
                holders[p].discard(me)
        elif what in ("K", "X"):
            counts["kills" if what == "K" else "exits"] += 1
            for key in [k for k in held if k[0] == me[0]]:
                for p in held.pop(key):
                    holders[p].discard(key)
        elif what == "M":
            counts["changes"] += 1
            changed.add(me)
        elif what == "E":
            errors.append(f"process {serial}: {rest[0] if rest else ''}")
    return faults, errors, counts


def process_state(pid):
    """The state letter of process `pid` ("" once it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return ""


def python_call(function, *args):
    """argv running `function` of this module in a fresh interpreter with `args` (str or int)."""
    return [sys.executable, "-c", f"import sys; sys.path.insert(0, {HERE!r}); import producer_id_storm as s; "
                                  f"s.{function}(*[int(a) if a.isdigit() else a for a in sys.argv[1:]])",
            *map(str, args)]


class Record:
    """The pipe every process of a run writes its lines into, and a thread reading them in
    the order they were written."""

    def __init__(self):
        self.read_fd, self.write_fd = os.pipe()
        self.lines = []
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _drain(self):
        tail = b""
        while chunk := os.read(self.read_fd, 65536):
            *whole, tail = (tail + chunk).split(b"\n")
            self.lines.extend(w.decode() for w in whole)

    def write(self, line):
        os.write(self.write_fd, (line + "\n").encode())

    def seen(self):
        """How many lines of each letter so far."""
        return collections.Counter(line[:1] for line in self.lines[:])

    def close(self):
        """Once every writer is gone (a killed worker's children hold the pipe a moment
        longer): the last lines read."""
        os.close(self.write_fd)
        self._reader.join(timeout=60)
        os.close(self.read_fd)


def kill_noted(record, serial, proc):
    """Kills `proc` with its kill in the record after everything it wrote and before its ids
    may be freed: stopped first (a stopped process is alive, and writes nothing more), noted,
    then killed. Answers a fault when it had ended by itself."""
    fault = None
    if proc.poll() is not None:
        fault = (f"process {serial} ended by itself ({proc.returncode}): "
                 f"{proc.stderr.read().decode(errors='replace')[-1500:]}")
    proc.send_signal(signal.SIGSTOP)
    stopped_by = time.monotonic() + 10
    while process_state(proc.pid) not in "TtZX" and time.monotonic() < stopped_by:
        time.sleep(0.0002)
    record.write(f"K {serial} 0 {proc.pid}")
    proc.kill()
    proc.wait(timeout=60)
    proc.stderr.close()
    return fault


def pause_one(rng, workers):
    """Stops a random worker a moment wherever it stands: inside a sweep's judgement of a
    dead holder as likely as anywhere else it makes system calls."""
    stopped = workers[rng.choice(sorted(workers))]
    stopped.send_signal(signal.SIGSTOP)
    time.sleep(rng.uniform(0.005, 0.03))
    stopped.send_signal(signal.SIGCONT)


def run(kind, seconds, seed=1, kill_every=0.25, pause_every=0.02, scratch=None, at_least=None):
    """One run on a fresh ring: (faults, counts). The faults are the double grants, errors a
    worker met, processes that ended by themselves and a final check that failed; the counts
    say how much happened. `at_least` ({record letter: lines}, as {"G": 100}) runs on past
    `seconds` until the record holds that many of each, for at most four times `seconds`:
    a slow machine does as much as a quick one, only later."""
    rng = random.Random(seed)
    own_scratch = scratch is None
    scratch = scratch or tempfile.mkdtemp(prefix="producer-ids-")
    # A LocaleRing names its shared memory after the final component: one no other run shares.
    path = os.path.join(scratch, f"ids-{kind}-{os.getpid()}-{seed}-{rng.getrandbits(32):08x}")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + [p for p in sys.path if p]))
    record = Record()
    faults, workers = [], {}
    serials = iter(range(1, 1 << 30))

    def start(argv, *fds):
        return subprocess.Popen(argv, env=env, pass_fds=(record.write_fd, *fds), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)

    def spawn():
        serial = next(serials)
        workers[serial] = start(python_call("worker", kind, path, serial, record.write_fd, rng.getrandbits(32)))

    def kill(serial, proc):
        if fault := kill_noted(record, serial, proc):
            faults.append(fault)

    def more_to_do(end_at):
        now = time.monotonic()
        if now < end_at:
            return True
        seen = record.seen()
        return now < end_at + 3 * seconds and any(seen[k] < n for k, n in (at_least or {}).items())

    ready_r, ready_w = os.pipe()
    the_owner = start(python_call("owner", kind, path, record.write_fd, seed, ready_w), ready_w)
    os.close(ready_w)
    try:
        if not select.select([ready_r], [], [], 60)[0] or os.read(ready_r, 6) != b"ready\n":
            raise AssertionError("the owner did not start")
        for _ in range(WORKERS):
            spawn()
        end_at = time.monotonic() + seconds
        next_kill = time.monotonic() + rng.uniform(0.2, 1.8) * kill_every
        while more_to_do(end_at):
            time.sleep(rng.uniform(0.5, 1.5) * pause_every)
            pause_one(rng, workers)
            if time.monotonic() >= next_kill:
                serial = rng.choice(sorted(workers))
                kill(serial, workers.pop(serial))
                spawn()
                next_kill = time.monotonic() + rng.uniform(0.2, 1.8) * kill_every
    finally:
        os.close(ready_r)
        for serial, proc in sorted(workers.items()):
            kill(serial, proc)
        kill(OWNER, the_owner)
        record.close()
    double, errors, counts = judge(record.lines)
    faults += double + errors[:10]
    counts["double_grants"] = len(double)
    # Every holder is gone: a fresh process is granted every id.
    final = subprocess.run([sys.executable, "-c", FINAL_CHECK, kind, path, HERE], env=env, capture_output=True,
                           text=True, timeout=120)
    counts["free_at_end"] = granted = sorted(int(x) for x in final.stdout.split())
    if granted != list(range(MAX_PRODUCERS)):
        faults.append(f"once every holder was gone, a fresh process was granted {granted}: {final.stderr[-1500:]}")
    if faults:
        with open(os.path.join(scratch, "record.txt"), "w") as f:
            f.write("\n".join(record.lines) + "\n")
        faults.append(f"the record and the ring are kept in {scratch}")
    elif own_scratch:
        remove_scratch(scratch)
    return faults, counts


def remove_scratch(scratch):
    """The run's files, and the shared memory of a LocaleRing among them."""
    import glob
    import shutil
    for tag in glob.glob(os.path.join(scratch, "*.locale.tag.bin")):
        with open(tag, "rb") as f:
            name = int.from_bytes(f.read(40)[32:], "little")
        for shm in glob.glob(f"/dev/shm/quenlor_locale_*_{name:016x}_*") if name else []:
            try:
                os.unlink(shm)
            except FileNotFoundError:
                pass
    shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=KINDS)
    parser.add_argument("seconds", type=float, nargs="?", default=180)
    parser.add_argument("runs", type=int, nargs="?", default=1)
    parser.add_argument("--load", type=int, default=0, help="processes forking short-lived children beside")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    # Stopped from outside, the run still kills its processes on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.path.insert(0, os.path.dirname(HERE))
    from conftest import load_with_pid_churn

    failed = False
    with load_with_pid_churn(args.load, args.runs * (args.seconds + 120)):
        for r in range(args.runs):
            faults, counts = run(args.kind, args.seconds, seed=args.seed + r)
            failed |= bool(faults)
            print(f"{args.kind} run {r} seed {args.seed + r}: {counts['grants']} registrations, "
                  f"{counts['kills']} kills, "
                  f"{counts['exits']} ended children, {counts['drops']} drops, {counts['changes']} changes, "
                  f"{counts['double_grants']} double grants, {len(counts['free_at_end'])}/{MAX_PRODUCERS} ids "
                  "granted at the end", flush=True)
            for f in faults[:20]:
                print("   ", f, flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
