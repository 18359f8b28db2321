"""A claim a forked child inherits stays its parent's: whatever the child does with its
copy (gives it back, leaves a `with` block, drops it, exits normally, exits at once, is
killed), the parent still holds it, and gives it back itself afterwards. Each case runs in
a fresh interpreter of one thread, which forks a child for each way of ending."""
import json
import os

import pytest
from conftest import run_python

# The ways a child ends its copy of a claim object; a handle (which holds its claim for
# as long as it lives) is ended by the last four.
OBJECT_ENDS = ["release", "with", "del", "sys.exit", "os._exit", "kill"]
HANDLE_ENDS = ["del", "sys.exit", "os._exit", "kill"]

# name: (setup, take, probe, ends). `take()` answers a new claim (or handle) in the
# parent; `probe()` tells, in the parent, whether the claim stands. The probe must read
# the same before the fork and after the child ended, and otherwise once the parent has
# given the claim back.
CASES = {
    "LaneClaim": (
        "m = q.LanedMap(os.path.join(base, 'laned'), lanes=1)",
        "m.claim_lane()",
        "m.held_lanes",
        OBJECT_ENDS,
    ),
    "LanedPin": (
        "m = q.LanedMap(os.path.join(base, 'laned'), lanes=1, max_pins=1)",
        "m.pin()",
        "refused(lambda: m.pin())",
        OBJECT_ENDS,
    ),
    "SlabPin": (
        "s = q.VersionedSlab(os.path.join(base, 'slab'), 4, os.path.join(base, 'slab.epochs'), max_pins=1)",
        "s.pin()",
        "refused(lambda: s.pin())",
        OBJECT_ENDS,
    ),
    "MapPin": (
        "vm = q.VersionedMap(os.path.join(base, 'map'), 16, os.path.join(base, 'map.epochs'), max_pins=1)",
        "vm.pin()",
        "refused(lambda: vm.pin())",
        OBJECT_ENDS,
    ),
    "LeaseHold": (
        "lease = q.OwnerLease(os.path.join(base, 'lease'))",
        "lease.hold()",
        "lease.owner == os.getpid()",
        OBJECT_ENDS,
    ),
    "Hold (write)": (
        "lock = q.RWLock(os.path.join(base, 'lock'))",
        "lock.write()",
        "lock.try_read() is None",
        OBJECT_ENDS,
    ),
    "Hold (read)": (
        "lock = q.RWLock(os.path.join(base, 'lock'))",
        "lock.read()",
        "lock.readers",
        OBJECT_ENDS,
    ),
    "PermitHold": (
        "sem = q.Semaphore(os.path.join(base, 'sem'), 1)",
        "sem.acquire()",
        "sem.available",
        OBJECT_ENDS,
    ),
    "SharedArc": (
        "arc_path = os.path.join(base, 'arc')",
        "q.SharedArc(arc_path, b'value')",
        "(os.path.exists(arc_path) and q.SharedArc.open(arc_path, 5).holders)",
        HANDLE_ENDS,
    ),
    "SharedArc (keep_on_last)": (
        "arc_path = os.path.join(base, 'arc')",
        "q.SharedArc(arc_path, b'value', keep_on_last=True)",
        "q.SharedArc.open(arc_path, 5, keep_on_last=True).holders",
        HANDLE_ENDS,
    ),
    "Notifier": (
        "notifiers = q.NotifierSet(os.path.join(base, 'set'))",
        "notifiers.attach()",
        "(notifiers.attached, notifiers.signal())",
        HANDLE_ENDS,
    ),
    "AdaptiveQueue": (
        # The parent's handle registers as the ring's consumer on its first receive. A
        # probe is a handle on that ring, opened before the fork (a drop of a queue
        # handle removes the queue's names), that registers as a consumer too and is
        # dropped: it gets the lowest id free.
        "queue_path = os.path.join(base, 'queue')\n"
        "def first_use(queue):\n"
        "    global probes\n"
        "    queue.send(b'x')\n"
        "    assert queue.recv() == b'x'\n"
        "    probes = [q.Ring.open(queue_path + '.ring', capacity=1024, stamps='tsc') for _ in range(3)]\n"
        "    return queue\n"
        "def lowest_free_consumer():\n"
        "    return probes.pop().register_consumer()",
        "first_use(q.AdaptiveQueue(queue_path))",
        "lowest_free_consumer()",
        HANDLE_ENDS,
    ),
    "LocaleRing": (
        # A thread's first send takes it a line of the ring's gates file, which the
        # probe counts through a mapping of the file (a drop of the handle in the last
        # process that holds one removes the ring's names).
        "import mmap, struct, uuid\n"
        "def sent(ring):\n"
        "    global gates\n"
        "    ring.register_producer()\n"
        "    assert ring.send(0, b'x')\n"
        "    with open(ring_path + '.locale.gates.bin', 'rb') as f:\n"
        "        gates = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
        "    return ring\n"
        "def lines_taken():\n"
        "    return sum(struct.unpack_from('<Q', gates, 128 + 128 * i)[0] != 0 for i in range(256))\n"
        "ring_path = os.path.join(base, 'lr-' + uuid.uuid4().hex[:12])",
        "sent(q.LocaleRing(ring_path, capacity=64))",
        "lines_taken()",
        HANDLE_ENDS,
    ),
    "Ring": (
        # As above: a probe handle registers as a consumer and gets the lowest id free.
        "ring_path = os.path.join(base, 'ring')\n"
        "def registered(ring):\n"
        "    ring.register_consumer()\n"
        "    return ring",
        "registered(q.Ring(ring_path, capacity=64))",
        "q.Ring.open(ring_path, capacity=64).register_consumer()",
        HANDLE_ENDS,
    ),
}

# How a forked child ends its copy of a claim, `box` a list holding the only reference to
# it: never returns. After a release or a drop, the child exits with status 4 unless
# `settled()`.
END_COPY = """
def end_copy(end, box, settled=lambda: True):
    if end == "sys.exit":
        sys.exit(0)  # the interpreter's own finalization drops the copy
    c = box.pop()
    if end == "release":
        c.release()
    elif end == "with":
        c.__exit__(None, None, None)
    elif end == "del":
        del c
        gc.collect()
    elif end == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    os._exit(0 if settled() else 4)
"""

# The child's exit status, or "hung" when it has not ended in time (it is killed then):
# for scripts that fork and must not wait for good on a child that hangs.
ENDED = """
def ended(pid, limit=20):
    deadline = time.monotonic() + limit
    while True:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.002)
"""

PRELUDE = """
import gc, json, os, signal, sys, _quenlor as q
base, ends = sys.argv[1], sys.argv[2].split(",")

def refused(call):
    try:
        call()
    except Exception:
        return True
    return False
""" + END_COPY

SCRIPT = PRELUDE + """
{setup}

def take():
    return {take}

def probe():
    return {probe}

out = []
for end in ends:
    box = [take()]
    before = probe()
    pid = os.fork()
    if pid == 0:
        end_copy(end, box)
    _, status = os.waitpid(pid, 0)
    during = probe()
    box.clear()
    gc.collect()
    out.append([end, os.waitstatus_to_exitcode(status), before, during, probe()])
print(json.dumps(out))
"""


@pytest.mark.parametrize("name", CASES)
def test_a_forked_child_gives_back_nothing_of_its_parents_claim(scratch, name):
    setup, take, probe, ends = CASES[name]
    script = SCRIPT.format(setup=setup, take=take, probe=probe)
    proc = run_python(script, scratch, ",".join(ends))
    rows = json.loads(proc.stdout.splitlines()[-1])
    # Every child ended as asked; the claim held before and after it, and given back
    # once the parent gave it.
    assert [row[:2] for row in rows] == [[end, -9 if end == "kill" else 0] for end in ends], proc.stderr
    assert [(end, during, after != before) for end, _, before, during, after in rows] == [
        (end, before, True) for end, _, before, _, _ in rows
    ]



# name: (setup, take, probe, the child's own claim through the structure it inherited,
# the ways the child ends its own claim)
OWN_CASES = {
    "LaneClaim": (
        "m = q.LanedMap(os.path.join(base, 'laned'), lanes=2)",
        "m.claim_lane()",
        "m.held_lanes",
        "m.claim_lane()",
        ["release", "del", "sys.exit"],
    ),
    "SlabPin": (
        "s = q.VersionedSlab(os.path.join(base, 'slab'), 4, os.path.join(base, 'slab.epochs'), max_pins=2)",
        "s.pin()",
        "refused(lambda: s.pin())",
        "s.pin()",
        ["release", "del", "sys.exit"],
    ),
    "Notifier": CASES["Notifier"][:3] + ("notifiers.attach()", ["del", "sys.exit"]),
    # The child's first send through the handle it inherited takes it a line of its own,
    # which goes with the handle.
    "LocaleRing": CASES["LocaleRing"][:3] + ("c.send(0, b'y') and c", ["sys.exit"]),
}

OWN_SCRIPT = PRELUDE + """
{setup}

def probe():
    return {probe}

c = {take}
before = probe()
out = []
for end in ends:
    pid = os.fork()
    if pid == 0:
        box = [{own}]
        if probe() == before:
            os._exit(3)  # the child's own claim does not show
        end_copy(end, box, lambda: probe() == before)
    _, status = os.waitpid(pid, 0)
    out.append([end, os.waitstatus_to_exitcode(status), probe()])
print(json.dumps([before, out]))
"""


@pytest.mark.parametrize("name", OWN_CASES)
def test_a_forked_childs_own_claims_through_what_it_inherited_are_its_to_give_back(scratch, name):
    setup, take, probe, own, ends = OWN_CASES[name]
    proc = run_python(OWN_SCRIPT.format(setup=setup, take=take, probe=probe, own=own), scratch, ",".join(ends))
    before, rows = json.loads(proc.stdout.splitlines()[-1])
    # The child saw its own claim, gave it back (exit status 0), and the parent's stands.
    assert rows == [[end, 0, before] for end in ends], proc.stderr
