"""A laned map's path is its directory, and is kept as every class keeps its path: a
symbolic link there is refused by the constructor and `open` (ELOOP, naming the path),
whatever it points at; another user's directory that the constructor did not make is
theirs, nothing is made in it, and only a map finished there is shared; and the files
go into the directory looked at, whatever is put at the path meanwhile."""
import json
import os
import stat
import time

import pytest

from conftest import run_python, start_python
from shared_dirs import NOBODY, shared_dir  # noqa: F401 (a fixture)

root_only = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a directory to another user")


def tree(at, times=True):
    """Everything under `at` (a link not followed), and what each entry is and holds; with
    `times`, when each last changed (a directory: whether a name came and went in it)."""
    out = {}
    for base, dirs, files in os.walk(at):
        for name in dirs + files:
            full = os.path.join(base, name)
            st = os.lstat(full)
            body = os.readlink(full) if stat.S_ISLNK(st.st_mode) else open(full, "rb").read() if stat.S_ISREG(st.st_mode) else None
            out[os.path.relpath(full, at)] = (st.st_ino, st.st_uid, st.st_mode, st.st_mtime_ns if times else None, body)
    return out


def given_away(at):
    """Gives `at` and all under it to the user NOBODY."""
    for base, dirs, files in os.walk(at):
        for name in dirs + files:
            os.lchown(os.path.join(base, name), NOBODY, NOBODY)
    os.lchown(at, NOBODY, NOBODY)


# What the link at the path points at, made under `target`.
def empty_directory(q, target):
    os.mkdir(target)


def directory_with_a_map(q, target):
    q.LanedMap(target, 2, 16).claim_lane().insert(5, 50)


def regular_file(q, target):
    with open(target, "wb") as f:
        f.write(b"a file of ours\n")


def nothing(q, target):
    pass


TARGETS = [empty_directory, directory_with_a_map, regular_file, nothing]
OWNERS = ["ours", pytest.param("another user's", marks=root_only)]


@pytest.mark.parametrize("owner", OWNERS)
@pytest.mark.parametrize("target_kind", TARGETS, ids=lambda t: t.__name__)
def test_a_link_at_the_directory_is_refused_and_followed_by_nothing(q, shared_dir, target_kind, owner):
    target, p = os.path.join(shared_dir, "target"), os.path.join(shared_dir, "map")
    target_kind(q, target)
    os.symlink(target, p)
    if owner != "ours":
        os.lchown(p, NOBODY, NOBODY)
    before = tree(shared_dir)
    for call in (lambda: q.LanedMap(p, 2, 16), lambda: q.LanedMap.open(p, 2, 16), lambda: q.LanedMap(p + "/", 2, 16)):
        with pytest.raises(OSError) as refused:
            call()
        assert refused.value.errno == 40, refused.value  # ELOOP, as every class answers a link
        notes = refused.value.__notes__
        assert notes[0].startswith(f"path: '{p}") and "symbolic link, which is never followed" in notes[0], notes
        assert tree(shared_dir) == before  # nothing made, through the link or beside it


@root_only
@pytest.mark.parametrize("inside", ["nothing", "a file of theirs", "half a map"])
def test_another_users_directory_is_refused_and_left_as_it_is(q, shared_dir, inside):
    p = os.path.join(shared_dir, "theirs")
    os.mkdir(p)
    os.chmod(p, 0o777)
    if inside == "a file of theirs":
        with open(os.path.join(p, "notes.txt"), "w") as f:
            f.write("theirs")
    elif inside == "half a map":  # lane 0 only: what a build of theirs may be making
        q.LanedMap(os.path.join(shared_dir, "whole"), 1, 16)
        os.rename(os.path.join(shared_dir, "whole", "lane0.bin"), os.path.join(p, "lane0.bin"))
    given_away(p)
    before = tree(shared_dir)
    with pytest.raises(OSError) as refused:
        q.LanedMap(p, 2, 16)
    assert str(refused.value) == (
        f"claims file: {p} is a directory of another user, nobody (uid {NOBODY}), which this process does not "
        "build in; it is left as it is")
    assert refused.value.__notes__[0] == f"path: '{p}'"
    assert tree(shared_dir) == before  # nothing made in it, nothing taken away


@root_only
def test_another_users_finished_map_is_shared_and_never_built_in(q, shared_dir):
    p = os.path.join(shared_dir, "theirs")
    q.LanedMap(p, 2, 16).claim_lane().insert(5, 50)
    given_away(p)
    before = tree(shared_dir)
    # Attached, by the constructor and by open alike, and written through as any holder may.
    for call in (lambda: q.LanedMap(p, 2, 16), lambda: q.LanedMap.open(p, 2, 16)):
        shared = call()
        assert shared.get(5) == 50
    with shared.claim_lane_for(5) as lane:
        lane.insert(5, 51)
    assert q.LanedMap(p, 2, 16).get(5) == 51
    # A map of more lanes would be built in it: refused, nothing made.
    after_writes = tree(shared_dir)
    assert after_writes.keys() == before.keys()
    with pytest.raises(OSError, match="is a directory of another user, nobody"):
        q.LanedMap(p, 3, 16)
    assert tree(shared_dir).keys() == before.keys()
    # Another geometry is refused as any class refuses it, by what the file holds.
    with pytest.raises(OSError) as refused:
        q.LanedMap(p, 2, 32)
    assert str(refused.value) == "lane: versioned map layout mismatch"


def test_a_refused_build_takes_away_only_what_it_made(q, shared_dir):
    """The directories a refused constructor made go with it (the map's and its missing
    parents); those that were there before, with a file of someone's in them, stay."""
    stays = os.path.join(shared_dir, "stays")
    os.mkdir(stays)
    with open(os.path.join(stays, "notes.txt"), "w") as f:
        f.write("kept")
    before = tree(shared_dir, times=False)
    p = os.path.join(stays, "a", "b", "map")
    with pytest.raises(OSError, match=r"(?m)^opening the laned map: IoError\(StorageFull\); no space left"):
        q.LanedMap(p, 4096, 2**24)  # lanes no file system here holds: refused after the directories
    assert tree(shared_dir, times=False) == before


# Swaps the map's path between the directory and a link to another for a while.
SWAPPER = """
import os, sys, time
p, target, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
print("ready", flush=True)
end, n = time.monotonic() + seconds, 0
while time.monotonic() < end:
    n += 1
    aside = f"{p}.aside.{n}"
    try:
        os.rename(p, aside)      # the directory goes...
        os.symlink(target, p)    # ...a link comes in its place...
        os.unlink(p)
        os.rename(aside, p)      # ...and the directory comes back
    except OSError:
        pass                     # a directory the constructor made meanwhile: the next turn
"""


def test_a_path_swapped_for_a_link_during_the_build_sends_nothing_through_it(q, shared_dir):
    """The constructor looks at the directory once and holds it: a process putting a link
    at the path between the look and the files never gets a file of the map where the
    link points (before the mend, every constructor that met the link built there)."""
    p, target = os.path.join(shared_dir, "map"), os.path.join(shared_dir, "target")
    os.mkdir(target)
    os.mkdir(p)
    swapper = start_python(SWAPPER, p, target, 1.5)
    try:
        assert swapper.stdout.readline().strip() == "ready"
        built = refused = 0
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            try:
                q.LanedMap(p, 2, 16)
                built += 1
            except OSError as e:
                assert e.errno in (40, 2, 17, 20, 39), e  # the link; a name that moved meanwhile
                refused += 1
        swapper.communicate(timeout=30)
    finally:
        swapper.kill()
        swapper.wait(timeout=30)
    assert os.listdir(target) == []
    assert built + refused > 0


NAMES = ["lane0.bin", "lane0.undo", "lane1.bin", "lane1.undo", "lanes.claims", "shared.epochs"]


@pytest.mark.parametrize("name", NAMES)
def test_each_name_inside_the_directory_is_kept_as_a_path_is(q, shared_dir, name):
    """Named through the held directory, every file of the map is still refused what any
    class refuses at its path: a link (the constructor and open alike), a FIFO (never
    waited on), another user's empty file (never built in); each stays as it was."""
    ours = os.path.join(shared_dir, "ours")
    with open(ours, "wb") as f:
        f.write(b"a file of ours\n")
    plants = {"link": lambda at: os.symlink(ours, at), "fifo": lambda at: os.mkfifo(at)}
    if os.geteuid() == 0:
        plants["another user's empty file"] = lambda at: (open(at, "wb").close(), os.chown(at, NOBODY, NOBODY))
    for kind, plant in plants.items():
        p = os.path.join(shared_dir, kind.replace(" ", "-").replace("'", ""))
        q.LanedMap(p, 2, 16)
        os.unlink(os.path.join(p, name))
        plant(os.path.join(p, name))
        before = tree(shared_dir, times=False)  # a build's marker comes and goes
        for call in (lambda: q.LanedMap.open(p, 2, 16), lambda: q.LanedMap(p, 2, 16)):
            with pytest.raises(OSError) as refused:
                call()
            said = "\n".join([str(refused.value), *refused.value.__notes__])
            assert os.path.join(p, name) in said, (kind, said)
            if kind == "link":
                assert refused.value.errno == 40 and "symbolic link, which is never followed" in said, said
            assert tree(shared_dir, times=False) == before, kind
