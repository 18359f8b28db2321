"""Cost of the mapped-file foundation beside what Python offers for the same jobs:
attaching an existing file (time, and the system calls each attach and release makes)
against opening and mapping it with `open` and `mmap`, and a shared 64-bit integer
(`Atomic`) against `multiprocessing.Value`, with a plain builtin call as the floor."""
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import _quenlor as q
from _table import Table, per_call, plain, save, seconds

N_CALLS = 200_000
N_ATTACH = 2_000
PYTHON_MAP = "f = open(path, 'r+b'); m = mmap.mmap(f.fileno(), 0); m.close(); f.close()"


def syscalls_per_attach(path, stmt):
    """Runs `stmt` N_ATTACH times in a child under strace and once with 0 rounds;
    answers the extra calls per round, by name."""
    code = textwrap.dedent(f"""
        import mmap, sys, _quenlor as q
        path, rounds = sys.argv[1], int(sys.argv[2])
        for _ in range(rounds):
            {stmt}
    """)

    def count(rounds):
        with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
            subprocess.run(["strace", "-f", "-c", "-U", "name,calls", "-o", out.name, sys.executable, "-c", code,
                            path, str(rounds)], check=True, env=dict(os.environ), timeout=300)
            calls = collections.Counter()
            for line in out.read().splitlines():
                parts = line.split()
                if len(parts) == 2 and parts[1].isdigit() and parts[0] != "total":
                    calls[parts[0]] = int(parts[1])
            return calls

    base, loaded = count(0), count(N_ATTACH)
    return {name: (loaded[name] - base[name]) / N_ATTACH for name in loaded
            if (loaded[name] - base[name]) / N_ATTACH >= 0.5}


def main():
    with tempfile.TemporaryDirectory(prefix="quenlor-bench-") as scratch:
        measure(scratch)


def measure(scratch):
    import mmap
    import multiprocessing

    atomic = os.path.join(scratch, "atomic")
    region = os.path.join(scratch, "region")
    a = q.Atomic(atomic)
    q.Region(region, 1024, 64)
    value = multiprocessing.Value("q", 0)
    env = {"q": q, "a": a, "atomic": atomic, "region": region, "path": atomic, "b": b"x", "mmap": mmap,
           "v": value, "raw": multiprocessing.RawValue("q", 0)}
    tables = []

    attach = Table("Attaching an existing file, and letting it go", seconds, lower_is_better=True)
    for label, stmt in [("Atomic.open(path)", "q.Atomic.open(atomic)"), ("Atomic(path)", "q.Atomic(atomic)"),
                        ("Region(path, 1024, 64), pre-faulted", "q.Region(region, 1024, 64)")]:
        attach.add(label, per_call(stmt, env, N_ATTACH), ours=True)
    attach.add("open + mmap.mmap + close", per_call(PYTHON_MAP, env, N_ATTACH))
    attach.print()
    tables.append(attach)

    if shutil.which("strace"):
        calls = Table("System calls per attach and release (strace)", plain, lower_is_better=True,
                      words=("fewer", "more"))
        details = []
        for label, stmt, ours in [("Atomic.open(path)", "q.Atomic.open(path)", True),
                                  ("Atomic(path)", "q.Atomic(path)", True),
                                  ("open + mmap.mmap + close", PYTHON_MAP, False)]:
            counted = syscalls_per_attach(atomic, stmt)
            calls.add(label, [sum(counted.values())], ours=ours)
            details.append(f"{label}: " + ", ".join(f"{name} {n:.0f}" for name, n in sorted(counted.items())))
        calls.print()
        print("  " + "\n  ".join(details) + "\n")
        tables.append(calls)
    else:
        print("(strace not found: system calls not counted)\n")

    shared = Table("A shared 64-bit integer, one call from Python", seconds, lower_is_better=True)
    for label, stmt, ours in [
        ("Atomic.load()", "a.load()", True),
        ("Atomic.load('relaxed')", "a.load('relaxed')", True),
        ("Atomic.fetch_add(1)", "a.fetch_add(1)", True),
        ("multiprocessing.Value: read .value (locked)", "v.value", False),
        ("multiprocessing.Value: add 1 under its lock", "with v.get_lock(): v.value += 1", "Atomic.fetch_add(1)"),
        ("multiprocessing.RawValue: read .value (no lock)", "raw.value", "Atomic.load('relaxed')"),
        ("len(b), a builtin call (the floor)", "len(b)", False),
    ]:
        shared.add(label, per_call(stmt, env, N_CALLS), ours=ours is True, against=ours or None)
    shared.add("Atomic.fetch_add_many(1000), per addition",
               [t / 1000 for t in per_call("a.fetch_add_many(1000)", env, N_CALLS // 1000)], ours=True)
    shared.print()
    tables.append(shared)

    save(__file__, tables, notes="""
Attaching maps the file and checks its header; `Region` also pre-faults its pages
(`QUENLOR_NO_MMF_WARM=1` turns that off). The Python rows do less: they check nothing.
Each peer is compared with our first row unless its comparison names another.
""")


if __name__ == "__main__":
    main()
