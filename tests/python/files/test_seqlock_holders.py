"""Writers named beside a version word: one killed inside its write never holds the
others up for good, even when its pid names a live process afterwards (handed on to
another process, or a damaged word naming init)."""
import collections
import os
import struct

import pytest

from conftest import halt_inside, process_at_pid, run_python, start_python

# A structure whose writes run under a version word with its writer named beside it.
# `sections`: where each such pair lies, as (version offset, version format, holder
# offset, holder format, bits below the name in the holder, mask of the pid in the name).
# `writer` writes for ever once "ready"; `after` reads and writes in a fresh process and
# prints what it found; `found` is what it must print.
Case = collections.namedtuple("Case", "sections writer after found")

PID22 = 0x3FFFFF
KEY = b"k" * 8

CASES = {
    "FenceClock": Case(
        [(68, "<I", 96, "<Q", 0, 0xFFFFFFFF)],
        "fc = q.FenceClock(p, 1)\ns = fc.register()\nready()\nwhile True:\n    fc.tick(s)\n",
        "fc = q.FenceClock.open(p, 1)\nfc.get_local(0)\nt = fc.tick(0)\nprint(fc.get_local(0) == t)\n",
        "True"),
    "Reservoir": Case(
        [(64, "<I", 68, "<I", 0, PID22)],
        "r = q.Reservoir(p, 4)\nready()\nwhile True:\n    r.reset()\n    r.record(b'v' * 52)\n",
        "r = q.Reservoir.open(p, 4)\nr.reset()\nprint(r.record(b'w'), r.snapshot())\n",
        "0 [b'w']"),
    "HashMap": Case(
        [(64 * i + 4, "<I", 64 * i, "<I", 8, PID22) for i in (1, 2)],
        "m = q.HashMap(p, 2, 8, 40)\nready()\ni = 0\nwhile True:\n"
        "    m.insert(KEY, bytes([i % 256]) * 40)\n    i += 1\n",
        "m = q.HashMap.open(p, 2, 8, 40)\nv = m.get(KEY)\nm.insert(KEY, b'z' * 40)\n"
        "print(v is None or len(set(v)) == 1, m.get(KEY) == b'z' * 40)\n",
        "True True"),
    "BTreeMap": Case(
        [(40, "<Q", 36, "<I", 0, PID22)],
        "b = q.BTreeMap(p, 16, 8, 8)\nready()\ni = 0\nwhile True:\n"
        "    b.insert(KEY, i.to_bytes(8, 'little'))\n    b.remove(KEY)\n    i += 1\n",
        "b = q.BTreeMap.open(p, 16, 8, 8)\nv = b.get(KEY)\nb.insert(KEY, b'z' * 8)\n"
        "print(v is None or len(v) == 8, b.get(KEY) == b'z' * 8, len(b))\n",
        "True True 1"),
    "Heartbeat": Case(
        [(68, "<I", 64, "<I", 0, PID22)],
        "h = q.Heartbeat(p, 1)\nready()\nwhile True:\n    h.unregister(h.register())\n",
        "h = q.Heartbeat.open(p, 1)\ns = h.register()\nprint(s, h.snapshot(s)['pid'] == os.getpid())\n",
        "0 True"),
}

PRELUDE = """
import os, sys, _quenlor as q
p = sys.argv[1]
KEY = b"k" * 8
def ready():
    print("ready", flush=True)
"""


def read(path, at, fmt):
    with open(path, "rb") as f:
        f.seek(at)
        return struct.unpack(fmt, f.read(struct.calcsize(fmt)))[0]


def write(path, at, fmt, value):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(struct.pack(fmt, value))


def open_section(case, path, pid):
    """The section whose version is odd with `pid` named as its writer, or None."""
    for section in case.sections:
        version_at, version_fmt, holder_at, holder_fmt, shift, mask = section
        name = read(path, holder_at, holder_fmt) >> shift
        if read(path, version_at, version_fmt) % 2 == 1 and name & mask == pid:
            return section
    return None


def killed_inside(case, path):
    """A writer of `case` killed inside a write at `path` (and reaped): its pid, and
    the section it left open."""
    writer = start_python(PRELUDE + case.writer, path)
    assert writer.stdout.readline() == "ready\n", writer.stderr.read()
    pid = halt_inside(writer, lambda: open_section(case, path, writer.pid) is not None)
    return pid, open_section(case, path, pid)


def goes_on(case, path):
    out = run_python(PRELUDE + case.after, path, timeout=60)
    assert out.stdout.strip() == case.found, out.stderr


@pytest.mark.parametrize("name", CASES)
def test_a_writer_killed_inside_is_passed_while_another_process_has_its_pid(scratch, name):
    case = CASES[name]
    path = os.path.join(scratch, "s")
    pid, _ = killed_inside(case, path)
    stranger = process_at_pid(pid)
    try:
        goes_on(case, path)
    finally:
        stranger.kill()
        stranger.wait(60)


@pytest.mark.parametrize("name", CASES)
def test_a_write_left_open_under_a_damaged_name_of_init_is_passed(scratch, name):
    """The writer word of a write left open names pid 1, which lives for ever, with no
    start time: as damage would leave it. The next reader and writer go on."""
    case = CASES[name]
    path = os.path.join(scratch, "s")
    _, (_, _, holder_at, holder_fmt, shift, _) = killed_inside(case, path)
    below = read(path, holder_at, holder_fmt) & ((1 << shift) - 1)
    write(path, holder_at, holder_fmt, 1 << shift | below)
    goes_on(case, path)
