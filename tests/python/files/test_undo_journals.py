"""The undo journal beside a structure file belongs to that file: a journal left by a
structure file that was removed is never put back into a new one."""
import json
import os

import pytest
from conftest import run_python

# Every journaled class, as (code that builds it at p with capacity n, the structure
# file, its journal), over a directory d.
JOURNALED = {
    "HashMap": ("q.HashMap(p, n, 8, 24)", "{p}", "{p}.undo"),
    "Slab": ("q.Slab(p, n, 16)", "{p}", "{p}.undo"),
    "VersionedSlab": ("q.VersionedSlab(p, n, p + '.epochs')", "{p}", "{p}.undo"),
    "BTreeMap": ("q.BTreeMap(p, n, 8, 8)", "{p}", "{p}.undo"),
    "VersionedMap": ("q.VersionedMap(p, n, p + '.epochs')", "{p}", "{p}.undo"),
    "LanedMap": ("q.LanedMap(p, lanes=1, nodes_per_lane=n)", "{p}/lane0.bin", "{p}/lane0.undo"),
}


def build(q, name, p, n):
    return eval(JOURNALED[name][0], {"q": q, "p": p, "n": n})


def files_of(name, p):
    return [f.format(p=p) for f in JOURNALED[name][1:]]


@pytest.mark.parametrize("name", JOURNALED)
def test_a_structure_built_afresh_gets_a_journal_of_its_own(q, scratch, name):
    p = os.path.join(scratch, "s")
    structure, journal = files_of(name, p)
    build(q, name, p, 8)
    # What a writer of the old structure killed inside its write leaves: stamped areas
    # and records, which must not reach the new structure.
    size = os.path.getsize(journal)
    with open(journal, "r+b") as f:
        f.seek(64)
        f.write(b"\x03\x00\x00\x00\x00\x00\x00\x00" + b"\xa5" * (size - 72))
    os.remove(structure)
    build(q, name, p, 8)
    with open(journal, "rb") as f:
        assert f.read()[64:] == bytes(size - 64)

    # A journal of another geometry left behind: the structure is built all the same.
    os.remove(structure)
    build(q, name, p, 5000)
    assert os.path.getsize(journal) != size

    # Beside a structure that stands, a journal that is not its own is refused, and the
    # message names the journal.
    os.rename(journal, journal + ".kept")
    build(q, name, p + "-other", 8)
    os.rename(files_of(name, p + "-other")[1], journal)
    with pytest.raises(OSError) as raised:
        build(q, name, p, 5000)
    assert "UndoJournal(LayoutMismatch)" in str(raised.value) or "undo journal:" in str(raised.value)


def test_a_build_refused_for_want_of_descriptors_leaves_no_journal(scratch):
    """With only a few descriptors left, each journaled class is refused at every step
    of its build in turn, until it can be built: a refused build leaves nothing in its
    directory, its journal included (the journal made in place of one that stood is the
    build's own, also when no descriptor was left to note it by)."""
    out = run_python("""
        import json, os, resource, sys, _quenlor as q
        d, builds = sys.argv[1], json.loads(sys.argv[2])
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

        def limit_leaving(free):
            # The descriptor number at which `free` numbers below it are unused (looked at
            # one by one up to past the highest in use, not up to the limit: a try each).
            top = max(map(int, os.listdir("/proc/self/fd"))) + free + 2
            return [i for i in range(top) if not os.path.lexists(f"/proc/self/fd/{i}")][free]

        refusals = {}
        for name, code in builds.items():
            refusals[name] = []
            for free in range(64):
                here = os.path.join(d, f"{name}-{free}")
                os.mkdir(here)
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit_leaving(free), hard))
                try:
                    eval(code, {"q": q, "p": os.path.join(here, "s"), "n": 8})
                    refused = None
                except OSError as e:
                    refused = e.errno
                finally:
                    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
                if refused is None:
                    break
                refusals[name].append([refused, sorted(os.listdir(here))])
        print(json.dumps(refusals))
    """, scratch, json.dumps({name: build for name, (build, _, _) in JOURNALED.items()}))
    refusals = json.loads(out.stdout)
    for name, refused in refusals.items():
        assert refused and len(refused) < 64, name  # refused at first, built in the end
        assert refused == [[24, []]] * len(refused), name  # EMFILE, and nothing left behind
