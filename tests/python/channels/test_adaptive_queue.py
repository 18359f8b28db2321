"""AdaptiveQueue: a front-door queue that moves between a stamped ring and a work-stealing deque."""
import contextlib
import mmap
import os
import signal
import struct
import subprocess
import threading
import time

import pytest

from conftest import CHILD_HELPERS, run_python, start_python

SIZE_MESSAGE = "a value here is at most 52 bytes, got {}"
LATENCY_MESSAGE = "a latency is a number of seconds that is not negative"


@pytest.fixture
def path(scratch):
    return os.path.join(scratch, "q.bin")


@pytest.fixture
def queue(q, path):
    return q.AdaptiveQueue(path, capacity=8)


def siblings(path):
    stem = os.path.join(os.path.dirname(path.rstrip("/")), "q")
    return [stem + ".deque.bin", stem + ".ctl.bin", stem + ".pingen.bin", stem + ".wakers.bin",
            stem + ".ring.spsc.bin", stem + ".ring.peers.bin", stem + ".ring.ordering.bin"]


@pytest.mark.parametrize("name", ["q.bin", "q", "q/"])
def test_naming_from_the_stem_makes_nothing_at_the_path(q, scratch, name):
    path = os.path.join(scratch, name)
    queue = q.AdaptiveQueue(path)
    for sibling in siblings(os.path.join(scratch, "q.bin")):
        assert os.path.exists(sibling), sibling
    assert not os.path.exists(os.path.join(scratch, "q.bin"))
    del queue
    assert os.listdir(scratch) == []


def test_items_round_trip_in_both_shapes(q, queue):
    assert repr(queue) == "<quenlor.AdaptiveQueue shaped as a ring>"
    assert q.AdaptiveQueue.max_item_size == 52
    for shape in ("ring", "work_stealing"):
        queue.change_shape_to(shape)
        for item in (b"", b"x", bytes(range(52))):
            assert queue.send(item) is True
            assert queue.recv() == item
        assert queue.recv() is None
    assert repr(queue) == "<quenlor.AdaptiveQueue shaped as a work_stealing>"
    with pytest.raises(ValueError, match=SIZE_MESSAGE.format(53)):
        queue.send(bytes(53))
    with pytest.raises(TypeError):
        queue.send("text")
    with queue as same:
        assert same is queue


def test_constructor_refusals(q, path, scratch):
    for kwargs in ({"senders": 0}, {"readers": 0}):
        with pytest.raises(ValueError, match="a queue needs at least one sender and one reader"):
            q.AdaptiveQueue(path, **kwargs)
    for bad in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="auto_order is a number of inversions a second that is not negative"):
            q.AdaptiveQueue(path, auto_order=bad)
    with pytest.raises(ValueError, match="unknown ordering fifo, expected per_producer or global_fifo"):
        q.AdaptiveQueue(path, ordering="fifo")
    assert os.listdir(scratch) == []
    for capacity in (1000, 1, 0):
        with pytest.raises(OSError, match="opening the queue: "):
            q.AdaptiveQueue(path, capacity=capacity)
    q.AdaptiveQueue(path, auto_order=0)


def test_shape_moves_keep_the_order_and_step_the_generation(queue):
    queue.change_shape_to("ring")
    assert queue.shape_generation == 0
    for i in range(3):
        queue.send(b"r%d" % i)
    queue.change_shape_to("work_stealing")
    assert (queue.shape, queue.shape_generation) == ("work_stealing", 1)
    for i in range(3):
        queue.send(b"d%d" % i)
    assert queue.recv_many(0) == []
    assert queue.recv_many(4) == [b"r0", b"r1", b"r2", b"d0"]
    assert queue.recv_many() == [b"d1", b"d2"]
    with pytest.raises(ValueError, match="unknown shape deque, expected ring or work_stealing"):
        queue.change_shape_to("deque")


def test_full_deque_answers_false_and_counts_nothing(queue):
    queue.change_shape_to("work_stealing")
    for i in range(8):
        assert queue.send(b"x")
    assert queue.send(b"x") is False
    assert queue.traffic == (1, 0.0)
    start = time.monotonic()
    assert queue.send_for(b"y", 0.05) is False
    assert 0.045 <= time.monotonic() - start < 5


def test_send_many_counts_a_batch_and_checks_every_item_first(queue):
    assert queue.send_many([]) == 0
    assert queue.traffic == (1, 0.0)
    with pytest.raises(ValueError, match=SIZE_MESSAGE.format(60)):
        queue.send_many([b"a", bytes(60), b"b"])
    assert queue.recv() is None
    assert queue.send_many([b"a", b"b", b"c"]) == 3
    assert queue.traffic == (3, 1.0)
    with pytest.raises(TypeError):
        queue.send_many("abc")


def test_send_many_into_a_full_queue_returns_while_another_thread_drains(queue):
    got = []

    def drain():
        deadline = time.monotonic() + 30
        while len(got) < 100 and time.monotonic() < deadline:
            item = queue.recv_for(0.1)
            if item is not None:
                got.append(item)

    reader = threading.Thread(target=drain)
    reader.start()
    assert queue.send_many([b"%d" % i for i in range(100)]) == 100
    reader.join(30)
    assert got == [b"%d" % i for i in range(100)]


def test_timed_waits(q, path, queue):
    assert queue.recv_for(0) is None
    with pytest.raises(ValueError, match=LATENCY_MESSAGE):
        queue.recv_for(-1)
    threading.Timer(0.05, lambda: queue.send(b"late")).start()
    assert queue.recv_for(None) == b"late"
    other = q.AdaptiveQueue(path, capacity=8)
    started = time.monotonic()
    threading.Timer(0.05, lambda: other.send(b"elsewhere")).start()
    assert queue.recv_for(10) == b"elsewhere"
    assert time.monotonic() - started < 2


def test_maybe_change_shape_table(q, path):
    queue = q.AdaptiveQueue(path)
    assert queue.maybe_change_shape() is None
    for _ in range(8):
        queue.send(b"x")
    assert queue.maybe_change_shape() is None
    for _ in range(8):
        queue.send_many([b"a", b"b", b"c"])
    assert queue.maybe_change_shape() == "work_stealing"
    assert (queue.shape, queue.shape_generation) == ("work_stealing", 1)
    queue.recv_many(1024)
    for _ in range(100):
        queue.send(b"x")
    assert queue.maybe_change_shape() == "ring"
    assert queue.shape_generation == 2

    seven = q.AdaptiveQueue(os.path.join(os.path.dirname(path), "seven"))
    for _ in range(7):
        seven.send(b"x")
    seven.send_many([b"y"] * 8)
    assert seven.maybe_change_shape() == "work_stealing"

    singles = q.AdaptiveQueue(os.path.join(os.path.dirname(path), "singles"))
    for _ in range(8):
        singles.send_many([b"y"])
    assert singles.maybe_change_shape() is None


def test_ordering_is_shared_and_auto_order_follows_inversions(q, path):
    a = q.AdaptiveQueue(path)
    b = q.AdaptiveQueue(path)
    assert (a.ordering, a.inversions) == ("per_producer", 0)
    a.ordering = "global_fifo"
    assert b.ordering == "global_fifo"
    with pytest.raises(ValueError, match="unknown ordering fifo, expected per_producer or global_fifo"):
        a.ordering = "fifo"
    c = q.AdaptiveQueue(path, ordering="per_producer", auto_order=0.0)
    assert c.ordering == "per_producer"
    c.maybe_change_shape()  # no inversion yet: nothing moves
    assert c.ordering == "per_producer"


def test_build_and_drop_cycles_never_leak_an_item(q, path, scratch):
    for cycle in range(300):
        queue = q.AdaptiveQueue(path, capacity=8, readers=2)
        assert queue.recv() is None, cycle
        queue.send(b"%d" % cycle)
        if cycle % 2:
            queue.change_shape_to("work_stealing")
            queue.send(b"%d" % cycle)
        del queue
    assert os.listdir(scratch) == []



# Every name a queue makes: its own four files and its ring's six.
QUEUE_NAMES = ["deque", "ctl", "pingen", "wakers", "ring.spsc", "ring.vyukov", "ring.ordering", "ring.peers",
               "ring.mpsc.0", "ring.mpmc.0"]


@pytest.mark.parametrize("name", QUEUE_NAMES)
def test_a_drop_leaves_a_name_another_process_made_afresh(q, path, scratch, name):
    """A dropped queue removes a name only while it still holds the file the queue mapped:
    one another process of ours has made afresh there since stays, and the rest go."""
    queue = q.AdaptiveQueue(path, capacity=8)
    queue.send(b"x")
    made = os.path.join(scratch, f"q.{name}.bin")
    run_python("import os, sys\n"
               "os.unlink(sys.argv[1])\n"
               "with open(sys.argv[1], 'wb') as f: f.write(b'made afresh')\n", made)
    del queue
    assert os.listdir(scratch) == [os.path.basename(made)]
    with open(made, "rb") as f:
        assert f.read() == b"made afresh"


def item_of(i):
    length = i % 53
    return (i.to_bytes(4, "little") + bytes([i & 0xFF]) * 48)[:length] if length >= 4 else bytes([i & 0xFF]) * length


SENDER = """
import sys, _quenlor
path, n, toggle = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
queue = _quenlor.AdaptiveQueue(path, capacity=1024)
print("ready", flush=True)
sys.stdin.readline()
def item_of(i):
    length = i % 53
    return (i.to_bytes(4, "little") + bytes([i & 0xFF]) * 48)[:length] if length >= 4 else bytes([i & 0xFF]) * length
shapes = ("ring", "work_stealing")
for start in range(0, n, toggle):
    queue.change_shape_to(shapes[(start // toggle) % 2])
    for i in range(start, min(n, start + toggle)):
        item = item_of(i)
        if not queue.send(item) and not queue.send_for(item, 30):
            sys.exit("send_for timed out")
print("sent", queue.shape_generation, flush=True)
sys.stdin.readline()
"""

RECEIVER = """
import sys, _quenlor
path, n = sys.argv[1], int(sys.argv[2])
queue = _quenlor.AdaptiveQueue(path, capacity=1024)
print("ready", flush=True)
sys.stdin.readline()
def item_of(i):
    length = i % 53
    return (i.to_bytes(4, "little") + bytes([i & 0xFF]) * 48)[:length] if length >= 4 else bytes([i & 0xFF]) * length
i = 0
while i < n:
    batch = queue.recv_many(256)
    if not batch:
        item = queue.recv_for(30)
        if item is None:
            sys.exit(f"nothing arrived after item {i}")
        batch = [item]
    for item in batch:
        if item != item_of(i):
            sys.exit(f"item {i}: got {item!r}")
        i += 1
print("received", i, flush=True)
"""


def test_a_million_items_between_processes_while_the_shape_toggles(path):
    n = 1_000_000
    receiver = start_python(RECEIVER, path, n, stdin=-1)
    sender = None
    try:
        assert receiver.stdout.readline().strip() == "ready"
        # Built after the receiver, so the deque it empties is still empty.
        sender = start_python(SENDER, path, n, 10_000, stdin=-1)
        assert sender.stdout.readline().strip() == "ready"
        receiver.stdin.write("go\n")
        receiver.stdin.flush()
        sender.stdin.write("go\n")
        sender.stdin.flush()
        out, err = receiver.communicate(timeout=240)
        assert receiver.returncode == 0, err
        assert out.strip() == f"received {n}"
        assert sender.stdout.readline().split() == ["sent", "99"]
    finally:
        receiver.kill()
        if sender is not None:
            sender.kill()


THIRD = """
import sys, _quenlor
queue = _quenlor.AdaptiveQueue(sys.argv[1], capacity=1024)
print("built", flush=True)
sys.stdin.readline()
"""


def test_a_third_process_building_a_handle_while_items_wait_in_the_ring(q, path):
    receiver = start_python(RECEIVER, path, 500, stdin=-1)
    third = None
    try:
        assert receiver.stdout.readline().strip() == "ready"
        queue = q.AdaptiveQueue(path, capacity=1024)
        for i in range(500):
            assert queue.send(item_of(i))
        third = start_python(THIRD, path, stdin=-1)
        assert third.stdout.readline().strip() == "built"
        receiver.stdin.write("go\n")
        receiver.stdin.flush()
        out, err = receiver.communicate(timeout=60)
        assert receiver.returncode == 0, err
        assert out.strip() == "received 500"
        third.stdin.write("done\n")
        third.stdin.flush()
        assert third.wait(30) == 0
    finally:
        receiver.kill()
        if third is not None:
            third.kill()


NUMBERED_SENDER = """
import sys, _quenlor
path, who, n, shape = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
queue = _quenlor.AdaptiveQueue(path, capacity=256)
print("ready", flush=True)
sys.stdin.readline()
if shape == "toggle":
    for i in range(n):
        if i % 1000 == 0:
            queue.change_shape_to(("ring", "work_stealing")[(i // 1000 + who) % 2])
        if not queue.send_for(who.to_bytes(4, "little") + i.to_bytes(4, "little"), 30):
            sys.exit("send_for timed out")
else:
    queue.change_shape_to(shape)
    for i in range(n):
        if not queue.send_for(who.to_bytes(4, "little") + i.to_bytes(4, "little"), 30):
            sys.exit("send_for timed out")
print("sent", flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("senders, shape", [(2, "ring"), (4, "ring"), (2, "work_stealing"), (3, "toggle")])
def test_several_sending_processes_lose_nothing(q, path, senders, shape):
    # Every send that answered True arrives, once; in one shape each sender's items
    # come in its order (moves made by several senders at once may reorder items
    # sent on either side of them, never lose one).
    n = 30_000
    seen = [set() for _ in range(senders)]
    queue = q.AdaptiveQueue(path, capacity=256)
    procs = [start_python(NUMBERED_SENDER, path, who, n, shape, stdin=-1) for who in range(senders)]
    try:
        for proc in procs:
            assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        for proc in procs:
            proc.stdin.write("go\n")
            proc.stdin.flush()
        next_of = [0] * senders
        deadline = time.monotonic() + 120
        while sum(next_of) < senders * n:
            assert time.monotonic() < deadline, f"received {next_of} of {n} each"
            for item in queue.recv_many(256) or [queue.recv_for(1.0)]:
                if item is None:
                    continue
                who, i = int.from_bytes(item[:4], "little"), int.from_bytes(item[4:], "little")
                if shape == "toggle":
                    assert i not in seen[who], f"sender {who}: item {i} twice"
                    seen[who].add(i)
                else:
                    assert i == next_of[who], f"sender {who}: item {i} where {next_of[who]} was due"
                next_of[who] += 1
        assert queue.recv_for(0.05) is None
        for proc in procs:
            assert proc.stdout.readline().strip() == "sent", proc.stderr.read()
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()


BUSY_SENDER = """
import sys, _quenlor
queue = _quenlor.AdaptiveQueue(sys.argv[1], capacity=8)
queue.change_shape_to(sys.argv[2])
print("ready", flush=True)
while True:
    queue.send(b"busy")  # mostly False: nobody receives, but each call takes the senders' turn
"""

SURVIVOR = """
import sys, _quenlor
queue = _quenlor.AdaptiveQueue(sys.argv[1], capacity=8)
for _ in range(100):
    queue.send(b"after")
print("sent", flush=True)
"""


@pytest.mark.parametrize("shape", ["ring", "work_stealing"])
def test_a_sender_killed_inside_a_send_holds_nobody_up(path, shape):
    # Killed again and again in a tight loop of sends, a sender dies holding the
    # senders' turn more often than not; the next process's sends go on within
    # milliseconds (the turn taken over once the holder is seen to have ended).
    for _ in range(4):
        busy = start_python(BUSY_SENDER, path, shape)
        try:
            assert busy.stdout.readline() == "ready\n", busy.stderr.read()
            time.sleep(0.05)
        finally:
            busy.kill()
            busy.wait()
        assert run_python(SURVIVOR, path, timeout=60).stdout == "sent\n"


@contextlib.contextmanager
def a_stopped_holder_of_the_senders_turn(path):
    """A sender stopped (alive) inside its send, keeping the senders' turn for as long as
    it is stopped: the turn words of "q.wakers.bin" name a stopped process as a send names
    itself, by its pid and start time (field 22 of its stat). Killed when the block ends,
    after which the turn is taken over."""
    holder = subprocess.Popen(["sleep", "300"])
    try:
        os.kill(holder.pid, signal.SIGSTOP)
        with open(f"/proc/{holder.pid}/stat") as f:
            start = int(f.read().rsplit(")", 1)[1].split()[19])
        with open(os.path.join(os.path.dirname(path), "q.wakers.bin"), "r+b") as f, mmap.mmap(f.fileno(), 64) as m:
            struct.pack_into("<QQ", m, 16, holder.pid, start)
        yield
    finally:
        holder.kill()
        holder.wait(timeout=60)


TIMED_SENDS = """
import sys, time, _quenlor
queue = _quenlor.AdaptiveQueue(sys.argv[1], capacity=8)
for timeout in (0, 0.05):
    start = time.monotonic()
    sent = queue.send_for(b"late", timeout)
    print(sent, time.monotonic() - start, flush=True)
"""


def test_a_timed_send_answers_at_its_timeout_while_a_stopped_process_holds_the_senders_turn(q, path):
    """Every other send waits for the holder of the senders' turn; `send_for` answers False
    at its timeout all the same (0: after one try), as on a full queue, and sends nothing."""
    queue = q.AdaptiveQueue(path, capacity=8)
    with a_stopped_holder_of_the_senders_turn(path):
        # In a process of its own: a wait that never read its deadline would hang this one.
        answers = run_python(TIMED_SENDS, path, timeout=30).stdout.split("\n")[:2]
        for line in answers:
            sent, took = line.split()
            assert sent == "False" and float(took) < 2.0, answers
        assert queue.recv() is None
    # Its process gone, the turn is taken over.
    assert queue.send_for(b"after", 5.0) and queue.recv() == b"after"


PLAIN_SEND = CHILD_HELPERS + """
import sys, _quenlor
queue = _quenlor.AdaptiveQueue(sys.argv[1], capacity=8)
print(interrupted(lambda: queue.send(b"late")))
"""


def test_a_send_waiting_for_the_senders_turn_lets_the_interpreter_go(q, path):
    """A plain send behind the holder of the senders' turn waits for it detached from the
    interpreter: another thread of its process runs Python (and collects) meanwhile, and
    Ctrl-C from it ends the send with nothing sent."""
    queue = q.AdaptiveQueue(path, capacity=8)
    with a_stopped_holder_of_the_senders_turn(path):
        # In a process of its own: a send that kept the interpreter would hang this one.
        took = float(run_python(PLAIN_SEND, path, timeout=30).stdout)
        assert took < 5
        assert queue.recv() is None
