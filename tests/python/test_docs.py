"""The documentation cannot drift from the code: every Python snippet of README.md and docs/
runs, each in a fresh interpreter inside a scratch directory of its own (the snippets name
their files by relative paths), within a time limit, and leaves nothing outside it; it runs
again as written in the same directory, printing the same (a reader tries a snippet more
than once, and its comments give what it prints); all of them run one after another in one
directory, twice, as a reader pasting them into a scratch folder does (each page names files
of its own); so does every program of examples/ that the pages link to; every relative link
leads to a file; every class of the module has a page that names it."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

import _quenlor
from conftest import child_env, run_python

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^```python\n(.*?)^```", re.M | re.S)
LINK = re.compile(r"\]\(([^)#\s]+)(#[^)\s]*)?\)")


def page_snippets():
    """(where, code) of every snippet, page by page, in order."""
    for page in PAGES:
        text = page.read_text()
        for match in FENCE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            yield f"{page.relative_to(ROOT)}:{line}", match.group(1)


def snippets():
    for where, code in page_snippets():
        yield pytest.param(code, id=where)


# What a snippet prints that differs from run to run: a process id, a clock's reading.
RUN_DEPENDENT = re.compile(r"getpid|Clock\.now")


@pytest.mark.parametrize("code", list(snippets()))
def test_snippet_runs_twice(code):
    scratch = tempfile.mkdtemp(prefix="quenlor-docs-")
    try:
        first = run_python(code, timeout=60, cwd=scratch).stdout
        second = run_python(code, timeout=60, cwd=scratch).stdout
        if not RUN_DEPENDENT.search(code):
            assert second == first, "a second run in the same directory prints otherwise"
    finally:
        shutil.rmtree(scratch)


def test_snippets_pasted_into_one_folder_run_twice():
    # No page's files land on another's (a WorkQueue on a Channel's file, a tile on a region).
    scratch = tempfile.mkdtemp(prefix="quenlor-docs-")
    try:
        printed = {}
        for turn in ("first", "second"):
            for where, code in page_snippets():
                proc = run_python(code, timeout=60, cwd=scratch, check=False)
                assert proc.returncode == 0, f"{where}, {turn} pass in one folder:\n{proc.stderr}"
                if turn == "first":
                    printed[where] = proc.stdout
                elif not RUN_DEPENDENT.search(code):
                    assert proc.stdout == printed[where], f"{where} prints otherwise in its second pass"
    finally:
        shutil.rmtree(scratch)


@pytest.mark.parametrize("program", sorted(p.name for p in (ROOT / "examples").glob("[!_]*.py") if p.name != "demo.py"))
def test_example_runs(program):
    scratch = tempfile.mkdtemp(prefix="quenlor-docs-")
    try:
        # The examples keep their files in a temporary directory of their own: here, inside
        # the scratch directory, which must be empty again when they end.
        proc = subprocess.run([sys.executable, str(ROOT / "examples" / program)], cwd=scratch,
                              env=child_env({"TMPDIR": scratch}), capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, f"{program} failed:\n{proc.stdout}\n{proc.stderr}"
        assert os.listdir(scratch) == []
    finally:
        shutil.rmtree(scratch)


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_links_lead_somewhere(page):
    for target, _ in LINK.findall(page.read_text()):
        if "://" in target:
            continue
        assert (page.parent / target).exists(), f"{page.name} links to {target}, which is not there"


def test_every_class_has_a_page():
    pages = "\n".join(p.read_text() for p in (ROOT / "docs").glob("*.md"))
    named = set(re.findall(r"`(\w+)", pages))
    classes = {name for name in _quenlor.__all__ if isinstance(getattr(_quenlor, name), type)}
    assert sorted(classes - named) == []


def test_readme_stays_short():
    # The README points the way; the pages under docs/ hold the detail.
    assert os.path.getsize(ROOT / "README.md") <= 12_000
