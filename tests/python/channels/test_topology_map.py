"""TopologyMap: counts of who sends to whom in a shared file, and the shape read off them."""
import os

import pytest

from conftest import assert_refused, run_python, start_python


def test_the_worked_vectors(q, scratch):
    path = os.path.join(scratch, "t")
    m = q.TopologyMap(path, 4)
    assert (m.recommend(), m.published_recommendation()) == ("point_to_point", "point_to_point")
    assert (m.recommendation_epoch, m.broadcast_root, m.busiest_sender) == (0, 0, (0, 0))
    for r in (1, 2, 3):
        m.record_send(0, r)
    assert m.busiest_sender == (0, 3)
    assert m.recommend() == "broadcast_tree"
    assert m.publish_recommendation() == "broadcast_tree"
    assert (m.broadcast_root, m.recommendation_epoch) == (0, 1)
    for s in (1, 2, 3):
        m.record_send(s, 0)
    assert m.fan_in(0) == 3
    assert m.busiest_receiver == (0, 3)
    assert m.recommend() == "all_to_all_mesh"
    assert m.published_recommendation() == "broadcast_tree"  # not published yet
    assert repr(m) == "<quenlor.TopologyMap 4 participants, 6 sends, looks all_to_all_mesh>"
    with m as same:
        assert same is m


def test_counts_ties_and_range(q, scratch):
    m = q.TopologyMap(os.path.join(scratch, "t"), 4)
    assert m.record_send(0, 1) == 1
    assert m.record_send(0, 1) == 2
    assert m.total_sends == 2
    m.record_send(2, 3)
    assert m.busiest_sender == (0, 1)  # a tie goes to the lower number
    with pytest.raises(OSError) as e:
        m.record_send(4, 0)
    assert str(e.value) == "recording a send: NodeIndexOutOfBounds"
    assert m.fan_out(4) == 0 and m.fan_in(4) == 0
    with pytest.raises(OSError, match="recording a send: NodeIndexOutOfBounds"):
        m.record_many([(1, 2), (9, 0), (3, 1)])
    assert (m.fan_out(1), m.fan_out(3), m.total_sends) == (1, 0, 4)
    assert m.record_many([]) == 0
    with pytest.raises(TypeError):
        m.record_many("ab")
    with pytest.raises(TypeError):
        m.record_many([(1, 2, 3)])
    assert m.total_sends == 4  # a malformed run records nothing


def test_arguments_files_and_thresholds(q, scratch):
    path = os.path.join(scratch, "t")
    for make in (q.TopologyMap, q.TopologyMap.reset):  # a reset refuses as the constructor does
        assert_refused(lambda: make(path, 0), "a topology has at least one participant")
    for n in (2**31, 2**32 - 1):
        with pytest.raises(ValueError, match="participants would need a file of more than 64 TiB"):
            q.TopologyMap(path, n)
    assert_refused(lambda: q.TopologyMap(path, 2**32), "assertion failed: a participant count fits 32 bits")
    assert os.listdir(scratch) == []
    made = q.TopologyMap(path, 4, fan_out_threshold=2)
    assert os.path.getsize(path) == 64 + 8 * 16
    q.TopologyMap(path, 4, fan_out_threshold=9)  # thresholds are ignored on attach
    for r in (1, 2):
        made.record_send(0, r)
    assert made.recommend() == "broadcast_tree"  # the builder's threshold of 2 holds
    assert q.TopologyMap.recommend.__doc__.startswith("Reading this does not publish it.")
    with pytest.raises(OSError) as e:
        q.TopologyMap.open(path, 5)
    assert str(e.value) == "attaching to the topology: LayoutMismatch"
    with pytest.raises(OSError, match="attaching to the topology: IoError\\(NotFound\\)"):
        q.TopologyMap.open(os.path.join(scratch, "missing"), 4)
    with pytest.raises(OSError, match="opening the topology: LayoutMismatch"):
        q.TopologyMap(path, 3)


def test_four_processes_count_exactly(q, scratch):
    path = os.path.join(scratch, "t")
    q.TopologyMap(path, 4)
    code = """
        import sys, _quenlor
        m = _quenlor.TopologyMap.open(sys.argv[1], 4)
        me = int(sys.argv[2])
        for i in range(100_000):
            m.record_send(me, (me + 1 + i % 3) % 4)
        """
    children = [start_python(code, path, i) for i in range(4)]
    for c in children:
        out, err = c.communicate(timeout=120)
        assert c.returncode == 0, err
    m = q.TopologyMap.open(path, 4)
    assert m.total_sends == 400_000
    counts = {}
    for s in range(4):
        for k in range(3):
            r = (s + 1 + k) % 4
            counts[(s, r)] = m.record_send(s, r) - 1
    assert set(counts.values()) == {33_334, 33_333}
    assert sum(counts.values()) == 400_000


def test_reset_under_a_process_that_keeps_recording(q, scratch):
    path = os.path.join(scratch, "t")
    q.TopologyMap(path, 3)
    recorder = start_python("""
        import sys, time, _quenlor
        m = _quenlor.TopologyMap.open(sys.argv[1], 3)
        print("ready", flush=True)
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            m.record_send(0, 1)
        time.sleep(0.3)  # the reset below is over by now
        print(m.total_sends, m.recommendation_epoch, flush=True)
        """, path)
    assert recorder.stdout.readline().strip() == "ready"
    fresh = q.TopologyMap.reset(path, 3)
    fresh.publish_recommendation()
    out, err = recorder.communicate(timeout=60)
    assert recorder.returncode == 0, err
    total, epoch = map(int, out.split())
    assert epoch == 1  # its handle reads the fresh map
    assert 0 <= total


def test_reset_to_another_size_leaves_old_holders_whole(q, scratch):
    path = os.path.join(scratch, "t")
    old = q.TopologyMap(path, 8)
    old.record_send(7, 7)
    new = q.TopologyMap.reset(path, 2, fan_out_threshold=1)
    assert new.total_sends == 0 and new.participants == 2
    assert old.record_send(7, 7) == 2  # its own file, still whole
    assert q.TopologyMap.open(path, 2).total_sends == 0
