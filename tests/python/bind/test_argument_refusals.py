"""Every numeric argument of every constructor (the classes', the ring builders', and the static
open and reset forms) at 0, 1, 2^32, 2^63, 2^64 and -1: nothing reaches the panic exception (each
answers an object or an ordinary Exception, which `except Exception` catches), and a size no file
can hold is not blamed on the file (an OSError for one names the argument in a note). The table
runs in a child whose files may not grow past a few MiB and whose memory is bounded, so a huge
but legal size is refused by the system (an OSError) rather than allowed to fill the disk."""
import ast
import builtins
import json
import pathlib
import re

import pytest

from conftest import run_python

STUBS = pathlib.Path(__file__).resolve().parents[3] / "stubs" / "_quenlor-stubs" / "__init__.pyi"
VALUES = [0, 1, 2**32, 2**63, 2**64, -1]
ATTACHING = {"open", "reset", "open_read_only", "open_as_thief"}  # forms over a file a constructor made
BUILDERS = {"lamport_pair", "lamport_pair_open", "mpsc_pool", "mpsc_pool_open", "mpmc_grid", "mpmc_grid_open"}

# A call that succeeds, per constructor (by class, or by builder name): the arguments other
# than the path. "EPOCHS" stands for a path of its own, "HEARTBEAT" for a live Heartbeat.
BASELINES = {
    "Atomic": {"init": 0}, "Cell": {"value_size": 8}, "Region": {"capacity": 4, "slot_size": 8},
    "FrameRegion": {"block_size": 64, "block_count": 4}, "HolderTable": {"capacity": 4},
    "Semaphore": {"initial": 1, "max_permits": 1}, "Heartbeat": {"capacity": 4},
    "EpochBarrier": {"heartbeat": "HEARTBEAT", "grace_epochs": 3}, "FenceClock": {"capacity": 4},
    "Clock": {"physical": 0, "logical": 0}, "LazyValue": {"value_bytes": 8},
    "RateLimiter": {"capacity": 4, "refill_per_second": 1}, "SharedArc": {"value": b"x", "value_bytes": 1},
    "SpscRing": {"capacity": 4}, "lamport_pair": {"capacity": 4}, "mpsc_pool": {"producers": 2, "capacity": 4},
    "mpmc_grid": {"producers": 2, "consumers": 2, "capacity": 4},
    "Stack": {"capacity": 4, "element_size": 8}, "Deque": {"capacity": 4, "element_size": 8},
    "WorkQueue": {"capacity": 4, "thieves": 1}, "BroadcastRing": {"capacity": 4}, "PubSub": {"capacity": 4},
    "Arena": {"capacity_bytes": 4096}, "HandleTable": {"capacity": 4},
    "Vec": {"capacity": 4, "element_size": 8}, "Slab": {"capacity": 4, "element_size": 8},
    "HashMap": {"capacity": 4, "key_size": 8, "value_size": 8},
    "LinkedList": {"capacity": 4, "element_size": 8}, "LruCache": {"capacity": 4, "key_size": 8, "value_size": 8},
    "Universal": {"capacity": 4}, "KvMap": {"capacity": 4}, "Graph": {"max_nodes": 4, "max_edges": 4},
    "Tower": {"capacity": 4, "value_size": 8, "levels": []}, "Ring": {"capacity": 4},
    "CapacityRing": {"capacity": 4}, "ReorderWindow": {}, "Channel": {"capacity": 4},
    "AdaptiveQueue": {"capacity": 4}, "TopologyMap": {"participants": 4}, "LocaleRing": {"capacity": 4},
    "QosPolicy": {}, "SensSender": {"local": ("127.0.0.1", 0), "peer": ("127.0.0.1", 9), "max_item_size": 64},
    "SensReceiver": {"local": ("127.0.0.1", 0), "max_item_size": 64}, "Timing": {}, "Capacity": {},
    "Epochs": {"capacity": 4}, "VersionedSlab": {"capacity": 4, "epochs_path": "EPOCHS", "max_pins": 4},
    "VersionedMap": {"capacity": 4, "epochs_path": "EPOCHS", "max_pins": 4},
    "LanedMap": {"lanes": 2, "nodes_per_lane": 8, "max_pins": 4},
    "BTreeMap": {"capacity": 4, "key_size": 8, "value_size": 8}, "VersionChain": {"capacity": 4},
    "BitVec": {"capacity_bits": 64}, "BloomFilter": {"n_bits": 64, "n_hashes": 2},
    "BlockedBloomFilter": {"bits": 512, "hashes": 2}, "HyperLogLog": {"precision": 10},
    "CountMinSketch": {"depth": 2, "width": 8}, "Reservoir": {"capacity": 4},
}


def numeric_constructors():
    """(the call, the constructor that first makes its file or None, the owner of its baseline,
    the call's parameter names, the numeric ones) from the stubs, for every constructor that
    takes an int."""
    found = []

    def add(call, maker, owner, args):
        params = [a.arg for a in args if a.arg not in ("cls", "self")]
        numeric = [a.arg for a in args
                   if a.annotation is not None and ast.unparse(a.annotation) in ("int", "int | None")]
        if numeric:
            found.append((call, maker, owner, params, numeric))

    for node in ast.parse(STUBS.read_text()).body:
        if isinstance(node, ast.ClassDef):
            for f in node.body:
                if isinstance(f, ast.FunctionDef) and f.name == "__new__":
                    add(node.name, None, node.name, f.args.args)
                elif isinstance(f, ast.FunctionDef) and f.name in ATTACHING:
                    add(f"{node.name}.{f.name}", node.name, node.name, f.args.args)
        elif isinstance(node, ast.FunctionDef) and node.name in BUILDERS:
            base = node.name.removesuffix("_open")
            add(node.name, base if base != node.name else None, base, node.args.args)
    return found


def signatures():
    """The parameter names of every constructor that makes files, by its dotted name."""
    names = {}
    for node in ast.parse(STUBS.read_text()).body:
        if isinstance(node, ast.ClassDef):
            for f in node.body:
                if isinstance(f, ast.FunctionDef) and f.name == "__new__":
                    names[node.name] = [a.arg for a in f.args.args[1:]]
        elif isinstance(node, ast.FunctionDef) and node.name in BUILDERS:
            names[node.name] = [a.arg for a in node.args.args]
    return names


# Run in a child: its files may not grow past 4 MiB (a larger one fails with EFBIG, an
# OSError, instead of taking the disk) and its memory is bounded. Prints every refusal:
# the call, argument and value, the exception's type, whether it is an ordinary failure,
# its message and its notes.
CHILD = r"""
import ast, json, os, resource, signal, sys
resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 20, 4 << 20))
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
import _quenlor as q
cases, baselines, values, signatures = (ast.literal_eval(a) for a in sys.argv[1:5])
folder, count = sys.argv[5], [0]

def fresh():
    count[0] += 1
    return os.path.join(folder, f"f{count[0]}")

def resolve(dotted):
    target = q
    for part in dotted.split("."):
        target = getattr(target, part)
    return target

def arguments(owner, params, path, changed):
    given = dict(baselines[owner], path=path, directory=path, **changed)
    if given.get("epochs_path") == "EPOCHS":
        given["epochs_path"] = path + ".epochs"
    if given.get("heartbeat") == "HEARTBEAT":
        given["heartbeat"] = q.Heartbeat(path + ".hb", 4)
        given["heartbeat"].register()
    return {p: given[p] for p in params if p in given}

def run(call, maker, owner, params, changed, over_made):
    path = fresh()
    if over_made:  # an attaching form, over what the constructor made there
        made = resolve(maker)(**arguments(owner, signatures[maker], path, {}))
    return resolve(call)(**arguments(owner, params, path, changed))

refused = []
for call, maker, owner, params, numeric in cases:
    run(call, maker, owner, params, {}, bool(maker))  # the baseline answers: the refusals below are the numbers'
    for p in numeric:
        for v in values:
            for over_made in {bool(maker), False}:  # an attaching form also over nothing
                try:
                    run(call, maker, owner, params, {p: v}, over_made)
                except BaseException as e:  # an ordinary failure, or the panic exception that is not one
                    ordinary = isinstance(e, (ValueError, OverflowError, TypeError, OSError))
                    refused.append((call, p, v, over_made, type(e).__name__, ordinary, str(e),
                                    getattr(e, "__notes__", [])))
print(json.dumps(refused))
"""


@pytest.fixture(scope="module")
def refusals(tmp_path_factory):
    out = run_python(CHILD, repr(numeric_constructors()), repr(BASELINES), repr(VALUES), repr(signatures()),
                     tmp_path_factory.mktemp("refusals"), timeout=300)
    return json.loads(out.stdout)


def test_every_constructor_has_a_baseline():
    assert sorted({owner for _, _, owner, _, _ in numeric_constructors()} - BASELINES.keys()) == []


def test_no_numeric_argument_reaches_the_panic_exception(refusals):
    assert [(call, p, v, kind, text) for call, p, v, _, kind, ordinary, text, _ in refusals if not ordinary] == []


# What the system refuses of a size a file could hold (the child's 4 MiB of file, its bounded
# memory, the disk): not the argument's fault, and said as the system's.
SYSTEM_REFUSAL = re.compile(r"FileTooLarge|File too large|StorageFull|no space|no storage space|OutOfMemory")


def test_a_size_no_file_can_hold_names_its_argument(refusals):
    """A structure's failure for an argument out of range reads as a file's would
    (LayoutMismatch, PayloadTooLarge, transport: Other, ...); a note says which argument it was
    and the range it may take, where nothing was there ("given capacity=0"), and, over a file
    made with another size, what the file holds ("made with capacity 4; this call asks for ...")."""
    def named(p, notes, over_made):
        return any(re.search(rf"\b{p}\b", n) or (over_made and "holds a file of this kind made with" in n)
                   for n in notes if not n.startswith("path: "))

    unnamed = [(call, p, v, over_made, text) for call, p, v, over_made, kind, _, text, notes in refusals
               if issubclass(getattr(builtins, kind, Exception), OSError) and kind != "FileNotFoundError"
               and not SYSTEM_REFUSAL.search(text) and not named(p, notes, over_made)]
    assert unnamed == []
