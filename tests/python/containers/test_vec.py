"""Vec: a shared sequence of seqlocked elements that any process appends to."""
import array
import collections
import mmap
import os
import random
import signal
import struct
import subprocess
import time

import pytest

from conftest import kill_under_way, run_python, start_python, writer_name


def test_push_pop_get_set_and_repr(q, scratch):
    v = q.Vec(os.path.join(scratch, "v"), 16, 8)
    assert repr(v) == "<quenlor.Vec len=0 capacity=16 element_size=8>"
    assert v.writable and v.capacity == 16 and v.element_size == 8 and len(v) == 0
    assert v.pop() is None and v.get(0) is None
    assert v.push(b"a" * 8) == 0 and v.push(b"b" * 8) == 1
    assert len(v) == 2 and v.get(1) == b"b" * 8 and v.get(2) is None
    with pytest.raises(OSError, match="(?m)^writing: OutOfBounds$"):
        v.set(2, b"c" * 8)
    v.set(1, b"c" * 8)
    with pytest.raises(OSError, match="(?m)^appending: PayloadTooLarge$"):
        v.push(b"abc")
    with pytest.raises(TypeError):
        v.push("a" * 8)
    assert v.pop() == b"c" * 8 and len(v) == 1
    v.clear()
    assert len(v) == 0 and v.pop() is None and v.push(b"d" * 8) == 0
    v.flush()
    with v as same:
        assert same is v
    assert len(v) == 1  # leaving the block empties nothing


def test_a_length_past_the_capacity_is_refused_as_damage(q, scratch):
    """Another process's file is outside input: a header whose length passes the
    capacity makes the calls that meet it raise OSError LayoutMismatch with a note of what
    was found (not the panic exception), and a clear mends it."""
    path = os.path.join(scratch, "v")
    v = q.Vec(path, 8, 8)
    v.push(b"a" * 8)
    with open(path, "r+b") as f:
        f.seek(16)
        f.write(struct.pack("<Q", 13))
    for call, context, index in [(v.pop, "popping", 12), (lambda: v.push(b"b" * 8), "appending", 13),
                                 (lambda: v.get(9), "reading", 9), (lambda: v.read_range(0, 20), "reading a range", 8)]:
        with pytest.raises(OSError, match=f"(?m)^{context}: LayoutMismatch$") as e:
            call()
        assert e.value.__notes__ == [
            f"the vec's header is damaged: slot index {index} out of bounds for capacity 8; it is left as it is"]
    assert repr(v) == "<quenlor.Vec len=damaged capacity=8 element_size=8>"
    v.clear()
    assert v.push(b"c" * 8) == 0 and v.pop() == b"c" * 8


def test_batches_and_ranges(q, scratch):
    v = q.Vec(os.path.join(scratch, "v"), 4, 4)
    assert v.push_many([b"aaaa", bytearray(b"bbbb")]) == 2
    with pytest.raises(OSError, match="(?m)^appending: PayloadTooLarge$"):
        v.push_many([b"cccc", b"dd", b"eeee"])
    assert len(v) == 3  # what came before the refusal stays
    with pytest.raises(TypeError):
        v.push_many("abcd")
    assert v.push_many([b"1111", b"2222", b"3333", b"4444", b"5555"]) == 1
    assert v.push(b"xxxx") is None
    assert v.read_range(0, 10) == b"aaaabbbbcccc1111"
    assert v.read_range(5, 1) == b"" and v.read_range(0, 0) == b""
    assert v.read_range(0, 2**63) == b"aaaabbbbcccc1111" and v.read_range(2**64 - 1, 2**64 - 1) == b""
    v.pop(), v.pop()
    assert v.write_range(0, b"ppppqqqqrrrr") == 2 and v.read_range(0, 9) == b"ppppqqqq"
    with pytest.raises(ValueError, match="^the data must be a whole number of elements$"):
        v.write_range(0, b"12345")
    assert v.write_range(0, b"") == 0 and v.write_range(7, b"zzzz") == 0


def test_geometry_and_attach_forms(q, scratch):
    path = os.path.join(scratch, "v")
    for args in [(0, 8), (1, 0), (1, 2**32), (1, 8, 3), (2**58, 8, 8), (2**64 - 1, 8)]:
        with pytest.raises(OSError, match="(?m)^opening the vec: LayoutMismatch$"):
            q.Vec(path, *args)
    assert os.listdir(scratch) == []
    with pytest.raises(OSError, match="(?m)^attaching to the vec: IoError\\(NotFound\\)$"):
        q.Vec.open(path, 4, 8)
    v = q.Vec(path, 4, 8, 8, 3)
    v.push(b"12345678")
    assert q.Vec(path, 4, 8, 1, 3).get(0) == b"12345678"  # alignment 1 gives the same slots
    assert q.Vec.open(path, 4, 8, 8, 3).get(0) == b"12345678"
    for args in [(4, 8, 8, 4), (5, 8, 8, 3), (4, 16, 8, 3), (4, 8, 128, 3)]:
        with pytest.raises(OSError, match="(?m)^opening the vec: LayoutMismatch$"):
            q.Vec(path, *args)
        with pytest.raises(OSError, match="(?m)^attaching to the vec: LayoutMismatch$"):
            q.Vec.open(path, *args)
    with pytest.raises(OSError, match="(?m)^attaching to the vec: LayoutMismatch$"):
        q.Vec.open(path, 0, 8, 8, 3)  # a capacity of 0 fails the header check, not up front
    assert q.Vec.__text_signature__ == "(path, capacity, element_size, alignment=1, tag=0)"
    assert "Why this has no buffer and `Region` does" in q.Vec.__doc__


def test_appends_from_other_processes(q, scratch):
    path = os.path.join(scratch, "v")
    v = q.Vec(path, 4000, 8)
    run_python("""
        import sys, _quenlor as q
        v = q.Vec.open(sys.argv[1], 4000, 8)
        for i in range(2000):
            assert v.push(i.to_bytes(8, "little")) is not None
    """, path)
    assert len(v) == 2000
    assert sorted(int.from_bytes(v.read_range(0, 2000)[k * 8:k * 8 + 8], "little") for k in range(2000)) == list(range(2000))


PUSHER = """
import sys, _quenlor
v = _quenlor.Vec.open(sys.argv[1], 16, 8)
print("ready", flush=True)
try:
    v.push(b"waiting!")
except KeyboardInterrupt:
    print("interrupted", len(v), flush=True)
sys.stdin.readline()
print(v.push(b"after..."), flush=True)
"""


def test_an_interrupted_push_takes_nothing_and_later_pushes_go_through(q, scratch):
    path = os.path.join(scratch, "v")
    v = q.Vec(path, 16, 8)
    assert v.push(b"first...") == 0
    # A process of the vector holding the turn at the tail (named in the header's spare
    # word by its pid and start), stopped.
    holder = start_python(f"import os, time, _quenlor\nv = _quenlor.Vec.open({path!r}, 16, 8)\n"
                          "print(os.getpid(), flush=True)\ntime.sleep(120)\n")
    pusher = None
    try:
        pid = int(holder.stdout.readline())
        holder.send_signal(signal.SIGSTOP)
        with open(path, "r+b") as f, mmap.mmap(f.fileno(), 64) as m:
            m[56:64] = struct.pack("<II", writer_name(pid), 1)
        pusher = start_python(PUSHER, path, stdin=subprocess.PIPE)
        assert pusher.stdout.readline() == "ready\n", pusher.stderr.read()
        time.sleep(0.3)  # waiting for its turn, well past the liveness check: a stopped holder is waited for
        pusher.send_signal(signal.SIGINT)
        assert pusher.stdout.readline() == "interrupted 1\n", pusher.stderr.read()
        assert len(v) == 1
        holder.kill()  # the holder dies in its turn: the next push takes the turn over
        holder.wait(timeout=60)
        pusher.stdin.write("\n")
        pusher.stdin.flush()
        assert pusher.stdout.readline() == "1\n", pusher.stderr.read()
        assert v.push(b"and more") == 2
        assert v.read_range(0, 16) == b"first...after...and more"
        assert pusher.wait(timeout=60) == 0
    finally:
        for p in (holder, pusher):
            if p is not None:
                p.kill()
                p.wait()


KILLED_PUSHER = """
import sys, _quenlor
v = _quenlor.Vec.open(sys.argv[1], 1 << 16, 8)
print("ready", flush=True)
n = int(sys.argv[2])
while True:
    v.push(n.to_bytes(8, "little"))
    v.pop()
    n += 1
"""


def test_pushers_killed_in_a_tight_loop_never_stall_the_vector(q, scratch):
    path = os.path.join(scratch, "v")
    v = q.Vec(path, 1 << 16, 8)
    for round in range(12):
        kill_under_way(KILLED_PUSHER, path, round << 32, after=0.01 + 0.002 * round)
        n = len(v)
        assert n <= round + 1  # at most the element of a push or pop the kill cut short
        assert v.push(b"survivor") == n and v.pop() == b"survivor"


# Forks victims that push and pop in a tight loop and kills each at a random point a few
# milliseconds in (reaped at once, or left a zombie a while): no interpreter starts per
# victim, so a run of kills takes a second or so.
KILLING_ZYGOTE = """
import os, random, signal, sys, time, _quenlor
path, kills = sys.argv[1], int(sys.argv[2])
v = _quenlor.Vec.open(path, 1024, 8)
rnd, zombies = random.Random(71), []
for k in range(kills):
    pid = os.fork()
    if pid == 0:
        n = (k + 1) << 32
        try:
            while True:
                v.push(n.to_bytes(8, "little"))
                v.pop()
                n += 1
        finally:
            os._exit(0)
    time.sleep(rnd.random() * 0.01)
    os.kill(pid, signal.SIGKILL)
    (zombies.append(pid) if rnd.random() < 0.5 else os.waitpid(pid, 0))
    while len(zombies) > 4:
        os.waitpid(zombies.pop(0), 0)
for z in zombies:
    os.waitpid(z, 0)
print(kills, flush=True)
"""


def u64s(path):
    values = array.array("Q")
    with open(path, "rb") as f:
        values.frombytes(f.read())
    return values


# A survivor pushing numbered elements of its own and, as the popper, popping two for
# each push, until the file sys.argv[4] exists; the popper then writes what it popped
# (u64 each) to sys.argv[5], and each writes the pushes it had answered to
# sys.argv[5] + "." + its role.
SURVIVOR = """
import array, os, sys, _quenlor
v = _quenlor.Vec.open(sys.argv[1], 1024, 8)
n, popper = int(sys.argv[2]), sys.argv[3] == "popper"
popped, acknowledged = array.array("Q"), array.array("Q")
print("ready", flush=True)
while not os.path.exists(sys.argv[4]):
    for _ in range(64):
        if v.push(n.to_bytes(8, "little")) is not None:
            acknowledged.append(n)
        n += 1
        for _ in range(2 if popper else 0):
            x = v.pop()
            if x is not None:
                popped.append(int.from_bytes(x, "little"))
if popper:
    with open(sys.argv[5], "wb") as f:
        popped.tofile(f)
with open(sys.argv[5] + "." + sys.argv[3], "wb") as f:
    acknowledged.tofile(f)
"""


def test_pushers_and_poppers_killed_at_random_put_no_element_in_twice(q, scratch):
    """Survivors (a pusher, and a popper that pushes and pops) beside victims killed at
    random in a tight loop of pushes and pops: a push a death cut short lands once or not
    at all, so no element is popped twice, or popped and still in the vector."""
    path, done, out = os.path.join(scratch, "v"), os.path.join(scratch, "done"), os.path.join(scratch, "popped")
    v = q.Vec(path, 1024, 8)
    survivors = [start_python(SURVIVOR, path, (k + 1) << 48, role, done, out) for k, role in enumerate(("pusher", "popper"))]
    zygote = None
    try:
        for s in survivors:
            assert s.stdout.readline() == "ready\n", s.stderr.read()
        zygote = start_python(KILLING_ZYGOTE, path, 60)
        assert zygote.communicate(timeout=120)[0].strip() == "60", zygote.stderr.read()
        open(done, "w").close()
        for s in survivors:
            _, err = s.communicate(timeout=120)
            assert s.returncode == 0, err
    finally:
        for p in [*survivors, zygote]:
            if p is not None and p.poll() is None:
                p.kill()
    popped = u64s(out)
    rest = v.read_range(0, len(v))
    left = struct.unpack("<%dQ" % (len(rest) // 8), rest)
    assert len(popped) > 0
    every = sorted([*popped, *left])
    twice = {hex(a) for a, b in zip(every, every[1:]) if a == b}
    assert not twice, "came out twice, or popped and still in the vector"


# Victims forked from one process push elements of their own and pop in a tight loop,
# three at a time, logging every pop in memory they share with it (a pop under way is
# marked first, so a death inside one is known). Every other victim is stopped again
# and again until the file names it as the holder of the tail, and killed there; every
# other one of those is first held stopped in its turn a while (the others, waiting on
# a live holder, must not take it over) and resumed. After half of those kills the
# other victims are stopped a while, caught waiting on the dead turn or taking it
# over, and resumed one at a time. The rest die at a random moment. The killed are
# reaped at once or left zombies a while. Draws its choices from the seed sys.argv[4],
# writes each victim's log to sys.argv[3] (a pop under way or not, the count, the
# elements popped) and prints the number of kills, of victims killed holding the tail
# and of those resumed there first. Each search for a victim holding the tail gives up
# after sys.argv[5] seconds; each kill is reported on stderr as it is made (the victim,
# whether it was caught holding the tail, the seconds and stops it took, the pops the
# victim had completed), so a run that overstays says which kill held it up.
STOPPING_ZYGOTE = """
import mmap, os, random, signal, struct, sys, time, _quenlor
path, kills, out, seed = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
search_for = float(sys.argv[5])
v = _quenlor.Vec.open(path, 1024, 8)
tail = mmap.mmap(os.open(path, os.O_RDONLY), 64, prot=mmap.PROT_READ)
# Room for more pops than a victim completes in its life: one whose log is full ends,
# and a victim that ended cannot be caught holding the tail. Pages never touched cost
# nothing.
ROOM = 1 << 20
UNDER_WAY, DONE = (1).to_bytes(8, "little"), bytes(8)
rnd, live, logs, zombies = random.Random(seed), {}, [], []
caught = resumed = stops = 0

def victim(log, n):
    # Slices, not struct.pack_into: that clears its bytes before it writes them, and a
    # kill between the two would leave a zero behind.
    count = 0
    while count < ROOM:
        v.push(n.to_bytes(8, "little"))
        n += 1
        log[8:16] = UNDER_WAY
        x = v.pop()
        if x is not None:
            log[16 + 8 * count:24 + 8 * count] = x
            count += 1
            log[0:8] = count.to_bytes(8, "little")
        log[8:16] = DONE

def spawn():
    k = len(logs)
    logs.append(mmap.mmap(-1, 16 + 8 * ROOM))
    pid = os.fork()
    if pid == 0:
        try:
            victim(logs[k], (k + 1) << 40)
        finally:
            os._exit(0)
    live[pid] = k

def holds_tail(pid):
    return struct.unpack_from("<I", tail, 56)[0] & ((1 << 22) - 1) == pid

def halt(pid):
    global stops
    stops += 1
    os.kill(pid, signal.SIGSTOP)
    return os.WIFSTOPPED(os.waitpid(pid, os.WUNTRACED)[1])  # else it ended (its log was full)

def halt_holding_tail(pid):
    # Bounded by time, not by stops: on a loaded machine one stop can take milliseconds.
    until = time.monotonic() + search_for
    while time.monotonic() < until:
        if not halt(pid):
            return None
        if holds_tail(pid):
            return True
        os.kill(pid, signal.SIGCONT)
        time.sleep(rnd.random() * 0.0005)
    return False if halt(pid) else None

def pops(k):
    return int.from_bytes(logs[k][0:8], "little")

for _ in range(3):
    spawn()
for kill in range(kills):
    pid = rnd.choice(list(live))
    k = live.pop(pid)
    began, stops = time.monotonic(), 0
    time.sleep(rnd.random() * 0.003)
    here = halt_holding_tail(pid) if k % 2 else False
    if here and k % 4 == 3:
        time.sleep(0.005 + rnd.random() * 0.025)
        os.kill(pid, signal.SIGCONT)
        resumed += 1
        time.sleep(rnd.random() * 0.002)
        here = halt_holding_tail(pid)
    if here is not None:
        caught += bool(here)
        others = [p for p in live if rnd.random() < 0.7] if here and kill % 2 else []
        for p in others:
            os.kill(p, signal.SIGSTOP)
        os.kill(pid, signal.SIGKILL)
        os.kill(pid, signal.SIGCONT)
        if others:
            time.sleep(0.001 + rnd.random() * 0.02)
            for p in rnd.sample(others, len(others)):
                os.kill(p, signal.SIGCONT)
                time.sleep(rnd.random() * 0.002)
        if rnd.random() < 0.5:
            zombies.append(pid)
        else:
            os.waitpid(pid, 0)
        while len(zombies) > 3:
            os.waitpid(zombies.pop(0), 0)
    print(f"kill {kill}: victim {k}, caught {here}, {time.monotonic() - began:.2f} s, {stops} stops, "
          f"{pops(k)} pops", file=sys.stderr, flush=True)
    spawn()
for pid in live:
    os.kill(pid, signal.SIGKILL)
for pid in [*live, *zombies]:
    os.waitpid(pid, 0)
with open(out, "wb") as f:
    for log in logs:
        count = int.from_bytes(log[0:8], "little")
        f.write(log[8:16] + log[0:8] + log[16:16 + 8 * count])
print(kills, caught, resumed, flush=True)
"""


def test_holders_stopped_and_killed_in_their_turn_double_nothing_and_lose_nothing_acknowledged(q, scratch):
    """Survivors (a pusher, and a popper that pushes and pops) beside victims stopped
    until they hold the tail and killed there, resumed there first, caught waiting on a
    death and taking it over, or killed at random: no element comes out twice or is
    popped and still in the vector, and every push a survivor had answered is in the
    vector or was popped, but for one per victim killed in a pop. The count of kills is
    QUENLOR_VEC_STORM_KILLS (36 by default, a few seconds)."""
    kills = int(os.environ.get("QUENLOR_VEC_STORM_KILLS", "36"))
    # A kill searches for its victim holding the tail at most twice; the rest of it
    # takes milliseconds. The timeout allows all of that on a loaded machine.
    search_for = 1.0
    timeout = 60 + kills * (2 * search_for + 1)
    seed = random.randrange(1 << 32)
    path, done, out = os.path.join(scratch, "v"), os.path.join(scratch, "done"), os.path.join(scratch, "popped")
    logs = os.path.join(scratch, "logs")
    v = q.Vec(path, 1024, 8)
    roles = ("pusher", "popper")
    survivors = [start_python(SURVIVOR, path, (k + 1) << 56, role, done, out) for k, role in enumerate(roles)]
    zygote = None
    try:
        for s in survivors:
            assert s.stdout.readline() == "ready\n", s.stderr.read()
        # A process group of its own, so that a failure kills its victims with it, stopped
        # or not. Not a session: Linux schedules a session as a group of its own
        # (autogroup), and a loaded machine starved that group, victims, holder of the
        # tail and zygote alike, for tens of seconds at a time.
        zygote = start_python(STOPPING_ZYGOTE, path, kills, logs, seed, search_for, process_group=0)
        try:
            told, err = zygote.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(zygote.pid, signal.SIGKILL)
            pytest.fail(f"the zygote overstayed {timeout:.0f} s; its kills:\n{zygote.communicate(timeout=60)[1]}")
        assert zygote.returncode == 0, err
        open(done, "w").close()
        for s in survivors:
            _, err = s.communicate(timeout=120)
            assert s.returncode == 0, err
    finally:
        for p in survivors:
            if p.poll() is None:
                p.kill()
        if zygote is not None and zygote.poll() is None:
            os.killpg(zygote.pid, signal.SIGKILL)
            zygote.wait()
    made, caught, resumed = map(int, told.split())
    assert made == kills and caught >= kills // 4 and resumed >= kills // 16, told

    came_out = list(u64s(out))
    rest = v.read_range(0, len(v))
    came_out += struct.unpack("<%dQ" % (len(rest) // 8), rest)
    logged, killed_in_a_pop = u64s(logs), 0
    at = 0
    while at < len(logged):
        under_way, count = logged[at], logged[at + 1]
        killed_in_a_pop += under_way
        came_out += logged[at + 2:at + 2 + count]
        at += 2 + count
    every = set(came_out)
    if len(every) != len(came_out):
        twice = [hex(x) for x, n in collections.Counter(came_out).items() if n > 1]
        pytest.fail(f"came out twice, or popped and still in the vector: {twice[:10]} (seed {seed})")
    lost = [hex(x) for role in roles for x in u64s(f"{out}.{role}") if x not in every]
    assert len(lost) <= killed_in_a_pop, f"lost {lost[:10]} (seed {seed})"
