"""Cost of one call through the binding: a method with two arguments and a shared
borrow, against a plain CPython fast-call builtin with two arguments (pow), in
the same run, by position and by keyword."""
import timeit

import _quenlor_testbind as t
from _table import Table, save, seconds

N = 500_000


def timed(stmt, env):
    """Seconds per call, once per repeat."""
    timer = timeit.Timer(stmt, globals=env)
    return [n / N for n in timer.repeat(repeat=7, number=N)]


def main():
    env = {"p": t.Probe(5), "x": 3}
    pairs = [
        ("by position", "p.add2(x, 2)", "pow(x, 2)"),
        ("by keyword", "p.add2(a=x, b=2)", "pow(base=x, exp=2)"),
    ]
    table = Table("One call through the binding against a builtin of the same shape", seconds,
                  lower_is_better=True)
    for label, ours, theirs in pairs:
        table.add(f"{ours} ({label})", timed(ours, env), ours=True)
        table.add(f"{theirs} ({label})", timed(theirs, env), against=f"{ours} ({label})")
    table.print()
    save(__file__, [table], notes="A method with two arguments and a shared borrow, against pow(), "
                                  "a CPython builtin taking two arguments by the fast call.")


if __name__ == "__main__":
    main()
