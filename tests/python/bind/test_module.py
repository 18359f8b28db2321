"""The module's initialisation: what it adds, in which order, and what it leaves out."""
import importlib.util

import pytest

from conftest import run_python

CLASSES_BEFORE = (
    "Atomic Region SpscRing BroadcastRing MpscProducer MpscConsumer MpmcProducer MpmcConsumer Cell Vec "
    "HashMap Slab BTreeMap Arena LinkedList RWLock Hold Semaphore PermitHold FrameRegion LamportProducer "
    "LamportConsumer PubSub Subscriber Stack Deque Ring BloomFilter Histogram RateLimiter HyperLogLog "
    "CountMinSketch BitVec LazyValue FenceClock Condvar Heartbeat EpochBarrier LeaderElection HolderTable "
    "SharedArc NotifierSet Notifier LruCache Epochs CapacityRing LocaleRing OrderedReceiver ReorderWindow "
    "OwnerLease LeaseHold Reservoir BlockedBloomFilter HandleTable TimePointTile VersionChain VersionedSlab "
    "SlabPin VersionedMap MapPin LanedMap LaneClaim LanedPin"
).split()
CLASSES_AFTER = (
    "TopologyMap Graph Universal Tower QosPolicy QosSnapshot Channel KvMap WorkQueue AdaptiveQueue TinyBloom "
    "FineBloom Clock CausalClock LossKind LossBursts Timing RoundTripShape Periodicity Capacity Forecast "
    "PathChanges SensSender SensReceiver InstanceStats Registration Adaptive"
).split()
SIDECAR_FUNCTIONS = (
    "sidecar_scan_now sidecar_instance_count sidecar_max_instances sidecar_set_max_instances sidecar_node_count"
).split()
RING_FUNCTIONS = "lamport_pair lamport_pair_open mpsc_pool mpsc_pool_open mpmc_grid mpmc_grid_open".split()
FULL_ORDER = (
    CLASSES_BEFORE + ["WrongLane"] + CLASSES_AFTER + SIDECAR_FUNCTIONS + ["transports", "free_threaded"]
    + ["Lagged", "Contended"] + RING_FUNCTIONS + ["boundary_note"]
)
ALWAYS_PRESENT = ["WrongLane", "transports", "free_threaded", "Lagged", "Contended", "boundary_note"]


def test_full_roster_has_107_entries():
    assert len(FULL_ORDER) == 107 and FULL_ORDER[63] == "WrongLane"


def test_all_follows_the_roster_order(q):
    assert q.__all__[-1] == "boundary_note"
    assert "__doc__" not in q.__all__
    assert set(ALWAYS_PRESENT) <= set(q.__all__)
    assert len(set(q.__all__)) == len(q.__all__)
    positions = [FULL_ORDER.index(name) for name in q.__all__]
    assert positions == sorted(positions)
    for name in q.__all__:
        assert hasattr(q, name), name
    if len(q.__all__) == 107:
        assert q.__all__ == FULL_ORDER


def test_star_import_keeps_the_importers_docstring():
    out = run_python('''
        "the importer's own docstring"
        from _quenlor import *
        print(__doc__)
    ''').stdout
    assert out.strip() == "the importer's own docstring"


def test_attributes(q):
    assert q.transports == ["sens"]
    assert q.free_threaded is True
    assert q.__doc__.startswith("Quenlor: shared memory between processes")
    assert "\n" not in q.__doc__
    assert not hasattr(q, "stop_python_policies")


def test_boundary_note(q):
    note = q.boundary_note()
    assert note.startswith("a call from Python costs tens to hundreds of nanoseconds; ")
    assert note.endswith("about 7")
    assert q.boundary_note() == note
    assert q.boundary_note.__text_signature__ == "()"
    assert q.boundary_note.__module__ == "_quenlor"
    with pytest.raises(TypeError):
        q.boundary_note(1)


def test_every_public_name_says_what_it_is(q):
    # help() reads a sentence for every function and class, and for each public method,
    # static method and attribute of a class (beyond a method's text signature).
    def public(name):
        return not name.startswith("_") or name in ("__enter__", "__exit__")

    bare = []
    for name in q.__all__:
        obj = getattr(q, name)
        if not callable(obj):
            continue
        members = vars(obj).items() if isinstance(obj, type) else ()
        for where, member in [(name, obj), *((f"{name}.{m}", v) for m, v in members if public(m))]:
            if not isinstance(member, int) and not (member.__doc__ or "").strip():
                bare.append(where)
    assert bare == []


@pytest.mark.parametrize("name, doc", [
    ("Lagged", "A subscriber fell so far behind that what it asked for had already been overwritten. Raised "
               "rather than answered with `None`, because losing items is not the same as having none yet."),
    ("Contended", "Another live process holds the lease and its grace period has not run out, so this process "
                  "cannot take it."),
    ("WrongLane", "The key belongs to a different lane of the laned map, and must be written through that lane "
                  "rather than this one."),
])
def test_module_exceptions(q, name, doc):
    exc = getattr(q, name)
    assert issubclass(exc, Exception)
    assert exc.__module__ == "quenlor" and exc.__name__ == name
    assert exc.__doc__ == doc
    assert exc("m").args == ("m",)


def test_second_module_object_shares_the_types(q):
    spec = importlib.util.find_spec("_quenlor")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not q
    for name in q.__all__:
        if isinstance(getattr(q, name), type):
            assert getattr(other, name) is getattr(q, name), name


def test_stop_python_policies_is_registered_with_atexit():
    run_python("""
        import atexit
        before = atexit._ncallbacks()
        import _quenlor
        assert atexit._ncallbacks() == before + 1
        assert not hasattr(_quenlor, "stop_python_policies")
        atexit._run_exitfuncs()   # runs it now, and it returns
        print("ran")
    """)


def test_the_import_reads_its_signatures_without_pythons_parser():
    # Every process that imports the module pays for what the import imports: its
    # signatures' defaults are plain literals, read without the ast module (and re,
    # which ast brings), about two thirds of the import's time.
    run_python("""
        import sys
        before = set(sys.modules)
        import _quenlor
        assert not {"ast", "re"} & (set(sys.modules) - before), sorted(set(sys.modules) - before)
    """)


def test_unimportable_atexit_fails_the_import():
    proc = run_python("""
        import sys
        sys.modules["atexit"] = None
        try:
            import _quenlor
        except ImportError as e:
            print("ImportError", e)
        else:
            raise SystemExit("imported")
    """)
    assert proc.stdout.startswith("ImportError")


def test_gil_stays_disabled_on_a_free_threaded_interpreter():
    import sys
    import sysconfig
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip("not a free-threaded interpreter")
    proc = run_python("import sys, _quenlor; print(sys._is_gil_enabled())")
    assert proc.stdout.strip() == "False"
