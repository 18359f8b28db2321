"""Another user's object at a name that a constructor or reset builds in or replaces, in a
directory every user may write: each call refuses it with an OSError that names it, and
leaves it as it was (inode, owner, mode and bytes; a link's target too). Built in, another
user's empty file would stay theirs to write into what we keep there; replaced, theirs
would be gone."""
import json
import os

import pytest

from conftest import run_python
from shared_dirs import NOBODY as OTHER

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a file to another user")

# Calls over a path p (and a directory d beside it), with the name beside p that each builds
# in place or replaces.
NAMES = [
    ("q.Ring(p, 16)", ".spsc.bin"),
    ("q.Ring(p, 16)", ".mpsc.0.bin"),
    ("q.Ring(p, 16)", ".mpmc.0.bin"),
    ("q.Ring(p, 16)", ".vyukov.bin"),
    ("q.Ring(p, 16)", ".peers.bin"),
    ("q.Ring(p, 16, managed=True)", ".vyukov.bin"),
    ("q.Ring(p, 16, stamps='tsc')", ".ordering.bin"),
    ("q.CapacityRing(p, 16)", ".cap_16.bin.peers.bin"),
    ("q.CapacityRing(p, 16)", ".cap_16.bin.vyukov.bin"),
    ("q.CapacityRing(p, 16)", ".cap_builds.bin"),
    ("q.CapacityRing(p, 16, stamped=True)", ".cap_16.bin.ordering.bin"),
    ("q.AdaptiveQueue(p, 16)", ".deque.bin"),
    ("q.AdaptiveQueue(p, 16)", ".ring.mpsc.0.bin"),
    ("q.AdaptiveQueue(p, 16)", ".ring.vyukov.bin"),
    ("q.AdaptiveQueue(p, 16)", ".ring.ordering.bin"),
    ("q.LocaleRing(p, 8)", ".locale.file.ring.peers.bin"),
    ("q.LocaleRing(p, 8)", ".locale.file.ring.vyukov.bin"),
    ("q.LocaleRing(p, 8, stamped=True)", ".locale.file.ring.ordering.bin"),
    ("q.FrameRegion(p, 64, 4)", ""),
    ("q.HolderTable(p, 4)", ""),
    ("q.TimePointTile.reset(p)", ""),
    ("q.VersionChain.reset(p, 8)", ""),
    ("q.HandleTable.reset(p, 8)", ""),
    ("q.TopologyMap.reset(p, 4)", ""),
    ("q.BlockedBloomFilter.reset(p, 1024, 3)", ""),
    ("q.Universal.reset(p, 64)", ".state.bin"),
    ("q.Universal.reset(p, 64)", "-g0-v0-vec.bin"),
    ("q.Channel(p, 8)", ""),
    ("q.Deque(p, 8, 8)", ""),
    ("q.WorkQueue(p, 8)", ""),
    ("q.PubSub(p, 8)", ""),
    ("q.Atomic(p)", ""),
    ("q.HashMap(p, 64, 8, 24)", ".undo"),
    ("q.Slab(p, 8, 8)", ".undo"),
    ("q.BTreeMap(p, 1, 8, 8)", ".undo"),
    ("q.VersionedMap(p, 8, d + '/epochs')", ".undo"),
    ("q.VersionedSlab(p, 8, d + '/epochs')", ".undo"),
    ("q.LanedMap(p, lanes=2)", "/lane1.undo"),
]

THEIRS = b"another user's own bytes\n" * 40
OURS = b"a file of ours that no call may change\n" * 40

# In a child, so that a call that waits on the FIFO fails at the timeout rather than hang
# the run. Answers, per kind of object, what the call raised and what is left at the name.
PLACE_AND_CALL = """
    import json, os, sys, _quenlor as q
    code, suffix, root, theirs, ours, other = sys.argv[1], sys.argv[2], sys.argv[3], *sys.argv[4:6], int(sys.argv[6])

    def seen(at):
        st = os.lstat(at)
        link = os.path.islink(at)
        body = os.readlink(at) if link else open(at, "rb").read().decode() if os.path.isfile(at) else None
        return [st.st_ino, st.st_uid, st.st_mode, body]

    os.chmod(root, 0o1777)
    answers = {}
    for kind in ("empty file", "file of other bytes", "link to a file of ours", "FIFO"):
        d = os.path.join(root, kind.replace(" ", "-"))
        os.mkdir(d)
        os.chmod(d, 0o1777)
        p = os.path.join(d, os.path.basename(root))  # a LocaleRing names its memory after it
        at = p + suffix
        os.makedirs(os.path.dirname(at), exist_ok=True)
        mine = os.path.join(d, "ours")
        with open(mine, "w") as f:
            f.write(ours)
        if kind == "empty file":
            open(at, "wb").close()
        elif kind == "file of other bytes":
            with open(at, "w") as f:
                f.write(theirs)
        elif kind == "FIFO":
            os.mkfifo(at)
        else:
            os.symlink(mine, at)
        if kind != "link to a file of ours":
            os.chmod(at, 0o666)
        os.chown(at, other, other, follow_symlinks=False)
        before = seen(at)
        try:
            made = eval(code, {"q": q, "p": p, "d": d})
            answer = ["made", ""]
            del made
        except Exception as e:
            answer = [type(e).__name__, "\\n".join([str(e), *getattr(e, "__notes__", [])])]
        answers[kind] = [at, *answer, before == seen(at), open(mine).read() == ours]
    print(json.dumps(answers))
"""


@pytest.mark.parametrize("code, suffix", NAMES, ids=[f"{c} {s or 'path'}" for c, s in NAMES])
def test_another_users_object_is_refused_and_left_as_it_is(ring_paths, code, suffix):
    root = ring_paths("other")
    os.mkdir(root)
    out = run_python(PLACE_AND_CALL, code, suffix, root, THEIRS.decode(), OURS.decode(), OTHER, timeout=60).stdout
    for kind, (at, raised, text, untouched, ours_kept) in json.loads(out).items():
        assert raised == "OSError", (kind, raised, text)
        assert at in text, (kind, text)  # the refusal names the object
        assert untouched and ours_kept, (kind, text)
        # Said in the module's usual words: what stands there, never a debug form of a failure.
        assert "Custom {" not in text and "IoError(InvalidData)" not in text, text
        if kind == "empty file":
            assert f"{at} is an empty file of another user (uid {OTHER}), which this process does not build in" in text
        if kind == "link to a file of ours":
            assert "the path is a symbolic link, which is never followed" in text, text


# A sound file of the kind, made here and given to another user, at a name that a
# constructor or reset always makes afresh: (what makes it over p, the call, the name beside
# p). A reset with the same geometry empties a structure where it stands, as any handle of
# it may; these ask for another, which would put a new file in place of theirs.
REPLACED = [
    ("q.Channel(p, 8)", "q.Channel(p, 8)", ""),
    ("q.Deque(p, 8, 8)", "q.Deque(p, 8, 8)", ""),
    ("q.WorkQueue(p, 8)", "q.WorkQueue(p, 8)", ""),
    ("q.HandleTable(p, 8)", "q.HandleTable.reset(p, 16)", ""),
    ("q.BlockedBloomFilter(p, 1024, 3)", "q.BlockedBloomFilter.reset(p, 2048, 3)", ""),
    # Rewritten where it stands, which would grow theirs, or leave it a chain of ours.
    ("q.VersionChain(p, 8)", "q.VersionChain.reset(p, 16)", ""),
    ("q.VersionChain(p, 16)", "q.VersionChain.reset(p, 8)", ""),
    # A journal that outlived its map: the map built afresh would replace it.
    ("q.HashMap(p, 64, 8, 24)", "os.unlink(p); q.HashMap(p, 64, 8, 24)", ".undo"),
]


def test_another_users_structure_file_is_never_replaced(scratch):
    out = run_python("""
        import json, os, sys, _quenlor as q
        root, rows, other = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3])
        for n, (make, call, suffix) in enumerate(rows):
            p = os.path.join(root, str(n))
            made = eval(make)
            del made
            os.chown(p + suffix, other, other)
            st = os.lstat(p + suffix)
            before = [st.st_ino, st.st_uid, st.st_mode, open(p + suffix, "rb").read()]
            try:
                exec(call)
                print(json.dumps([call, "made"]))
            except OSError as e:
                st = os.lstat(p + suffix)
                after = [st.st_ino, st.st_uid, st.st_mode, open(p + suffix, "rb").read()]
                print(json.dumps([call, "\\n".join([str(e), *e.__notes__]), before == after, p + suffix]))
    """, scratch, json.dumps(REPLACED), OTHER).stdout
    lines = [json.loads(line) for line in out.splitlines()]
    assert len(lines) == len(REPLACED)
    for call, text, *rest in lines:
        assert rest, (call, "replaced another user's file")
        untouched, at = rest
        assert untouched, call
        assert f"{at} is a file of another user (uid {OTHER}), which this process does not replace" in text, text


# A sound file of the kind, of another geometry than the call asks for, given to another
# user, at a name a constructor rewrites where it stands (a ring's ".vyukov.bin" and
# ".ordering.bin", a queue's ".deque.bin"): (what makes it over p, the call, the name beside
# p). Only that file is left beside p, as when the rest went. Emptying another user's ring
# of the same geometry is what any handle of it may do; a header of another geometry
# would put a ring of ours in place of theirs.
REWRITTEN = [
    ("q.Ring(p, 32)", "q.Ring(p, 16)", ".vyukov.bin"),
    ("q.Ring(p, 16, stamps='monotonic')", "q.Ring(p, 16, stamps='counter')", ".ordering.bin"),
    ("q.Ring(p + '.cap_16.bin', 32)", "q.CapacityRing(p, 16)", ".cap_16.bin.vyukov.bin"),
    ("q.Ring(p + '.ring', 32)", "q.AdaptiveQueue(p, 16)", ".ring.vyukov.bin"),
    ("q.AdaptiveQueue(p, 32)", "q.AdaptiveQueue(p, 16)", ".deque.bin"),
    ("q.Ring(p + '.locale.file.ring', 32)", "q.LocaleRing(p, 16)", ".locale.file.ring.vyukov.bin"),
    # The same geometry: shared, and emptied where it stands.
    ("q.Ring(p, 16)", "q.Ring(p, 16)", ".vyukov.bin"),
]


def test_another_users_file_rewritten_in_place_keeps_its_geometry(scratch):
    out = run_python("""
        import glob, json, os, sys, _quenlor as q
        root, rows, other = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3])
        for n, (make, call, suffix) in enumerate(rows):
            p = os.path.join(root, str(n))
            made = eval(make)  # held: a queue's or a locale ring's drop removes its files
            for name in glob.glob(glob.escape(p) + ".*"):
                if name != p + suffix:
                    os.unlink(name)
            os.chown(p + suffix, other, other)
            st = os.lstat(p + suffix)
            before = [st.st_ino, st.st_uid, st.st_size, open(p + suffix, "rb").read()]
            try:
                again, answer = eval(call), "made"
            except OSError as e:
                again, answer = None, "\\n".join([str(e), *e.__notes__])
            st = os.lstat(p + suffix)
            after = [st.st_ino, st.st_uid, st.st_size, open(p + suffix, "rb").read()]
            left = sorted(glob.glob(glob.escape(p) + ".*"))
            print(json.dumps([call, p + suffix, answer, before[:3] == after[:3], before[3] == after[3], left]))
            del made, again
    """, scratch, json.dumps(REWRITTEN), OTHER).stdout
    *refused, shared = [json.loads(line) for line in out.splitlines()]
    assert len(refused) == len(REWRITTEN) - 1
    for call, at, text, same_file, same_bytes, left in refused:
        assert f"{at} is a file of another user (uid {OTHER}), which this process does not replace" in text, text
        assert same_file and same_bytes, call
        assert left == [at], (call, left)  # and the refused call made nothing that stayed
    call, at, text, same_file, _, _ = shared
    assert text == "made" and same_file, (call, text)
