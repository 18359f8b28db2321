"""LocaleRing: argument checks, moves, the managed sidecar, and the ring's names."""
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import child_env, halt_inside, load_with_pid_churn, process_at_pid, run_python, start_python

CAPACITY = "capacity must be a power of two and at least two"
COUNTS = "a ring needs at least one producer and one consumer"
NO_INTERVAL = "a managed locale ring needs scan_interval_us; the library names no default"
NOT_MANAGED = "scan_interval_us is a managed ring's cadence; pass managed=True with it"
ZERO_INTERVAL = "scan_interval_us must be at least one microsecond"
STRICT = "request_locale asks a managed ring's sidecar; a strict ring moves with migrate_to"


@pytest.fixture
def path(unique_path):
    return unique_path


def shm_names(path):
    prefix = "quenlor_locale_" + os.path.basename(path)
    return sorted(n for n in os.listdir("/dev/shm") if n.startswith(prefix + "_"))


def item(who, n):
    return struct.pack("<II", who, n)


def decode(data):
    return struct.unpack_from("<II", data)


@pytest.mark.parametrize("kwargs, message", [
    ({"capacity": 1000}, CAPACITY),
    ({"capacity": 1}, CAPACITY),
    ({"capacity": 1000, "max_consumers": 0}, CAPACITY),
    ({"capacity": 8, "max_consumers": 0}, COUNTS),
    ({"capacity": 8, "max_producers": 0, "managed": True}, COUNTS),
    ({"capacity": 8, "managed": True}, NO_INTERVAL),
    ({"capacity": 8, "scan_interval_us": 100}, NOT_MANAGED),
    ({"capacity": 8, "managed": True, "scan_interval_us": 0}, ZERO_INTERVAL),
])
def test_constructor_checks_in_order(q, path, kwargs, message):
    with pytest.raises(ValueError) as e:
        q.LocaleRing(path, **kwargs)
    assert str(e.value) == message
    assert not os.path.exists(path + ".locale.tag.bin")


@pytest.mark.parametrize("kwargs, message", [
    ({"capacity": 3, "max_producers": 0}, CAPACITY),
    ({"capacity": 8, "max_producers": 0, "managed": True}, NO_INTERVAL),
    ({"capacity": 8, "max_producers": 0}, "max_producers must be >= 1"),
    ({"capacity": 8, "max_consumers": 0}, "max_consumers must be >= 1"),
])
def test_open_checks_in_order(q, path, kwargs, message):
    with pytest.raises(ValueError) as e:
        q.LocaleRing.open(path, **kwargs)
    assert str(e.value) == message


def test_open_without_a_ring(q, path):
    with pytest.raises(OSError, match="^attaching to the ring: "):
        q.LocaleRing.open(path, 8)


def test_fresh_strict_ring(q, path):
    r = q.LocaleRing(path, 8)
    assert (r.locale, r.locale_generation, r.managed, r.sidecar_migrations) == ("anon", 0, False, 0)
    assert repr(r) == "<quenlor.LocaleRing locale=anon>"
    assert r.stamped is False and r.ordering_mode is None and r.inversions == 0
    with pytest.raises(ValueError) as e:
        r.request_locale("file")
    assert str(e.value) == STRICT
    with pytest.raises(ValueError) as e:
        r.request_locale("disk")
    assert str(e.value) == "unknown locale disk, expected anon, file or shmfs"
    with pytest.raises(ValueError) as e:
        r.migrate_to("ANON")
    assert str(e.value) == "unknown locale ANON, expected anon, file or shmfs"
    with pytest.raises(OSError) as e:
        r.set_ordering_mode("merge_by_stamp")
    assert str(e.value) == "setting the ordering mode: NotStamped"
    with pytest.raises(ValueError, match="^unknown ordering mode fifo, expected"):
        r.set_ordering_mode("fifo")
    with r as same:
        assert same is r
    assert r.__exit__(None, None, None) is False


def test_send_receive_and_moves(q, path):
    r = q.LocaleRing(path, 4, max_producers=2)
    p, c = r.register_producer(), r.register_consumer()
    with pytest.raises(TypeError):
        r.send(p, "text")
    with pytest.raises(TypeError):
        r.send_many(p, "text")
    with pytest.raises(OSError, match="(?m)^sending: PayloadTooLarge$"):
        r.send(p, bytes(65))
    assert r.send_many(p, [item(0, n) for n in range(6)]) == 4  # full at 4
    assert r.send(p, item(0, 9)) is False
    r.migrate_to("file")
    assert (r.locale, r.locale_generation, repr(r)) == ("file", 1, "<quenlor.LocaleRing locale=file>")
    r.migrate_to("file")
    assert r.locale_generation == 1
    assert r.recv_many(c, 0) == []
    got = r.recv_many(c, 3)
    assert [decode(x) for x in got] == [(0, 0), (0, 1), (0, 2)] and all(len(x) == 64 for x in got)
    r.migrate_to("anon")
    assert r.locale_generation == 2
    assert decode(r.recv(c)) == (0, 3)
    assert r.recv(c) is None and r.recv_many(c, 5) == []


def test_managed_ring_moves_about_250ms_after_a_request(q, path):
    r = q.LocaleRing(path, 8, managed=True, scan_interval_us=1000)
    assert r.managed and r.sidecar_migrations == 0
    r.request_locale("shmfs")
    started = time.monotonic()
    while r.locale == "anon":
        assert time.monotonic() - started < 5
        time.sleep(0.005)
    assert time.monotonic() - started >= 0.2
    assert r.sidecar_migrations == 1
    # A direct move elsewhere is undone once 250 ms have passed since the sidecar's own move.
    r.migrate_to("file")
    other = q.LocaleRing.open(path, 8)
    other.migrate_to("anon")
    deadline = time.monotonic() + 5
    while r.locale != "file":
        assert time.monotonic() < deadline
        time.sleep(0.005)
    assert r.sidecar_migrations == 2
    del other


def test_third_process_constructor_keeps_shmfs_items(q, path):
    r = q.LocaleRing(path, 16)
    p, c = r.register_producer(), r.register_consumer()
    r.migrate_to("shmfs")
    for n in range(10):
        assert r.send(p, item(0, n))
    run_python(f"""
        import _quenlor
        r = _quenlor.LocaleRing({path!r}, 16)
        assert r.locale == "shmfs", r.locale
        import os
        os._exit(0)  # keep the names: this process is not the ring's last user
    """)
    assert [decode(r.recv(c)) for _ in range(10)] == [(0, n) for n in range(10)]
    assert r.recv(c) is None


def test_last_handle_removes_names_and_a_later_drop_leaves_the_next_ring(q, path):
    """The last handle in a process removes every name while another process holds the ring;
    that process's own drop later says nothing of the names already gone, and leaves alone
    the ring made at the path since."""
    r = q.LocaleRing(path, 8, max_producers=2)
    r.migrate_to("file")
    holder = start_python(f"""
        import sys, _quenlor
        r = _quenlor.LocaleRing.open({path!r}, 8, max_producers=2)
        print("ready", flush=True)
        sys.stdin.readline()
        p = r.register_producer()
        assert r.send(p, b"still works")
        del r
    """, stdin=subprocess.PIPE)
    try:
        assert holder.stdout.readline().strip() == "ready"
        assert shm_names(path) and os.path.exists(path + ".locale.tag.bin")
        second = q.LocaleRing.open(path, 8, max_producers=2)
        del r
        assert os.path.exists(path + ".locale.tag.bin")  # another handle of the path remains here
        del second
        assert [n for n in os.listdir(os.path.dirname(path)) if n.startswith(os.path.basename(path))] == []
        assert shm_names(path) == []
        following = q.LocaleRing(path, 8, max_producers=2)
        following.migrate_to("shmfs")
        names = shm_names(path)
        out, err = holder.communicate("go\n", timeout=60)
    finally:
        if holder.poll() is None:
            holder.kill()
    assert holder.returncode == 0, err
    assert err == ""
    assert shm_names(path) == names and os.path.exists(path + ".locale.tag.bin")
    p, c = following.register_producer(), following.register_consumer()
    assert following.send(p, b"next") and following.recv(c)[:4] == b"next"


def test_processes_and_a_sidecar_move_the_ring_under_traffic(q, path):
    """Two processes and a managed thread move the ring between file and shmfs for 10 s while a
    sender and a receiver run: nothing is lost or duplicated, and the sender's order is kept."""
    r = q.LocaleRing(path, 256, managed=True, scan_interval_us=2000)
    r.migrate_to("file")
    r.request_locale("shmfs")
    p, c = r.register_producer(), r.register_consumer()
    movers = [start_python(f"""
        import time, _quenlor
        r = _quenlor.LocaleRing.open({path!r}, 256)
        end = time.monotonic() + 10
        moves = 0
        while time.monotonic() < end:
            r.migrate_to({target!r})
            moves += 1
            time.sleep(0.001)
        print(moves)
        import os
        os._exit(0)
    """) for target in ("file", "shmfs")]
    sent = taken = 0
    end = time.monotonic() + 10.5
    while time.monotonic() < end:
        while sent - taken < 200 and r.send(p, item(0, sent)):
            sent += 1
        for data in r.recv_many(c, 64):
            assert decode(data) == (0, taken)
            taken += 1
    for m in movers:
        out, err = m.communicate(timeout=60)
        assert m.returncode == 0, err
        assert int(out) > 100
    r.migrate_to("file")
    while (data := r.recv(c)) is not None:
        assert decode(data) == (0, taken)
        taken += 1
    assert taken == sent and sent > 10_000
    assert r.sidecar_migrations > 0


def test_stamped_ring_orders_across_moves(q, path):
    r = q.LocaleRing(path, 16, max_producers=2, stamped=True)
    assert r.stamped and r.ordering_mode == "unordered" and r.inversions == 0
    r.set_ordering_mode("merge_strict")
    assert r.ordering_mode == "merge_strict"
    r.migrate_to("shmfs")
    assert r.ordering_mode == "merge_strict"  # every place has the mode
    r.set_ordering_mode("merge_by_stamp")
    a, b, c = r.register_producer(), r.register_producer(), r.register_consumer()
    sent = []
    for n in range(6):
        for who in (a, b):
            assert r.send(who, item(who, n))
            sent.append((who, n))
        r.migrate_to(("file", "anon", "shmfs")[n % 3])
    got = [decode(x) for x in r.recv_many(c, 20)]
    assert got == sent and all(len(x) == 56 for x in r.recv_many(c, 1) or [b"x" * 56])


def test_eight_processes_construct_one_fresh_ring_at_once(q, ring_paths):
    """Eight processes build the same fresh ring at the same instant, round after round: one
    makes the shared-memory objects, and the others wait for each object to be sized and ready
    rather than take a half-made one for a ring of another size."""
    builder = """
        import os, sys, time, _quenlor
        path = sys.argv[1]
        print("ready", flush=True)
        start = float(sys.stdin.readline())
        while time.time() < start:
            pass
        try:
            ring = _quenlor.LocaleRing(path, 64, max_producers=8, max_consumers=8)
            print("ok", flush=True)
        except OSError as e:
            print(e, flush=True)
        os._exit(0)  # holding the ring: the names stay for the others
    """
    for round_ in range(8):
        path = ring_paths()
        procs = [start_python(builder, path, stdin=subprocess.PIPE) for _ in range(8)]
        try:
            assert [p.stdout.readline().strip() for p in procs] == ["ready"] * 8
            start = time.time() + 0.05
            for p in procs:
                p.stdin.write(f"{start}\n")
                p.stdin.flush()
            answers = [p.communicate(timeout=60)[0].strip() for p in procs]
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
        assert answers == ["ok"] * 8, (round_, answers)
        q.LocaleRing(path, 64, max_producers=8, max_consumers=8)  # dropped at once: the names go with it
        assert shm_names(path) == []


KILLS = int(os.environ.get("QUENLOR_LOCALE_MOVER_KILLS", "10"))


def test_movers_killed_at_random_lose_and_repeat_nothing(q, path):
    """2,000 items wait while a process loops migrate_to("shmfs"), migrate_to("file"), and
    is killed 0 to 300 ms in, over and over (QUENLOR_LOCALE_MOVER_KILLS times): after each
    kill the next move finishes the dead one, and every item comes back once, in order,
    with nothing left behind in either place."""
    keeper = q.LocaleRing(path, 4096)
    p, c = keeper.register_producer(), keeper.register_consumer()
    keeper.migrate_to("file")
    rng = random.Random(int(os.environ.get("QUENLOR_LOCALE_MOVER_SEED", "57")))
    mid_carriage = 0
    for trial in range(KILLS):
        assert keeper.send_many(p, [item(trial, n) for n in range(2000)]) == 2000
        mover = start_python(f"""
            import _quenlor
            r = _quenlor.LocaleRing.open({path!r}, 4096)
            print("moving", flush=True)
            while True:
                r.migrate_to("shmfs")
                r.migrate_to("file")
        """)
        try:
            assert mover.stdout.readline().strip() == "moving", mover.stderr.read()
            time.sleep(rng.uniform(0, 0.3))
        finally:
            mover.kill()
            mover.wait(timeout=60)
        with open(path + ".locale.gen.bin", "rb") as f:  # the move record names a ring while it carries
            mid_carriage += (int.from_bytes(f.read()[32:40], "little") >> 16) & 0xFFFF != 0
        keeper.migrate_to("file")
        got = [decode(x) for x in keeper.recv_many(c, 2001)]
        assert got == [(trial, n) for n in range(2000)], (trial, len(got))
        keeper.migrate_to("shmfs")  # anything stranded there would now come back
        keeper.migrate_to("file")
        assert keeper.recv(c) is None, trial
    if os.environ.get("QUENLOR_LOCALE_MOVER_KILLS"):
        print(f"{KILLS} kills, {mid_carriage} of them while carrying")


STORM_TRIALS = int(os.environ.get("QUENLOR_LOCALE_STORM_TRIALS", "1"))
STORM_SECONDS = float(os.environ.get("QUENLOR_LOCALE_STORM_SECONDS", "3"))
STORM_LOAD = int(os.environ.get("QUENLOR_LOCALE_STORM_LOAD", str(2 * (os.cpu_count() or 1))))

STORM_BUILDER = """
import sys, time, _quenlor
print("building", flush=True)
r = _quenlor.LocaleRing(sys.argv[1], 256, max_producers=2)
time.sleep(300)
"""

# Numbers its items, saying in a file of its own how many a send answered True for.
STORM_PRODUCER = """
import mmap, os, struct, sys, time, _quenlor
path, tag = sys.argv[1], int(sys.argv[2])
acked = mmap.mmap(os.open(sys.argv[3], os.O_RDWR), 8)
r = _quenlor.LocaleRing.open(path, 256, max_producers=2)
p = r.register_producer()
n = 0
while True:
    if r.send(p, struct.pack("<II", tag, n)):
        n += 1
        acked[0:8] = n.to_bytes(8, "little")
    else:
        time.sleep(0.0001)
"""

STORM_MOVER = """
import sys, _quenlor
r = _quenlor.LocaleRing.open(sys.argv[1], 256, max_producers=2)
while True:
    r.migrate_to("file")
    r.migrate_to("shmfs")
"""

# Takes items for the given seconds, checking that each producer's come in order; then
# says how far each producer's came, and what came out of order.
STORM_CONSUMER = """
import json, os, struct, sys, time, _quenlor
r = _quenlor.LocaleRing.open(sys.argv[1], 256, max_producers=2)
c = r.register_consumer()
print("ready", flush=True)
due, faults = {}, []
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    got = r.recv_many(c, 64)
    if not got:
        time.sleep(0.0002)
    for x in got:
        tag, n = struct.unpack_from("<II", x)
        if n != due.get(tag, 0):
            faults.append(f"producer {tag}: {n} where {due.get(tag, 0)} was due")
        due[tag] = max(due.get(tag, 0), n + 1)
print(json.dumps([due, faults[:5]]), flush=True)
os._exit(0)  # the names stay for the drain
"""

STORM_DRAIN = """
import json, os, struct, sys, _quenlor
r = _quenlor.LocaleRing.open(sys.argv[1], 256, max_producers=2)
got = []
while (x := r.recv(0)) is not None:
    got.append(struct.unpack_from("<II", x))
print(json.dumps(got), flush=True)
os._exit(0)
"""


def storm_trial(q, scratch, ring_paths, rng):
    """One trial of the storm below: its faults, kills and items."""
    path = ring_paths("storm")
    builders = [start_python(STORM_BUILDER, path) for _ in range(3)]
    for b in builders:
        assert b.stdout.readline().strip() == "building", b.stderr.read()
    time.sleep(rng.uniform(0, 0.02))
    for b in builders:
        b.kill()
    for b in builders:
        b.wait(timeout=60)
    try:
        ring = q.LocaleRing(path, 256, max_producers=2)
    except OSError as e:
        return [f"after the builders were killed: {e} {getattr(e, '__notes__', [])}"], 0, 0
    ring.migrate_to("file")
    faults, acked, procs, kills = [], {}, {}, 0

    def spawn(role):
        if role.startswith("producer"):
            tag = len(acked) + 1
            acked[tag] = os.path.join(scratch, f"acked-{tag}")
            with open(acked[tag], "wb") as f:
                f.write(bytes(8))
            procs[role] = start_python(STORM_PRODUCER, path, tag, acked[tag])
        else:
            procs[role] = start_python(STORM_MOVER, path)

    def end(p):
        if p.poll() is not None and p.returncode != -signal.SIGKILL:
            faults.append(f"ended by itself ({p.returncode}): {p.stderr.read()[-2000:]}")
        p.kill()
        p.wait(timeout=60)

    consumer = start_python(STORM_CONSUMER, path, STORM_SECONDS)
    try:
        assert consumer.stdout.readline().strip() == "ready", consumer.stderr.read()
        for role in ("producer 0", "producer 1", "mover 0", "mover 1"):
            spawn(role)
        stop = time.monotonic() + STORM_SECONDS - 0.2
        while time.monotonic() < stop:
            time.sleep(rng.uniform(0.01, 0.12))
            role = rng.choice(sorted(procs))
            end(procs[role])
            kills += 1
            spawn(role)
        out, err = consumer.communicate(timeout=120)
    finally:
        for p in procs.values():
            end(p)
        if consumer.poll() is None:
            consumer.kill()
            consumer.wait(timeout=60)
    assert consumer.returncode == 0, err
    due, seen = json.loads(out)
    due = {int(tag): n for tag, n in due.items()}
    faults += seen
    drained = json.loads(run_python(STORM_DRAIN, path, timeout=120).stdout)
    for tag in {tag for tag, _ in drained}:
        mine = [n for t, n in drained if t == tag]
        first = due.get(tag, 0)
        if mine != list(range(first, first + len(mine))):
            faults.append(f"the drain's items of producer {tag}, from {first}: {mine[:20]} ...")
        due[tag] = first + len(mine)
    for tag, at in acked.items():
        with open(at, "rb") as f:
            sent = int.from_bytes(f.read(8), "little")
        if not sent <= due.get(tag, 0) <= sent + 1:  # a kill may fall between a send and its note
            faults.append(f"producer {tag}: a send answered True for {sent}, {due.get(tag, 0)} came")
    del ring
    return faults, kills, sum(due.values())


def test_producers_movers_and_builders_killed_under_load_keep_every_producer_in_order(q, scratch, ring_paths):
    """The storm of a hostile neighbour, beside processes that keep the machine busy and bring
    process ids round: three builders killed 0 to 20 ms into their build, after which the next
    constructor makes the ring; then two producers numbering their items, two movers looping
    between file and shmfs and one consumer, a random producer or mover killed every 10 to 120
    ms and replaced. Every producer's items come out once, in the order it sent them, and
    every send answered True arrives. QUENLOR_LOCALE_STORM_TRIALS (1), _SECONDS (3) and _LOAD
    (two processes per processor) set its length and load."""
    seed = int(os.environ.get("QUENLOR_LOCALE_STORM_SEED", "82"))
    rng = random.Random(seed)
    kills = items = 0
    with load_with_pid_churn(STORM_LOAD, STORM_TRIALS * (STORM_SECONDS + 60) + 60):
        for trial in range(STORM_TRIALS):
            faults, k, n = storm_trial(q, scratch, ring_paths, rng)
            assert faults == [], (trial, seed, faults)
            kills, items = kills + k, items + n
    assert kills > 0 and items > 0
    if os.environ.get("QUENLOR_LOCALE_STORM_TRIALS"):
        print(f"{STORM_TRIALS} trials, {kills} kills, {items} items, load {os.getloadavg()[0]:.0f}")


def test_threads_sending_through_two_handles_while_moves_run(q, path):
    # Each thread keeps its gate line per handle: switching handles, and moves
    # between the shared places, lose and reorder nothing.
    n = 4000
    first = q.LocaleRing(path, 8192, max_producers=2)
    second = q.LocaleRing.open(path, 8192, max_producers=2)
    first.migrate_to("file")
    producers = [first.register_producer(), first.register_producer()]
    c = first.register_consumer()
    failures, moves, done = [], [], threading.Event()

    def mover():
        while not done.is_set():
            second.migrate_to(("shmfs", "file")[len(moves) % 2])
            moves.append(1)
            time.sleep(0)

    def sender(k):
        try:
            for i in range(n):
                if i % 50 == 0:
                    time.sleep(0)  # lets the mover in between sends
                handle = (first, second)[i % 2]
                deadline = time.monotonic() + 30
                while not handle.send(producers[k], item(k, i)):
                    assert time.monotonic() < deadline, "the ring stayed full"
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    moving = threading.Thread(target=mover)
    moving.start()
    threads = [threading.Thread(target=sender, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    done.set()
    moving.join(60)
    assert not failures, failures
    got = [decode(x) for x in first.recv_many(c, 2 * n + 1)]
    assert len(moves) > 2 and len(got) == 2 * n
    for k in range(2):
        assert [i for who, i in got if who == k] == list(range(n))


def test_a_dead_movers_word_is_taken_over_while_another_process_has_its_pid(q, path):
    """A mover is killed while it holds the mover word, and another process takes its
    pid: a fresh process still moves the ring and drains it, rather than wait for the
    stranger, and no item is missing."""
    keeper = q.LocaleRing(path, 4096)
    p, c = keeper.register_producer(), keeper.register_consumer()
    keeper.migrate_to("file")
    assert keeper.send_many(p, [item(0, n) for n in range(2000)]) == 2000
    mover = start_python(f"""
        import _quenlor
        r = _quenlor.LocaleRing.open({path!r}, 4096)
        print("moving", flush=True)
        while True:
            r.migrate_to("shmfs")
            r.migrate_to("file")
    """)
    assert mover.stdout.readline().strip() == "moving"

    def moving():  # the gen cell's mover word names the mover's pid in its low half
        with open(path + ".locale.gen.bin", "rb") as f:
            f.seek(16)
            return int.from_bytes(f.read(4), "little") == mover.pid

    stranger = process_at_pid(halt_inside(mover, moving))
    try:
        out = run_python(f"""
            import struct, _quenlor
            r = _quenlor.LocaleRing.open({path!r}, 4096)
            r.migrate_to("file")
            got = []
            while (data := r.recv({c})) is not None:
                got.append(struct.unpack_from("<II", data)[1])
            print(len(got), got == sorted(set(got)))
        """, timeout=30).stdout.split()
        assert int(out[0]) == 2000 and out[1] == "True", out
    finally:
        stranger.kill()
        stranger.wait(60)


def fill_every_gate_line(path):
    """Names this thread the owner of all 256 lines of the ring's gates file: every other
    thread that sends or receives then finds no line free, and takes a seat per call."""
    me = os.getpid() | threading.get_native_id() << 32
    with open(path + ".locale.gates.bin", "r+b") as f:
        for line in range(256):
            f.seek(128 + 128 * line)
            f.write(struct.pack("<Q", me))


def seats_of(path, pid):
    """How many of the gates file's seats name process `pid` (in the low half)."""
    with open(path + ".locale.gates.bin", "rb") as f:
        data = f.read()
    seats = [struct.unpack_from("<Q", data, 128 + 128 * line + 64 + 8 * k)[0] for line in range(256) for k in range(8)]
    return sum(1 for s in seats if s != 0 and s & 0xFFFF_FFFF == pid)


def test_a_caller_killed_on_a_seat_holds_no_later_move_up(q, path):
    """Every gate line is taken, so a process that sends and receives in a loop passes the
    gates on a seat per call; it is stopped at random until it stands inside a call, and
    killed there. The next move still completes (a count of calls, which named nobody,
    held every later move up until it timed out after 10 s), the dead caller's seat is
    taken back, and the ring goes on."""
    r = q.LocaleRing(path, 64)
    p, c = r.register_producer(), r.register_consumer()
    r.migrate_to("file")
    fill_every_gate_line(path)
    caller = start_python(f"""
        import _quenlor
        r = _quenlor.LocaleRing.open({path!r}, 64)
        print("calling", flush=True)
        while True:
            r.send({p}, b"x")
            r.recv({c})
    """)
    assert caller.stdout.readline().strip() == "calling", caller.stderr.read()

    def inside():  # a seat named for it, or (as calls once were) a count in a gate
        with open(path + ".locale.gen.bin", "rb") as gen, open(path + ".locale.tag.bin", "rb") as tag:
            counted = [int.from_bytes(f.read()[at:at + 8], "little") & (2**61 - 1) for f, at in ((gen, 24), (tag, 16))]
        return seats_of(path, caller.pid) > 0 or any(counted)

    dead = halt_inside(caller, inside)
    r.migrate_to("shmfs")  # waits 10 s at most for the calls under way, then raises
    assert r.locale == "shmfs" and seats_of(path, dead) == 0
    while r.recv(c) is not None:  # what the dead caller left
        pass
    assert r.send(p, b"after") and r.recv(c)[:5] == b"after"
    r.migrate_to("file")


# A pid namespace of its own, with its own /proc, whose first process is killed if unshare
# is (a timeout).
IN_A_PID_NAMESPACE = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"]


def pid_namespace_refused():
    """Why this machine gives a test no pid namespace of its own (None when it does)."""
    if os.geteuid() != 0:
        return "a pid namespace of the test's own (and its ns_last_pid) needs root"
    if shutil.which("unshare") is None:
        return "no unshare command to make a pid namespace"
    probe = subprocess.run([*IN_A_PID_NAMESPACE, "true"], capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        return f"unshare refused a pid namespace: {probe.stderr.strip()}"
    return None


# Run as the first process of a pid namespace of its own, where nothing else forks: the
# pid of the caller it kills goes for certain to the stranger started after it.
KILLED_CALLER_IN_A_PID_NAMESPACE = """
import json, struct, sys, time, _quenlor
from conftest import halt_inside, process_at_pid, start_python

path, role = sys.argv[1], sys.argv[2]
r = _quenlor.LocaleRing(path, 64)
p, c = r.register_producer(), r.register_consumer()
r.migrate_to("file")
caller = start_python(f'''
    import _quenlor
    r = _quenlor.LocaleRing.open({path!r}, 64)
    call = (lambda: r.send({p}, b"x")) if {role!r} == "send" else (lambda: r.recv({c}))
    print("calling", flush=True)
    while True:
        call()
''')
assert caller.stdout.readline().strip() == "calling", caller.stderr.read()

def inside():  # its line of the gates file (the pid in the owner's low half) marked busy
    with open(path + ".locale.gates.bin", "rb") as f:
        data = f.read()
    lines = (struct.unpack_from("<QQ", data, 128 + 128 * i) for i in range(256))
    return any(owner & 0xFFFF_FFFF == caller.pid and busy == 1 for owner, busy in lines)

dead = halt_inside(caller, inside, within=40)
time.sleep(0.03)  # the stranger starts a clock tick (10 ms) or more after the dead caller
stranger = process_at_pid(dead)
t0 = time.monotonic()
try:
    r.migrate_to("shmfs")
    said = "moved"
except OSError as e:
    said = str(e)
took = time.monotonic() - t0
while r.recv(c) is not None:  # what the dead caller sent
    pass
after = r.recv(c) if r.send(p, b"after") else None
print(json.dumps({"dead": dead, "stranger": stranger.pid, "said": said, "took": round(took, 3),
                  "locale": r.locale, "after": after[:5].decode() if after else None}))
stranger.kill()
stranger.wait(10)
"""


@pytest.mark.parametrize("role", ["send", "recv"])
def test_a_caller_killed_inside_a_call_holds_no_move_up_while_a_stranger_has_its_pid(q, path, role):
    """A process that sends (or receives) in a loop is stopped at random until it stands
    inside a call, its gate line marked busy, and killed there; in a pid namespace of the
    test's own its pid then goes to an unrelated process. The next move takes the dead
    caller's line back at once and the ring goes on. The line named its thread by pid and
    thread id alone, which the stranger's first thread also bears, so every move waited
    for the stranger and gave up after 10 s ("migrating: IoError(TimedOut)") for as long as
    it lived."""
    if (reason := pid_namespace_refused()) is not None:
        pytest.skip(reason)
    proc = subprocess.run([*IN_A_PID_NAMESPACE, sys.executable, "-c", KILLED_CALLER_IN_A_PID_NAMESPACE, path, role],
                          env=child_env(), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    assert out["stranger"] == out["dead"], out
    assert out["said"] == "moved", out
    assert out["locale"] == "shmfs" and out["after"] == "after", out


# ---- files that are not a sound locale ring ------------------------------------------------

# Writing a ring's cells by hand: "ZRTC" read big-endian, stored little-endian, then the
# width, the value, and spare words at their offsets.
CELLS = """
import os, struct, sys, _quenlor as q

def cell(width, value=0, **spare):
    b = bytearray(64)
    struct.pack_into("<II", b, 0, int.from_bytes(b"ZRTC", "big"), width)
    struct.pack_into("<Q" if width == 8 else "<I", b, 8, value)
    for at, word in spare.items():
        struct.pack_into("<Q", b, int(at[1:]), word)
    return bytes(b)

def poke(name, at, fmt, value):
    with open(name, "r+b") as f:
        f.seek(at)
        f.write(struct.pack(fmt, value))
"""

ALL_ONES = 2**64 - 1

# (what stands at path p, the call, what the refusal's note says). Each call must be
# refused at once with OSError LayoutMismatch: none may wait for good, wait out a
# builder that is not there, build over what it found, or raise the panic exception.
DAMAGED = [
    ("open(p + '.locale.gen.bin', 'wb').write(cell(8, o24=ALL_ONES))",
     "q.LocaleRing(p, 64, 2)", r"\.locale\.gen\.bin was there before the tag cell beside it was made"),
    ("keep = q.LocaleRing(p, 64, 2); poke(p + '.locale.gen.bin', 24, '<Q', ALL_ONES)",
     "q.LocaleRing(p, 64, 2)", r"\.locale\.gen\.bin holds the send gate 0xffffffffffffffff"),
    ("keep = q.LocaleRing(p, 64, 2); poke(p + '.locale.tag.bin', 16, '<Q', ALL_ONES)",
     "q.LocaleRing.open(p, 64, 2)", r"\.locale\.tag\.bin holds the receive gate 0xffffffffffffffff"),
    ("keep = q.LocaleRing(p, 64, 2); poke(p + '.locale.tag.bin', 8, '<I', 3)",
     "q.LocaleRing.open(p, 64, 2)", r"\.locale\.tag\.bin names locale 3, where a locale ring has three"),
    ("keep = q.LocaleRing(p, 64, 2); poke(p + '.locale.gen.bin', 32, '<Q', 2**63 | 5)",
     "q.LocaleRing.open(p, 64, 2)", r"holds the move record 0x8000000000000005, which names no move"),
    ("keep = q.LocaleRing(p, 64, 2); poke(p + '.locale.gen.bin', 16, '<Q', 1234)",
     "q.LocaleRing(p, 64, 2)", r"names the mover 0x4d2, which is no thread"),
    ("keep = q.LocaleRing(p, 64, 2); poke(p + '.locale.gen.bin', 24, '<Q', 1 << 61)",
     "q.LocaleRing.open(p, 64, 2)", r"disagree: the gates name locales 1 and 0 where the tag names 0"),
    ("open(p + '.locale.tag.bin', 'wb').write(cell(4, 3))",
     "q.LocaleRing(p, 64, 2)", r"\.locale\.tag\.bin names locale 3"),
    ("open(p + '.locale.tag.bin', 'wb').write(cell(4, 0))",
     "q.LocaleRing(p, 64, 2)", r"\.locale\.tag\.bin stands without the generation cell"),
    ("open(p + '.locale.tag.bin', 'wb').write(cell(8, 0))",
     "q.LocaleRing(p, 64, 2)", r"\.locale\.tag\.bin is an atomic cell 8 bytes wide, not a locale ring's tag cell"),
    ("open(p + '.locale.tag.bin', 'wb').write(bytes(64))",
     "q.LocaleRing(p, 64, 2)", r"\.locale\.tag\.bin holds 64 bytes with zeros for a header, not a locale ring's tag cell"),
    ("open(p + '.locale.tag.bin', 'wb').write(b'not ours' * 8)",
     "q.LocaleRing(p, 64, 2)", r"\.locale\.tag\.bin holds 64 bytes that are not a locale ring's tag cell"),
    ("os.mkfifo(p + '.locale.tag.bin')",
     "q.LocaleRing(p, 64, 2)", r"\.locale\.tag\.bin is a FIFO, not a locale ring's tag cell"),
    ("open(p + '.locale.tag.bin', 'wb').write(cell(4, 0, o24=2**31 - 5))",
     "q.LocaleRing.open(p, 64, 2)", r"ended before it finished; construct the ring to finish it"),
]


def test_damaged_locale_files_are_refused_at_once(scratch):
    """Each file that is not a sound locale ring is refused with OSError LayoutMismatch and a
    note saying what stands there, and left as it was; none hangs (the child's timeout
    bounds every case) or raises the panic exception."""
    out = run_python(CELLS + """
import json, sys, uuid
ALL_ONES = 2**64 - 1
for n, (setup, call) in enumerate(zip(sys.argv[2::2], sys.argv[3::2])):
    p = os.path.join(sys.argv[1], f"{n}-" + uuid.uuid4().hex[:8])
    exec(setup)
    before = {f: os.lstat(os.path.join(sys.argv[1], f)).st_mtime_ns
              for f in os.listdir(sys.argv[1]) if f.startswith(os.path.basename(p))}
    try:
        eval(call)
        answer = ["built"]
    except BaseException as e:
        answer = [type(e).__name__, str(e), getattr(e, "__notes__", [])]
    after = {f: os.lstat(os.path.join(sys.argv[1], f)).st_mtime_ns
             for f in os.listdir(sys.argv[1]) if f.startswith(os.path.basename(p))}
    print(json.dumps(answer + [before == after]), flush=True)
    keep = None
""", scratch, *[x for setup, call, _ in DAMAGED for x in (setup, call)], timeout=120).stdout
    answers = [json.loads(line) for line in out.splitlines()]
    assert len(answers) == len(DAMAGED)
    for (setup, call, found), answer in zip(DAMAGED, answers):
        assert answer[0] == "OSError", (setup, answer)
        kind, message, notes, untouched = answer
        assert message.endswith(": LayoutMismatch"), (setup, message)
        assert any(re.search(found, note) for note in notes), (setup, notes)
        assert untouched, setup


def test_a_handle_whose_cells_are_damaged_later_answers_layout_mismatch(q, path):
    """Damage written under a handle in use: its calls answer OSError LayoutMismatch with a
    note, the repr names the damage rather than raise, and nothing waits for good."""
    r = q.LocaleRing(path, 64, 2)
    p, c = r.register_producer(), r.register_consumer()
    assert r.send(p, b"before")
    with open(path + ".locale.tag.bin", "r+b") as f:
        f.seek(8)
        f.write(struct.pack("<I", 3))
    assert repr(r) == "<quenlor.LocaleRing locale=damaged>"
    for call, context, found in [
        (lambda: r.locale, "reading the locale", "names locale 3"),
        (lambda: r.migrate_to("file"), "migrating", "names locale 3"),
    ]:
        with pytest.raises(OSError) as e:
            call()
        assert str(e.value) == f"{context}: LayoutMismatch" and found in e.value.__notes__[-1]
    assert r.recv(c)[:6] == b"before"  # the gates still name the live place
    with open(path + ".locale.tag.bin", "r+b") as f:
        f.seek(8)
        f.write(struct.pack("<I", 0))
    with open(path + ".locale.gen.bin", "r+b") as f:  # a send gate no ring writes, moving
        f.seek(24)
        f.write(struct.pack("<Q", 2**64 - 1))
    with pytest.raises(OSError) as e:
        r.send(p, b"after")
    assert str(e.value) == "sending: LayoutMismatch" and "send gate 0xffffffffffffffff" in e.value.__notes__[-1]
    del e  # its traceback holds this frame, and so the ring, until a collection


def test_a_builder_at_work_is_waited_for_and_a_dead_one_taken_over(q, path):
    """A tag cell naming a live builder, with nothing beside it: a constructor waits for that
    builder rather than build beside it, and once it is killed, takes the build over and
    makes a ring that works."""
    builder = subprocess.Popen(["sleep", "300"])
    try:
        run_python(CELLS + "open(sys.argv[1] + '.locale.tag.bin', 'wb').write(cell(4, 0, o24=int(sys.argv[2])))",
                   path, builder.pid)
        constructor = start_python("""
            import sys, _quenlor
            print("constructing", flush=True)
            r = _quenlor.LocaleRing(sys.argv[1], 64)
            p, c = r.register_producer(), r.register_consumer()
            r.migrate_to("shmfs")
            assert r.send(p, b"made") and r.recv(c)[:4] == b"made"
            print(r.locale, flush=True)
            import os
            os._exit(0)
        """, path)
        assert constructor.stdout.readline().strip() == "constructing"
        time.sleep(0.3)
        assert not os.path.exists(path + ".locale.gen.bin")  # nothing built beside a live builder
        builder.kill()
        builder.wait(timeout=60)
        out, err = constructor.communicate(timeout=60)
        assert constructor.returncode == 0, err
        assert out.strip() == "shmfs"
    finally:
        builder.kill()
        builder.wait(timeout=60)


def test_a_ring_whose_shared_memory_went_is_rebuilt_by_a_constructor(q, path):
    """The shmfs locale's objects gone (as after a restart) while the files stay: open refuses
    it, saying so; a constructor builds the shared memory again, and the items in the file
    locale are still there."""
    r = q.LocaleRing(path, 64)
    p, c = r.register_producer(), r.register_consumer()
    r.migrate_to("file")
    assert r.send(p, b"kept")
    for name in shm_names(path):
        os.unlink(os.path.join("/dev/shm", name))
    out = run_python("""
        import os, sys, _quenlor
        try:
            _quenlor.LocaleRing.open(sys.argv[1], 64)
        except OSError as e:
            print(e, "|", e.__notes__[-1])
        r = _quenlor.LocaleRing(sys.argv[1], 64)
        print(r.recv(0)[:4], r.locale)
        r.migrate_to("shmfs")
        r.migrate_to("file")
        os._exit(0)
    """, path).stdout.splitlines()
    assert out[0].startswith("attaching to the ring: LayoutMismatch | the ring has no shared memory"), out
    assert out[1] == "b'kept' file"
    assert shm_names(path)


# ---- builders killed, rings whose paths end alike, geometry ---------------------------------

def ring_files(path):
    """The names beside `path` that belong to its ring (a marker or a staging file a
    killed creator left beside a file it had finished is not the ring's)."""
    base = os.path.basename(path)
    return sorted(n for n in os.listdir(os.path.dirname(path))
                  if n.startswith(base) and not n.endswith(".building") and ".staging." not in n)


BUILDER_KILLS = int(os.environ.get("QUENLOR_LOCALE_BUILDER_KILLS", "16"))


def test_builders_killed_early_are_taken_over_and_leave_nothing_behind(q, path):
    """A constructor is killed 0 to 15 ms into its build, again and again at one path
    (QUENLOR_LOCALE_BUILDER_KILLS times, stamped every other time): every marker it
    leaves names it, the next constructor takes the build over and makes a ring that
    works in every place, and once that ring is dropped nothing of it is left, in the
    directory or in /dev/shm."""
    rng = random.Random(int(os.environ.get("QUENLOR_LOCALE_BUILDER_SEED", "11")))
    killed = set()
    for trial in range(BUILDER_KILLS):
        stamped = trial % 2 == 1
        builder = start_python(f"""
            import time, _quenlor
            print("building", flush=True)
            r = _quenlor.LocaleRing({path!r}, 64, 2, 1, stamped={stamped})
            time.sleep(300)
        """)
        try:
            assert builder.stdout.readline().strip() == "building", builder.stderr.read()
            time.sleep(rng.uniform(0, 0.015))
        finally:
            builder.kill()
            builder.wait(timeout=60)
        killed.add(str(builder.pid))
        # (A marker beside a file its builder had finished stays until that file is built again.)
        markers = [n for n in os.listdir(os.path.dirname(path)) if n.endswith(".building")]
        for marker in markers:  # "<pid> <start time>"
            with open(os.path.join(os.path.dirname(path), marker)) as f:
                assert f.read().split()[0] in killed, (trial, marker)
        r = q.LocaleRing(path, 64, 2, 1, stamped=stamped)
        p, c = r.register_producer(), r.register_consumer()
        for place in ("shmfs", "file", "anon"):
            r.migrate_to(place)
            assert r.send(p, item(trial, 0)), (trial, place)
            assert decode(r.recv(c)) == (trial, 0), (trial, place)
        assert len(shm_ring_names(path)) == 1, shm_names(path)  # one ring's objects, none left beside them
        del r
        assert ring_files(path) == [] and shm_names(path) == [], trial


DEAD_BUILDER = 2**31 - 5  # a pid no process has
RING_NAME = 0x5EED_0000_0000_0001


def hand_made_tag(path, builder):
    """A tag cell of a ring of capacity 64 for 2 producers and 1 consumer, named
    RING_NAME, whose builder word names `builder` (0: finished)."""
    counts = 2 | 1 << 32
    run_python(CELLS + f"""
open(sys.argv[1] + ".locale.tag.bin", "wb").write(cell(4, 0, o24={builder}, o32={RING_NAME}, o40=64, o48={counts}))
""", path)


def shm_object(path, suffix, name=RING_NAME):
    return f"/dev/shm/quenlor_locale_{os.path.basename(path)}_{name:016x}{suffix}"


def shm_ring_names(path):
    """The ring names in the shared-memory objects of rings at paths ending as `path` does."""
    return {re.match(r"quenlor_locale_.*_([0-9a-f]{16})_", n).group(1) for n in shm_names(path)}


def test_shared_memory_a_dead_builder_left_unfinished_is_made_again(q, path):
    """A builder died with the ring's peer table made but never sized (0 bytes) and its
    SPSC ring claimed but never written: open refuses the ring, saying the builder died;
    a constructor takes the build over, makes both afresh, and the ring works."""
    hand_made_tag(path, DEAD_BUILDER)
    with open(shm_object(path, "_peers"), "wb"):
        pass
    with open(shm_object(path, "_spsc"), "wb") as f:
        f.write(struct.pack("<Q", 1) + bytes(192 + 64 * 64 - 8))
    try:
        with pytest.raises(OSError) as e:
            q.LocaleRing.open(path, 64, 2)
        assert str(e.value) == "attaching to the ring: LayoutMismatch"
        assert f"(pid {DEAD_BUILDER}) ended before it finished" in e.value.__notes__[-1]
        r = q.LocaleRing(path, 64, 2)
        assert os.path.getsize(shm_object(path, "_peers")) == 68160
        p, c = r.register_producer(), r.register_consumer()
        r.migrate_to("shmfs")
        assert r.send(p, b"made again") and r.recv(c)[:10] == b"made again"
        del r
        assert not os.path.exists(shm_object(path, "_peers"))
    finally:
        for name in shm_names(path):
            os.unlink(os.path.join("/dev/shm", name))


def test_unfinished_shared_memory_nobody_builds_is_refused_as_it_stands(q, path):
    """The same empty peer table under a finished ring (no builder named) is damage: open
    and the constructor refuse it at once, saying what stands there, and leave it."""
    run_python("import os, sys, _quenlor; r = _quenlor.LocaleRing(sys.argv[1], 64, 2); os._exit(0)", path)
    with open(path + ".locale.tag.bin", "rb") as f:
        name = int.from_bytes(f.read()[32:40], "little")
    peers = shm_object(path, "_peers", name)
    os.truncate(peers, 0)
    try:
        for make, context in [(q.LocaleRing.open, "attaching to the ring"), (q.LocaleRing, "opening the ring")]:
            with pytest.raises(OSError) as e:
                make(path, 64, 2)
            assert str(e.value) == f"{context}: LayoutMismatch"
            assert f"{peers} holds 0 bytes, fewer than the 68160 of a peer table; it is left as it is" \
                in e.value.__notes__[-1]
            assert os.path.getsize(peers) == 0
    finally:
        for leftover in shm_names(path):
            os.unlink(os.path.join("/dev/shm", leftover))


def test_rings_whose_paths_end_alike_keep_apart(q, scratch, ring_paths):
    """Two rings at "a/r" and "b/r", both in shmfs and used at once by two processes, each
    get only their own items, and dropping one leaves the other whole."""
    name = os.path.basename(ring_paths("r"))
    paths = []
    for d in ("a", "b"):
        os.mkdir(os.path.join(scratch, d))
        paths.append(os.path.join(scratch, d, name))
    ours = q.LocaleRing(paths[0], 1024)
    p, c = ours.register_producer(), ours.register_consumer()
    ours.migrate_to("shmfs")
    other = start_python("""
        import struct, sys, _quenlor
        r = _quenlor.LocaleRing(sys.argv[1], 1024)
        p, c = r.register_producer(), r.register_consumer()
        r.migrate_to("shmfs")
        print("ready", flush=True)
        sys.stdin.readline()
        got = []
        for n in range(500):
            assert r.send(p, struct.pack("<II", 1, n))
            if n % 7 == 0:
                got += [struct.unpack_from("<II", x) for x in r.recv_many(c, 10)]
        got += [struct.unpack_from("<II", x) for x in r.recv_many(c, 1000)]
        print(got == [(1, n) for n in range(500)], flush=True)
        sys.stdin.readline()  # the other ring is gone by now
        assert r.send(p, b"after") and r.recv(c)[:5] == b"after"
        print("whole", flush=True)
    """, paths[1], stdin=subprocess.PIPE)
    try:
        assert other.stdout.readline().strip() == "ready", other.stderr.read()
        other.stdin.write("go\n")
        other.stdin.flush()
        got = []
        for n in range(500):
            assert ours.send(p, item(0, n))
            if n % 5 == 0:
                got += [decode(x) for x in ours.recv_many(c, 10)]
        assert other.stdout.readline().strip() == "True"
        got += [decode(x) for x in ours.recv_many(c, 1000)]
        assert got == [(0, n) for n in range(500)]
        assert len(shm_ring_names(paths[0])) == 2, shm_names(paths[0])  # each ring its own prefix
        del ours
        out, err = other.communicate("go\n", timeout=60)
    finally:
        if other.poll() is None:
            other.kill()
    assert out.strip() == "whole", err


@pytest.mark.parametrize("asked, made_with, asks_for", [
    (dict(max_producers=3), "max_producers 2", "max_producers 3"),
    (dict(capacity=128), "capacity 64", "capacity 128"),
    (dict(max_consumers=2, stamped=True), "max_consumers 1, no stamps", "max_consumers 2, stamps"),
])
def test_another_geometry_is_refused_with_what_the_ring_was_made_with(q, path, asked, made_with, asks_for):
    r = q.LocaleRing(path, 64, 2, 1)
    before = {n: os.stat(os.path.join(os.path.dirname(path), n)).st_mtime_ns for n in ring_files(path)}
    kwargs = dict(capacity=64, max_producers=2, max_consumers=1) | asked
    for make, context in [(q.LocaleRing.open, "attaching to the ring"), (q.LocaleRing, "opening the ring")]:
        with pytest.raises(OSError) as e:
            make(path, **kwargs)
        assert str(e.value) == f"{context}: LayoutMismatch"
        assert (f"{path}.locale.tag.bin holds a locale ring made with {made_with}; "
                f"this call asks for {asks_for}") in e.value.__notes__
    assert {n: os.stat(os.path.join(os.path.dirname(path), n)).st_mtime_ns for n in ring_files(path)} == before
    del r


@pytest.mark.parametrize("place", ["file", "shmfs"])
def test_a_producer_past_the_count_is_refused_and_every_sent_item_arrives(q, path, place):
    """A ring made for 2 producers: a process that registers a third is refused, and the
    items its two producers sent arrive though it drops the ring and exits at once. Its
    ids are free again once it has ended."""
    r = q.LocaleRing(path, 64, 2, 1)
    r.migrate_to(place)
    c = r.register_consumer()
    out = run_python(f"""
        import _quenlor
        r = _quenlor.LocaleRing.open({path!r}, 64, 2, 1)
        ps = [r.register_producer() for _ in range(2)]
        try:
            r.register_producer()
        except OSError as e:
            print(e, "|", e.__notes__[-1])
        print(all(r.send(p, b"from %d" % p) for p in ps))
    """).stdout.splitlines()
    assert out == ["registering a producer: TooManyProducers | the ring was made for 2 producers (max_producers), "
                   "and a live producer holds each of their ids", "True"]
    assert sorted(x.rstrip(b"\0") for x in r.recv_many(c, 10)) == [b"from 0", b"from 1"]
    assert [r.register_producer(), r.register_producer()] == [0, 1]
    with pytest.raises(OSError) as e:
        r.register_producer()
    assert str(e.value) == "registering a producer: TooManyProducers"
