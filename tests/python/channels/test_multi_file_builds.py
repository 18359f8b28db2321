"""Structures made of several files: a refused build leaves nothing behind, and a
builder that died half-way never stands in the way of the next constructor."""
import os
import random
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import child_env, load_with_pid_churn, run_python, start_python

# How each multi-file structure is made, used and told where its files are: `make`
# and `use` are source run with `q` (the module) and `p` (the path) in scope.
STRUCTURES = {
    "Ring": ("h = q.Ring(p, 16, max_producers=2, stamps='counter')",
             "pr = h.register_producer(); c = h.register_consumer()\n"
             "assert h.send(pr, b'x') and h.recv(c)[:1] == b'x'"),
    "CapacityRing": ("h = q.CapacityRing(p, 16, max_producers=2, stamped=True)",
                     "pr = h.register_producer(); c = h.register_consumer()\n"
                     "assert h.send(pr, b'x') and h.recv(c)[:1] == b'x'"),
    "AdaptiveQueue": ("h = q.AdaptiveQueue(p, 64, senders=2, readers=1)",
                      "assert h.send(b'x') and h.recv()[:1] == b'x'"),
    "LocaleRing": ("h = q.LocaleRing(p, 16, max_producers=2, stamped=True)",
                   "pr = h.register_producer(); c = h.register_consumer()\n"
                   "assert h.send(pr, b'x') and h.recv(c)[:1] == b'x'"),
    "mpsc_pool": ("h = q.mpsc_pool(p, 3, 16)",
                  "assert h[0][1].push(b'x') and h[1].pop()[:1] == b'x'"),
    "mpmc_grid": ("h = q.mpmc_grid(p, 3, 2, 16)",
                  "assert h[0][0].push(b'x') and any((c.pop() or b'')[:1] == b'x' for c in h[1])"),
}


def listing(directory):
    return sorted(os.listdir(directory))


def shm_of(component):
    return sorted(n for n in os.listdir("/dev/shm") if component in n)


# ---- a refused build removes what it made --------------------------------------------


def test_builds_refused_for_want_of_descriptors_leave_no_file_and_no_shared_memory(unique_path):
    """With 1,024 descriptors, rings that need thousands are refused (TooManyOpenFiles,
    in the middle of making their files); the directory and /dev/shm are as before, and
    a file that stood beside them stays."""
    directory = os.path.dirname(unique_path)
    with open(os.path.join(directory, "before.txt"), "w") as f:
        f.write("stays")
    names = [unique_path + suffix for suffix in ("-ring", "-lr600", "-lr4096")]
    before = listing(directory), [shm_of(os.path.basename(n)) for n in names]
    out = run_python("""
        import resource, sys, _quenlor as q
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
        ring, lr600, lr4096 = sys.argv[1:]
        for make in (lambda: q.Ring(ring, 8, max_producers=4096),
                     lambda: q.LocaleRing(lr600, 8, max_producers=600),
                     lambda: q.LocaleRing(lr4096, 8, max_producers=4096)):
            try:
                make()
                print("made")
            except OSError as e:
                print(type(e).__name__, str(e).replace(chr(10), " "))
    """, *names, timeout=120).stdout.split("\n")
    assert all(line.startswith("OSError") and "TooManyOpenFiles" in line for line in out[:3]), out
    assert (listing(directory), [shm_of(os.path.basename(n)) for n in names]) == before


def unshared_tmpfs_run(code, size):
    """Runs `code` (with the mount point as argv[1]) in a private mount namespace
    holding a tmpfs of `size`; skips where the machine does not allow one."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a private mount namespace needs root and unshare(1)")
    script = ("set -e; d=$(mktemp -d); mount -t tmpfs -o size=%s tmpfs \"$d\"; "
              "exec \"$0\" -c \"$1\" \"$d\"") % size
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                           sys.executable, textwrap.dedent(code)],
                          env=child_env(), capture_output=True, text=True, timeout=120)
    if proc.returncode != 0 and "mount" in proc.stderr and "Traceback" not in proc.stderr:
        pytest.skip("this machine refuses a private tmpfs: " + proc.stderr.strip())
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


@pytest.mark.parametrize("call", ["q.mpsc_pool(p, 200, 64)", "q.mpmc_grid(p, 200, 2, 64)"])
def test_pools_refused_by_a_full_file_system_leave_nothing_behind(call):
    out = unshared_tmpfs_run(f"""
        import os, sys, _quenlor as q
        d = sys.argv[1]
        open(os.path.join(d, "before.bin"), "wb").write(b"z" * 4096)
        p = os.path.join(d, "pool")
        try:
            {call}
            print("made")
        except OSError as e:
            print(type(e).__name__, "StorageFull" in str(e))
        print(sorted(os.listdir(d)))
        print(os.statvfs(d).f_bfree == os.statvfs(d).f_blocks - 1)
    """, "1m").split("\n")
    assert out[0] == "OSError True", out
    assert out[1:3] == ["['before.bin']", "True"], out


# ---- a builder that died half-way is taken over --------------------------------------


def unfinished_files(q, path, name):
    """The files built in place that a killed builder can leave unfinished, with their
    lengths, found by making the structure once (and dropping it)."""
    scope = {"q": q, "p": path}
    exec(STRUCTURES[name][0], scope)
    directory = os.path.dirname(path)
    found = {f: os.path.getsize(os.path.join(directory, f)) for f in os.listdir(directory)
             if f.startswith(os.path.basename(path)) and f.endswith(("vyukov.bin", "ordering.bin", "deque.bin"))}
    del scope["h"]
    return found


@pytest.mark.parametrize("name", ["Ring", "CapacityRing", "AdaptiveQueue"])
@pytest.mark.parametrize("claim", [0, 1], ids=["before-its-claim", "inside-its-claim"])
def test_a_builder_killed_in_a_file_it_builds_in_place_is_taken_over_at_once(q, unique_path, name, claim):
    """A builder killed between sizing a file and claiming it leaves it all zeros under
    its final name; one killed after claiming leaves the claim word 1. Either way the
    next constructor builds the structure afresh within 2 s (before: refused for good as
    "not a file of this kind", or held 5 s by a claim nobody held)."""
    files = unfinished_files(q, unique_path, name)
    assert files
    directory = os.path.dirname(unique_path)
    for f, size in files.items():
        with open(os.path.join(directory, f), "wb") as out:
            out.truncate(size)
            out.write(claim.to_bytes(8, "little"))
    started = time.monotonic()
    scope = {"q": q, "p": unique_path}
    exec(STRUCTURES[name][0] + "\n" + STRUCTURES[name][1], scope)
    assert time.monotonic() - started < 2


# One builder after another killed a few milliseconds into its constructor at one path,
# each after another process's drop removed the files; a process holding the structure
# throughout. Each next constructor runs in a process of its own, which uses what it
# made and drops it (removing the files) as it ends. QUENLOR_BUILD_KILL_TRIALS and
# QUENLOR_BUILD_KILL_LOAD (processes of load and pid churn) make it a storm by hand.
_BUILDER = """
import sys, _quenlor as q
p = sys.argv[1]
print("ready", flush=True)
%s
print("made", flush=True)
sys.stdin.read()
"""

_NEXT = """
import sys, time, _quenlor as q
p = sys.argv[1]
started = time.monotonic()
%s
took = time.monotonic() - started
%s
print(took)
"""


@pytest.mark.parametrize("name", sorted(STRUCTURES))
def test_every_next_constructor_after_a_killed_builder_makes_a_working_structure(unique_path, name):
    trials = int(os.environ.get("QUENLOR_BUILD_KILL_TRIALS", "6"))
    load = int(os.environ.get("QUENLOR_BUILD_KILL_LOAD", "0"))
    make, use = STRUCTURES[name]
    rng = random.Random()
    took = []
    holder = start_python(_BUILDER % make, unique_path, stdin=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == "ready\n"
        assert holder.stdout.readline() == "made\n", holder.stderr.read()
        with load_with_pid_churn(load, 3600) if load else _nothing():
            for _ in range(trials):
                builder = start_python(_BUILDER % make, unique_path, stdin=subprocess.PIPE)
                try:
                    assert builder.stdout.readline() == "ready\n", builder.stderr.read()
                    time.sleep(rng.uniform(0, 0.004))
                finally:
                    builder.kill()
                    builder.communicate(timeout=60)
                took.append(float(run_python(_NEXT % (make, use), unique_path).stdout))
    finally:
        holder.kill()
        holder.communicate(timeout=60)
    print(f"{name}: {trials} builders killed, next constructors median {sorted(took)[len(took) // 2]:.3f} s, "
          f"slowest {max(took):.3f} s")
    assert max(took) < 2, f"constructors after a killed builder took {sorted(took)[-3:]} s"


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_senders_that_ended_with_their_files_leave_no_complaint_on_the_reader(unique_path):
    """Three senders send and end, each drop removing the queue's files; the reader
    made before them reads on and says nothing of pairs it could not open."""
    out = run_python("""
        import subprocess, sys, _quenlor as q
        p = sys.argv[1]
        reader = q.AdaptiveQueue(p, 64, senders=4, readers=1)
        send = ("import sys, _quenlor as q; h = q.AdaptiveQueue(sys.argv[1], 64, senders=4, readers=1); "
                "h.send(b'x'); print('sent', flush=True); sys.stdin.read()")
        senders = [subprocess.Popen([sys.executable, "-c", send, p], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True) for _ in range(3)]
        for s in senders:  # all three at once: each holds a producer id, and so a pair of its own
            assert s.stdout.readline().strip() == "sent"
        for s in senders:
            s.communicate(timeout=60)
        for _ in range(10):
            reader.recv()
        print("read")
    """, unique_path)
    assert out.stdout == "read\n"
    assert "could not open every per-producer pair" not in out.stderr, out.stderr
