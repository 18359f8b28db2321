"""How fast a parked waiter in another process runs again once woken through a file-backed
waker table (the mechanism under every blocking wait of the module), against a process
blocked in read() on a pipe woken by a write, the usual way; and what a wake costs when
nobody is parked. The measurement is native (build/bench/waker_wake, 2000 wakes a run),
run with the wait calibration off and on, so the setting the waits look up can be compared
with the default."""
import os
import pathlib
import subprocess

import _quenlor
from _table import Table, repeat, save, seconds


def run(calibration):
    """One run of the native measurement: its wake rows, settings and empty-wake cost."""
    binary = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "waker_wake"
    env = {**os.environ, "QUENLOR_WAIT_CALIBRATION": calibration}
    out = subprocess.run([str(binary)], check=True, capture_output=True, text=True, timeout=600, env=env).stdout
    wakes, settings, empty = {}, {}, None
    for fields in (line.split("\t") for line in out.splitlines()):
        if fields[0] == "wake":
            wakes[fields[1]] = (float(fields[2]) * 1e-6, float(fields[3]) * 1e-6)
        elif fields[0] == "setting":
            settings[fields[1]] = fields[2]
        elif fields[0] == "empty":
            empty = float(fields[1]) * 1e-9
    return wakes, settings, empty


def main():
    binary = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "waker_wake"
    if not binary.exists():
        raise SystemExit(f"{binary} is not built (make build)")
    runs = {c: repeat(lambda: run(c)) for c in ("off", "on")}
    median = Table("Wake to run, another process: median of 2000 wakes", seconds, lower_is_better=True)
    tail = Table("Wake to run, another process: 99th percentile of 2000 wakes", seconds, lower_is_better=True)
    # Only the waits' own setting depends on the calibration; the fixed settings and the
    # pipe are shown from the runs with it off.
    rows = [("the waits' own setting", "on"), ("the waits' own setting", "off"),
            ("default pre-park setting", "off"), ("sleeping in the kernel at once", "off"),
            ("pipe: read() woken by write()", "off")]
    for label, calibration in rows:
        ours = not label.startswith("pipe")
        shown = f"{label}, calibration {calibration}" if label.startswith("the waits") else label
        median.add(shown, [r[0][label][0] for r in runs[calibration]], ours=ours)
        tail.add(shown, [r[0][label][1] for r in runs[calibration]], ours=ours)
    empty = Table("A wake with nobody parked, per call", seconds, lower_is_better=True)
    empty.add("waker table, nobody parked", [r[2] for r in runs["off"] + runs["on"]], ours=True)
    settings = [f"- calibration {c}, {name}: {text}" for c, results in runs.items()
                for name, text in results[-1][1].items()]
    for table in (median, tail, empty):
        table.print()
    print("The settings, as the last runs found them:\n" + "\n".join(settings) + "\n")
    save(__file__, [median, tail, empty], notes="""
Each wake: the waking process notes the time and wakes; the woken process notes when it runs.
"The waits' own setting" is what every blocking wait of the module looks up (the calibrated
one with calibration on). The settings, as the last runs found them:

""" + "\n".join(settings))


if __name__ == "__main__":
    main()
