"""make's setup keeps an environment of its own and never touches the .venv a user made.

The README's Install section makes .venv (on whatever Python the user has); make test
once removed it and made it afresh on the newest Python. Each test copies the tree's
make machinery into a fresh folder beside such a .venv, runs it there and checks that the
.venv is as it was. Nothing is installed: the plan is read from setup's --dry-run, and the
real runs find make's environment ready."""

import os
import re
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MACHINERY = ["Makefile", "CMakeLists.txt", "requirements-dev.txt", "scripts"]


def snapshot(folder):
    """Every name under `folder` with its content (a link as its target)."""
    out = {}
    for path in sorted(folder.rglob("*")):
        key = str(path.relative_to(folder))
        out[key] = ("link", os.readlink(path)) if path.is_symlink() else path.read_bytes() if path.is_file() else "dir"
    return out


@pytest.fixture
def tree(tmp_path):
    """A fresh copy of the make machinery, and a user's .venv on an older Python."""
    if not all((ROOT / name).exists() for name in MACHINERY) or shutil.which("make") is None:
        pytest.skip("the tests run outside a checkout with make")
    for name in MACHINERY:
        source = ROOT / name
        if source.is_dir():
            shutil.copytree(source, tmp_path / name)
        else:
            shutil.copy2(source, tmp_path / name)
    user = tmp_path / ".venv"
    (user / "bin").mkdir(parents=True)
    (user / "bin" / "python").write_text("#!/bin/sh\necho '3.11.2 (main) [GCC 12.2.0] None'\n")
    (user / "bin" / "python").chmod(0o755)
    (user / "marker").write_text("the user's own\n")
    (user / "lib" / "python3.11" / "site-packages" / "_quenlor.so").parent.mkdir(parents=True)
    (user / "lib" / "python3.11" / "site-packages" / "_quenlor.so").write_bytes(b"installed by pip install .")
    return tmp_path


def run(tree, *argv, **env):
    environment = {k: v for k, v in os.environ.items() if k not in ("QUENLOR_VENV", "MAKEFLAGS", "MAKELEVEL")}
    return subprocess.run(argv, cwd=tree, env=environment | env, capture_output=True, text=True, timeout=120)


def test_setup_plans_its_own_environment_beside_the_users(tree):
    before = snapshot(tree / ".venv")
    plan = run(tree, "scripts/setup.sh", "--dry-run")
    assert plan.returncode == 0, plan.stderr
    lines = plan.stdout.splitlines()
    assert "setup would run: rm -rf .make-venv" in lines
    assert any(line.endswith("-m venv .make-venv") for line in lines), lines
    assert not any(".venv" in line.replace(".make-venv", "") for line in lines), lines
    assert snapshot(tree / ".venv") == before
    assert sorted(p.name for p in tree.iterdir()) == sorted(MACHINERY + [".venv"])  # a plan makes nothing


def test_setup_refuses_an_environment_it_did_not_make(tree):
    """Named as make's environment, the user's .venv is refused with what to do, untouched."""
    before = snapshot(tree / ".venv")
    refused = run(tree, "scripts/setup.sh", QUENLOR_VENV=".venv")
    assert refused.returncode == 1
    assert refused.stderr == (
        "setup: .venv is not an environment this setup made, and it is left as it is; remove it, or name another"
        " directory in QUENLOR_VENV\n"
    )
    assert snapshot(tree / ".venv") == before


def test_make_setup_and_clean_leave_the_users_environment(tree):
    """For real: make's environment stands ready (this interpreter's, under setup's marker),
    so `make setup` installs nothing; it and `make clean` leave .venv as it was, and no
    command of `make test` names it."""
    plan = run(tree, "scripts/setup.sh", "--dry-run")
    if "setup would install" in plan.stdout:
        pytest.skip("this machine lacks system packages setup would install: " + plan.stdout.splitlines()[0])
    found = run(tree, "scripts/find_python.sh").stdout.strip()
    ready = tree / ".make-venv"
    (ready / "bin").mkdir(parents=True)
    (ready / "bin" / "python").symlink_to(found)
    (ready / ".made-by-setup").touch()
    shutil.copy2(tree / "requirements-dev.txt", ready / ".requirements.stamp")
    before = snapshot(tree / ".venv")
    for target in ("setup", "clean"):
        made = run(tree, "make", "--no-print-directory", target)
        assert made.returncode == 0, made.stderr
        assert snapshot(tree / ".venv") == before, target
    assert made.stdout.startswith("rm -rf build build-pip ")
    commands = run(tree, "make", "-n", "test", "JOBS=1")
    assert ".make-venv/bin/cmake" in commands.stdout
    assert ".venv" not in commands.stdout.replace(".make-venv", "")


def test_the_demo_builds_in_a_tree_of_its_own(tree):
    # make demo may run while make test builds and tests in build/: the demo's plan builds
    # and runs in build-demo/ and names build/ nowhere.
    plan = run(tree, "make", "-n", "demo")
    assert plan.returncode == 0, plan.stderr
    steps = [line for line in plan.stdout.splitlines() if "cmake" in line or "demo.py" in line]
    assert len(steps) == 3, plan.stdout  # configure, build, run
    assert all("build-demo" in line for line in steps), steps
    assert not [line for line in steps if re.search(r"(^|[\s/=])build(/|\s|$)", line)], steps
