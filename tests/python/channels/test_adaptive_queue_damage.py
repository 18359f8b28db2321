"""AdaptiveQueue: damaged files, refusals across processes, the drop's complaint, and
handles that come and go while items wait."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import CHILD_HELPERS, run_python, start_python


@pytest.fixture
def path(scratch):
    return os.path.join(scratch, "q.bin")


def sibling(path, suffix):
    return os.path.join(os.path.dirname(path), "q" + suffix)


def overwrite(file, offset, data):
    """Writes through the file: every handle's shared mapping sees it at once."""
    with open(file, "r+b") as f:
        f.seek(offset)
        f.write(data)


def record_at(path, item):
    """(file, offset) of the one record holding `item`, in whichever of the queue's
    files it waits: a record is a u32 length and the item's bytes."""
    needle = len(item).to_bytes(4, "little") + item
    scratch = os.path.dirname(path)
    found = []
    for name in os.listdir(scratch):
        with open(os.path.join(scratch, name), "rb") as f:
            data = f.read()
        found += [(os.path.join(scratch, name), i) for i in range(len(data)) if data.startswith(needle, i)]
    assert len(found) == 1, found
    return found[0]


# ---- damaged files: what a receive or a send says, and that the queue goes on ----------

@pytest.mark.parametrize("shape", ["ring", "work_stealing"])
@pytest.mark.parametrize("length", [53, 0xFFFFFFFF])
def test_a_damaged_record_is_taken_out_and_reported(q, path, shape, length):
    queue = q.AdaptiveQueue(path, capacity=8)
    queue.change_shape_to(shape)
    for item in (b"before", b"damage-me", b"after"):
        assert queue.send(item)
    assert queue.recv() == b"before"
    file, offset = record_at(path, b"damage-me")
    overwrite(file, offset, length.to_bytes(4, "little"))
    with pytest.raises(OSError, match="receiving: marshal: InvalidEncoding"):
        queue.recv()
    assert queue.recv() == b"after"
    assert queue.recv() is None


def test_recv_many_answers_the_items_before_a_damaged_record_and_raises_next(q, path):
    queue = q.AdaptiveQueue(path, capacity=8)
    for item in (b"one", b"two", b"damage-me", b"three"):
        queue.send(item)
    file, offset = record_at(path, b"damage-me")
    overwrite(file, offset, (99).to_bytes(4, "little"))
    assert queue.recv_many(10) == [b"one", b"two"]
    with pytest.raises(OSError, match="receiving: marshal: InvalidEncoding"):
        queue.recv_many(10)
    assert queue.recv_many(10) == [b"three"]


def test_a_damaged_shape_tag_refuses_sends_and_drains_the_ring_first(q, path):
    queue = q.AdaptiveQueue(path, capacity=8)
    queue.send(b"waiting")
    overwrite(sibling(path, ".ctl.bin"), 8, (7).to_bytes(4, "little"))
    assert queue.shape == "ring"
    assert repr(queue) == "<quenlor.AdaptiveQueue shaped as a ring>"
    with pytest.raises(OSError, match="sending: transport: Other"):
        queue.send(b"x")
    with pytest.raises(OSError, match="sending: transport: Other"):
        queue.send_many([b"x"])
    assert queue.traffic == (1, 0.0)  # a failed call counts nothing
    assert queue.recv() == b"waiting"
    with pytest.raises(OSError, match="receiving: transport: Other"):
        queue.recv()
    queue.change_shape_to("work_stealing")
    assert queue.send(b"mended") and queue.recv() == b"mended"


def test_a_damaged_ordering_mode_is_answered_and_the_items_stay(path, scratch):
    """The ring's ordering mode word written over under a queue in use: a receive and the
    ordering getter answer OSError (the queue's Other, with a note of the cause) rather
    than the panic exception, the repr stays quiet, and the item waits for the mended
    word. In a child, so that a panic fails the test cleanly."""
    out = run_python(CHILD_HELPERS + """
import json, sys, _quenlor as q
queue = q.AdaptiveQueue(sys.argv[1], capacity=8)
assert queue.send(b"kept")
poke(sys.argv[2], 8, 7)
got = {"recv": answer(queue.recv), "ordering": answer(lambda: queue.ordering), "repr": answer(lambda: repr(queue))}
poke(sys.argv[2], 8, 0)
got["mended"] = answer(queue.recv)
print(json.dumps(got))
""", path, sibling(path, ".ring.ordering.bin"), timeout=60).stdout
    got = json.loads(out)
    cause = "the queue's ring files hold what no queue writes (its ordering mode word, say); make the queue afresh"
    assert got["recv"] == ["OSError", "receiving: transport: Other", [cause]]
    assert got["ordering"] == ["OSError", "reading the ordering: transport: Other", [cause]]
    assert got["repr"] == ["answered", repr("<quenlor.AdaptiveQueue shaped as a ring>")]
    assert got["mended"] == ["answered", repr(b"kept")]


def test_a_constructor_refused_at_its_waker_file_leaves_nothing_of_its_own(q, path, scratch):
    wakers = sibling(path, ".wakers.bin")
    with open(wakers, "wb") as f:
        f.write(b"not a waker file")
    with pytest.raises(OSError, match="opening the queue: io: wakers: LayoutMismatch"):
        q.AdaptiveQueue(path, capacity=8)
    assert os.listdir(scratch) == ["q.wakers.bin"]
    assert open(wakers, "rb").read() == b"not a waker file"


# ---- the drop ----------------------------------------------------------------------------

def test_a_file_the_drop_cannot_remove_is_named_on_stderr_and_the_drop_goes_on(q, path, scratch, capfd):
    queue = q.AdaptiveQueue(path, capacity=8)
    ctl, pingen = sibling(path, ".ctl.bin"), sibling(path, ".pingen.bin")
    if shutil.which("chattr") is None or subprocess.run(["chattr", "+i", ctl], capture_output=True).returncode:
        pytest.skip("no immutable files here (root and a file system that keeps the flag)")
    try:
        os.unlink(pingen)
        os.mkdir(pingen)  # not the drop's to remove: left, and nothing to say
        os.unlink(sibling(path, ".deque.bin"))  # gone already: nothing to say
        del queue
        err = capfd.readouterr().err
        assert err.splitlines() == [f"quenlor: adaptive ipc file {ctl} not removed: Operation not permitted (os error 1)"]
        assert sorted(os.listdir(scratch)) == ["q.ctl.bin", "q.pingen.bin"]
    finally:
        subprocess.run(["chattr", "-i", ctl], check=True)


# ---- handles and processes that come and go ----------------------------------------------

SEND_AND_LEAVE = """
import os, sys, _quenlor
queue = _quenlor.AdaptiveQueue(sys.argv[1], capacity=1024)
print("built", flush=True)
sys.stdin.readline()
for i in range(int(sys.argv[2])):
    assert queue.send(b"%d" % i)
sys.stdout.flush()
if sys.argv[3] == "crash":
    os._exit(0)  # no drop: the registrations die with the process
"""


@pytest.mark.parametrize("leaving", ["drop", "crash"])
def test_items_outlive_a_sender_built_before_the_receiver(q, path, leaving):
    sender = start_python(SEND_AND_LEAVE, path, 500, leaving, stdin=-1)
    try:
        assert sender.stdout.readline().strip() == "built"
        receiver = q.AdaptiveQueue(path, capacity=1024)  # registered after the sender
        sender.stdin.write("go\n")
        sender.stdin.flush()
        assert sender.wait(60) == 0
        got = []
        while (item := receiver.recv()) is not None:
            got.append(item)
        assert got == [b"%d" % i for i in range(500)]
    finally:
        sender.kill()


def test_items_outlive_a_sending_handle_dropped_in_this_process(q, path):
    sender = q.AdaptiveQueue(path, capacity=64)
    receiver = q.AdaptiveQueue(path, capacity=64)
    for i in range(50):
        sender.send(b"%d" % i)
    assert receiver.recv_many(10) == [b"%d" % i for i in range(10)]
    del sender
    assert receiver.recv_many(100) == [b"%d" % i for i in range(10, 50)]


def test_the_first_receiving_handle_keeps_the_ring_until_it_goes(q, path):
    sender, first = q.AdaptiveQueue(path), q.AdaptiveQueue(path)
    for i in range(5):
        sender.send(b"%d" % i)
    assert first.recv_many(2) == [b"0", b"1"]
    second = q.AdaptiveQueue(path)
    assert second.recv_many(10) == []
    del first
    assert second.recv_many(10) == [b"2", b"3", b"4"]
    sender.send(b"after")
    assert second.recv() == b"after"


DRAIN_ONE = """
import sys, _quenlor
queue = _quenlor.AdaptiveQueue(sys.argv[1], capacity=64, ordering="global_fifo")
print(queue.recv_for(30), flush=True)
sys.stdin.readline()
"""


def test_global_fifo_serves_one_receiving_process(q, path):
    queue = q.AdaptiveQueue(path, capacity=64, ordering="global_fifo")
    drainer = start_python(DRAIN_ONE, path, stdin=-1)
    try:
        queue.send(b"first")
        assert drainer.stdout.readline().strip() == "b'first'"
        queue.send(b"second")
        with pytest.raises(OSError, match="receiving: transport: Other"):
            queue.recv()
        drainer.stdin.write("done\n")
        drainer.stdin.flush()
        assert drainer.wait(30) == 0
    finally:
        drainer.kill()


def test_auto_order_zero_moves_to_global_fifo_once_an_inversion_is_counted(q, path):
    queue = q.AdaptiveQueue(path, auto_order=0.0)
    queue.maybe_change_shape()
    assert queue.ordering == "per_producer"
    # Another consumer of the ring counts its inversions in the shared header
    # (u64 at offset 16 of the ordering file), which is what the check reads.
    overwrite(sibling(path, ".ring.ordering.bin"), 16, (3).to_bytes(8, "little"))
    assert queue.inversions == 3
    queue.maybe_change_shape()
    assert queue.ordering == "global_fifo"
    assert q.AdaptiveQueue(path).ordering == "per_producer"  # a constructor applies its own

    watcher = q.AdaptiveQueue(path, auto_order=None)
    overwrite(sibling(path, ".ring.ordering.bin"), 16, (9).to_bytes(8, "little"))
    watcher.maybe_change_shape()
    assert watcher.ordering == "per_producer"
