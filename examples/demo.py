"""The demo: what the module offers, then every example of this folder, each in a process of
its own with a time limit (`make demo`).

    python examples/demo.py [name ...]    # all of them, or the ones named (job_queue, ...)
"""
import pathlib
import subprocess
import sys
import time

import _quenlor

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLES = ["job_queue", "locked_file", "leader_election", "counter_and_rate", "shared_map",
            "snapshot_reads", "sketches", "link", "channel_pingpong"]
LIMIT = 120.0  # seconds an example may take; each takes a few


def main(only: list[str]) -> int:
    classes = [name for name in _quenlor.__all__
               if isinstance(getattr(_quenlor, name), type) and not issubclass(getattr(_quenlor, name), BaseException)]
    print(f"_quenlor: {len(classes)} classes\n", flush=True)
    failed = []
    for name in only or EXAMPLES:
        print(f"== {name}", flush=True)
        start = time.monotonic()
        try:
            code = subprocess.run([sys.executable, str(HERE / f"{name}.py")], timeout=LIMIT).returncode
        except subprocess.TimeoutExpired:
            code = -1
            print(f"{name}: still running after {LIMIT:.0f} s", file=sys.stderr)
        print(f"-- {name}: {'done' if code == 0 else 'FAILED'} ({time.monotonic() - start:.1f} s)\n", flush=True)
        if code != 0:
            failed.append(name)
    if failed:
        print("failed examples: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
