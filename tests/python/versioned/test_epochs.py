import os
import signal

import pytest

from conftest import start_python


@pytest.fixture
def epochs(q, scratch):
    return q.Epochs(os.path.join(scratch, "e"), 4)


def test_fresh_table_and_advance(epochs):
    assert (epochs.now, epochs.capacity, epochs.open_tickets) == (0, 4, 0)
    assert epochs.advance() == 1
    assert epochs.now == 1


def test_a_ticket_holds_now_below_its_epoch(epochs):
    assert epochs.claim_ticket() == (0, 1)
    assert epochs.now == 0
    assert epochs.advance() == 2
    assert epochs.now == 0
    assert epochs.open_tickets == 1
    assert repr(epochs) == "<quenlor.Epochs at 0 with 1 open tickets>"
    assert epochs.publish_ticket(0) is None
    assert epochs.now == 2


@pytest.mark.parametrize(
    "order, after_first",
    [((1, 0), 0),   # the later ticket first: the earlier still holds now at 0
     ((0, 1), 1)],  # the earlier first: the later holds now one below its epoch 2
)
def test_two_tickets_published_in_either_order(epochs, order, after_first):
    assert [epochs.claim_ticket() for _ in range(2)] == [(0, 1), (1, 2)]
    assert epochs.now == 0
    epochs.publish_ticket(order[0])
    assert epochs.now == after_first
    epochs.publish_ticket(order[1])
    assert epochs.now == 2 and epochs.open_tickets == 0


def test_publishing_a_free_slot_is_harmless_and_a_slot_past_the_row_is_refused(epochs):
    assert epochs.publish_ticket(3) is None
    assert epochs.open_tickets == 0
    with pytest.raises(ValueError, match=r"^slot 4 is beyond the table's 4 slots$"):
        epochs.publish_ticket(4)
    with pytest.raises(OverflowError):
        epochs.publish_ticket(-1)


def test_free_dead_ticket_of_a_live_or_unknown_epoch_answers_false(epochs):
    _, epoch = epochs.claim_ticket()
    assert epochs.free_dead_ticket(epoch) is False  # this process holds it
    assert epochs.free_dead_ticket(epoch + 5) is False
    assert epochs.free_dead_ticket(2**64 - 1) is False
    assert epochs.dead_tickets() == []
    assert epochs.open_tickets == 1


def test_tickets_exhausted_even_with_dead_holders_then_freed(q, scratch):
    path = os.path.join(scratch, "e")
    e = q.Epochs(path, 2)
    holder = start_python(
        """
        import sys, time, _quenlor
        e = _quenlor.Epochs(sys.argv[1], 2)
        print(e.claim_ticket(), e.claim_ticket(), flush=True)
        time.sleep(60)
        """,
        path,
    )
    try:
        assert holder.stdout.readline().strip() == "(0, 1) (1, 2)"
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=30)
    with pytest.raises(OSError, match=r"(?m)^claiming a ticket: TicketsExhausted$"):
        e.claim_ticket()
    assert e.dead_tickets() == [1, 2]
    assert e.now == 0
    assert e.free_dead_ticket(2) is True
    assert e.free_dead_ticket(2) is False
    assert e.dead_tickets() == [1]
    assert e.claim_ticket() == (1, 3)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda q, p: q.Epochs(p, 8), "opening the epochs: LayoutMismatch"),
        (lambda q, p: q.Epochs.open(p, 8), "attaching to the epochs: LayoutMismatch"),
        (lambda q, p: q.Epochs.open(p, 0), "attaching to the epochs: LayoutMismatch"),
        (lambda q, p: q.Epochs.open(p + ".missing", 16), "attaching to the epochs: IoError(NotFound)"),
    ],
)
def test_capacity_mismatch_and_missing_file(q, scratch, make, message):
    path = os.path.join(scratch, "e")
    q.Epochs(path, 16)
    with pytest.raises(OSError) as raised:
        make(q, path)
    assert str(raised.value) == message


def test_capacity_zero_touches_no_file(q, scratch):
    path = os.path.join(scratch, "e")
    with pytest.raises(ValueError, match=r"(?m)^capacity must be at least one$"):
        q.Epochs(path, 0)
    assert os.listdir(scratch) == []


def test_open_shares_the_table(q, scratch):
    path = os.path.join(scratch, "e")
    a = q.Epochs(path, 4)
    a.advance()
    b = q.Epochs.open(path, 4)
    assert b.claim_ticket() == (0, 2)
    assert (a.now, a.open_tickets) == (1, 1)
    with open(path, "rb") as f:
        assert f.read(8) == b"2_SHCOPE"
    assert os.path.getsize(path) == 64 + 128 * 4


def test_arguments_are_checked_by_name(q, scratch):
    with pytest.raises(TypeError):
        q.Epochs(os.path.join(scratch, "e"), "4")
    e = q.Epochs(os.path.join(scratch, "e"), 4)
    with pytest.raises(TypeError):
        e.free_dead_ticket(1.5)
    assert not hasattr(e, "flush") and not hasattr(e, "__enter__") and not hasattr(e, "observe")


# The calls that wait while a process stands half-way through claiming a ticket: each
# child builds its structure on the table at sys.argv[1] (16 slots), prints "ready"
# once the half-made claim is in place (the test plants it), then makes the call.
WAITERS = {
    "Epochs.now": ("e = _quenlor.Epochs(path, 16)", "e.now"),
    "VersionedMap.pin": ("m = _quenlor.VersionedMap(path + '.map', 8, path)", "m.pin()"),
    "VersionedMap.sweep": ("m = _quenlor.VersionedMap(path + '.map', 8, path)", "m.sweep()"),
    "LanedMap.pin": ("m = _quenlor.LanedMap(os.path.dirname(path), lanes=1)", "m.pin()"),
    "LanedMap.sweep": ("m = _quenlor.LanedMap(os.path.dirname(path), lanes=1)", "m.sweep()"),
    "VersionedSlab.pin": ("s = _quenlor.VersionedSlab(path + '.slab', 1, path)", "s.pin()"),
    "VersionedSlab.set on a full slot": (
        "s = _quenlor.VersionedSlab(path + '.slab', 1, path)\n"
        "for v in (b'1', b'2', b'3', b'4'): s.set(0, v)",
        "s.set(0, b'5')",
    ),
}


@pytest.mark.parametrize("name", sorted(WAITERS))
def test_ctrl_c_stops_a_wait_for_a_stopped_claimer(q, scratch, name):
    """A process stopped (SIGSTOP) half-way through claiming a ticket holds every call
    that needs the published epoch: each waits for it rather than judge it dead, and
    Ctrl-C stops the wait at once. Once the claimer has gone, the next call goes on."""
    import subprocess, struct, sys, time
    path = os.path.join(scratch, "shared.epochs")  # a laned map's table too, in its directory
    setup, call = WAITERS[name]
    claimer = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    waiter = start_python(
        f"""
        import os, sys, time, _quenlor
        path = sys.argv[1]
        {setup.replace(chr(10), chr(10) + '        ')}
        print("ready", flush=True)
        assert sys.stdin.readline() == "go\\n"
        start = time.monotonic()
        try:
            {call}
            print("answered", flush=True)
        except KeyboardInterrupt:
            print(f"interrupted {{time.monotonic() - start:.3f}}", flush=True)
        """,
        path, stdin=subprocess.PIPE,
    )
    try:
        assert waiter.stdout.readline() == "ready\n", waiter.stderr.read()
        os.kill(claimer.pid, signal.SIGSTOP)
        ticket = 64 + 64 * 16 + 64 * 3  # ticket slot 3: marker "being claimed", the claimer's pid
        with open(path, "r+b") as f:
            f.seek(ticket)
            f.write(struct.pack("<QQ", 2**64 - 1, claimer.pid))
        waiter.stdin.write("go\n")
        waiter.stdin.flush()
        time.sleep(0.5)  # inside the wait: it cannot answer while the claimer is stopped
        assert waiter.poll() is None
        waiter.send_signal(signal.SIGINT)
        out, err = waiter.communicate(timeout=30)
        assert waiter.returncode == 0, err
        assert out.startswith("interrupted"), out
        with open(path, "rb") as f:  # a stopped claimer is alive: its claim stays
            f.seek(ticket)
            assert struct.unpack("<QQ", f.read(16)) == (2**64 - 1, claimer.pid)
    finally:
        if waiter.poll() is None:
            waiter.kill()
        claimer.kill()
        claimer.wait(timeout=30)
    assert q.Epochs.open(path, 16).now >= 0  # the dead claimer's slot is swept; nothing waits


def test_a_dead_readers_pin_holds_nothing_back(q, scratch):
    """A reader killed while it holds a pin would keep the horizon at its epoch until
    every pin slot filled up: the structures sharing the table free its slot themselves
    where it holds something back (a slot's versions, a tombstone a sweep would take)."""
    epochs = os.path.join(scratch, "e")
    slab = q.VersionedSlab(os.path.join(scratch, "s"), 1, epochs)
    index = q.VersionedMap(os.path.join(scratch, "m"), 8, epochs)
    slab.set(0, b"0")
    index.insert(7, 70)
    reader = start_python(
        """
        import sys, time, _quenlor
        pin = _quenlor.VersionedSlab.open(sys.argv[1], 1, sys.argv[2]).pin()
        print(pin.epoch, flush=True)
        time.sleep(600)
        """,
        os.path.join(scratch, "s"), epochs,
    )
    try:
        pinned = int(reader.stdout.readline())
        index.remove(7)
        assert index.sweep() == 0  # the reader still sees key 7
    finally:
        reader.send_signal(signal.SIGKILL)
        reader.wait(timeout=30)
    for v in (b"1", b"2", b"3"):
        slab.set(0, v)
    slab.set(0, b"4")  # all four kept versions were seen by the dead pin alone
    assert [h[0] for h in slab.history(0)] == [b"4"]
    assert index.sweep() == 1 and len(index) == 0
    assert pinned < q.Epochs.open(epochs, 16).now
