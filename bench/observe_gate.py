"""What an observable operation pays for being observable while nothing in the
process is observed: one load and a branch. Runs the native measurement
(bench/native/observe_gate.cpp, built beside the module by `make build`), then
the same comparison from Python: Adaptive.record before and after something is
observed."""
import pathlib
import subprocess
import timeit

import _quenlor as q

N = 500_000


def best(stmt, env):
    return min(timeit.Timer(stmt, globals=env).repeat(repeat=7, number=N)) / N * 1e9


def main():
    exe = pathlib.Path(q.__file__).resolve().parent.parent / "bench_observe_gate"
    if exe.exists():
        print(subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout)
    else:
        print(f"(native measurement not built: {exe})")
    a = q.Adaptive()
    env = {"a": a}
    closed = best("a.record(1)", env)
    other = q.Adaptive()
    reg = other.observe()
    opened = best("a.record(1)", env)
    reg.close()
    print(f"{'Adaptive.record, from Python':34} {'ns/op':>8}")
    print(f"{'gate closed':34} {closed:8.1f}")
    print(f"{'gate open, this object unobserved':34} {opened:8.1f}")


if __name__ == "__main__":
    main()
