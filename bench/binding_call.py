"""Cost of one call through the binding: a method with two arguments and a shared
borrow, against a plain CPython fast-call builtin with two arguments (pow), in
the same run, by position and by keyword."""
import timeit

import _quenlor_testbind as t

N = 500_000


def best(stmt, env):
    timer = timeit.Timer(stmt, globals=env)
    return min(timer.repeat(repeat=7, number=N)) / N * 1e9


def main():
    env = {"p": t.Probe(5), "x": 3}
    pairs = [
        ("by position", "p.add2(x, 2)", "pow(x, 2)"),
        ("by keyword", "p.add2(a=x, b=2)", "pow(base=x, exp=2)"),
    ]
    print(f"{'arguments':12} {'binding ns':>10} {'pow ns':>8} {'ratio':>6}")
    for label, ours, theirs in pairs:
        a, b = best(ours, env), best(theirs, env)
        print(f"{label:12} {a:10.1f} {b:8.1f} {a / b:6.2f}x")


if __name__ == "__main__":
    main()
