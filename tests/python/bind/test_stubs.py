"""The type stubs as a user's type checker reads them: the code they must accept and the
mistakes they must catch, for every class the built module has. (`make type-check` runs
stubtest, which compares the stubs with the module name by name.)"""
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")
import _quenlor  # noqa: E402

STUBS = pathlib.Path(__file__).resolve().parents[3] / "stubs"
CLASSES = [name for name in _quenlor.__all__
           if isinstance(getattr(_quenlor, name), type) and not issubclass(getattr(_quenlor, name), BaseException)]


def mypy(code, tmp_path, *options):
    """mypy --strict over `code`: its exit status and its error lines by line number."""
    source = tmp_path / "snippet.py"
    source.write_text(textwrap.dedent(code))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(STUBS), *filter(None, sys.path)])}
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, *options,
         str(source)],
        env=env, capture_output=True, text=True, timeout=120,
    )
    errors = {}
    for line in proc.stdout.splitlines():
        if m := re.match(r".*snippet\.py:(\d+): error: (.*)", line):
            errors.setdefault(int(m.group(1)), []).append(m.group(2))
    return proc.returncode, errors, proc.stdout


@pytest.mark.parametrize("python_version", ["3.11", "3.13"])
def test_correct_code_type_checks(tmp_path, python_version):
    # A with block that returns inside needs no return after it (__exit__ answers
    # Literal[False]), for every class that has one; a star import names every class;
    # a Region is a buffer on every version.
    with_blocks = "".join(
        f"def with_{name}(x: {name}) -> {name}:\n    with x as y:\n        return y\n\n"
        for name in CLASSES if hasattr(getattr(_quenlor, name), "__exit__"))
    code = (
        "from _quenlor import *\n"
        f"everything = [{', '.join(CLASSES)}]\n\n"
        f"{with_blocks}"
        "def items(path: str) -> bytes | None:\n"
        "    with Channel(path, capacity=8) as chan:\n"
        "        chan.send(b'x')\n"
        "        return chan.recv_for(0.5)\n\n"
        "import pathlib\n"
        "def by_path_like(path: pathlib.Path) -> int:\n"
        "    mpsc_pool(path / 'pool', 2, 8)\n"
        "    return len(Channel.open(path / 'chan').recv_many(4)) + LanedMap(path, 2, 64).lanes\n\n"
        "def view(region: Region) -> bytes:\n"
        "    return bytes(memoryview(region)[:8])\n"
    )
    status, errors, out = mypy(code, tmp_path, "--python-version", python_version)
    assert status == 0, out


def test_mistakes_are_caught(tmp_path):
    subclasses = [f"class Sub{name}({name}): ..." for name in CLASSES]
    mistakes = [
        'Channel("/tmp/c").send("text")',  # items are bytes
        "_quenlor.Policy",  # a name the module does not have
        'Atomic(b"/tmp/a")',  # a path is text (a str or a PathLike[str])
    ]
    code = "import _quenlor\nfrom _quenlor import *\n" + "\n".join(subclasses + mistakes) + "\n"
    status, errors, out = mypy(code, tmp_path)
    assert status == 1
    for line, name in enumerate(CLASSES, start=3):
        assert any("Cannot inherit from final class" in e for e in errors.get(line, [])), (name, out)
    first_mistake = 3 + len(CLASSES)
    assert sorted(errors) == list(range(3, first_mistake)) + [first_mistake + i for i in range(len(mistakes))], out
