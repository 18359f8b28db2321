"""The sidecar seen from Python: observe, Registration, InstanceStats, Adaptive,
policies and the sidecar module functions."""
import threading
import time

import pytest

from conftest import run_python

CAP_MESSAGE = (
    "quenlor-sidecar: instance cap ({}) exceeded. Likely cause: observe() is being called inside a loop, "
    "registering an object on every pass. Register once and reuse the registration, or call "
    "quenlor.sidecar.set_max_instances() if the load is intentional."
)


def observed(q, policy=None):
    a = q.Adaptive()
    return a, a.observe(policy)


def test_record_is_refused_until_observed_then_drained(q):
    a = q.Adaptive()
    assert repr(a) == "<quenlor.Adaptive tag=0>"
    assert a.record(1) is False
    with a.observe() as reg:
        assert a.record(1) is True
        assert a.record(op_kind=3, latency_ticks=10, contended=True) is True
        assert a.record(4, empty=True) is True
        q.sidecar_scan_now()
        s = reg.stats()
        assert s.ops_observed == 3
        assert s.op_kind_counts == [0, 1, 0, 1, 1, 0, 0, 0]
        assert s.total_latency_ticks == 10
        assert s.contention_ops == 1
        assert s.last_drain_us > 0
        assert reg.tag == 0  # the default policy keeps the tag
    assert reg.closed


def test_policy_moves_the_tag_once(q):
    seen = []
    a, reg = observed(q, lambda stats, tag: seen.append((stats.ops_observed, tag)) or 5)
    a.record(1)
    q.sidecar_scan_now()
    assert a.tag == 5 and reg.tag == 5
    assert reg.stats().migrations_triggered == 1
    a.record(1)
    q.sidecar_scan_now()
    assert reg.stats().migrations_triggered == 1  # already at 5
    assert seen == [(1, 0), (2, 5)]
    assert reg.policy_errors == 0 and reg.last_policy_error is None
    q.sidecar_scan_now()
    assert len(seen) == 2  # nothing new drained: the policy is not asked
    reg.close()


class ReprRaises:
    def __repr__(self):
        raise KeyError("no repr")


@pytest.mark.parametrize("answer, shown", [
    (-1, "-1"), (2**32, "4294967296"), (1.0, "1.0"), ("3", "'3'"),
    (ReprRaises(), "an object whose repr raised KeyError: 'no repr'"),
])
def test_wrong_answers_are_counted_and_kept(q, answer, shown):
    a, reg = observed(q, lambda stats, tag: answer)
    a.set_tag(7)
    a.record(1)
    q.sidecar_scan_now()
    assert a.tag == 7
    assert reg.policy_errors == 1
    err = reg.last_policy_error
    assert type(err) is TypeError
    assert str(err) == f"a policy answers a tag, an int from 0 to 4294967295, or None; it answered {shown}"
    assert reg.stats().migrations_triggered == 0
    reg.close()


@pytest.mark.parametrize("answer, tag", [(True, 1), (None, 0), (4294967295, 4294967295), (False, 0)])
def test_good_answers(q, answer, tag):
    a, reg = observed(q, lambda stats, t: answer)
    a.record(2)
    q.sidecar_scan_now()
    assert a.tag == tag and reg.policy_errors == 0
    reg.close()


def test_raising_policy_keeps_its_exception_with_traceback(q):
    def policy(stats, tag):
        raise ValueError("boom")

    a, reg = observed(q, policy)
    a.record(1)
    q.sidecar_scan_now()
    err = reg.last_policy_error
    assert type(err) is ValueError and str(err) == "boom"
    assert err.__traceback__ is not None
    assert reg.policy_errors == 1
    reg.close()
    assert reg.policy_errors == 1  # still readable after close


def test_observe_refusals(q):
    a = q.Adaptive()
    with pytest.raises(TypeError, match=r"^a policy is a callable taking \(stats, tag\); got int$"):
        a.observe(policy=5)
    first = a.observe()
    with pytest.raises(ValueError) as exc:
        a.observe()
    assert str(exc.value) == f"this object is already observed by registration {first.id}; close that one first"
    first.close()
    second = a.observe(None)
    assert not second.closed
    second.close()


def test_instance_cap(q):
    before = q.sidecar_max_instances()
    assert before == 10000
    a = q.Adaptive()
    try:
        q.sidecar_set_max_instances(0)
        assert q.sidecar_max_instances() == 0
        count = q.sidecar_instance_count()
        for _ in range(2):
            with pytest.raises(RuntimeError) as exc:
                a.observe()
            assert str(exc.value) == CAP_MESSAGE.format(0)
        assert q.sidecar_instance_count() == count
        with pytest.raises(OverflowError) as exc:
            q.sidecar_set_max_instances(-1)
        assert "while processing 'cap'" in exc.value.__notes__
        assert q.sidecar_max_instances() == 0
    finally:
        q.sidecar_set_max_instances(before)
    a.observe().close()  # observable again once the cap is raised


def test_cap_race_answers_runtime_error_too():
    # Many threads observing at once against a small cap: whoever loses gets
    # the same RuntimeError, whether the first check or the sidecar's own
    # refused it, and nothing is left claimed.
    run_python("""
        import threading, _quenlor as q
        q.sidecar_set_max_instances(3)
        objs = [q.Adaptive() for _ in range(32)]
        regs, errors, barrier = [], [], threading.Barrier(8)
        def work(part):
            barrier.wait()
            for a in part:
                try:
                    regs.append(a.observe())
                except RuntimeError as e:
                    errors.append(str(e))
        threads = [threading.Thread(target=work, args=(objs[i::8],)) for i in range(8)]
        for t in threads: t.start()
        for t in threads: t.join(30)
        assert len(regs) == 3 and len(errors) == 29, (len(regs), len(errors))
        assert set(errors) == {%r}
        assert q.sidecar_instance_count() == 3
        for r in regs: r.close()
        q.sidecar_set_max_instances(100)
        for a in objs: a.observe().close()
    """ % CAP_MESSAGE.format(3))


def test_concurrent_observe_of_one_object_has_one_winner(q):
    a = q.Adaptive()
    barrier = threading.Barrier(6)
    regs, errors = [], []

    def work():
        barrier.wait()
        try:
            regs.append(a.observe())
        except ValueError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert len(regs) == 1 and len(errors) == 5
    for e in errors:
        assert e in ("this object is being observed by another call right now",
                     f"this object is already observed by registration {regs[0].id}; close that one first")
    regs[0].close()


def test_with_block_and_closed_registration(q):
    a = q.Adaptive()
    with a.observe() as reg:
        assert repr(reg) == f"<quenlor.Registration id={reg.id}>"
        assert not reg.closed
    assert reg.closed
    assert repr(reg) == f"<quenlor.Registration id={reg.id} closed>"
    for read in (lambda: reg.tag, reg.stats):
        with pytest.raises(ValueError, match="^the registration is closed$"):
            read()
    assert reg.__exit__(None, None, None) is False
    reg.close()  # twice: nothing
    with pytest.raises(KeyError):
        with a.observe():
            raise KeyError("passes through")
    a.observe().close()


def test_classes_without_constructor(q):
    for cls in (q.Registration, q.InstanceStats):
        with pytest.raises(TypeError):
            cls()
    assert q.InstanceStats.N_OP_KINDS == 8
    assert q.InstanceStats.MAX_TRACKED_THREADS_PER_KIND == 4


def test_empty_stats_and_kind_arguments(q):
    a, reg = observed(q)
    s = reg.stats()
    assert s.ops_observed == s.total_latency_ticks == s.contention_ops == s.last_drain_us == 0
    assert s.migrations_triggered == 0
    assert s.op_kind_counts == [0] * 8
    assert s.per_op_kind_distinct_threads == [[0] * 4] * 8
    assert s.per_op_kind_distinct_count == bytes(8)
    assert s.average_latency_ticks() == 0 and s.contention_rate() == 0.0 and s.op_kind_total() == 0
    assert s.ratio_of(1, [1, 2]) == 0.0 and s.ratio_of(1, []) == 0.0
    assert repr(s) == "<quenlor.InstanceStats ops_observed=0 contention_rate=0.000 migrations_triggered=0>"
    with pytest.raises(TypeError) as exc:
        s.ratio_of(1, "12")
    assert exc.value.args == ("a sequence (a list or a tuple) is required, not 'str'",)
    assert "while processing 'total_kinds'" in exc.value.__notes__
    for bad in (65536, -1):
        with pytest.raises(OverflowError) as exc:
            s.distinct_threads_for(bad)
        assert "while processing 'kind'" in exc.value.__notes__
    with pytest.raises(OverflowError):
        s.ratio_of(1, [1, 70000])
    with pytest.raises(OverflowError):
        a.record(65536)
    with pytest.raises(OverflowError):
        a.set_tag(2**32)

    for kind in (7, 8, 65535):
        a.record(kind, 4)
    a.record(1, 4)
    q.sidecar_scan_now()
    s = reg.stats()
    assert s.op_kind_counts[7] == 3
    assert s.op_kind_total() == 4 and s.average_latency_ticks() == 4
    assert s.ratio_of(7, [1]) == 3.0
    assert s.ratio_of(1, [1, 7, 7]) == pytest.approx(1 / 7)
    reg.close()


def test_distinct_threads_per_kind(q):
    a, reg = observed(q)
    for _ in range(6):
        t = threading.Thread(target=a.record, args=(2,))
        t.start()
        t.join(30)
        q.sidecar_scan_now()
    s = reg.stats()
    assert s.distinct_threads_for(2) == 5 and s.per_op_kind_distinct_count[2] == 5
    ids = s.per_op_kind_distinct_threads[2]
    assert all(ids) and ids == sorted(ids)
    assert s.is_multi_thread_for(2) and not s.is_multi_thread_for(3)
    reg.close()


def test_full_ring_refuses_until_drained(q):
    # Hold the scan inside another registration's policy, so nothing drains.
    entered, release = threading.Event(), threading.Event()
    blocker, blocking = observed(q, lambda stats, tag: entered.set() or release.wait(30) and None)
    a, reg = observed(q)
    blocker.record(1)
    assert entered.wait(10)
    try:
        assert all(a.record(1) for _ in range(4096))
        assert a.record(1) is False
    finally:
        release.set()
    q.sidecar_scan_now()
    assert reg.stats().ops_observed == 4096
    assert a.record(1) is True
    reg.close()
    blocking.close()


def test_many_registrations_spill_into_a_second_chunk(q):
    before = q.sidecar_instance_count()
    objs = [q.Adaptive() for _ in range(70)]
    regs = [a.observe() for a in objs]
    assert q.sidecar_instance_count() == before + 70
    assert max(r.id for r in regs) >= 64
    assert len({r.id for r in regs}) == 70
    objs[-1].record(5)
    q.sidecar_scan_now()
    assert regs[-1].stats().op_kind_counts[5] == 1
    for r in regs:
        r.close()
    assert q.sidecar_instance_count() == before


def test_module_functions(q):
    assert q.sidecar_node_count() == 1
    assert q.sidecar_scan_now() is None
    with pytest.raises(TypeError):
        q.sidecar_scan_now(1)
    assert q.sidecar_set_max_instances.__text_signature__ == "(cap)"


def test_scan_now_inside_a_policy_returns(q):
    calls = []

    def policy(stats, tag):
        q.sidecar_scan_now()
        calls.append(tag)

    a, reg = observed(q, policy)
    a.record(1)
    q.sidecar_scan_now()
    assert calls == [0]
    reg.close()


def test_close_from_another_thread_waits_for_the_policy(q):
    started, finished = threading.Event(), threading.Event()

    def slow(stats, tag):
        started.set()
        time.sleep(0.2)
        finished.set()
        return 4

    a, reg = observed(q, slow)
    a.record(1)
    assert started.wait(10)
    closer = threading.Thread(target=reg.close)
    closer.start()
    closer.join(10)
    assert not closer.is_alive()
    assert finished.is_set()
    assert reg.closed
    assert a.tag == 4  # the answer of the scan the close waited for still applies


def test_registration_dropped_inside_its_own_policy():
    run_python("""
        import gc, _quenlor as q
        held = []
        def policy(stats, tag):
            held.clear()          # the last reference to the registration and its object
            gc.collect()
            return 3
        a = q.Adaptive()
        held.append(a.observe(policy))
        a.record(1)
        del a
        q.sidecar_scan_now()
        q.sidecar_scan_now()
        assert q.sidecar_instance_count() == 0, q.sidecar_instance_count()
        # Closing explicitly from inside its own policy does not wait on itself either.
        b = q.Adaptive()
        own = []
        own.append(b.observe(lambda stats, tag: own[0].close()))
        b.record(1)
        q.sidecar_scan_now()
        q.sidecar_scan_now()
        assert own[0].closed and q.sidecar_instance_count() == 0
        b.observe().close()
    """, timeout=60)


def test_exit_while_a_policy_sleeps_in_flight():
    proc = run_python("""
        import sys, time, threading, _quenlor as q
        entered = threading.Event()
        def policy(stats, tag):
            entered.set()
            time.sleep(0.5)
            print("policy finished", flush=True)
            return 2
        a = q.Adaptive()
        reg = a.observe(policy)
        a.record(1)
        assert entered.wait(10)
        sys.exit(0)
    """, timeout=60)
    assert "policy finished" in proc.stdout
    assert proc.stderr == ""


def test_no_python_policy_after_stop():
    run_python("""
        import atexit, _quenlor as q
        calls = []
        a = q.Adaptive()
        reg = a.observe(lambda stats, tag: calls.append(tag))
        a.record(1)
        q.sidecar_scan_now()
        assert calls == [0]
        atexit._run_exitfuncs()   # runs stop_python_policies now
        a.record(1)
        q.sidecar_scan_now()
        assert calls == [0]
        assert reg.stats().ops_observed == 2
    """)


def test_first_thread_to_record_gets_id_one():
    run_python("""
        import _quenlor as q
        a = q.Adaptive()
        reg = a.observe()
        a.record(1)
        q.sidecar_scan_now()
        assert reg.stats().per_op_kind_distinct_threads[1] == [1, 0, 0, 0]
    """)


def test_forked_child_exits_cleanly():
    run_python("""
        import os, warnings, _quenlor as q
        warnings.simplefilter("ignore", DeprecationWarning)
        a = q.Adaptive()
        reg = a.observe(lambda s, t: 1)
        a.record(1)
        q.sidecar_scan_now()
        pid = os.fork()
        if pid == 0:
            q.sidecar_scan_now()      # no scan thread here: returns at once
            reg.close()
            b = q.Adaptive()
            b.observe().close()
            raise SystemExit(0)       # runs the exit hooks
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        a.record(1)
        q.sidecar_scan_now()
        assert reg.stats().ops_observed == 2
    """, timeout=60)


def test_child_forked_during_a_policy_call_exits():
    # The policy under way at the fork never finishes in the child; its exit
    # must not wait for it.
    proc = run_python("""
        import os, sys, time, threading, warnings, _quenlor as q
        warnings.simplefilter("ignore", DeprecationWarning)
        entered, release = threading.Event(), threading.Event()
        def policy(stats, tag):
            entered.set()
            release.wait(10)
        a = q.Adaptive()
        reg = a.observe(policy)
        a.record(1)
        assert entered.wait(10)
        pid = os.fork()
        if pid == 0:
            sys.exit(0)           # a normal exit: atexit stops the policies
        release.set()
        deadline = time.monotonic() + 10
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                raise SystemExit("the forked child hung at exit")
            time.sleep(0.01)
        assert os.waitstatus_to_exitcode(status) == 0
        print("child exited")
    """, timeout=60)
    assert "child exited" in proc.stdout
