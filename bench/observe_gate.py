"""What an observable operation pays for being observable while it is not observed: one
load and a branch. The native measurement (bench/native/observe_gate.cpp, built beside
the module by `make build`) sets an atomic add with the recording call against the bare
add; from Python, Adaptive.record is set against a builtin call of the same shape."""
import pathlib
import subprocess

import _quenlor as q
from _table import Table, per_call, save, seconds

N = 500_000


def native_table():
    exe = pathlib.Path(q.__file__).resolve().parent.parent / "bench_observe_gate"
    if not exe.exists():
        print(f"(native measurement not built: {exe})\n")
        return None
    out = subprocess.run([str(exe)], check=True, capture_output=True, text=True, timeout=600).stdout
    rows = {line.split("\t")[0]: [float(v) * 1e-9 for v in line.split("\t")[1:]] for line in out.splitlines()}
    table = Table("Native: an atomic add and its recording call, per operation", seconds, lower_is_better=True)
    for label, samples in rows.items():
        if label != "atomic add":
            table.add(label, samples, ours=True)
    table.add("atomic add alone (the floor)", rows["atomic add"])
    return table


def main():
    tables = [t for t in [native_table()] if t]
    a = q.Adaptive()
    env = {"a": a, "b": b"x"}
    python = Table("From Python: Adaptive.record(1), per call", seconds, lower_is_better=True)
    python.add("nothing observed in the process", per_call("a.record(1)", env, N), ours=True)
    registration = q.Adaptive().observe()
    python.add("another object observed", per_call("a.record(1)", env, N), ours=True)
    registration.close()
    python.add("len(b), a builtin call (the floor)", per_call("len(b)", env, N))
    tables.append(python)
    for table in tables:
        table.print()
    save(__file__, tables, notes="""
"Nothing observed": no object in the process is registered with the sidecar, so the
recording call stops at one load of the process-wide gate. "Another object observed": the
gate is open, and the call goes on to find this object's ring unregistered.
""")


if __name__ == "__main__":
    main()
