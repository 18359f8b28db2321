"""A call refused for want of descriptors says so as every class does: OSError with errno
EMFILE, "{context}: IoError(TooManyOpenFiles)" rather than a form of its own (the front-door
queues' "transport: Other", a set's bare "VecError", an epoch table's "TooManyOpenFiles", a
channel's "io: TooManyOpenFiles", a laned map's "lane: epoch table: epoch table io error: too
many open files" or "claims file: Too many open files (os error 24)"), and the notes that name
the path and the file it could not open; and never a false verdict on a file it could not look
at."""
import json
import re

from conftest import run_python

# (what makes the object first, or None; the call refused), each over a path p.
CALLS = [
    (None, "q.LanedMap(p, 2, 16)"),
    ("q.LanedMap(p, 2, 16)", "q.LanedMap.open(p, 2, 16)"),
    (None, "q.Channel(p, 8)"),
    ("q.Channel(p, 8)", "q.Channel.open(p, 8)"),
    (None, "q.WorkQueue(p, 8)"),
    (None, "q.AdaptiveQueue(p, 16)"),
    (None, "q.Universal(p, 64)"),
    (None, "q.RWLock(p)"),
    (None, "q.CapacityRing(p, 16)"),
    ("q.Universal(p, 64)", "q.Universal.open(p, 64)"),
    ("q.LocaleRing(p, 8)", "q.LocaleRing.open(p, 8)"),
    ("q.NotifierSet(p)", "made.attach()"),
]

# Each call under a descriptor limit that leaves 0, 1, 2, ... descriptors free, until it
# is made: every refusal, as (errno, message, notes).
REFUSALS = """
    import gc, json, os, resource, sys, _quenlor as q
    d, calls = sys.argv[1], json.loads(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

    def limit_leaving(free):
        # The descriptor number below which `free` numbers are unused (looked at one by
        # one up to past the highest in use: the limit may be a million).
        top = max(map(int, os.listdir("/proc/self/fd"))) + free + 2
        return [i for i in range(top) if not os.path.lexists(f"/proc/self/fd/{i}")][free]

    out = {}
    for n, (make, call) in enumerate(calls):
        out[call] = refusals = []
        for free in range(64):
            p = os.path.join(d, f"{n}-{free}")
            made = eval(make) if make else None
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit_leaving(free), hard))
            try:
                answer = eval(call)
            except OSError as e:
                refusals.append([e.errno, str(e), getattr(e, "__notes__", []), p])
                answer = None
            finally:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
            if answer is not None:
                refusals.append("made")
                break
            del made
            gc.collect()
    print(json.dumps(out))
"""

SAID = re.compile(r"^[a-z ]+: IoError\(TooManyOpenFiles\)$")
INTERNAL_FORMS = re.compile(
    r"VecError|transport: Other|\bOther\b|(?<!IoError\()TooManyOpenFiles|LayoutMismatch|[Tt]oo many open files")


def test_a_call_refused_for_want_of_descriptors_says_so_as_every_class_does(scratch):
    out = json.loads(run_python(REFUSALS, scratch, json.dumps(CALLS), timeout=120).stdout)
    for call, refusals in out.items():
        assert refusals[-1] == "made" and len(refusals) > 1, (call, refusals)  # refused at first, made in the end
        for errno, message, notes, p in refusals[:-1]:
            assert errno == 24, (call, message)  # EMFILE
            # The module's form of the kind, after the call's context.
            assert SAID.search(message) and not INTERNAL_FORMS.search(message), (call, message)
            # The path the call was given (a notifier's set), then the file it could not open.
            assert notes and notes[0] == f"path: '{p}'", (call, message, notes)
            assert all(p in note for note in notes[1:]), (call, notes)
