"""Run every benchmark under bench/ (each a script with a main()), or only those named on
the command line, each in a process of its own with a temporary directory of its own.

A benchmark that fails, exits with a status other than 0 or leaves files in its temporary
directory counts as failed; the others still run, and the run ends with status 1 when any
failed. QUENLOR_BENCH_TIMEOUT bounds each script (seconds, default 1800).
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
TIMEOUT = float(os.environ.get("QUENLOR_BENCH_TIMEOUT", "1800"))


def scripts(only):
    found = sorted(p for p in HERE.glob("*.py") if not p.name.startswith("_") and p.name != "run_all.py")
    unknown = set(only) - {p.stem for p in found}
    if unknown:
        raise SystemExit(f"no such benchmark: {', '.join(sorted(unknown))}")
    return [p for p in found if not only or p.stem in only]


def run(script):
    """Run one benchmark; answers what went wrong, or None."""
    scratch = tempfile.mkdtemp(prefix=f"quenlor-bench-{script.stem}-")
    try:
        env = {**os.environ, "TMPDIR": scratch}
        try:
            proc = subprocess.run([sys.executable, str(script)], env=env, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return f"still running after {TIMEOUT:.0f} s"
        if proc.returncode != 0:
            return f"exit status {proc.returncode}"
        # The wait calibration keeps its per-machine cache in the temporary directory
        # when XDG_RUNTIME_DIR is unset: that one is meant to stay.
        left = sorted(set(os.listdir(scratch)) - {f"quenlor-{os.getuid()}"})
        if left:
            return f"left files in its temporary directory: {', '.join(left[:5])}"
        return None
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    failed = []
    for script in scripts(sys.argv[1:]):
        print(f"== {script.stem}", flush=True)
        start = time.monotonic()
        problem = run(script)
        print(f"-- {script.stem}: {problem or 'done'} ({time.monotonic() - start:.0f} s)\n", flush=True)
        if problem:
            failed.append(f"{script.stem}: {problem}")
    if failed:
        print("failed benchmarks:\n  " + "\n  ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
