"""Atomic: the 64-bit cell every process maps."""
import os
import shutil
import tempfile
import threading

import pytest

from conftest import run_python, start_python

U64 = 2**64 - 1
ORDERINGS = ["relaxed", "acquire", "release", "acq_rel", "seq_cst"]
REFUSED = {
    ("load", "release"): "there is no such thing as a release load",
    ("load", "acq_rel"): "there is no such thing as an acquire-release load",
    ("store", "acquire"): "there is no such thing as an acquire store",
    ("store", "acq_rel"): "there is no such thing as an acquire-release store",
}


def test_arithmetic_wraps_and_answers_the_previous_value(q, scratch):
    a = q.Atomic(os.path.join(scratch, "a"))
    assert a.load() == 0
    assert a.fetch_sub(1) == 0 and a.load() == U64
    assert a.fetch_add(1) == U64 and a.load() == 0
    a.store(10)
    assert a.fetch_add_many(3, 2) == 10 and a.load() == 16
    assert a.fetch_add_many(0) == 0 and a.load() == 16
    assert a.fetch_or(0b1) == 16 and a.fetch_and(0b10001) == 17 and a.fetch_xor(0b11) == 17
    assert a.swap(1) == 18
    assert a.compare_exchange(1, 2) == 1 and a.load() == 2
    assert a.compare_exchange(3, 4) == 2 and a.load() == 2


def test_memory_ordering_table(q, scratch):
    a = q.Atomic(os.path.join(scratch, "a"), init=5)
    operations = {
        "load": lambda o: a.load(o),
        "store": lambda o: a.store(5, o),
        "swap": lambda o: a.swap(5, o),
        "fetch_add": lambda o: a.fetch_add(0, o),
        "fetch_sub": lambda o: a.fetch_sub(0, o),
        "fetch_or": lambda o: a.fetch_or(0, o),
        "fetch_and": lambda o: a.fetch_and(U64, o),
        "fetch_xor": lambda o: a.fetch_xor(0, o),
        "fetch_add_many": lambda o: a.fetch_add_many(1, 0, o),
        "compare_exchange": lambda o: a.compare_exchange(5, 5, o),
    }
    for name, call in operations.items():
        for order in ORDERINGS:
            refusal = REFUSED.get((name, order))
            if refusal is None:
                call(order)
                continue
            with pytest.raises(ValueError) as raised:  # the caller's word: a bad argument
                call(order)
            assert str(raised.value) == refusal
            assert a.load() == 5  # the value was left alone
    assert len(REFUSED) == 4


def test_unknown_ordering_names(q, scratch):
    a = q.Atomic(os.path.join(scratch, "a"))
    for bad in ["SEQ_CST", "seq-cst", "", "consume"]:
        with pytest.raises(ValueError) as raised:
            a.load(bad)
        assert str(raised.value) == (
            f"{bad} is not a memory ordering; use relaxed, acquire, release, acq_rel or seq_cst")
    with pytest.raises(TypeError):
        a.load(order=1)
    a.load(order="acquire")  # by keyword


def test_argument_ranges(q, scratch):
    a = q.Atomic(os.path.join(scratch, "a"))
    a.store(U64)
    for bad in [-1, U64 + 1]:
        with pytest.raises(OverflowError):
            a.store(bad)
    with pytest.raises(TypeError):
        a.store(1.0)
    with pytest.raises(TypeError):
        q.Atomic(b"/tmp/x")


def test_attach_leaves_the_value_and_open_only_attaches(q, scratch):
    path = os.path.join(scratch, "a")
    q.Atomic(path, init=9)
    assert q.Atomic(path, init=5).load() == 9
    assert q.Atomic.open(path).load() == 9
    with pytest.raises(OSError) as raised:
        q.Atomic.open(os.path.join(scratch, "missing"))
    assert str(raised.value) == "attaching to the atomic: IoError(NotFound)"


@pytest.mark.parametrize("content, ctor, opener", [
    (b"x" * 10, "LayoutMismatch", "LayoutMismatch"),
    (b"CTRZ" + (4).to_bytes(4, "little") + bytes(56), "LayoutMismatch", "LayoutMismatch"),  # width 4
    (b"Z" * 64, "LayoutMismatch", "LayoutMismatch"),  # another kind's magic
])
def test_files_that_are_not_a_64_bit_cell(q, scratch, content, ctor, opener):
    path = os.path.join(scratch, "a")
    with open(path, "wb") as f:
        f.write(content)
    with pytest.raises(OSError) as raised:
        q.Atomic(path)
    assert str(raised.value) == f"opening the atomic: {ctor}"
    with pytest.raises(OSError) as raised:
        q.Atomic.open(path)
    assert str(raised.value) == f"attaching to the atomic: {opener}"
    assert sorted(os.listdir(scratch)) == ["a"]


def test_unwritable_directory_is_permission_denied():
    # Tests run as root, which ignores permissions: the child gives them up. The
    # directory must be searchable for it (pytest's own are not).
    scratch = tempfile.mkdtemp()
    os.chmod(scratch, 0o755)
    try:
        proc = run_python("""
            import os, sys, time, _quenlor
            os.setgid(65534)
            os.setuid(65534)
            start = time.monotonic()
            try:
                _quenlor.Atomic(os.path.join(sys.argv[1], "a"))
            except OSError as e:
                print(e, time.monotonic() - start >= 5)
        """, scratch)
        assert proc.stdout.strip() == "opening the atomic: IoError(PermissionDenied) True"
        assert os.listdir(scratch) == []
    finally:
        shutil.rmtree(scratch)


def test_longer_file_attaches_and_keeps_its_size(q, scratch):
    path = os.path.join(scratch, "a")
    with open(path, "wb") as f:
        f.write(b"CTRZ" + (8).to_bytes(4, "little") + (42).to_bytes(8, "little") + bytes(84))
    assert q.Atomic(path).load() == 42
    assert q.Atomic.open(path).fetch_add(1) == 42
    assert os.path.getsize(path) == 100


def test_repr_context_manager_and_signature(q, scratch):
    a = q.Atomic(os.path.join(scratch, "a"), init=7)
    assert repr(a) == "<quenlor.Atomic value=7>"
    with pytest.raises(KeyError):
        with a as same:
            assert same is a
            raise KeyError("passes through")
    assert a.__exit__(None, None, None) is False
    assert a.fetch_add() == 7
    assert q.Atomic.__text_signature__ == "(path, init=0)"
    assert q.Atomic.__doc__.splitlines()[0] == "A 64-bit integer in a file every process maps."


def test_observed_operations_reach_the_sidecar(q, scratch):
    a = q.Atomic(os.path.join(scratch, "a"), init=1)
    with a.observe() as reg:
        a.load()
        a.store(2)
        a.fetch_add_many(3)
        a.swap(0)
        a.compare_exchange(9, 9)  # fails: contended
        repr(a)
        q.sidecar_scan_now()
        s = reg.stats()
        assert s.op_kind_counts[:5] == [0, 2, 1, 3, 2]
        assert s.contention_ops == 1


def test_threads_share_one_object(q, scratch):
    a = q.Atomic(os.path.join(scratch, "a"))

    def work():
        for _ in range(20000):
            a.fetch_add()

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert a.load() == 80000


def test_four_processes_reach_the_exact_total(q, scratch):
    path = os.path.join(scratch, "counter")
    go = os.path.join(scratch, "go")
    code = """
        import os, sys, time, _quenlor
        a = _quenlor.Atomic(sys.argv[1])
        while not os.path.exists(sys.argv[2]):
            time.sleep(0.001)
        for _ in range(100_000):
            a.fetch_add(1)
    """
    children = [start_python(code, path, go) for _ in range(4)]
    open(go, "w").close()
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
    assert q.Atomic.open(path).load() == 400_000


def test_eight_processes_race_to_create(scratch):
    # Each racer offers its own initial value; all must agree on the one that was built.
    code = """
        import os, sys, _quenlor
        for r in range(20):
            a = _quenlor.Atomic(os.path.join(sys.argv[1], f"race{r}"), init=os.getpid())
            print(a.load())
    """
    children = [start_python(code, scratch) for _ in range(8)]
    answers = []
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        answers.append(out.split())
    for r in range(20):
        assert len({a[r] for a in answers}) == 1
    assert sorted(os.listdir(scratch)) == sorted(f"race{r}" for r in range(20))
