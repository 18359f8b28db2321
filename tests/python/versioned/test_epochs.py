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
    with pytest.raises(OSError, match=r"^claiming a ticket: TicketsExhausted$"):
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
    with pytest.raises(ValueError, match="^capacity must be at least one$"):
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
