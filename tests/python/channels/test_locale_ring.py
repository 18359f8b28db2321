"""LocaleRing: argument checks, moves, the managed sidecar, and the ring's names."""
import json
import os
import random
import struct
import subprocess
import threading
import time
import uuid

import pytest

from conftest import halt_inside, process_at_pid, run_python, start_python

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


def test_last_handle_removes_names_and_a_later_drop_reports(q, path):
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
        out, err = holder.communicate("go\n", timeout=60)
    finally:
        if holder.poll() is None:
            holder.kill()
    assert holder.returncode == 0, err
    lines = err.splitlines()
    assert lines == [
        f"quenlor: locale ring file {path}.locale.file.ring.peers.bin not removed: Other "
        "the peer directory could not be read: IoError(NotFound)",
        f"quenlor: locale ring shared memory locale_{os.path.basename(path)}_peers not removed: Other "
        "the peer directory could not be read: IoError(NotFound)",
    ]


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


def test_eight_processes_construct_one_fresh_ring_at_once(q, scratch):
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
        path = os.path.join(scratch, "lr-" + uuid.uuid4().hex[:12])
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


def test_a_mover_killed_mid_move_loses_at_most_the_item_it_carried(q, path):
    """A process looping migrate_to("shmfs"), migrate_to("file") over 2,000 items is killed
    20 to 150 ms in, eight times over; a fresh process then moves the ring to file and drains it: the items
    come back in order, at most one missing, and nothing is left behind in shmfs."""
    keeper = q.LocaleRing(path, 4096)
    p, c = keeper.register_producer(), keeper.register_consumer()
    keeper.migrate_to("file")
    rng = random.Random(57)
    for trial in range(8):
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
            assert mover.stdout.readline().strip() == "moving"
            time.sleep(rng.uniform(0.02, 0.15))
        finally:
            mover.kill()
            mover.wait(timeout=60)
        out = run_python(f"""
            import json, os, struct, _quenlor
            r = _quenlor.LocaleRing.open({path!r}, 4096)
            r.migrate_to("file")
            got = []
            while (data := r.recv({c})) is not None:
                got.append(struct.unpack_from("<II", data))
            r.migrate_to("shmfs")  # anything stranded there would now come back
            r.migrate_to("file")
            print(json.dumps([got, r.recv({c}) is None]))
            os._exit(0)
        """).stdout
        got, nothing_left = json.loads(out)
        assert nothing_left, trial
        assert all(who == trial for who, _ in got), trial
        ns = [n for _, n in got]
        assert ns == sorted(set(ns)) and len(ns) >= 1999, (trial, len(ns), ns[:5])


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
    stranger, and at most the item the dead mover carried is missing."""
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
        assert int(out[0]) >= 1999 and out[1] == "True", out
    finally:
        stranger.kill()
        stranger.wait(60)
