"""make test's stage runner (scripts/test_stages.sh), driven with a stand-in for make
whose stages are small shell scripts: stages joined by "+" run side by side, each
reported on its own, every stage runs after a failure, and Ctrl-C ends them all."""
import os
import pathlib
import signal
import subprocess
import textwrap

import pytest

RUNNER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "test_stages.sh"

# Stage "first" waits for "second" to have begun (it could not, one after the
# other) and passes; "second" fails; "waits" takes SIGINT as pytest does.
FAKE_MAKE = """\
#!/usr/bin/env bash
name=${{@: -1}}
case $name in
  first) for _ in $(seq 300); do [ -e {dir}/second-began ] && break; sleep 0.02; done
         [ -e {dir}/second-began ] && echo "first saw second" && exit 0; exit 4;;
  second) touch {dir}/second-began; echo "second said this"; exit 3;;
  waits) trap 'echo "waits interrupted"; exit 2' INT; touch {dir}/waits-began; sleep 60 & wait; exit 0;;
  *) echo "$name ran";;
esac
"""


@pytest.fixture
def fake_make(tmp_path):
    if not RUNNER.exists():
        pytest.skip("the tests run outside a checkout")
    make = tmp_path / "make"
    make.write_text(FAKE_MAKE.format(dir=tmp_path))
    make.chmod(0o755)
    return make


def test_side_by_side_stages_are_each_reported_and_every_stage_runs(fake_make):
    done = subprocess.run([RUNNER, fake_make, "before", "first+second", "after"], capture_output=True, text=True,
                          timeout=60)
    out = done.stdout
    assert done.returncode == 1, out
    # Each stage's log stands whole under its own heading, as it ended.
    assert "==> make test: second\nsecond said this\n==> make test: second took " in out, out
    assert "==> make test: first\nfirst saw second\n==> make test: first took " in out, out
    assert max(out.index("==> make test: second\n"), out.index("==> make test: first\n")) < out.index("after ran"), out
    table = out[out.index("wall time of each stage"):]
    for name in ("setup", "build", "before", "first", "second", "after"):
        assert f"\n  {name} " in table, table
    assert "  second " in table and table.split("  second ")[1].split("\n")[0].endswith("failed"), table
    assert out.endswith("make test: 1 stage(s) failed: second\n"), out


def test_ctrl_c_ends_every_side_by_side_stage_and_the_run(fake_make, tmp_path):
    # As a terminal's Ctrl-C: SIGINT to the runner's process group, which the
    # side-by-side stages are not in.
    runner = subprocess.Popen([RUNNER, fake_make, "waits+first", "after"], stdout=subprocess.PIPE, text=True,
                              start_new_session=True,
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        for _ in range(500):
            if (tmp_path / "waits-began").exists():
                break
            subprocess.run(["sleep", "0.02"], check=True)
        os.killpg(runner.pid, signal.SIGINT)
        out, _ = runner.communicate(timeout=30)
    finally:
        runner.kill()
    assert runner.returncode == 130, out
    assert "waits interrupted" in out and "make test: interrupted during waits first" in out, out
    assert "after ran" not in out, out
