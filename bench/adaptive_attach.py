"""Attaching an existing adaptive ring (four producers, 1024 slots per ring: an SPSC
ring, four Mpsc and four Mpmc rings, the shared ring and the peer table, 11 objects)
in files and in shared memory, against attaching one
multiprocessing.shared_memory.SharedMemory of the same total size, and the system
calls each attach makes. The native part runs build/bench/adaptive_attach."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
from multiprocessing import shared_memory

import _quenlor
from _table import REPEATS, Table, plain, save, seconds

PRODUCERS = 4
CAPACITY = 1024
ATTACHES = 2000
RING_BYTES = 192 + 64 * CAPACITY
TOTAL_BYTES = RING_BYTES * (2 + 2 * PRODUCERS) + 68_160
BINARY = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "adaptive_attach"
# Python 3.13 lets an attach stay out of the resource tracker, as a user attaching would.
UNTRACKED = {"track": False} if sys.version_info >= (3, 13) else {}
PEER_SCRIPT = """
import sys
from multiprocessing import shared_memory
name, n = sys.argv[1], int(sys.argv[2])
kw = {"track": False} if sys.version_info >= (3, 13) else {}
for _ in range(n):
    shared_memory.SharedMemory(name=name, **kw).close()
"""


def ours(tmp, attaches):
    prefix = f"bench_attach_{os.getpid()}"
    out = subprocess.run([str(BINARY), tmp, prefix, str(PRODUCERS), str(CAPACITY), str(attaches)],
                         check=True, capture_output=True, text=True, timeout=300)
    return {k: float(v) for k, v in (line.split() for line in out.stdout.splitlines())}


def peer(shm, attaches):
    import timeit
    return timeit.timeit(lambda: shared_memory.SharedMemory(name=shm.name, **UNTRACKED).close(),
                         number=attaches) / attaches


def syscalls(command, tmp):
    """System calls of a run, counted by strace -c -f (the calls column of its total line)."""
    log = os.path.join(tmp, "strace.log")
    subprocess.run(["strace", "-f", "-c", "-o", log] + command, check=True, capture_output=True, timeout=300)
    with open(log) as f:
        lines = f.read().splitlines()
    os.unlink(log)
    return next(int(line.split()[3]) for line in lines if line.strip().endswith("total"))


def per_attach_calls(make_command, tmp, attaches=200):
    return (syscalls(make_command(attaches), tmp) - syscalls(make_command(0), tmp)) / attaches


def main():
    with tempfile.TemporaryDirectory() as tmp:
        runs = [ours(tmp, ATTACHES) for _ in range(REPEATS)]
        shm = shared_memory.SharedMemory(create=True, size=TOTAL_BYTES, **UNTRACKED)
        try:
            peer_times = [peer(shm, ATTACHES) for _ in range(REPEATS)]
            calls = Table("System calls per attach", plain, lower_is_better=True, words=("fewer", "more"))
            if shutil.which("strace"):
                prefix = f"bench_attach_calls_{os.getpid()}"
                for which, label in (("files", "adaptive ring in files"), ("shm", "adaptive ring in shared memory")):
                    calls.add(label, [per_attach_calls(
                        lambda n: [str(BINARY), tmp, prefix, str(PRODUCERS), str(CAPACITY), str(n), which], tmp)],
                        ours=True)
                peer_calls = per_attach_calls(lambda n: [sys.executable, "-c", PEER_SCRIPT, shm.name, str(n)], tmp)
                calls.add("SharedMemory attach", [peer_calls])
        finally:
            shm.close()
            shm.unlink()
    t = Table(f"Attaching an existing ring of {TOTAL_BYTES} bytes", seconds, lower_is_better=True)
    t.add("adaptive ring in files (11 files)", [r["files"] for r in runs], ours=True)
    t.add("adaptive ring in shared memory (11 objects)", [r["shm"] for r in runs], ours=True)
    t.add("multiprocessing SharedMemory (one object)", peer_times)
    t.print()
    tables = [t]
    if calls.rows:
        calls.print()
        tables.append(calls)
    save(__file__, tables, notes=(
        "Our attach maps eleven objects and checks each header (the peer table first, then every "
        "ring it names); SharedMemory maps one. The system-call count is strace's, for one attach, "
        "less a run that attaches nothing."))


if __name__ == "__main__":
    main()
