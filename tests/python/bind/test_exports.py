"""The extension adds one name to the process's symbol table: its entry point. Anything
else it exported (a library template, a helper) could bind to another module's copy."""
import shutil
import subprocess

import pytest


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
def test_only_the_entry_point_is_exported(q):
    out = subprocess.run(["nm", "-D", "--defined-only", q.__file__], capture_output=True, text=True,
                         check=True, timeout=60).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit__quenlor"]
