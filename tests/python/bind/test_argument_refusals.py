"""Every numeric argument of every constructor (the classes', the ring builders', and the static
open and reset forms) at 0, 1, 2^32, 2^63, 2^64 and -1: nothing reaches the panic exception (each
answers an object or an ordinary Exception, which `except Exception` catches), and a size no file
can hold is not blamed on the file (an OSError for one names the argument in a note). And no call
of the stubs, given None, object(), 0, -1, 2^32, 2^63, 2^64, NaN, infinity, a str or a list in
any position, answers SystemError or the panic exception. Each runs in a child whose files may
not grow past a few MiB and whose memory is bounded, so a huge but legal size is refused by the
system (an OSError) rather than allowed to fill the disk."""
import ast
import builtins
import errno
import json
import pathlib
import re
import tempfile

import pytest

from conftest import remove_locale_shared_memory, run_python

STUBS = pathlib.Path(__file__).resolve().parents[3] / "stubs" / "_quenlor-stubs" / "__init__.pyi"
VALUES = [0, 1, 2**32, 2**63, 2**64, -1]
ATTACHING = {"open", "reset", "open_read_only", "open_as_thief"}  # forms over a file a constructor made
BUILDERS = {"lamport_pair", "lamport_pair_open", "mpsc_pool", "mpsc_pool_open", "mpmc_grid", "mpmc_grid_open"}

# A call that succeeds, per constructor (by class, or by builder name): the arguments other
# than the path. "EPOCHS" stands for a path of its own, "HEARTBEAT" for a live Heartbeat.
BASELINES = {
    "Atomic": {"init": 0}, "Cell": {"value_size": 8}, "Region": {"capacity": 4, "slot_size": 8},
    "FrameRegion": {"block_size": 64, "block_count": 4}, "HolderTable": {"capacity": 4},
    # initial past max_permits is refused in a note naming max_permits alone, as the range check asks
    "Semaphore": {"initial": 0, "max_permits": 0}, "Heartbeat": {"capacity": 4},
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
    "CountMinSketch": {"depth": 2, "width": 8}, "Reservoir": {"capacity": 4}, "Histogram": {"boundaries": [10, 100]},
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
CHILD_SETUP = r"""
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
"""

CHILD = CHILD_SETUP + r"""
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
def refusals():
    # A directory of its own, removed with what the child made in it (the run's base
    # directory keeps only the directories of failed tests).
    with tempfile.TemporaryDirectory(prefix="quenlor-refusals-") as scratch:
        out = run_python(CHILD, repr(numeric_constructors()), repr(BASELINES), repr(VALUES), repr(signatures()),
                         scratch, timeout=300)
        remove_locale_shared_memory(scratch)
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


# ---- the ranges the notes state are the true ranges ----------------------------------------

# "capacity must be 1 to 4294967294 slots; given capacity=0", "alignment must be a power of two
# from 1 to 2147483648; given alignment=3", "block_size must be a multiple of 8 from 8 to ...".
STATED = re.compile(r"^(?P<argument>\w+) must be (?P<step>a power of two |a multiple of (?P<k>\d+) )?(?:from )?"
                    r"(?P<least>\d+) to (?P<most>\d+)(?: \w+)?; given (?P=argument)=-?\d+$")
AT_MOST = re.compile(r"^(?P<argument>\w+) must be at most (?P<most>\d+)\b")

# Runs the probes (call, maker, owner, params, argument, value) on fresh paths, each over
# nothing, in a child bounded as above; prints for each what it answered.
PROBES = CHILD_SETUP + r"""
answers = []
for call, maker, owner, params, p, v in cases:
    try:
        run(call, maker, owner, params, {p: v}, False)
        answers.append(None)
    except BaseException as e:
        answers.append((type(e).__name__, str(e), getattr(e, "__notes__", []), getattr(e, "errno", None)))
print(json.dumps(answers))
"""


# Refusals in a class's own fixed words that name no argument: the value is plain from the call.
FIXED_WORDS = ["holds at least one", "wants 1 where 0 was given", "at least one reader must be able to pin",
              "has at least one participant", "needs at least one producer", "needs at least one consumer",
              "at least one sender and one reader", "at least one reader and one writer", "needs at least one thief",
              "has at least one lane", "an item is at least one byte", "a probe is at least one byte"]
# Refusals of a value for another argument's sake (at the baseline's): the value itself is taken.
OTHER_ARGUMENT_WORDS = ["pass managed=True with it", "at least as many producers as consumers"]
# A note of a rule that ties arguments together names each ("; given key_size=48, value_size=8").
TIED = re.compile(r"; given \w+=-?\d+(, \w+=-?\d+)+$")


def stated_ranges(refusals):
    """{(call, argument): (least, most, step)} of every range a note states."""
    found = {}
    for call, p, _, _, _, _, text, notes in refusals:
        m = AT_MOST.match(text)  # "capacity must be at most 144115188075855870, ...": no least stated
        if m and m["argument"] == p:
            found[(call, p)] = (None, int(m["most"]), 1)
        # The range the conversion states for a value past the argument's width is the
        # widest the class takes; a range the class states itself may be narrower, bounded
        # by another argument at its baseline, and is the one probed.
        converted = f"while processing '{p}'" in notes
        for note in notes:
            m = STATED.match(note)
            if m and m["argument"] == p:
                step = "power" if m["step"] and not m["k"] else int(m["k"] or 1)
                if converted:
                    found.setdefault((call, p), (int(m["least"]), int(m["most"]), step))
                else:
                    found[(call, p)] = (int(m["least"]), int(m["most"]), step)
    return found


def probes(least, most, step):
    """The values a range takes at its ends, and those one past each end and between (a value
    that is no power of two, one off the step), with whether each is taken."""
    taken = [v for v in (least, most) if v is not None]
    if least is None:
        refused = [most + step]
    elif step == "power":
        refused = [least // 2 if least > 1 else None, most * 2, 3 if least < 3 < most else None]
    else:
        refused = [least - step if least >= step else None, most + step, least + 1 if step > 1 else None]
    # A value past u32 or a u32 bound gets the same refusal as the one just past the end.
    refused += [v for v in (2**31, 2**32 - 1, 2**32) if v > most]
    return [(v, True) for v in dict.fromkeys(taken)] + [(v, False) for v in dict.fromkeys(refused) if v is not None]


# A ring's most producers, 4096, takes over 8,000 files and half a minute to build: here its
# end is only refused one past, not built.
SLOW_TO_TAKE = {"max_producers"}


def test_each_stated_range_is_the_true_range(refusals):
    """Each end a note states is taken (the call answers, or fails as the system does with a
    size no file here can hold, or finds no file to attach to), and a value one past either end
    is refused with that very note: no end that fails for a reason of its own, and no value
    past an end refused in other words."""
    constructors = {c[0]: c for c in numeric_constructors()}
    cases, expected = [], []
    stated = stated_ranges(refusals)
    # A form that states no range of its own for an argument keeps the one its class's
    # other forms state (the constructor and its open share their arguments).
    for call, (_, maker, owner, params, numeric) in constructors.items():
        for p in numeric:
            known = [r for (c, q), r in stated.items() if q == p and constructors[c][2] == owner]
            if (call, p) not in stated and known:
                stated[(call, p)] = known[0]
    for (call, p), (least, most, step) in sorted(stated.items()):
        _, maker, owner, params, _ = constructors[call]
        for value, taken in probes(least, most, step):
            if taken and value == most and p in SLOW_TO_TAKE:
                continue
            cases.append((call, maker, owner, params, p, value))
            expected.append((taken, (least, most, step)))
    assert len(cases) > 100  # the notes were read
    with tempfile.TemporaryDirectory(prefix="quenlor-ranges-") as scratch:
        out = run_python(PROBES, repr(cases), repr(BASELINES), "[]", repr(signatures()), scratch, timeout=300)
        remove_locale_shared_memory(scratch)
    wrong = []
    for (call, maker, _, _, p, value), (taken, rule), answer in zip(cases, expected, json.loads(out.stdout)):
        kind, text, notes, code = answer or (None, "", [], None)
        # The system's own refusal of a size: its errno says so where the words are the class's.
        by_system = SYSTEM_REFUSAL.search(text) or code in (errno.EFBIG, errno.ENOSPC, errno.ENOMEM)
        said = stated_ranges([(call, p, 0, 0, 0, 0, text, notes)]).get((call, p))
        if taken:  # refused by another argument's range, or a rule tying the two: still taken
            fine = answer is None or (
                not any(re.search(rf"; given (.*, )?{p}=", n) and not TIED.search(n) for n in notes)
                and (by_system or (kind == "FileNotFoundError" and maker)
                     or any(words in text for words in OTHER_ARGUMENT_WORDS) or any(TIED.search(n) for n in notes)
                     or (said is None and any("; given " in n for n in notes))))
        else:  # in the words of the stated range, or in words of the class's own that name the argument
            fine = answer is not None and (said == rule or (
                said is None
                and not (maker is None and (kind == "FileNotFoundError" or by_system))
                and (kind == "FileNotFoundError" or re.search(rf"\b{p}\b", " ".join([text, *notes]))
                     or any(words in text for words in FIXED_WORDS))))
        if not fine:
            wrong.append((call, p, value, "taken" if taken else "refused", rule, answer))
    assert wrong == []


# ---- a call that remakes an object refuses as its constructor does ---------------------------

# Calls that build an object's files afresh at sizes of their own, beside its constructor: every
# static `reset` of the stubs (found there), and these methods of an instance made with the
# baseline, which take the size as their one argument.
REMAKING_METHODS = {"CapacityRing": ["morph_to", "prewarm"]}


def remaking_calls():
    """(class, call, static, the call's parameters, its numeric ones the constructor also takes)."""
    found = []
    for node in ast.parse(STUBS.read_text()).body:
        if not isinstance(node, ast.ClassDef):
            continue
        methods = {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
        if "__new__" not in methods:
            continue
        ctor = [a.arg for a in methods["__new__"].args.args
                if a.annotation is not None and ast.unparse(a.annotation) in ("int", "int | None")]
        for name, f in methods.items():
            if name == "reset" or name in REMAKING_METHODS.get(node.name, []):
                params = [a.arg for a in f.args.args if a.arg not in ("cls", "self")]
                found.append((node.name, name, name == "reset", params, [p for p in params if p in ctor]))
    return [c for c in found if c[4]]


REMADE = CHILD_SETUP + r"""
def answer(call):
    try:
        call()
        return None
    except BaseException as e:  # the panic exception too, to be compared
        notes = [n for n in getattr(e, "__notes__", []) if not n.startswith(("path: ", "file: "))]
        return type(e).__name__, str(e), notes

answers = []
for owner, name, static, params, p, v in cases:
    made = answer(lambda: run(owner, None, owner, signatures[owner], {p: v}, False))
    if static:
        remade = answer(lambda: run(f"{owner}.{name}", owner, owner, params, {p: v}, False))
    else:
        obj = run(owner, None, owner, signatures[owner], {}, False)
        remade = answer(lambda: getattr(obj, name)(v))
    answers.append((made, remade))
print(json.dumps(answers))
"""


def test_a_call_that_remakes_an_object_refuses_its_sizes_as_the_constructor_does(refusals):
    """A reset or resize given 0, -1, one past the end the constructor states, or a size past
    any file, answers as the constructor does: taken alike, or refused with the same exception,
    the same words after the call's own context ("opening the set: " and "resetting the set: ")
    and the same notes but the path's. A reset passed 0 to an assertion and said "assertion
    failed: capacity >= 1" where the constructor said "a set holds at least one value"; a resize
    lost the note that names a capacity no file can hold."""
    calls = remaking_calls()
    assert {f"{c[0]}.{c[1]}" for c in calls} >= {
        "HandleTable.reset", "Universal.reset", "VersionChain.reset", "TopologyMap.reset",
        "BlockedBloomFilter.reset", "CapacityRing.morph_to", "CapacityRing.prewarm"}
    stated = stated_ranges(refusals)
    cases = []
    for owner, name, static, params, numeric in calls:
        for p in numeric:
            past = []
            if (owner, p) in stated:
                _, most, step = stated[(owner, p)]
                past = [most * 2 if step == "power" else most + step]
            for v in dict.fromkeys([0, -1, *past, 2**32, 2**63]):
                cases.append((owner, name, static, params, p, v))
    with tempfile.TemporaryDirectory(prefix="quenlor-remade-") as scratch:
        out = run_python(REMADE, repr(cases), repr(BASELINES), "[]", repr(signatures()), scratch, timeout=300)
        remove_locale_shared_memory(scratch)

    def words(answer):
        if answer is None:
            return None
        kind, text, notes = answer
        if issubclass(getattr(builtins, kind, Exception), OSError):
            text = text.split(": ", 1)[-1]  # past the call's own context
        return kind, text, notes

    differ = [(f"{owner}.{name}", p, v, made, remade)
              for (owner, name, _, _, p, v), (made, remade) in zip(cases, json.loads(out.stdout))
              if words(made) != words(remade)]
    assert differ == []


# ---- every argument of every call ------------------------------------------------------------

# Each value is tried in each position of every call of the stubs (constructor, static method,
# method, setter, module function), the other arguments valid; a run also gets the value as its
# element, and as both halves of a pair. "WORD" stands for a str of the run's own, which names
# a file where a path goes.
SWEEP_VALUES = "[None, object(), 0, -1, 2**32, 2**63, 2**64, math.nan, math.inf, WORD, [7]]"

# Valid arguments the sweep's guess from the parameter's name and type gets wrong, by call.
VALID = {
    "Atomic.load(order)": "seq_cst", "Universal.migrate_to(strategy)": "map",
    "LocaleRing.migrate_to(locale)": "file", "LocaleRing.request_locale(locale)": "shmfs",
    "CapacityRing.set_ordering_mode(mode)": "unordered", "LocaleRing.set_ordering_mode(mode)": "unordered",
    "CapacityRing.morph_to(capacity)": 8, "CapacityRing.prewarm(capacity)": 8,
    "AdaptiveQueue.change_shape_to(shape)": "work_stealing", "AdaptiveQueue.ordering(value)": "per_producer",
    "QosPolicy.durability(value)": "volatile", "QosPolicy.reliability(value)": "best_effort",
    "QosPolicy.ordering(value)": "per_producer", "QosSnapshot.recommends_locale_change(current)": "anon",
    "QosSnapshot.recommends_ordering_change(current)": "per_producer", "Arena.intern(value)": "x",
    "Tower.get(path)": [0], "Tower.get_many(paths)": [[0]], "Condvar.wait_for(predicate)": "TRUE",
}

# Runs in a child whose files may not grow past 4 MiB and whose memory is bounded (as above).
# A call still waiting after 0.1 s is stopped by a signal whose handler raises, as Ctrl-C
# stops it. Prints what answered SystemError or an exception that is no Exception, and what
# could not be made to call.
SWEEP = r"""
import ast, json, math, os, resource, shutil, signal, sys, time, uuid
resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 20, 4 << 20))
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
import _quenlor as q
stubs, values, folder = sys.argv[1], sys.argv[4], sys.argv[5]
baselines, valid = (ast.literal_eval(a) for a in sys.argv[2:4])
os.chdir(folder)
RUN = uuid.uuid4().hex[:8]  # a LocaleRing names its shared memory by the last part of its path
WORD = "w" + RUN
VALUES = eval(values)
ATTACHING = ("open", "reset", "open_read_only", "steal_from", "open_as_thief")
NO_DEFAULT = object()

class Waited(BaseException):
    pass

def stop_waiting(*_):
    raise Waited()

signal.signal(signal.SIGALRM, stop_waiting)

def entries():
    # (owner or None, name, kind, [(parameter, annotation, default)]) of every call of the stubs.
    def params(f, skip_self):
        args, defaults = f.args.args[1 if skip_self else 0:], f.args.defaults
        first_default = len(args) - len(defaults)
        return [(a.arg, ast.unparse(a.annotation),
                 ast.literal_eval(defaults[i - first_default]) if i >= first_default else NO_DEFAULT)
                for i, a in enumerate(args)]
    for node in ast.parse(open(stubs).read()).body:
        if isinstance(node, ast.FunctionDef):
            yield None, node.name, "function", params(node, False)
        elif isinstance(node, ast.ClassDef):
            for f in node.body:
                if not isinstance(f, ast.FunctionDef) or f.name in ("__buffer__", "__release_buffer__", "__exit__"):
                    continue
                decorators = [ast.unparse(d) for d in f.decorator_list]
                if "staticmethod" in decorators:
                    yield node.name, f.name, "static", params(f, False)
                elif any(d.endswith(".setter") for d in decorators):
                    yield node.name, f.name, "setter", params(f, True)
                elif "property" not in decorators:
                    yield node.name, f.name, "new" if f.name == "__new__" else "method", params(f, True)

ENTRIES = list(entries())
CONSTRUCTORS = {owner: p for owner, name, kind, p in ENTRIES if kind == "new"}
HEARTBEATS, KEPT = {}, []

def made_with(owner, d):
    # The arguments the baseline constructor of `owner` (a class or a ring builder) takes.
    given = dict(baselines.get(owner, {}), path=os.path.join(d, RUN), directory=d)
    if given.get("epochs_path") == "EPOCHS":
        given["epochs_path"] = os.path.join(d, "epochs")
    if given.get("heartbeat") == "HEARTBEAT":
        if d not in HEARTBEATS:
            HEARTBEATS.clear()
            HEARTBEATS[d] = q.Heartbeat(os.path.join(d, "hb"), 4)
            HEARTBEATS[d].register()
        given["heartbeat"] = HEARTBEATS[d]
    return given

def construct(owner, d):
    given = made_with(owner, d)
    return getattr(q, owner)(**{p: given[p] for p, _, _ in CONSTRUCTORS[owner] if p in given})

def at(d, name):
    return os.path.join(d, name + RUN)

def registered(owner, *calls):
    def make(d):
        made = construct(owner, d)
        for call in calls:
            getattr(made, call[0])(*call[1:])
        return made
    return make

def sender(d):
    KEPT.append(receiver := q.SensReceiver(("127.0.0.1", 0), 64))
    return q.SensSender(("127.0.0.1", 0), receiver.local_addr, 64)

ITEM = b"12345678"
MAKERS = {  # an object in a state its calls can use, where the bare constructor does not give one
    "Registration": lambda d: q.Adaptive().observe(),
    "InstanceStats": lambda d: q.Adaptive().observe().stats(),
    "Notifier": lambda d: q.NotifierSet(at(d, "n")).attach(),
    "Hold": lambda d: q.RWLock(at(d, "l")).read(),
    "PermitHold": lambda d: q.Semaphore(at(d, "s"), 1).acquire(),
    "LeaseHold": lambda d: q.OwnerLease(at(d, "o"), b"").hold(),
    "LamportProducer": lambda d: q.lamport_pair(at(d, "p"), 4)[0],
    "LamportConsumer": lambda d: q.lamport_pair(at(d, "p"), 4)[1],
    "MpscProducer": lambda d: q.mpsc_pool(at(d, "p"), 1, 4)[0][0],
    "MpscConsumer": lambda d: q.mpsc_pool(at(d, "p"), 1, 4)[1],
    "MpmcProducer": lambda d: q.mpmc_grid(at(d, "p"), 1, 1, 4)[0][0],
    "MpmcConsumer": lambda d: q.mpmc_grid(at(d, "p"), 1, 1, 4)[1][0],
    "Subscriber": lambda d: q.PubSub(at(d, "p"), 4).subscribe(),
    "OrderedReceiver": lambda d: (r := q.Ring(at(d, "r"), 4, stamps="counter")).ordered_receiver(r.register_consumer()),
    "QosSnapshot": lambda d: q.QosPolicy().snapshot(),
    "SlabPin": lambda d: q.VersionedSlab(at(d, "s"), 4, at(d, "e")).pin(),
    "MapPin": lambda d: q.VersionedMap(at(d, "m"), 4, at(d, "e")).pin(),
    "LaneClaim": lambda d: q.LanedMap(d, 2, 8).claim_lane(),
    "LanedPin": lambda d: q.LanedMap(d, 2, 8).pin(),
    "SharedArc": lambda d: q.SharedArc(at(d, "a"), ITEM),
    "SensSender": sender,
    **{ring: registered(ring, ("register_producer",), ("register_consumer",))
       for ring in ("Ring", "CapacityRing", "LocaleRing")},
    "HashMap": registered("HashMap", ("insert", ITEM, ITEM)),
    "BTreeMap": registered("BTreeMap", ("insert", ITEM, ITEM)),
    "LruCache": registered("LruCache", ("put", ITEM, ITEM)), "Heartbeat": registered("Heartbeat", ("register",)),
    "FenceClock": registered("FenceClock", ("register",)),
    "BroadcastRing": registered("BroadcastRing", ("register_consumer",)),
    "Vec": registered("Vec", ("push", ITEM)), "LinkedList": registered("LinkedList", ("push_back", ITEM)),
}

def guess(owner, name, param, annotation, d):
    # A valid argument: the call's own from VALID, the baseline constructor's, or one of its type.
    key = f"{owner}.{name}({param})" if owner else f"{name}({param})"
    if key in valid:
        return (lambda: True) if valid[key] == "TRUE" else valid[key]
    if name in ("__new__",) + ATTACHING or owner is None:
        given = made_with(owner or name.removesuffix("_open"), d)
        if param in given:
            return given[param]
    kinds = [
        ("PathLike", at(d, param)), ("Sequence[tuple[int, _Bytes]", [(1, ITEM)]),
        ("Sequence[tuple[_Item", [(ITEM, ITEM)]), ("_Items", [ITEM]), ("_Bytes", ITEM), ("_Item", ITEM),
        ("Sequence[tuple[int, int, int]", [(0, 0, 1)]), ("Sequence[tuple[int, int]", [(1, 1)]),
        ("Sequence[bool", [True]), ("Sequence[float", [1.0]), ("Sequence[str", ["x"]), ("Sequence[int", [1]),
        ("Sequence", []), ("CausalClock", q.CausalClock()), ("Clock", q.Clock()), ("Heartbeat", None),
        ("float", 0.001), ("Float", 0.001), ("bool", False), ("str", "x"), ("tuple[str, int]", ("127.0.0.1", 0)),
    ]
    for kind, value in kinds:
        if annotation.startswith(kind) or (kind in ("PathLike", "_Bytes", "_Item") and kind in annotation):
            return q.Heartbeat(at(d, "hb2"), 4) if kind == "Heartbeat" else value
    if annotation.startswith("_Policy") or annotation.startswith("Callable"):
        return None
    return 0 if param in ("slot", "index", "consumer", "producer", "node", "lane", "bucket", "kind", "offset",
                          "start", "source", "target", "top", "sender", "receiver", "position", "reference",
                          "handle") else 1

def callee(owner, name, kind, d):
    if kind == "function":
        if name.endswith("_open"):
            base = name.removesuffix("_open")
            given = made_with(base, d)
            KEPT.append(getattr(q, base)(**{p: given[p] for p, _, _ in dict((e[1], e[3]) for e in ENTRIES
                                                                           if e[0] is None)[base]}))
        return getattr(q, name)
    cls = getattr(q, owner)
    if kind == "static":
        if name in ATTACHING:
            KEPT.append(construct(owner, d))  # the file it attaches to, kept while it is attached
        return getattr(cls, name)
    if kind == "new":
        return cls
    made = MAKERS[owner](d) if owner in MAKERS else construct(owner, d)
    KEPT.append(made)
    return (lambda value: setattr(made, name, value)) if kind == "setter" else getattr(made, name)

def arguments(owner, name, kind, params, tried, value, d):
    # By position: the required ones, the one tried, and before it the valid or default ones.
    attaching = kind in ("static", "function") and (name in ATTACHING or name.endswith("_open"))
    given = made_with(owner or name.removesuffix("_open"), d) if attaching else {}
    last = max([i for i, (p, _, default) in enumerate(params)
                if default is NO_DEFAULT or p in (tried, "timeout") or p in given] or [-1])
    out = []
    for p, annotation, default in params[:last + 1]:
        if p == tried:
            out.append(value)
        elif p == "timeout":
            out.append(0.001)
        elif default is not NO_DEFAULT and p not in given:
            out.append(default)
        else:
            out.append(guess(owner, name, p, annotation, d))
    return out

def outcome(fn, args):
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    try:
        try:
            return "answered", fn(*args)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except Waited:
        return "waited", None
    except SystemError as e:
        return "bad", e
    except Exception as e:
        return "refused", e
    except BaseException as e:  # the panic exception
        return "bad", e

def settle_senders():
    # A link's items taken, so that dropping its sender does not wait for their acknowledgement.
    for kept in KEPT:
        if isinstance(kept, q.SensReceiver):
            quiet = time.monotonic() + 0.2
            while time.monotonic() < quiet:
                if kept.poll():
                    quiet = time.monotonic() + 0.2
                time.sleep(0.002)

bad, unmade, calls, answered, count = [], [], 0, 0, 0
for owner, name, kind, params in ENTRIES:
    call = f"{owner}.{name}" if owner else name
    for tried, annotation, _ in [(None, "", None)] + params:
        count += 1
        d = os.path.join(folder, f"d{count}")
        os.mkdir(d)
        try:
            fn = callee(owner, name, kind, d)
        except Exception as e:
            unmade.append((call, repr(e)))
            continue
        tries = VALUES if tried else [None]
        if tried and ("Sequence" in annotation or annotation == "_Items"):
            tries = tries + [[v] for v in VALUES] + [[(v, v)] for v in VALUES]
        for value in tries:
            what, answer = outcome(fn, arguments(owner, name, kind, params, tried, value, d))
            calls += 1
            answered += what == "answered"
            if what == "bad":
                bad.append((call, tried, repr(value), type(answer).__name__, str(answer)))
        settle_senders()
        del fn
        KEPT.clear()
        shutil.rmtree(d, ignore_errors=True)
print(json.dumps({"bad": bad, "unmade": unmade, "calls": calls, "answered": answered}))
"""


def test_no_argument_of_any_call_answers_system_error_or_the_panic_exception(tmp_path):
    out = run_python(SWEEP, STUBS, repr(BASELINES), repr(VALID), SWEEP_VALUES, tmp_path, timeout=600)
    found = json.loads(out.stdout)
    assert found["bad"] == [] and found["unmade"] == []
    assert found["calls"] > 10_000 and found["answered"] > 1_000  # the sweep reached the calls' bodies
