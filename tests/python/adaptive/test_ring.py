"""Ring: the adaptive ring from Python, its frames and its managed shape thread."""
import os
import struct
import time

import pytest

from conftest import process_at_pid, run_python, start_python


def padded(item, size=64):
    return item + bytes(size - len(item))


def ring_files(scratch):
    return sorted(os.listdir(scratch))


# ---- arguments and messages, in the order the constructor checks them ----

COUNTS = "a ring needs at least one producer and one consumer"
CADENCE = "scan_interval_us is a managed ring's cadence; pass managed=True with it"
ONE_US = "scan_interval_us must be at least one microsecond"
CAPACITY = "capacity must be pow2 >= 2"


@pytest.mark.parametrize("kwargs, message", [
    (dict(capacity=8, max_producers=0), COUNTS),
    (dict(capacity=8, max_consumers=0), COUNTS),
    (dict(capacity=8, max_consumers=0, scan_interval_us=100), COUNTS),  # counts come first
    (dict(capacity=8, scan_interval_us=100), CADENCE),
    (dict(capacity=3, scan_interval_us=100), CADENCE),  # before the capacity
    (dict(capacity=8, managed=True, scan_interval_us=0), ONE_US),
    (dict(capacity=3), CAPACITY),
    (dict(capacity=0), CAPACITY),
    (dict(capacity=1), CAPACITY),
])
@pytest.mark.parametrize("opener", ["Ring", "open"])
def test_argument_checks_in_order_make_no_file(q, scratch, kwargs, message, opener):
    make = q.Ring if opener == "Ring" else q.Ring.open
    with pytest.raises(ValueError) as raised:
        make(os.path.join(scratch, "r"), **kwargs)
    assert str(raised.value) == message
    assert ring_files(scratch) == []


def test_argument_types_and_the_other_messages(q, scratch):
    path = os.path.join(scratch, "r")
    with pytest.raises(TypeError):
        q.Ring(path, "8")
    with pytest.raises(OverflowError):
        q.Ring(path, -8)
    with pytest.raises(OSError) as raised:
        q.Ring.open(path, 8)
    assert str(raised.value).startswith("attaching to the ring: IoError(NotFound)")

    ring = q.Ring(path, 8)
    p = ring.register_producer()
    c = ring.register_consumer()
    with pytest.raises(TypeError):
        ring.send(p, "text")
    with pytest.raises(TypeError):
        ring.send_many(p, "text")
    with pytest.raises(OverflowError):
        ring.send(-1, b"x")
    with pytest.raises(TypeError):
        ring.send_frame(p, "x")
    with pytest.raises(ValueError, match="^item_len must not be zero$"):
        ring.send_buffer(p, b"abc", 0)
    with pytest.raises(OSError, match="(?m)^sending: PayloadTooLarge$"):
        ring.send(p, bytes(65))
    with pytest.raises(OSError, match="(?m)^sending a frame: PayloadTooLarge$"):
        ring.send_frame(p, bytes(8193))
    with pytest.raises(ValueError) as raised:
        ring.ordered_receiver(c)
    assert str(raised.value) == ("an ordered receiver needs a ring built with stamps, "
                                 "such as Ring(path, capacity, stamps='counter')")
    # A conversion error in send_many sends nothing.
    with pytest.raises(TypeError):
        ring.send_many(p, [b"a", 7])
    assert ring.recv(c) is None


def test_managed_options_and_getters(q, scratch):
    path = os.path.join(scratch, "r")
    plain = q.Ring(path, 1024, max_producers=3, max_consumers=2)
    assert repr(plain) == "<quenlor.Ring Spsc about 0 of 1024>"
    assert (plain.shape, plain.capacity, plain.total_capacity, plain.approx_len) == ("Spsc", 1024, 1024, 0)
    assert (plain.max_producers, plain.max_consumers) == (3, 2)
    assert (plain.managed, plain.sidecar_morphs, plain.morph_refusals) == (False, 0, 0)
    assert (plain.stamped, plain.stamps) == (False, None)
    assert plain.is_empty()
    managed = q.Ring.open(path, 1024, managed=True)  # the default cadence
    assert managed.managed and managed.sidecar_morphs == 0
    with plain as same:
        assert same is plain
    assert plain.__exit__(None, None, None) is False
    assert sorted(f for f in ring_files(scratch)) == [
        "r.mpmc.0.bin", "r.mpmc.1.bin", "r.mpmc.2.bin", "r.mpsc.0.bin", "r.mpsc.1.bin", "r.mpsc.2.bin",
        "r.peers.bin", "r.spsc.bin", "r.vyukov.bin"]


def test_sends_and_receives(q, scratch):
    ring = q.Ring(os.path.join(scratch, "r"), 8)
    p, c = ring.register_producer(), ring.register_consumer()
    assert ring.send(p, b"one") is True
    assert ring.recv(c) == padded(b"one")
    assert ring.recv(c) is None

    assert ring.send_buffer(p, b"abcdefg", 3) == 3
    assert ring.approx_len == 3 and not ring.is_empty()
    assert repr(ring) == "<quenlor.Ring Spsc about 3 of 8>"
    assert ring.recv_many(c, 10) == [padded(b"abc"), padded(b"def"), padded(b"g")]
    assert ring.send_buffer(p, b"", 3) == 0

    # Runs stop at the first full answer; the rest stay with the caller.
    assert ring.send_many(p, [bytes([i]) * 10 for i in range(12)]) == 8
    assert ring.send(p, b"x") is False
    assert ring.send_buffer(p, b"zz", 1) == 0
    assert ring.recv_many(c, 3) == [padded(bytes([i]) * 10) for i in range(3)]
    assert len(ring.recv_many(c, 100)) == 5
    assert ring.recv_many(c, 100) == []
    assert ring.send(p, bytes(range(64))) and ring.recv(c) == bytes(range(64))


def test_items_between_a_producer_process_and_a_consumer_process(q, scratch):
    path = os.path.join(scratch, "r")
    ring = q.Ring(path, 1024)
    c = ring.register_consumer()
    n = 100_000
    child = start_python("""
        import struct, sys, time, _quenlor as q
        ring = q.Ring.open(sys.argv[1], 1024)
        p = ring.register_producer()
        i = 0
        while i < int(sys.argv[2]):
            if ring.send(p, struct.pack("<Q", i) + b"x" * 44):
                i += 1
            else:
                time.sleep(0)
    """, path, n)
    got = 0
    deadline = time.monotonic() + 120
    while got < n and time.monotonic() < deadline:
        items = ring.recv_many(c, 256)
        if not items:
            time.sleep(0)
            continue
        for item in items:
            assert struct.unpack_from("<Q", item)[0] == got
            assert item[8:52] == b"x" * 44
            got += 1
    assert child.wait(timeout=60) == 0, child.stderr.read()
    assert got == n
    assert ring.recv(c) is None and ring.is_empty()


def test_a_managed_ring_follows_registrations_and_drops_promptly(q, scratch):
    path = os.path.join(scratch, "r")
    ring = q.Ring(path, 64, max_producers=2, managed=True, scan_interval_us=2000)
    ring.register_consumer()
    ring.register_producer()
    assert ring.shape == "Spsc" and ring.sidecar_morphs == 0
    child = start_python("""
        import sys, _quenlor as q
        ring = q.Ring.open(sys.argv[1], 64, max_producers=2)
        ring.register_producer()
        print("ready", flush=True)
        sys.stdin.readline()
    """, path, stdin=__import__("subprocess").PIPE)
    try:
        assert child.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 10
        while ring.shape != "Mpsc" and time.monotonic() < deadline:
            time.sleep(0.001)
        # The idle handle moved on its thread, nobody here sent or received.
        assert ring.shape == "Mpsc"
        assert ring.sidecar_morphs == 1
    finally:
        child.stdin.close()
        child.wait(timeout=30)

    slow = q.Ring.open(path, 64, managed=True, scan_interval_us=5_000_000)
    time.sleep(0.01)
    started = time.monotonic()
    del slow
    assert time.monotonic() - started < 2.5  # a five-second sleep was not waited out


# ---- frames ----

def test_frames_cross_to_a_process_that_never_sent_one(q, scratch):
    path = os.path.join(scratch, "r")
    ring = q.Ring(path, 16)
    p = ring.register_producer()
    payloads = [bytes(), bytes(range(51)), bytes(range(52)), os.urandom(8192)]
    assert ring.send_frame(p, payloads[0]) and ring.send_frame(p, payloads[1])
    assert "r.frames.bin" not in ring_files(scratch)  # inline frames need no region
    assert ring.send_frame(p, payloads[2]) and ring.send_frame(p, payloads[3])
    assert "r.frames.bin" in ring_files(scratch)
    out = run_python("""
        import sys, _quenlor as q
        ring = q.Ring.open(sys.argv[1], 16)
        c = ring.register_consumer()
        for _ in range(4):
            print("x" + ring.recv_frame(c).hex())
        print(ring.recv_frame(c))
    """, path).stdout.split()
    assert out == ["x" + x.hex() for x in payloads] + ["None"]


def test_a_refused_frame_keeps_its_block(q, scratch):
    ring = q.Ring(os.path.join(scratch, "r"), 16)
    p, c = ring.register_producer(), ring.register_consumer()
    for i in range(16):
        assert ring.send_frame(p, bytes([i]) * 100)
    assert ring.send_frame(p, b"y" * 100) is False  # the ring is full
    for i in range(16):
        assert ring.recv_frame(c) == bytes([i]) * 100
    # All sixteen blocks came back: the refused send gave its own back too.
    for i in range(16):
        assert ring.send_frame(p, bytes([i]) * 8192)


def block_record(length, index, token=0):
    return struct.pack("<BIIQ", 1, length, index, token)


@pytest.mark.parametrize("record", [
    block_record(10, 16),
    block_record(10, 17),
    block_record(10, 2**32 - 1),
    block_record(8193, 0),
    block_record(2**32 - 1, 0),
    struct.pack("<BI", 0, 60) + bytes(51),
    b"hello",
], ids=["index-at-count", "index-above", "index-max", "len-8193", "len-max", "inline-60", "plain-send"])
def test_forged_records_are_refused_and_the_next_frame_arrives(q, scratch, record):
    ring = q.Ring(os.path.join(scratch, "r"), 16)
    p, c = ring.register_producer(), ring.register_consumer()
    assert ring.send_frame(p, b"m" * 100)  # the region exists
    assert ring.recv_frame(c) == b"m" * 100
    assert ring.send(p, record)
    with pytest.raises(OSError, match=r"(?m)^receiving a frame: IoError\(InvalidData\)$"):
        ring.recv_frame(c)
    assert ring.send_frame(p, b"n" * 4000)
    assert ring.recv_frame(c) == b"n" * 4000
    assert ring.recv_frame(c) is None


def test_observe_registers_the_ring(q, scratch):
    ring = q.Ring(os.path.join(scratch, "r"), 8)
    registration = ring.observe()
    try:
        with pytest.raises(ValueError, match="already observed"):
            ring.observe()
    finally:
        registration.close()


def test_runs_across_shapes(q, scratch):
    # Runs into each producer's ring of the Mpsc shape, and a receive run that
    # drains the Spsc backing walked before.
    ring = q.Ring(os.path.join(scratch, "r"), 8, max_producers=2)
    a, c = ring.register_producer(), ring.register_consumer()
    assert ring.send_many(a, [b"s0", b"s1"]) == 2  # Spsc
    b = ring.register_producer()
    assert ring.shape == "Mpsc"
    assert ring.send_many(a, [b"a%d" % i for i in range(10)]) == 8
    assert ring.send_many(b, [b"b0", b"b1"]) == 2
    with pytest.raises(OSError, match="(?m)^sending: PayloadTooLarge$"):
        ring.send_many(b, [b"b2", bytes(65), b"b3"])
    got = [item.rstrip(b"\0") for item in ring.recv_many(c, 100)]
    assert got[:2] == [b"s0", b"s1"]  # the walked backing first
    assert sorted(got[2:]) == sorted([b"a%d" % i for i in range(8)] + [b"b0", b"b1", b"b2"])
    with pytest.raises(OSError, match="(?m)^sending: PayloadTooLarge$"):
        ring.send_many(7, [b"x"])  # no ring for that producer in this shape


def test_registrations_of_a_process_whose_pid_was_handed_on_are_swept(q, scratch):
    """A process registers a producer and a consumer and exits; another takes its pid.
    Its registrations are swept all the same: the next consumer gets its id, and the
    ring goes back to one producer and one consumer."""
    path = os.path.join(scratch, "r")
    ring = q.Ring(path, 64, max_producers=4, max_consumers=4)
    p, c = ring.register_producer(), ring.register_consumer()
    gone = run_python(f"""
        import os, _quenlor as q
        ring = q.Ring.open({path!r}, 64, max_producers=4, max_consumers=4)
        print(ring.register_producer(), ring.register_consumer(), os.getpid())
        os._exit(0)  # registered for good
    """).stdout.split()
    assert gone[:2] == ["1", "1"]
    stranger = process_at_pid(int(gone[2]))
    try:
        assert ring.send(p, b"x") and ring.recv(c) == padded(b"x")  # the handle catches up
        assert ring.shape == "Spsc"
        assert q.Ring.open(path, 64, max_producers=4, max_consumers=4).register_consumer() == 1
    finally:
        stranger.kill()
        stranger.wait(60)
