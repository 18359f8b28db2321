"""A fork storm on every claim class, run by hand (python fork_storm.py [seconds per class]):
no claim a parent holds is ever granted to another process, whatever its forked children
do with their copies.

For each class a holder process takes the claim, opens a window (an odd round in a shared
word), forks a storm of children and closes the window once they have all ended; then it
gives the claim back and starts again. Each child ends its copy one way, at random: gives
it back, leaves its `with` block, drops it, exits normally, exits at once, or is killed,
a random few milliseconds in. A contender process that is no descendant of the
holder tries to take the claim while the window stands; a take that succeeds with the window
open all along is a claim granted twice. Where no other process can ask (a registration the
probe must not keep, names a drop removes), the holder checks its own claim after each storm
instead. Processes forking one short-lived child after another run beside (the machine's run
queue long, pids coming round), and the holder forks from a second thread of its own now and
then. Prints a table: rounds, children by end, contender looks, claims granted twice.
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from conftest import child_env, load_with_pid_churn  # noqa: E402
from test_forked_claims import END_COPY, HANDLE_ENDS, OBJECT_ENDS  # noqa: E402

# name: (setup over `base`, take, the contender's attempt (True: it got the claim, and has
# given it back) or None, the holder's own check after a storm (True: its claim stands) or
# None, the ends of a child's copy).
CLASSES = {
    "LaneClaim": ("m = q.LanedMap(os.path.join(base, 'laned'), lanes=1)", "m.claim_lane()",
                  "got(lambda: m.claim_lane())", None, OBJECT_ENDS),
    "LanedPin": ("m = q.LanedMap(os.path.join(base, 'laned'), lanes=1, max_pins=1)", "m.pin()",
                 "got(lambda: m.pin())", None, OBJECT_ENDS),
    "SlabPin": ("s = q.VersionedSlab(os.path.join(base, 'slab'), 4, os.path.join(base, 'slab.epochs'), max_pins=1)",
                "s.pin()", "got(lambda: s.pin())", None, OBJECT_ENDS),
    "MapPin": ("vm = q.VersionedMap(os.path.join(base, 'map'), 16, os.path.join(base, 'map.epochs'), max_pins=1)",
               "vm.pin()", "got(lambda: vm.pin())", None, OBJECT_ENDS),
    # A lower pid may take a lease at once: the contender asks who owns it instead.
    "LeaseHold": ("lease = q.OwnerLease(os.path.join(base, 'lease'))", "lease.hold()",
                  "lease.owner != holder", None, OBJECT_ENDS),
    "Hold (write)": ("lock = q.RWLock(os.path.join(base, 'lock'))", "lock.write()",
                     "got(lock.try_read)", None, OBJECT_ENDS),
    "Hold (read)": ("lock = q.RWLock(os.path.join(base, 'lock'))", "lock.read()",
                    "got(lock.try_write)", None, OBJECT_ENDS),
    "PermitHold": ("sem = q.Semaphore(os.path.join(base, 'sem'), 1)", "sem.acquire()",
                   "got(sem.try_acquire)", None, OBJECT_ENDS),
    "SharedArc": ("arc_path = os.path.join(base, 'arc')", "q.SharedArc(arc_path, b'value', max_holders=1)",
                  "got(lambda: q.SharedArc.open(arc_path, 5, max_holders=1), missing=True)", None, HANDLE_ENDS),
    "SharedArc (keep_on_last)": (
        "arc_path = os.path.join(base, 'arc')",
        "q.SharedArc(arc_path, b'value', max_holders=1, keep_on_last=True)",
        "got(lambda: q.SharedArc.open(arc_path, 5, max_holders=1, keep_on_last=True))", None, HANDLE_ENDS),
    "Notifier": ("notifiers = q.NotifierSet(os.path.join(base, 'set'))", "notifiers.attach()",
                 "notifiers.signal() == 0", None, HANDLE_ENDS),
    "Ring": ("ring_path = os.path.join(base, 'ring')\n"
             "def registered(ring):\n"
             "    ring.register_consumer()\n"
             "    return ring",
             "registered(q.Ring(ring_path, capacity=64))",
             "q.Ring.open(ring_path, capacity=64).register_consumer() == 0", None, HANDLE_ENDS),
    # A drop of a queue handle removes the queue's names: the holder asks through a handle
    # on its ring opened before the storm.
    "AdaptiveQueue": ("queue_path = os.path.join(base, 'queue')\n"
                      "def first_use(queue):\n"
                      "    global probe\n"
                      "    queue.send(b'x')\n"
                      "    assert queue.recv() == b'x'\n"
                      "    probe = q.Ring.open(queue_path + '.ring', capacity=1024, stamps='tsc')\n"
                      "    return queue",
                      "first_use(q.AdaptiveQueue(queue_path))", None,
                      "probe.register_consumer() != 0", HANDLE_ENDS),
    "LocaleRing": ("import mmap as mm, struct, uuid\n"
                   "ring_path = os.path.join(base, 'lr-' + uuid.uuid4().hex[:12])\n"
                   "def sent(ring):\n"
                   "    global gates\n"
                   "    ring.register_producer()\n"
                   "    assert ring.send(0, b'x')\n"
                   "    with open(ring_path + '.locale.gates.bin', 'rb') as f:\n"
                   "        gates = mm.mmap(f.fileno(), 0, access=mm.ACCESS_READ)\n"
                   "    return ring\n"
                   "def mine():\n"
                   "    return sum(struct.unpack_from('<Q', gates, 128 + 128 * i)[0] & 0xFFFFFFFF == os.getpid()\n"
                   "               for i in range(256))",
                   "sent(q.LocaleRing(ring_path, capacity=64))", None, "mine() == 1", HANDLE_ENDS),
}

COMMON = """
import os, sys, time, _quenlor as q
import mmap as _mmap
base, board_path = sys.argv[1], sys.argv[2]
_board_file = open(board_path, "r+b")
board = _mmap.mmap(_board_file.fileno(), 64)

def word(i):
    return int.from_bytes(board[8 * i:8 * i + 8], "little")

def set_word(i, v):
    board[8 * i:8 * i + 8] = v.to_bytes(8, "little")

def got(take, missing=False):
    # True when `take` answered a claim (given back at once); a refusal is False. With
    # `missing`, a file that is gone counts as taken: the holder's file was removed.
    try:
        claim = take()
    except FileNotFoundError:
        return missing
    except Exception:
        return False
    if claim is None:
        return False
    if hasattr(claim, "release"):
        claim.release()
    return True
"""

# Board words: 0 the round (odd while the holder's window stands), 1 done, 2 the holder's pid.
HOLDER = COMMON + END_COPY + """
import gc, json, random, signal, threading
seconds, ends = float(sys.argv[3]), sys.argv[4].split(",")
{setup}
holder = os.getpid()
set_word(2, holder)

def take():
    return {take}

def check():
    return {check}

rnd = random.Random(int(sys.argv[5]))
counts = {{end: 0 for end in ends}}
rounds = broken = 0
end_at = time.monotonic() + seconds

def storm(box):
    kids = []
    for _ in range(8):
        end = rnd.choice(ends)
        linger = rnd.random() * 0.004
        pid = os.fork()
        if pid == 0:
            time.sleep(linger)
            end_copy(end, box)
        kids.append(pid)
        counts[end] += 1
    for pid in kids:
        os.waitpid(pid, 0)

while time.monotonic() < end_at:
    try:
        box = [take()]
    except Exception:
        time.sleep(0.0005)  # the contender holds it for a moment
        continue
    rounds += 1
    set_word(0, word(0) + 1)  # the window opens
    if rounds % 4 == 0:  # now and then the forks come from a second thread
        t = threading.Thread(target=storm, args=(box,))
        t.start()
        t.join()
    else:
        storm(box)
    if {has_check} and not check():
        broken += 1
    set_word(0, word(0) + 1)  # the window closes before the claim goes
    box.clear()
    gc.collect()
set_word(1, 1)
print(json.dumps({{"rounds": rounds, "ends": counts, "broken": broken}}))
"""

CONTENDER = COMMON + """
import json
{setup}
while word(2) == 0:
    time.sleep(0.001)
holder = word(2)

def attempt():
    return {attempt}

looks = twice = 0
while not word(1):
    before = word(0)
    if before % 2 == 0:
        time.sleep(0.0002)
        continue
    grabbed = attempt()
    looks += 1
    if grabbed and word(0) == before:
        twice += 1
print(json.dumps({{"looks": looks, "twice": twice}}))
"""


def run_class(name, seconds, seed):
    setup, take, attempt, check, ends = CLASSES[name]
    with tempfile.TemporaryDirectory(prefix="fork-storm-") as base:
        board = os.path.join(base, "board")
        with open(board, "wb") as f:
            f.write(bytes(64))
        holder = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(HOLDER.format(setup=setup, take=take, check=check or "True",
                                                                 has_check=check is not None)),
             base, board, str(seconds), ",".join(ends), str(seed)],
            env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        contender = None
        if attempt is not None:
            contender = subprocess.Popen(
                [sys.executable, "-c", textwrap.dedent(CONTENDER.format(setup=setup, attempt=attempt)), base, board],
                env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = holder.communicate(timeout=seconds + 120)
        if holder.returncode != 0:
            raise RuntimeError(f"{name}: holder failed\n{err}")
        result = json.loads(out.splitlines()[-1])
        result.update(looks=0, twice=0)
        if contender is not None:
            out, err = contender.communicate(timeout=60)
            if contender.returncode != 0:
                raise RuntimeError(f"{name}: contender failed\n{err}")
            result.update(json.loads(out.splitlines()[-1]))
        return result


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    ends = OBJECT_ENDS
    print(f"| class | rounds | children | {' | '.join(ends)} | contender looks | granted twice / lost |")
    print("|---|---|---|" + "---|" * len(ends) + "---|---|")
    total_bad = 0
    with load_with_pid_churn(2, seconds * len(CLASSES) + 60):
        for seed, name in enumerate(CLASSES):
            r = run_class(name, seconds, seed)
            bad = r["twice"] + r["broken"]
            total_bad += bad
            by_end = " | ".join(str(r["ends"].get(end, "-")) for end in ends)
            print(f"| {name} | {r['rounds']} | {sum(r['ends'].values())} | {by_end} | {r['looks']} | {bad} |",
                  flush=True)
    print(f"claims granted twice or lost: {total_bad}")
    return 1 if total_bad else 0


if __name__ == "__main__":
    sys.exit(main())
