"""What the record of this process's own claims costs the take and drop of every lock, slot
and turn: one thread taking and dropping one word (against two calls that do nothing), the
same beside three threads doing so on words of their own, and a judgement of a word (a claim
of ours, found at once; a word none of ours, which holds every thread off and reads this
process's maps). The native measurement is bench/native/own_claims.cpp, built beside the
module by `make build`."""
import pathlib
import subprocess

import _quenlor as q
from _table import Table, save, seconds


def main():
    exe = pathlib.Path(q.__file__).resolve().parent.parent / "bench_own_claims"
    if not exe.exists():
        print(f"(native measurement not built: {exe})\n")
        return
    out = subprocess.run([str(exe)], check=True, capture_output=True, text=True, timeout=600).stdout
    rows = {line.split("\t")[0]: [float(v) * 1e-9 for v in line.split("\t")[1:]] for line in out.splitlines()}
    take_drop = Table("Native: a take and a drop of one claim, per pair", seconds, lower_is_better=True)
    settle = Table("Native: one judgement of a word, per call", seconds, lower_is_better=True)
    for label, samples in rows.items():
        if label.startswith("take+drop"):
            take_drop.add(label, samples, ours=True)
        elif label.startswith("settle"):
            settle.add(label, samples, ours=True)
    take_drop.add("two empty calls (the floor)", rows["two empty calls (the floor)"])
    for table in (take_drop, settle):
        table.print()
    save(__file__, [take_drop, settle], notes="""
A take and a drop are plain stores in the thread's own record; a judgement that has to
answer "none of ours" holds every thread of the process off through the kernel's
process-wide barrier first, and then reads /proc/self/maps for a second mapping of the
word's file.
""")


if __name__ == "__main__":
    main()
