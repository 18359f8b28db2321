"""The limits every class over the adaptive ring keeps (Ring, CapacityRing, LocaleRing,
AdaptiveQueue): ids and counts no registration can reach are refused before anything is
touched or made, and a damaged peer table cannot make a teardown run on."""
import os

import pytest

from conftest import run_python

PRODUCER_IDS = "producer {} is not an id a registration hands out; producer ids run from 0 to 4095"
CONSUMER_IDS = "consumer {} is not an id a registration hands out; consumer ids run from 0 to 255"
MAX_PRODUCERS = "max_producers is at most 4096, the number of producer ids"
MAX_CONSUMERS = "max_consumers is at most 256, the number of consumer ids"


RINGS = {
    "Ring": lambda q, p, **kw: q.Ring(p, 8, **kw),
    "Ring.open": lambda q, p, **kw: q.Ring.open(p, 8, **kw),
    "CapacityRing": lambda q, p, **kw: q.CapacityRing(p, 8, **kw),
    "CapacityRing.open": lambda q, p, **kw: q.CapacityRing.open(p, 8, **kw),
    "LocaleRing": lambda q, p, **kw: q.LocaleRing(p, 8, **kw),
    "LocaleRing.open": lambda q, p, **kw: q.LocaleRing.open(p, 8, **kw),
}


@pytest.mark.parametrize("make", RINGS)
@pytest.mark.parametrize("counts, message", [
    (dict(max_producers=4097), MAX_PRODUCERS),
    (dict(max_producers=2**32), MAX_PRODUCERS),
    (dict(max_consumers=257), MAX_CONSUMERS),
    (dict(max_producers=2**63, max_consumers=2**31), MAX_PRODUCERS),
])
def test_counts_past_the_ids_make_nothing(q, scratch, unique_path, make, counts, message):
    with pytest.raises(ValueError) as e:
        RINGS[make](q, unique_path, **counts)
    assert str(e.value) == message
    assert os.listdir(scratch) == []


@pytest.mark.parametrize("readers", [257, 2**31])
def test_a_queue_with_more_readers_than_consumer_ids_makes_nothing(q, scratch, readers):
    with pytest.raises(ValueError) as e:
        q.AdaptiveQueue(os.path.join(scratch, "q.bin"), capacity=8, readers=readers)
    assert str(e.value) == "readers is at most 256, the number of consumer ids"
    assert os.listdir(scratch) == []


@pytest.mark.parametrize("kind", ["Ring", "CapacityRing", "LocaleRing"])
def test_ids_no_registration_hands_out_are_refused_untouched(q, unique_path, kind):
    ring = RINGS[kind](q, unique_path)
    p, c = ring.register_producer(), ring.register_consumer()
    assert ring.send(p, b"queued")
    calls = [
        (lambda: ring.send(4096, b"x"), PRODUCER_IDS.format(4096)),
        (lambda: ring.send(2**31, b"x"), PRODUCER_IDS.format(2**31)),
        (lambda: ring.send(2**63, b"x"), PRODUCER_IDS.format(2**63)),
        (lambda: ring.send_many(4096, [b"x"]), PRODUCER_IDS.format(4096)),
        (lambda: ring.recv(256), CONSUMER_IDS.format(256)),
        (lambda: ring.recv_many(2**31, 4), CONSUMER_IDS.format(2**31)),
    ]
    if kind == "Ring":
        calls += [
            (lambda: ring.send_buffer(4096, b"xy", 1), PRODUCER_IDS.format(4096)),
            (lambda: ring.send_frame(4096, b"x" * 100), PRODUCER_IDS.format(4096)),
            (lambda: ring.recv_frame(256), CONSUMER_IDS.format(256)),
            (lambda: ring.ordered_receiver(2**31), CONSUMER_IDS.format(2**31)),
        ]
    for call, message in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    # Nothing went in or came out; the last ids of all are an answer like any other.
    assert ring.send(4095, b"last") and ring.recv(255) is None
    assert ring.recv(c)[:6] == b"queued"


# A peer table that keeps its magic but says 2**32 - 1 rings are published, every
# count at its largest, and the first producer ids taken.
DAMAGE = b"\xff" * 56

TEARDOWNS = {
    "AdaptiveQueue": ("""
        q = _quenlor.AdaptiveQueue(path + ".bin", capacity=8)
        tables = [path + ".ring.peers.bin"]
    """, """
        assert q.send(b"item") and q.recv() == b"item"
    """),
    "LocaleRing": ("""
        import glob
        q = _quenlor.LocaleRing(path, 8, max_producers=257)  # an id beyond the damaged ones
        tables = [path + ".locale.file.ring.peers.bin",
                  *glob.glob("/dev/shm/quenlor_locale_" + os.path.basename(path) + "_*_peers")]
        assert len(tables) == 2
    """, """
        p, c = q.register_producer(), q.register_consumer()
        for place in ("file", "shmfs", "anon"):
            q.migrate_to(place)
            assert q.send(p, b"item") and q.recv(c)[:4] == b"item"
    """),
}


@pytest.mark.parametrize("kind", TEARDOWNS)
def test_a_damaged_peer_table_cannot_make_the_drop_run_on(scratch, unique_path, kind):
    """The drop removes what the handle holds and what it finds beyond that, never the
    count the table states: it ends at once, and nothing of the ring is left."""
    build, use = TEARDOWNS[kind]
    path = unique_path
    out = run_python(f"""
        import os, textwrap, _quenlor
        path = {path!r}
        exec(textwrap.dedent({build!r}))
        for table in tables:
            with open(table, "r+b") as f:
                assert f.read(4) == b"REEP"
                f.seek(8)
                f.write({DAMAGE!r})
        exec(textwrap.dedent({use!r}))
        del q
        print(sorted(os.listdir({scratch!r})))
        print(sorted(n for n in os.listdir("/dev/shm") if os.path.basename(path) in n))
    """, timeout=60).stdout
    assert out.splitlines() == ["[]", "[]"]
