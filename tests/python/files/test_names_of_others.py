"""Nothing of another user's is removed: a drop removes only the objects its handle made
(files, FIFOs, shared-memory objects), a constructor's sweep of dead builders' leftovers
only its own user's, and a rebuild never counts another user's object as a part of ours.
What stands at a name after ours went stays as it was: inode, owner, bytes."""
import gc
import glob
import os
import re
import stat
import subprocess
import sys
import uuid

import pytest

from conftest import run_python, start_python
from shared_dirs import NOBODY, shared_dir  # noqa: F401 (a fixture)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="objects of another user need root to make")


def unique(shared_dir, prefix):
    # The shared memory of a LocaleRing is named by the path's last component.
    return os.path.join(shared_dir, f"{os.path.basename(shared_dir)}-{prefix}-{uuid.uuid4().hex[:8]}")


def plant(kind, at, content=b"a neighbour's own bytes\n" * 8):
    """Puts an object of the user 65534 at `at`: a file of `content`, a symbolic link, a
    FIFO, or an empty file."""
    if kind == "file":
        with open(at, "wb") as f:
            f.write(content)
    elif kind == "empty file":
        open(at, "wb").close()
    elif kind == "symlink":
        os.symlink("/etc/hostname", at)
    elif kind == "fifo":
        os.mkfifo(at, 0o600)
    os.lchown(at, NOBODY, NOBODY)


def seen(at):
    """What a removal or a write would change about the object at `at`."""
    st = os.lstat(at)
    if stat.S_ISREG(st.st_mode):
        with open(at, "rb") as f:
            held = f.read()
    elif stat.S_ISLNK(st.st_mode):
        held = os.readlink(at)
    else:
        held = None
    return st.st_ino, st.st_uid, stat.S_IFMT(st.st_mode), held


def gone(names):
    for name in names:
        os.unlink(name)


# ---- drops ------------------------------------------------------------------------------

def adaptive_queue(q, p):
    handle = q.AdaptiveQueue(p, 64, senders=2, readers=1)
    return handle, glob.glob(glob.escape(p) + ".*")


def locale_ring(q, p):
    handle = q.LocaleRing(p, 8)
    name = os.path.basename(p)
    return handle, glob.glob(glob.escape(p) + ".*") + glob.glob(f"/dev/shm/quenlor_locale_{name}_*")


def shared_arc(q, p):
    return q.SharedArc(p, b"value"), [p]


def notifier(q, p):
    notifier = q.NotifierSet(p).attach()
    return notifier, [p + ".notify.0"]


# The handle a drop is asked of, and every name of its that another holder's drop removes.
DROPPED = {"AdaptiveQueue": adaptive_queue, "LocaleRing": locale_ring, "SharedArc": shared_arc, "Notifier": notifier}


@pytest.mark.parametrize("kind", ["file", "symlink", "fifo"])
@pytest.mark.parametrize("structure", DROPPED)
def test_a_drop_leaves_what_another_user_put_at_its_names(q, shared_dir, structure, kind, capfd):
    handle, names = DROPPED[structure](q, unique(shared_dir, structure))
    assert names
    gone(names)  # as another holder's drop removes them
    for name in names:
        plant(kind, name)
    before = {name: seen(name) for name in names}
    capfd.readouterr()
    del handle
    gc.collect()
    assert {name: seen(name) for name in names} == before
    # What the drop says of a name it left names what stands there, and whose.
    said = [line for line in capfd.readouterr().err.splitlines() if "not removed" in line]
    assert all(line.endswith("; it is left as it is") for line in said), said
    if structure == "LocaleRing":  # its peer table, which it cannot read
        assert len(said) == 1 and f"(uid {NOBODY})" in said[0], said
        # Which object stands there and whose, as every removal line says it: no internal
        # form, and no directory said to be unreadable.
        assert re.fullmatch(r"quenlor: locale ring shared memory \S+_peers not removed: /dev/shm/\S+_peers "
                            r"(belongs to|is a [\w ]+ of) another user, nobody \(uid \d+\)[,;] .*", said[0]), said


# A holder of a LocaleRing's shared memory in another process, which drops it when told.
HOLDER = """
import sys, _quenlor as q
ring = q.LocaleRing(sys.argv[1], 8)
ring.migrate_to("shmfs")
print("ready", flush=True)
sys.stdin.readline()
del ring
print("dropped", flush=True)
"""

# Made by the user 65534 itself: an object (or a link) at argv[1].
NEIGHBOUR = """
import os, sys
os.setgid(65534)
os.setuid(65534)
if sys.argv[2] == "object":
    fd = os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
    os.write(fd, b"the neighbour's memory")
    os.close(fd)
else:
    os.symlink("/etc/hostname", sys.argv[1])
"""


@pytest.mark.parametrize("kind", ["object", "symlink"])
def test_two_handles_the_second_drop_leaves_a_neighbours_object(q, shared_dir, kind):
    p = unique(shared_dir, "two")
    holder = start_python(HOLDER, p, stdin=subprocess.PIPE)
    try:
        assert holder.stdout.readline().strip() == "ready"
        ours = q.LocaleRing(p, 8)
        spsc = glob.glob(f"/dev/shm/quenlor_locale_{os.path.basename(p)}_*_spsc")
        assert len(spsc) == 1
        holder.stdin.write("drop\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "dropped"
        assert not os.path.lexists(spsc[0])  # the names went, as the docs say
        run_python(NEIGHBOUR, spsc[0], kind)
        before = seen(spsc[0])
        assert before[1] == NOBODY
        del ours
        gc.collect()
        assert seen(spsc[0]) == before
    finally:
        holder.kill()
        holder.wait(timeout=10)
        holder.stdout.close()
        holder.stderr.close()
        holder.stdin.close()


# What a notifier's attach says of another user's object at the name of its FIFO.
NOT_OUR_FIFO = {
    "fifo": "{at} is a FIFO of another user, nobody (uid {uid}), which this process does not use; it is left as it is",
    "file": "{at} is a regular file of another user, nobody (uid {uid}), not a FIFO of this process; it is left as it is",
    "empty file": "{at} is a regular file of another user, nobody (uid {uid}), not a FIFO of this process; it is left as it is",
    # A link is never followed, as at any name of the module's.
    "symlink": "{at} is a symbolic link, which is never followed; it is left as it is",
}


@pytest.mark.parametrize("kind", NOT_OUR_FIFO)
def test_a_notifier_is_not_attached_to_another_users_object(q, shared_dir, kind):
    p = unique(shared_dir, "ns")
    notifiers = q.NotifierSet(p)
    plant(kind, p + ".notify.0")
    before = seen(p + ".notify.0")
    with pytest.raises(OSError) as refused:
        notifiers.attach()
    said = "\n".join([str(refused.value), *refused.value.__notes__])
    assert NOT_OUR_FIFO[kind].format(at=p + ".notify.0", uid=NOBODY) in said, said
    assert refused.value.__notes__[0] == f"path: '{p}'"  # the set's path, as a constructor's refusal names it
    assert refused.value.errno == (40 if kind == "symlink" else 13 if kind == "fifo" else None)
    assert notifiers.attached == 0
    mine = notifiers.attach()  # the next index is free, and ours
    assert notifiers.signal() == 1 and mine.wait(5)
    del mine, notifiers
    gc.collect()
    assert seen(p + ".notify.0") == before


# ---- a constructor's sweep of dead builders' leftovers ----------------------------------

# Constructors, and the suffix of the file whose build they mark (those that build a
# file under a marker) or stage (all of them).
MARKED = {
    "Atomic": ("q.Atomic(p)", ""),
    "Semaphore": ("q.Semaphore(p, 1)", ".count.bin"),
    "Heartbeat": ("q.Heartbeat(p, 4)", ""),
    "LanedMap": ("q.LanedMap(p, lanes=1)", "/lanes.claims"),  # p: its directory
}
STAGED = dict(MARKED, Channel=("q.Channel(p, capacity=4)", ""))


def dead_pid():
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    return dead.pid


@pytest.mark.parametrize("structure", MARKED)
def test_another_users_marker_of_a_dead_builder_is_refused_and_left(q, shared_dir, structure):
    code, suffix = MARKED[structure]
    p = unique(shared_dir, structure)
    marker = p + suffix + ".building"
    os.makedirs(os.path.dirname(marker), exist_ok=True)
    plant("file", marker, f"{dead_pid()} 0".encode())
    before = seen(marker)
    with pytest.raises(OSError) as refused:
        eval(code, {"q": q, "p": p})
    words = str(refused.value) + " ".join(getattr(refused.value, "__notes__", []))
    assert marker in words and f"(uid {NOBODY})" in words and "it is left as it is" in words
    assert seen(marker) == before
    assert not os.path.lexists(p + suffix)


@pytest.mark.parametrize("structure", STAGED)
def test_another_users_staging_file_of_a_dead_builder_is_left(q, shared_dir, structure):
    code, suffix = STAGED[structure]
    p = unique(shared_dir, structure)
    pid = dead_pid()
    staging = p + suffix + f".staging.{pid}.0"
    os.makedirs(os.path.dirname(staging), exist_ok=True)
    plant("file", staging)
    ours = p + suffix + f".staging.{pid}.1"
    with open(ours, "wb") as f:
        f.write(bytes(64))
    before = seen(staging)
    eval(code, {"q": q, "p": p})
    assert seen(staging) == before
    assert not os.path.lexists(ours)  # a dead builder's file of our own goes


# ---- a LocaleRing whose shared memory went while its files stayed -------------------------

# What another user may leave at the peer table's name: a sound table (the one the killed
# holder had), other bytes, a link, a FIFO.
@pytest.mark.parametrize("kind", ["sound table", "file", "symlink", "fifo"])
def test_a_rebuild_never_counts_another_users_object_as_ours(q, shared_dir, kind):
    p = unique(shared_dir, "lr")
    holder = start_python(HOLDER, p, stdin=subprocess.PIPE)
    try:
        assert holder.stdout.readline().strip() == "ready"
    finally:
        holder.kill()  # no drop: the files stay, and the objects until a restart
        holder.wait(timeout=10)
        for stream in (holder.stdout, holder.stderr, holder.stdin):
            stream.close()
    objects = glob.glob(f"/dev/shm/quenlor_locale_{os.path.basename(p)}_*")
    table = next(o for o in objects if o.endswith("_peers"))
    with open(table, "rb") as f:
        sound = f.read()
    gone(objects)  # as a restart leaves them
    if kind == "sound table":
        plant("file", table, sound)
    else:
        plant(kind, table)
    before = seen(table)
    with pytest.raises(OSError) as refused:
        q.LocaleRing(p, 8)
    words = str(refused.value) + " ".join(getattr(refused.value, "__notes__", []))
    assert table in words
    if kind in ("sound table", "file"):
        assert f"(uid {NOBODY})" in words
    assert seen(table) == before
