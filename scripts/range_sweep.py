"""Sweeps the count arguments of every constructor (the classes', their static open and reset
forms, the ring builders) and of the methods that take one, at the ends of the range each
states, and says where the ranges disagree. Run by hand, against a build:

    PYTHONPATH=build/python python scripts/range_sweep.py [--json out.json] [call ...]

For each count argument, the other arguments at a baseline that works, it tries:
  - 2**64 (and -1): an OverflowError whose note states the argument's range;
  - the low end, and one below it (-1 where the range starts at 0);
  - the high end the note states, and one past it (the next power of two, or the next step);
and reports every probe where
  - a value past the width carries no range note;
  - an end is refused for a reason other than the room on disk or memory (the child's files
    may not grow past 4 MiB, so a large end is refused by the system, EFBIG, not built);
  - one past an end is taken, or refused without a note, or with a note stating another
    range than the note at 2**64 states;
  - a refusal's text is an assertion or an internal form ("assertion failed", "u32::MAX"),
    other than the texts the classes have always given (KEPT_TEXTS), which stay word for word.
Each call's probes run in a child of their own, bounded in file size, memory and time."""
import argparse
import ast
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUBS = ROOT / "stubs" / "_quenlor-stubs" / "__init__.pyi"
ATTACHING = {"open", "reset", "open_read_only", "open_as_thief"}
BUILDERS = {"lamport_pair", "lamport_pair_open", "mpsc_pool", "mpsc_pool_open", "mpmc_grid", "mpmc_grid_open"}
NOT_COUNTS = {"tag", "init", "physical", "logical"}  # numbers, not counts of anything
# A ring's 4096 producers and a laned map's 4096 lanes take thousands of files and minutes to
# build: their top end is refused one past, not built.
SLOW_TO_TAKE = {"max_producers", "lanes"}

# The other arguments of a call that works, per constructor. "EPOCHS" is a path of its own,
# "HEARTBEAT" a live Heartbeat, "LEVEL" a tower level at a path of its own.
BASELINES = {
    "Cell": {"value_size": 8}, "Region": {"capacity": 4, "slot_size": 8},
    "FrameRegion": {"block_size": 64, "block_count": 4}, "HolderTable": {"capacity": 4},
    "Semaphore": {"initial": 0, "max_permits": 0}, "Heartbeat": {"capacity": 4},
    "EpochBarrier": {"heartbeat": "HEARTBEAT", "grace_epochs": 3}, "FenceClock": {"capacity": 4},
    "LazyValue": {"value_bytes": 8}, "RateLimiter": {"capacity": 4, "refill_per_second": 1},
    "SharedArc": {"value": b"x", "value_bytes": 1},
    "SpscRing": {"capacity": 4}, "lamport_pair": {"capacity": 4}, "mpsc_pool": {"producers": 2, "capacity": 4},
    "mpmc_grid": {"producers": 2, "consumers": 2, "capacity": 4},
    "Stack": {"capacity": 4, "element_size": 8}, "Deque": {"capacity": 4, "element_size": 8},
    "WorkQueue": {"capacity": 4, "thieves": 1}, "BroadcastRing": {"capacity": 4}, "PubSub": {"capacity": 4},
    "Arena": {"capacity_bytes": 4096}, "HandleTable": {"capacity": 4},
    "Vec": {"capacity": 4, "element_size": 8}, "Slab": {"capacity": 4, "element_size": 8},
    "HashMap": {"capacity": 4, "key_size": 8, "value_size": 8},
    "LinkedList": {"capacity": 4, "element_size": 8}, "LruCache": {"capacity": 4, "key_size": 8, "value_size": 8},
    "Universal": {"capacity": 4}, "KvMap": {"capacity": 4}, "Graph": {"max_nodes": 4, "max_edges": 4},
    # A managed ring, so that its scan_interval_us is swept where it means something.
    "Tower": {"capacity": 4, "value_size": 8, "levels": "LEVEL"}, "Ring": {"capacity": 4, "managed": True},
    "CapacityRing": {"capacity": 4, "managed": True, "scan_interval_us": 1000},
    "LocaleRing": {"capacity": 4, "managed": True, "scan_interval_us": 1000},
    "ReorderWindow": {}, "Channel": {"capacity": 4}, "AdaptiveQueue": {"capacity": 4},
    "TopologyMap": {"participants": 4}, "QosPolicy": {},
    "SensSender": {"local": ("127.0.0.1", 0), "peer": ("127.0.0.1", 9), "max_item_size": 64},
    "SensReceiver": {"local": ("127.0.0.1", 0), "max_item_size": 64}, "Timing": {}, "Capacity": {},
    "Epochs": {"capacity": 4}, "VersionedSlab": {"capacity": 4, "epochs_path": "EPOCHS", "max_pins": 4},
    "VersionedMap": {"capacity": 4, "epochs_path": "EPOCHS", "max_pins": 4},
    "LanedMap": {"lanes": 2, "nodes_per_lane": 8, "max_pins": 4},
    "BTreeMap": {"capacity": 4, "key_size": 8, "value_size": 8}, "VersionChain": {"capacity": 4},
    "BitVec": {"capacity_bits": 64}, "BloomFilter": {"n_bits": 64, "n_hashes": 2},
    "BlockedBloomFilter": {"bits": 512, "hashes": 2}, "HyperLogLog": {"precision": 10},
    "CountMinSketch": {"depth": 2, "width": 8}, "Reservoir": {"capacity": 4},
}
# Methods that take a count or a place in the value, on an object the baseline made: (class,
# method, the arguments, the one swept).
METHODS = [
    ("SharedArc", "read_at", {"offset": 0, "length": 1}, "offset"),
    ("SharedArc", "read_at", {"offset": 0, "length": 1}, "length"),
    ("SharedArc", "write_at", {"offset": 0, "value": b"x"}, "offset"),
    ("CapacityRing", "morph_to", {"capacity": 8}, "capacity"),
    ("CapacityRing", "prewarm", {"capacity": 8}, "capacity"),
    ("ReorderWindow", "widen_to", {"window": 16}, "window"),
]

# Words no refusal should show a user: an assertion, or the implementation's own forms...
INTERNAL = re.compile(r"assertion failed|u32::|u64::|usize|int too big to convert")
# ...but for the texts the classes have always given, kept word for word (each with the
# range note after it): listed apart, not counted as faults.
KEPT_TEXTS = {
    "capacity must be < u32::MAX",
    "assertion failed: capacity >= 2",
    "assertion failed: capacity >= 1 && capacity <= (u32::MAX - 1) as usize",
    "assertion failed: a participant count fits 32 bits",
}
# The room on disk or in memory, which may refuse a large size the range takes.
SYSTEM = re.compile(r"FileTooLarge|File too large|StorageFull|no space|OutOfMemory|Cannot allocate memory")
RULE = re.compile(r"^(?P<argument>[\w ]+?) must be (?P<step>a power of two |a multiple of (?P<k>\d+) )?(?:from )?"
                  r"(?P<least>\d+) to (?P<most>\d+)(?: \w+)?; given (?P=argument)=")
# A rule of one value ("offset must be 0 bytes"), or in words of its own ("alignment must be
# 0 to 4, each meaning 4, or a power of two from 8 to 2147483648"): its ends are its first
# and last numbers.
OWN_RULE = re.compile(r"^(?P<argument>[\w ]+?) must be (?P<words>[^;]*\d[^;]*); given (?P=argument)=")


def constructor_forms():
    """(call, maker, owner, params, the count parameters) of every constructor form."""
    found = []

    def add(call, maker, owner, args):
        params = [a.arg for a in args if a.arg not in ("cls", "self")]
        counts = [a.arg for a in args if a.annotation is not None and a.arg not in NOT_COUNTS
                  and ast.unparse(a.annotation) in ("int", "int | None")]
        if owner == "Tower":
            counts.append("level capacity")  # a count inside the levels
        if counts:
            found.append((call, maker, owner, params, counts))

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
    names = {}
    for node in ast.parse(STUBS.read_text()).body:
        if isinstance(node, ast.ClassDef):
            for f in node.body:
                if isinstance(f, ast.FunctionDef) and f.name == "__new__":
                    names[node.name] = [a.arg for a in f.args.args[1:]]
        elif isinstance(node, ast.FunctionDef) and node.name in BUILDERS:
            names[node.name] = [a.arg for a in node.args.args]
    return names


# The child: runs the probes of one call, prints what each answered.
CHILD = r"""
import ast, json, os, resource, signal, sys
resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 20, 4 << 20))
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
import _quenlor as q
probes, baselines, signatures, folder = ast.literal_eval(sys.argv[1]), *map(ast.literal_eval, sys.argv[2:4]), sys.argv[4]
count = [0]

class Slow(BaseException):
    pass

def slow(*_):
    raise Slow()

signal.signal(signal.SIGALRM, slow)

def fresh():
    count[0] += 1
    return os.path.join(folder, f"f{count[0]}")

def resolve(dotted):
    target = q
    for part in dotted.split("."):
        target = getattr(target, part)
    return target

def arguments(owner, params, path, changed):
    given = dict(baselines[owner], path=path, directory=path)
    level = changed.pop("level capacity", 4)
    given.update(changed)
    if given.get("epochs_path") == "EPOCHS":
        given["epochs_path"] = path + ".epochs"
    if given.get("heartbeat") == "HEARTBEAT":
        given["heartbeat"] = q.Heartbeat(path + ".hb", 4)
        given["heartbeat"].register()
    if given.get("levels") == "LEVEL":
        given["levels"] = [(path + ".level", level)]
    return {p: given[p] for p in params if p in given}

def call(kind, target, owner, params, method, changed):
    path = fresh()
    if kind == "method":
        made = resolve(owner)(**arguments(owner, signatures[owner], path, {}))
        return getattr(made, method)(**dict(params, **changed))
    return resolve(target)(**arguments(owner, params, path, changed))

answers = []
for kind, target, owner, params, method, p, v in probes:
    signal.alarm(20)
    try:
        call(kind, target, owner, params, method, {p: v})
        answers.append(None)
        signal.alarm(0)
    except Slow:
        answers.append(("Slow", "still building after 20 s", [], None))
    except BaseException as e:
        signal.alarm(0)
        answers.append((type(e).__name__, str(e), getattr(e, "__notes__", []), getattr(e, "errno", None)))
print(json.dumps(answers))
"""


def run_probes(probes, folder):
    folder = tempfile.mkdtemp(dir=folder)  # each child's paths its own
    out = subprocess.run([sys.executable, "-c", CHILD, repr(probes), repr(BASELINES), repr(signatures()), folder],
                         capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        return [("Crashed", out.stderr[-400:], [], None)] * len(probes)
    return json.loads(out.stdout)


def range_note(answer, p):
    """The rule of the note naming `p` ("capacity must be 1 to 4 slots"), and its parse."""
    if answer is None:
        return None, None
    for note in answer[2]:
        m = RULE.match(note)
        if m and m["argument"] == p:
            step = "power" if m["step"] and not m["k"] else int(m["k"] or 1)
            return note.split("; given ")[0], (int(m["least"]), int(m["most"]), step)
        m = OWN_RULE.match(note)
        if m and m["argument"] == p:
            numbers = [int(n) for n in re.findall(r"\d+", m["words"])]
            step = "power" if "power of two" in m["words"] else 1
            return note.split("; given ")[0], (numbers[0], numbers[-1], step)
    return None, None


def sweep(calls, folder):
    """{(call, p): {value: answer}} and the faults found."""
    forms = [(c, "new", c, maker, owner, params, None, counts) for c, maker, owner, params, counts in constructor_forms()]
    forms += [(f"{owner}.{method}", "method", owner, None, owner, params, method, [p])
              for owner, method, params, p in METHODS]
    if calls:
        forms = [f for f in forms if f[0] in calls]
    faults, seen = [], {}
    for name, kind, target, maker, owner, params, method, counts in forms:
        wide = [(kind, target, owner, params, method, p, v) for p in counts for v in (2**64, -1)]
        answers = dict(zip([(w[5], w[6]) for w in wide], run_probes(wide, folder)))
        probes, expected = [], []
        for p in counts:
            rule, parsed = range_note(answers[(p, 2**64)], p)
            for v in (2**64, -1):
                a = answers[(p, v)]
                seen[(name, p, v)] = a
                if a is None or a[0] != "OverflowError" or range_note(a, p)[0] is None:
                    faults.append((name, p, v, "no range note past the width", a))
            if parsed is None:
                continue
            least, most, step = parsed
            below = (least // 2 if least > 1 else None) if step == "power" else (least - step if least >= step else None)
            past = most * 2 if step == "power" else most + step
            for v, taken in ((least, True), (most, True), (below, False), (past, False)):
                if v is not None and not (taken and v == most and p in SLOW_TO_TAKE):
                    probes.append((kind, target, owner, params, method, p, v))
                    expected.append((taken, rule))
        for probe, (taken, rule), a in zip(probes, expected, run_probes(probes, folder)):
            p, v = probe[5], probe[6]
            seen[(name, p, v)] = a
            said = range_note(a, p)[0]
            if a is not None and INTERNAL.search(a[1]) and a[1] not in KEPT_TEXTS:
                faults.append((name, p, v, "an internal text", a))
            if taken:
                refused_for_itself = a is not None and said is not None and not SYSTEM.search(a[1]) and a[3] not in (27, 28, 12)
                attach_only = a is not None and a[0] == "FileNotFoundError" and (maker or kind == "method")
                if refused_for_itself and not attach_only or (a is not None and a[0] in ("Slow", "Crashed")):
                    faults.append((name, p, v, "an end the range states is refused", a))
            elif a is None:
                faults.append((name, p, v, "one past the end is taken", a))
            elif said is None:
                faults.append((name, p, v, "one past the end carries no range note", a))
            elif said != rule:
                faults.append((name, p, v, f"one past the end states another range than {rule!r}", a))
    return seen, faults


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("calls", nargs="*", help="only these calls (Region, Vec.open, SharedArc.write_at, ...)")
    parser.add_argument("--json", help="write every probe's answer here")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="quenlor-range-sweep-") as folder:
        seen, faults = sweep(set(args.calls), folder)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps([[*k, v] for k, v in seen.items()], indent=1))
    arguments = {(c, p) for c, p, _ in seen}
    print(f"{len(arguments)} count arguments, {len(seen)} probes, {len(faults)} faults")
    for name, p, v, what, a in faults:
        shown = "answered" if a is None else f"{a[0]}: {a[1][:120]} {a[2]}"
        print(f"{name} {p}={v}: {what}\n    {shown}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
