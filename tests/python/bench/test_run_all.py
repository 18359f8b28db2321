"""bench/run_all.py runs every benchmark to the end, whatever one of them does, and
fails the run for each that failed or left files behind."""
import pathlib
import shutil
import subprocess
import sys

BENCH = pathlib.Path(__file__).resolve().parents[3] / "bench"

SCRIPTS = {
    "a_exits_early.py": "import sys\nsys.exit(0)\n",
    "b_fails.py": "raise SystemExit(3)\n",
    "c_leaves_a_file.py": "import tempfile\ntempfile.mkstemp()\n",
    "d_crashes.py": "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n",
    "_helper.py": "raise SystemExit('a helper is not a benchmark')\n",
}


def test_every_benchmark_runs_and_each_failure_counts(tmp_path):
    shutil.copy(BENCH / "run_all.py", tmp_path)
    for name, code in SCRIPTS.items():
        # each benchmark leaves a mark of having run, in the directory run_all sits in
        (tmp_path / name).write_text(f"import pathlib\npathlib.Path(__file__).with_suffix('.ran').touch()\n{code}")
    proc = subprocess.run([sys.executable, str(tmp_path / "run_all.py")], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    ran = sorted(p.stem for p in tmp_path.glob("*.ran"))
    assert ran == ["a_exits_early", "b_fails", "c_leaves_a_file", "d_crashes"]
    failures = proc.stderr.split("failed benchmarks:")[1]
    assert "b_fails: exit status 3" in failures
    assert "c_leaves_a_file: left files in its temporary directory: tmp" in failures
    assert "d_crashes: exit status -9" in failures
    assert "a_exits_early" not in failures


def test_a_clean_run_succeeds_and_names_can_be_chosen(tmp_path):
    shutil.copy(BENCH / "run_all.py", tmp_path)
    (tmp_path / "ok.py").write_text("print('measured')\n")
    (tmp_path / "other.py").write_text("raise SystemExit(1)\n")
    proc = subprocess.run([sys.executable, str(tmp_path / "run_all.py"), "ok"], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "measured" in proc.stdout and "other" not in proc.stdout
    proc = subprocess.run([sys.executable, str(tmp_path / "run_all.py"), "missing"], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode != 0 and "no such benchmark: missing" in proc.stderr
