"""Cost of the mapped-file foundation: attaching an existing file (time, and the
system calls each attach and release makes), and Atomic.load from Python, the
module's baseline call cost, beside a plain builtin call in the same run."""
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import timeit

import _quenlor as q

N_CALLS = 500_000
N_ATTACH = 2_000


def best_ns(stmt, env, number):
    return min(timeit.Timer(stmt, globals=env).repeat(repeat=5, number=number)) / number * 1e9


def syscalls_per_attach(path, stmt):
    """Runs `stmt` N_ATTACH times in a child under strace and once with 0 rounds;
    answers the extra calls per round, by name."""
    code = textwrap.dedent(f"""
        import sys, _quenlor as q
        path, rounds = sys.argv[1], int(sys.argv[2])
        for _ in range(rounds):
            {stmt}
    """)

    def count(rounds):
        with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
            subprocess.run(["strace", "-f", "-c", "-U", "name,calls", "-o", out.name, sys.executable, "-c", code,
                            path, str(rounds)], check=True, env=dict(os.environ))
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
    scratch = tempfile.mkdtemp()
    try:
        atomic = os.path.join(scratch, "atomic")
        region = os.path.join(scratch, "region")
        a = q.Atomic(atomic)
        q.Region(region, 1024, 64)
        env = {"q": q, "a": a, "atomic": atomic, "region": region, "b": b"x"}

        print(f"{'attach (existing file)':34} {'us':>8}")
        for label, stmt in [("Atomic(path)", "q.Atomic(atomic)"), ("Atomic.open(path)", "q.Atomic.open(atomic)"),
                            ("Region(path, 1024, 64), warmed", "q.Region(region, 1024, 64)")]:
            print(f"{label:34} {best_ns(stmt, env, N_ATTACH) / 1000:8.2f}")

        if shutil.which("strace"):
            print("\nsystem calls per attach and release (strace):")
            for label, stmt in [("Atomic(path)", "q.Atomic(path)"), ("Atomic.open(path)", "q.Atomic.open(path)")]:
                calls = syscalls_per_attach(atomic, stmt)
                total = sum(calls.values())
                detail = ", ".join(f"{name} {n:.0f}" for name, n in sorted(calls.items()))
                print(f"  {label:20} {total:4.0f}  ({detail})")
        else:
            print("\n(strace not found: system calls not counted)")

        print(f"\n{'call':34} {'ns':>8}")
        for label, stmt in [("a.load()", "a.load()"), ("a.load('relaxed')", "a.load('relaxed')"),
                            ("a.fetch_add(1)", "a.fetch_add(1)"), ("len(b) (builtin baseline)", "len(b)")]:
            print(f"{label:34} {best_ns(stmt, env, N_CALLS):8.1f}")
        per_add = best_ns("a.fetch_add_many(1000)", env, N_CALLS // 1000) / 1000
        print(f"{'fetch_add_many(1000), per addition':34} {per_add:8.1f}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
