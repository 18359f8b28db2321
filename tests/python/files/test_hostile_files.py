"""What every file-creating constructor does on a full or small file system, and with a
path that names somebody else's file: a clean OSError, nothing left behind, nothing
written into a file that is not ours."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import child_env, run_python, start_python

# Every constructor that creates files, as `name: (code over a path p, the suffix of
# the first file it makes at p)`; a class a build lacks is skipped. Each builds
# something small.
CREATORS = {
    "Atomic": ("q.Atomic(p)", ""),
    "Cell": ("q.Cell(p, 8)", ""),
    "Region": ("q.Region(p, 4, 64)", ""),
    "HolderTable": ("q.HolderTable(p, 4)", ""),
    "FrameRegion": ("q.FrameRegion(p, 64, 4)", ""),
    "NotifierSet": ("q.NotifierSet(p)", ""),
    "Channel": ("q.Channel(p, capacity=4)", ""),
    "SpscRing": ("q.SpscRing(p, 8)", ""),
    "RWLock": ("q.RWLock(p)", ".rwlock.bin"),
    "Semaphore": ("q.Semaphore(p, 1)", ".count.bin"),
    "Condvar": ("q.Condvar(p)", ".gen.bin"),
    "FenceClock": ("q.FenceClock(p, 4)", ""),
    "Heartbeat": ("q.Heartbeat(p, 4)", ""),
    "LeaderElection": ("q.LeaderElection(p)", ""),
    "OwnerLease": ("q.OwnerLease(p)", ""),
    "lamport_pair": ("q.lamport_pair(p, 8)", ""),
    "mpsc_pool": ("q.mpsc_pool(p, 2, 8)", ".0.bin"),
    "mpmc_grid": ("q.mpmc_grid(p, 2, 2, 8)", ".0.bin"),
    "BroadcastRing": ("q.BroadcastRing(p, 8)", ""),
    "PubSub": ("q.PubSub(p, 8)", ""),
    "Stack": ("q.Stack(p, 8, 8)", ""),
    "Deque": ("q.Deque(p, 8, 8)", ""),
    "WorkQueue": ("q.WorkQueue(p, 8)", ""),
    "RateLimiter": ("q.RateLimiter(p, 4, 1)", ""),
    "LazyValue": ("q.LazyValue(p, 8)", ""),
    "SharedArc": ("q.SharedArc(p, b'v', keep_on_last=True)", ""),
}


def creators(q):
    return {name: code for name, (code, _) in CREATORS.items() if hasattr(q, name)}


def build(q, code, p):
    return eval(code, {"q": q, "p": p})


# ---- a small memory file system ---------------------------------------------------------

def tmpfs_unavailable():
    if os.geteuid() != 0:
        return "mounting a tmpfs needs root"
    if shutil.which("unshare") is None:
        return "no unshare command to make a mount namespace of the test's own"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        return "no mount namespace of our own here: " + probe.stderr.decode(errors="replace").strip()
    return None


# What every child script may call: write a file at `path` until the file system is full.
# Unbuffered, so that nothing is left to write when the file closes: a buffered file whose
# last write hit "No space left on device" raises that again as it closes on 3.14.
FILL_UP = """
def fill_up(path):
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"x" * 4096)
        except OSError:
            pass
"""


def run_on_small_tmpfs(code, size, tmp_path, shm=False):
    """Run `code` in a child whose own mount namespace has a tmpfs of `size` at `d` (and
    `fill_up(path)` at hand to fill it); with
    `shm`, the same tmpfs holds the shared-memory objects (/dev/shm), which then show in
    `d` as "quenlor_..." files."""
    mount = str(tmp_path / "mnt")
    os.mkdir(mount)
    script = "import os, sys, _quenlor as q\nd = sys.argv[1]\n" + FILL_UP + textwrap.dedent(code)
    bind = ' && mount --bind "$1" /dev/shm' if shm else ""
    proc = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         f'mount -t tmpfs -o size={size} tmpfs "$1"{bind} && exec "$2" -c "$3" "$1"', "sh",
         mount, sys.executable, script],
        env=child_env(), capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, f"child died ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


needs_tmpfs = pytest.mark.skipif(tmpfs_unavailable() is not None, reason=str(tmpfs_unavailable()))


@needs_tmpfs
def test_a_small_file_system_refuses_what_does_not_fit(tmp_path):
    out = run_on_small_tmpfs("""
        def refused(make):
            try:
                make()
            except OSError as e:
                assert "no space" in str(e), e
                return True
            return False
        # Larger than the whole file system: refused before a byte is written.
        assert refused(lambda: q.Channel(d + "/c", capacity=2**15))
        assert refused(lambda: q.HolderTable(d + "/h", 2**15))
        assert refused(lambda: q.Channel(d + "/huge", capacity=2**40))
        assert refused(lambda: q.FrameRegion(d + "/big", 4096, 1024))
        # Rings that fit one by one but not together: refused before the first is made
        # (the directory never changes).
        untouched = os.stat(d).st_mtime_ns
        assert refused(lambda: q.Ring(d + "/ring", 2**10, max_producers=64))
        assert refused(lambda: q.CapacityRing(d + "/cap", 2**10, max_producers=64))
        assert refused(lambda: q.AdaptiveQueue(d + "/queue", capacity=2**10, readers=64))
        assert refused(lambda: q.LocaleRing(d + "/locale", 2**10, max_producers=64))
        assert os.stat(d).st_mtime_ns == untouched
        assert os.listdir(d) == [], os.listdir(d)
        # A region that fits holds every block: filling it later cannot fault.
        frames = q.FrameRegion(d + "/frames", 4096, 48)
        fill_up(d + "/fill")
        assert all(frames.write_new(b"y" * 4096) is not None for _ in range(48))
        print("ok")
    """, "1m", tmp_path)
    assert out == "ok\n"


@needs_tmpfs
def test_a_laned_map_that_cannot_fit_is_refused_before_a_file_is_made(tmp_path):
    out = run_on_small_tmpfs("""
        # No lane id reaches 2**31: refused before anything is looked at.
        for make in (lambda: q.LanedMap(d + "/m", lanes=2**31), lambda: q.LanedMap.open(d + "/m", lanes=4097)):
            try:
                make()
                raise AssertionError("made")
            except ValueError as e:
                assert str(e).startswith("a laned map has at most 4096 lanes, got "), e
        # 64 lanes of 256 nodes would take 9 MB of the 1 MB: refused whole, and the
        # directories the call made go with it.
        try:
            q.LanedMap(d + "/lanes/map", lanes=64)
            raise AssertionError("made")
        except OSError as e:
            assert str(e) == "opening the laned map: IoError(StorageFull); no space left on the file system", e
        assert os.listdir(d) == [], os.listdir(d)
        m = q.LanedMap(d + "/lanes/map", lanes=2, nodes_per_lane=16)
        assert sorted(os.listdir(d + "/lanes/map")) == [
            "lane0.bin", "lane0.undo", "lane1.bin", "lane1.undo", "lanes.claims", "shared.epochs"]
        print("ok")
    """, "1m", tmp_path)
    assert out == "ok\n"


@needs_tmpfs
def test_every_creator_on_a_full_file_system(q, tmp_path):
    out = run_on_small_tmpfs(f"""
        fill_up(d + "/fill")
        for name, code in {creators(q)!r}.items():
            try:
                eval(code, {{"q": q, "p": d + "/" + name}})
            except OSError as e:
                print(name, "no space" in str(e))
            else:
                print(name, "built")
        print(sorted(os.listdir(d)))
    """, "256k", tmp_path)
    lines = out.splitlines()
    assert lines[-1] == "['fill']"  # nothing left behind: no file, marker or staging file
    assert lines[:-1] == [f"{name} True" for name in creators(q)]


# Constructors that make several files (or shared-memory objects), as `name: code over
# a path p`: refused at any of them, each removes the ones it made before.
SEVERAL_FILES = {
    "Tower": "q.Tower(p, 64, 8, [(p + '.l1', 16), (p + '.l2', 4)])",
    "BloomFilter": "q.BloomFilter(p, 4096 * 8, 3)",
    "Universal": "q.Universal(p, 64)",
    "VersionedSlab": "q.VersionedSlab(p, 64, p + '.epochs', 4)",
    "VersionedMap": "q.VersionedMap(p, 64, p + '.epochs', 4)",
    "LruCache": "q.LruCache(p, 64, 8, 8)",
    "Graph": "q.Graph(p, 64, 64)",
    "Channel": "q.Channel(p, capacity=64)",
    "Semaphore": "q.Semaphore(p, 1)",
    "Condvar": "q.Condvar(p)",
    "RWLock": "q.RWLock(p)",
    "Ring": "q.Ring(p, 64, max_producers=2)",
    "stamped Ring": "q.Ring(p, 64, max_producers=2, stamps='counter')",
    "CapacityRing": "q.CapacityRing(p, 64, max_producers=2, stamped=True)",
    "AdaptiveQueue": "q.AdaptiveQueue(p, capacity=64, readers=2)",
    "LocaleRing": "q.LocaleRing(p, 64, max_producers=2)",
}


@needs_tmpfs
def test_a_constructor_refused_part_way_removes_what_it_made(q, tmp_path):
    # Each constructor meets a full file system after every page it could take: at its
    # first file, its last, or between.
    cases = {name: code for name, code in SEVERAL_FILES.items() if hasattr(q, name.split()[-1])}
    out = run_on_small_tmpfs(f"""
        fill = d + "/fill"
        def made(case):  # its files, and the shared-memory objects beside them
            return [case + "/" + n for n in os.listdir(case)] + [
                d + "/" + n for n in os.listdir(d) if n.startswith("quenlor_")]
        for name, code in {cases!r}.items():
            case = d + "/" + name.replace(" ", "_")
            os.mkdir(case)
            p = case + "/x"
            if os.path.exists(fill):
                os.truncate(fill, 0)  # room to see how much it takes
            built = eval(code, {{"q": q, "p": p}})  # held: some remove their files when dropped
            need = sum(os.stat(f).st_blocks * 512 for f in made(case))
            del built
            for f in made(case):
                os.unlink(f)
            fill_up(fill)
            full = os.path.getsize(fill)
            refused = 0
            for free in range(0, need, 4096):
                os.truncate(fill, full - free)
                try:
                    eval(code, {{"q": q, "p": p}})
                except OSError as e:
                    assert "no space" in str(e), (name, e)
                    refused += 1
                left = made(case)
                if refused and left:
                    print(name, "left", sorted(left), "with", free, "bytes free")
                for f in left:
                    os.unlink(f)
            print(name, refused > 0)
    """, "2m", tmp_path, shm=True)
    assert out.splitlines() == [f"{name} True" for name in cases]


def test_a_constructor_refused_part_way_keeps_what_it_found(q, scratch):
    # The second level belongs to another tower: the constructor that meets it removes
    # the bottom and first level it made, and leaves that level as it was.
    p = os.path.join(scratch, "tower")
    theirs = os.path.join(scratch, "theirs")
    q.Tower(os.path.join(scratch, "other"), 64, 8, [(theirs, 8)])
    before = open(theirs, "rb").read()
    with pytest.raises(OSError, match="LayoutMismatch"):
        q.Tower(p, 64, 8, [(p + ".level", 16), (theirs, 4)])
    assert sorted(os.listdir(scratch)) == ["other", "theirs"]
    assert open(theirs, "rb").read() == before
    # A bottom file another constructor made is found, not made: it stays.
    q.Tower(p, 64, 8, [])
    with pytest.raises(OSError, match="LayoutMismatch"):
        q.Tower(p, 64, 8, [(p + ".level", 16), (theirs, 4)])
    assert sorted(os.listdir(scratch)) == ["other", "theirs", "tower"]


@needs_tmpfs
def test_a_full_file_system_reads_the_same_in_every_class(q, tmp_path):
    # Whatever error type carries it underneath, the shortage reads one way.
    cases = {
        "PubSub": ("q.PubSub(p, 64)", "opening the pubsub ring"),
        "Deque": ("q.Deque(p, 64, 8)", "opening the deque"),
        "WorkQueue": ("q.WorkQueue(p, 64)", "opening the queue"),
        "Channel": ("q.Channel(p, capacity=64)", "opening the channel"),
        "Universal": ("q.Universal(p, 64)", "opening the set"),
    }
    out = run_on_small_tmpfs(f"""
        fill_up(d + "/fill")
        for name, (code, _) in {cases!r}.items():
            try:
                eval(code, {{"q": q, "p": d + "/" + name}})
            except OSError as e:
                print(e)
    """, "256k", tmp_path)
    assert out.splitlines() == [
        f"{context}: IoError(StorageFull); no space left on the file system" for _, context in cases.values()]


# ---- a file system that keeps a reserve for another user ------------------------------

def run_on_reserved_ext4(code, tmp_path):
    """Run `code` in a child whose own mount namespace has, at `d`, a 96 MiB ext4 file
    system (loop-mounted from a file) that keeps half its blocks for user and group 65534,
    which this process may not use; skips the test, saying why, where that cannot be made."""
    if os.geteuid() != 0:
        pytest.skip("a loop mount needs root")
    for tool in ("unshare", "mkfs.ext4"):
        if shutil.which(tool) is None:
            pytest.skip(f"no {tool} command to make a loop-mounted ext4")
    image, mount = tmp_path / "ext4.img", tmp_path / "mnt"
    with open(image, "wb") as f:
        f.truncate(96 << 20)
    made = subprocess.run(["mkfs.ext4", "-F", "-q", "-m", "50", str(image)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("mkfs.ext4 failed: " + made.stderr.strip())
    os.mkdir(mount)
    script = "import os, sys, _quenlor as q\nd = sys.argv[1]\n" + textwrap.dedent(code)
    proc = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         'mount -o loop,resuid=65534,resgid=65534 "$1" "$2" || exit 77; exec "$3" -c "$4" "$2"', "sh",
         image, mount, sys.executable, script],
        env=child_env(), capture_output=True, text=True, timeout=120,
    )
    if proc.returncode == 77:
        pytest.skip("no loop mount here: " + proc.stderr.strip())
    assert proc.returncode == 0, f"child died ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


# Watches a file system's free blocks from another process until told to stop (a line on
# its standard input), then prints the fewest it saw.
WATCH_FREE_BLOCKS = """
import os, select, sys
least = os.statvfs(sys.argv[1]).f_bfree
print("ready", flush=True)
while not select.select([sys.stdin], [], [], 0)[0]:
    least = min(least, os.statvfs(sys.argv[1]).f_bfree)
print(least, flush=True)
"""


def test_a_request_that_fits_only_the_reserve_is_refused_before_allocating(tmp_path):
    # Each asks for about 64 MiB: more than the 34 MiB this process may use, less than
    # the 84 MiB free. Counting the reserve, the old check let fallocate take every
    # usable block (others' writes failing meanwhile) before it failed.
    out = run_on_reserved_ext4(f"""
        import subprocess
        v = os.statvfs(d)
        assert v.f_bavail * v.f_frsize < 48 << 20 < 72 << 20 < v.f_bfree * v.f_frsize, v
        for name, make in [
            ("WorkQueue", lambda p: q.WorkQueue(p, 2**20)),
            ("Channel", lambda p: q.Channel(p, capacity=2**20)),
            ("BroadcastRing", lambda p: q.BroadcastRing(p, 2**20)),
            ("SharedArc", lambda p: q.SharedArc(p, b"v", max_holders=2**20)),
        ]:
            before = os.statvfs(d).f_bfree
            watch = subprocess.Popen([sys.executable, "-c", {WATCH_FREE_BLOCKS!r}, d],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert watch.stdout.readline() == "ready\\n"
            try:
                make(d + "/" + name)
                print(name, "built")
            except OSError as e:
                print(name, "no space" in str(e))
            least = int(watch.communicate("stop\\n", timeout=60)[0])
            # A marker of the create-or-attach protocol holds a block for a moment.
            took = "at most a marker" if before - least <= 8 else before - least
            print(name, "took", took, "left", before - os.statvfs(d).f_bfree, sorted(os.listdir(d)))
    """, tmp_path)
    names = ["WorkQueue", "Channel", "BroadcastRing", "SharedArc"]
    assert out.splitlines() == [
        line for name in names for line in (f"{name} True", f"{name} took at most a marker left 0 ['lost+found']")]


# ---- leftovers of creators that died --------------------------------------------------

def test_a_dead_creators_marker_and_staging_file_are_cleared_by_the_next(q, scratch):
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    p = os.path.join(scratch, "value")
    with open(p + ".building", "w") as f:
        f.write(str(dead.pid))
    with open(p + f".staging.{dead.pid}.0", "wb") as f:
        f.write(bytes(64))
    with open(p + ".staging.1.0", "wb") as f:  # init never dies: its files are left alone
        f.write(bytes(64))
    a = q.Atomic(p, 5)
    assert a.load() == 5
    assert sorted(os.listdir(scratch)) == ["value", "value.staging.1.0"]


def test_a_failing_creator_leaves_no_staging_file(q, scratch):
    p = os.path.join(scratch, "value")
    os.mkdir(p)  # the publication finds a directory there
    with pytest.raises(OSError):
        q.Atomic(p, 1)
    assert os.listdir(scratch) == ["value"]


# ---- paths that name somebody else's file ---------------------------------------------

VICTIM = b"\0" * 8 + b"a user's own data, which nothing here may change\n" * 200


def place(kind, p, victim):
    """Put at `p` what `kind` names; answers the file whose bytes must not change."""
    if kind == "link to a file":
        with open(victim, "wb") as f:
            f.write(VICTIM)
        os.symlink(victim, p)
    elif kind == "dangling link":
        os.symlink(victim, p)
    elif kind == "file starting with zeros":
        with open(p, "wb") as f:
            f.write(VICTIM)
        return p
    elif kind == "short text file":
        with open(p, "w") as f:
            f.write("notes\n")
        return p
    return victim


KINDS = ["link to a file", "dangling link", "file starting with zeros", "short text file"]


def refusal_faults(q, root, kind):
    """Points every creator at a `kind` under `root`; answers what went wrong."""
    faults = []
    for name, code in creators(q).items():
        case = os.path.join(root, name)
        os.makedirs(case)
        p, victim = os.path.join(case, "path"), os.path.join(case, "victim")
        target = p + CREATORS[name][1]
        watched = place(kind, target, victim)
        before = open(watched, "rb").read() if os.path.exists(watched) else None
        try:
            build(q, code, p)
        except (OSError, ValueError):
            pass
        else:
            faults.append(f"{name} accepted a {kind}")
        after = open(watched, "rb").read() if os.path.exists(watched) else None
        if after != before:
            faults.append(f"{name} changed the {kind}")
        if kind.endswith("link") and os.readlink(target) != victim:
            faults.append(f"{name} replaced the {kind}")
        if kind == "dangling link" and os.path.exists(victim):
            faults.append(f"{name} created the target of the {kind}")
        if [n for n in os.listdir(case) if ".staging." in n or n.endswith(".building")]:
            faults.append(f"{name} left a staging file or a marker beside a {kind}")
    return faults


def test_a_file_that_is_not_ours_is_refused_and_left_alone(tmp_path):
    # One process per kind, side by side.
    children = [
        start_python("""
            import sys, _quenlor
            from test_hostile_files import refusal_faults
            print(refusal_faults(_quenlor, sys.argv[1], sys.argv[2]))
        """, tmp_path / kind.replace(" ", "-"), kind)
        for kind in KINDS
    ]
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        assert out.strip() == "[]"


# Calls that find a FIFO at their path, as `code over a path p`: each refuses it at once
# (a read-only open of a FIFO would wait for a writer), and leaves it there.
FIFO_CALLS = [
    "q.Arena(p, 4096)",
    "q.Arena.open(p, 4096)",
    "q.Arena.open_read_only(p, 4096)",
    "q.Slab.open(p, 8, 8)",
    "q.Slab.open_read_only(p, 8, 8)",
    "q.Vec(p, 8, 8)",
    "q.Vec.open(p, 8, 8)",
    "q.HolderTable(p, 4)",
    "q.Deque.open_as_thief(p, 8)",
    "q.WorkQueue.steal_from(p)",
]


def test_a_fifo_at_the_path_is_refused_at_once(scratch):
    # In a child, so that a call that waits on the FIFO fails the test at the timeout
    # rather than hang it.
    out = run_python("""
        import os, stat, sys, _quenlor as q
        p = os.path.join(sys.argv[1], "fifo")
        os.mkfifo(p)
        for code in sys.argv[2:]:
            try:
                eval(code)
            except OSError:
                print("refused")
            else:
                print("accepted", code)
            assert stat.S_ISFIFO(os.lstat(p).st_mode), code
    """, scratch, *FIFO_CALLS, timeout=60).stdout
    assert out.splitlines() == ["refused"] * len(FIFO_CALLS)


def test_an_empty_file_is_ours_to_build_in(q, scratch):
    for name in ("HolderTable", "FrameRegion"):
        p = os.path.join(scratch, name)
        open(p, "wb").close()
        build(q, CREATORS[name][0], p)
        assert os.path.getsize(p) > 0


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a file to another user")
def test_an_empty_file_of_another_user_is_left_as_it_is(scratch):
    # Another user's empty file, writable by us, is theirs to fill: each structure and
    # sibling refuses it as LayoutMismatch, saying whose it is, and leaves it empty.
    out = run_python("""
        import os, sys, _quenlor as q
        root = sys.argv[1]
        for n, (code, suffix) in enumerate(zip(sys.argv[2::2], sys.argv[3::2])):
            p = os.path.join(root, str(n))
            open(p + suffix, "wb").close()
            os.chmod(p + suffix, 0o666)
            os.chown(p + suffix, 65534, 65534)
            try:
                eval(code)
                answer = "built"
            except OSError as e:
                answer = f"{e} {e.__notes__ if hasattr(e, '__notes__') else []}"
            st = os.lstat(p + suffix)
            print(f"{code} {suffix or 'path'}: {answer} | {st.st_size} {st.st_uid}")
    """, scratch, *[x for pair in SIBLINGS for x in pair], timeout=120).stdout
    for line in out.splitlines():
        answer, left = line.split(" | ")
        assert left == "0 65534", line
        assert "LayoutMismatch" in answer, line
        # A journal too: an empty one of ours is stale, and replaced; another user's is theirs.
        assert "empty file of another user (uid 65534), which this process does not build in" in answer, line
    assert len(out.splitlines()) == len(SIBLINGS)


# A structure's own path and the sibling files beside it, as `(code over p, suffix)`.
SIBLINGS = [
    ("q.Atomic(p)", ""),
    ("q.Cell(p, 8)", ""),
    ("q.HashMap(p, 64, 8, 24)", ""),
    ("q.HashMap(p, 64, 8, 24)", ".undo"),
    ("q.RWLock(p)", ".rwlock.bin"),
    ("q.RWLock(p)", ".holders.bin"),
    ("q.Semaphore(p, 3)", ".count.bin"),
    ("q.Semaphore(p, 3)", ".holders.bin"),
    ("q.LocaleRing(p, 64)", ".locale.tag.bin"),
]


def test_what_stands_at_a_path_or_beside_it(scratch):
    # An empty regular file is built in; a FIFO or a file of other content is refused
    # at once as LayoutMismatch (never TimedOut) and left as it is. In a child, so that
    # a call that waits on a FIFO fails at the timeout rather than hang the run.
    out = run_python("""
        import os, stat, sys, time, _quenlor as q
        root = sys.argv[1]
        for n, (code, suffix) in enumerate(zip(sys.argv[2::2], sys.argv[3::2])):
            for kind in ("empty", "fifo", "other"):
                p = os.path.join(root, f"{n}-{kind}")
                if kind == "empty":
                    open(p + suffix, "wb").close()
                elif kind == "fifo":
                    os.mkfifo(p + suffix)
                else:
                    with open(p + suffix, "wb") as f:
                        f.write(b"not ours " * 100)
                start = time.monotonic()
                try:
                    eval(code)
                    answer = "built"
                except OSError as e:
                    answer = str(e)
                took = time.monotonic() - start
                if kind == "fifo":
                    left = stat.S_ISFIFO(os.lstat(p + suffix).st_mode)
                else:
                    left = kind == "empty" or os.lstat(p + suffix).st_size == 900
                print(f"{code} {suffix or 'path'} {kind}: {answer} | {took < 3} {left}")
    """, scratch, *[x for pair in SIBLINGS for x in pair], timeout=120).stdout
    for line in out.splitlines():
        what, answer = line.split(": ", 1)
        answer, checks = answer.split(" | ")
        assert checks == "True True", line
        if what.endswith("empty"):
            assert answer == "built", line
        else:
            assert answer.rstrip(")").endswith("LayoutMismatch"), line
    assert len(out.splitlines()) == 3 * len(SIBLINGS)


# ---- what a refused caller is told ----------------------------------------------------------

# Something that is no structure file at a path, as `(what, the words that say so)`: each
# refusal says what stands there in a note (LayoutMismatch alone said nothing of it).
STANDING = {
    "fifo": "{} is a FIFO, not a structure file; it is left as it is",
    "socket": "{} is a socket, not a structure file; it is left as it is",
    "zeros": "{} holds 4096 bytes that are not a file of this kind; it is left as it is",
    "random": "{} holds 4096 bytes that are not a file of this kind; it is left as it is",
}
# Calls over a path p, with the text each refuses with (a front-door queue's too, as every class's).
REFUSERS = [
    ("q.Atomic(p)", "opening the atomic: LayoutMismatch"),
    ("q.Atomic.open(p)", "attaching to the atomic: LayoutMismatch"),
    ("q.OwnerLease(p)", "opening the lease: LayoutMismatch"),
    ("q.OwnerLease.open(p)", "attaching to the lease: LayoutMismatch"),
    ("q.HashMap(p, 64, 8, 24)", "opening the map: LayoutMismatch"),
    ("q.KvMap(p)", "opening the map: map: LayoutMismatch"),
    ("q.Channel(p, 8)", "opening the channel: LayoutMismatch"),
    ("q.Channel.open(p, 8)", "attaching to the channel: LayoutMismatch"),
    ("q.WorkQueue(p, 8)", "opening the queue: LayoutMismatch"),
    ("q.PubSub.open(p, 8)", None),  # its texts are its own: the words are in the text or a note
]


def test_a_refusal_says_what_stands_at_the_path(scratch):
    # In a child, so that a call that waits on a FIFO fails at the timeout rather than
    # hang the run. The socket is bound in the child (a short path: 108 bytes at most).
    out = run_python("""
        import json, os, socket, sys, _quenlor as q
        root, calls = sys.argv[1], json.loads(sys.argv[2])
        held = []
        for what in ("fifo", "socket", "zeros", "random"):
            for n, (code, _) in enumerate(calls):
                p = os.path.join(root, f"{what[0]}{n}")
                if what == "fifo":
                    os.mkfifo(p)
                elif what == "socket":
                    s = socket.socket(socket.AF_UNIX)
                    s.bind(p)
                    held.append(s)
                else:
                    with open(p, "wb") as f:
                        f.write(bytes(4096) if what == "zeros" else os.urandom(4096))
                try:
                    eval(code)
                    print(json.dumps([what, code, p, "made", "", []]))
                except Exception as e:
                    print(json.dumps([what, code, p, type(e).__name__, str(e), getattr(e, "__notes__", [])]))
    """, scratch, json.dumps(REFUSERS), timeout=120).stdout
    expected = dict(REFUSERS)
    lines = [json.loads(line) for line in out.splitlines()]
    assert len(lines) == len(STANDING) * len(REFUSERS)
    for what, code, p, kind, text, notes in lines:
        assert kind == "OSError" and text == (expected[code] or text), (what, code, text)
        assert notes[0] == f"path: '{p}'", (what, code)
        words = STANDING[what].format(p)
        assert notes[1:2] == [words] or (words in text and notes == [f"path: '{p}'"]), (what, code, text, notes)


# Objects made one way and met another, as `(make, meet, the words of the refusal)` over a
# path p: a refused attach says what the file holds and what was asked, or that it is
# shorter than its own header says.
MET_OTHERWISE = [
    ("q.HyperLogLog(p, precision=10)", "q.HyperLogLog.open(p)",
     "{p} holds a file of this kind made with precision 10, registers 1024; this call asks for precision 14,"
     " registers 16384"),
    ("q.Channel(p, capacity=8)", "q.Channel.open(p)",
     "{p} holds a file of this kind made with capacity 8; this call asks for capacity 1024"),
    ("q.HashMap(p, 64, 8, 24)", "q.HashMap.open(p, 64, 8, 16)",
     "{p} holds a file of this kind made with value_size 24; this call asks for value_size 16"),
    ("q.HashMap(p, 64, 8, 24)", "q.HashMap(p, 128, 8, 24)",
     "{p} holds a file of this kind made with capacity 64; this call asks for capacity 128"),
    ("q.Vec(p, 16, 8)", "q.Vec.open(p, 16, 16)",
     "{p} holds a file of this kind made with element_size 8; this call asks for element_size 16"),
    ("q.KvMap(p, 1024)", "q.KvMap(p, 2048)",
     "{p} holds a file of this kind made with capacity 1024; this call asks for capacity 2048"),
    ("q.BloomFilter(p, 1024, 3)", "q.BloomFilter.open(p, 1024, 4)",
     "{p}.bloom.bin holds a file of this kind made with n_hashes 3; this call asks for n_hashes 4"),
    ("q.Histogram(p, [1, 5])", "q.Histogram.open(p, [1, 6])",
     "{p} holds a file of this kind made with other boundaries than this call asks for"),
    ("q.Cell(p, 16); os.truncate(p, 100)", "q.Cell(p, 16)",
     "{p} is 100 bytes on disk, shorter than the 128 bytes its header calls for: it was truncated or damaged"),
    ("q.Cell(p, 16); os.truncate(p, 100)", "q.Cell.open(p, 16)",
     "{p} is 100 bytes on disk, shorter than the 128 bytes its header calls for: it was truncated or damaged"),
    ("q.Universal(p, 64); os.truncate(p + '-g0-v0-vec.bin', 1000)", "q.Universal(p, 64)",
     "{p}-g0-v0-vec.bin is 1000 bytes on disk, shorter than the 4160 bytes its header calls for: it was truncated"
     " or damaged"),
]


@pytest.mark.parametrize("make, meet, words", MET_OTHERWISE, ids=[m for _, m, _ in MET_OTHERWISE])
def test_a_refused_attach_says_what_the_file_holds(q, scratch, make, meet, words):
    p = os.path.join(scratch, "obj")
    exec(make, {"q": q, "p": p, "os": os})
    with pytest.raises(OSError) as info:
        eval(meet, {"q": q, "p": p})
    assert info.value.__notes__[:2] == [f"path: '{p}'", words.format(p=p)]


# Classes whose len() reads a count from a file: (the object, the file and offset of the
# count word, how far the length lies below the word, the most the object holds and of
# what, the repr of a damaged count).
COUNTED = {
    "HandleTable": ("q.HandleTable(p, 8)", "", 24, 0, "8 values the table", "<quenlor.HandleTable damaged of 8>"),
    "Vec": ("q.Vec(p, 8, 8)", "", 16, 0, "8 elements the vector", "<quenlor.Vec len=damaged capacity=8 element_size=8>"),
    # The length is the recency list's slots taken less its sentinel; the list has room
    # for one more than the capacity, and counts no further.
    "LruCache": ("q.LruCache(p, 8, 8, 8)", ".lrulist.bin", 16, 1, "8 entries the cache",
                 "<quenlor.LruCache damaged of 8>"),
    "BTreeMap": ("q.BTreeMap(p, 1, 8, 8)", "", 24, 0, "15 keys the map", "<quenlor.BTreeMap len=damaged capacity=1>"),
}


@pytest.mark.parametrize("name", COUNTED)
def test_a_count_past_what_the_file_holds_is_damage(q, scratch, name):
    """len() answers a count up to what the object holds, and refuses one past it
    (before, it answered the word, or raised OverflowError with no message past the
    index range); the repr says damaged, and never raises."""
    make, suffix, at, below, holds, shown = COUNTED[name]
    p = os.path.join(scratch, "obj")
    obj = eval(make, {"q": q, "p": p})
    most = int(holds.split()[0])
    for count in (most, most + 1) if below else (most, most + 1, 2**63, 2**64 - 1):
        with open(p + suffix, "r+b") as f:
            f.seek(at)
            f.write((count + below).to_bytes(8, "little"))
        if count == most:
            assert len(obj) == most and f" {most} " in repr(obj).replace("=", " ")
            continue
        with pytest.raises(OSError) as info:
            len(obj)
        assert str(info.value) == (
            f"reading the length: the count word reads {count}, more than the {holds} holds: the file is damaged")
        assert repr(obj) == shown
