"""NotifierSet and Notifier: signals between processes, waits, drains and the
life of the FIFOs."""
import math
import os
import time

import pytest

from conftest import run_python, start_python

ATTACH_AND_REPORT = """
import sys, _quenlor
s = _quenlor.NotifierSet(sys.argv[1])
n = s.attach()
print("ready", n.index, flush=True)
sys.stdin.readline()
print(n.wait(0), n.wait(0), n.is_signaled, flush=True)
n.drain()
print(n.wait(0), flush=True)
sys.stdin.readline()
"""

SIGNAL = """
import sys, _quenlor
print(_quenlor.NotifierSet(sys.argv[1]).signal())
"""


def test_signal_reaches_notifiers_of_other_processes(q, scratch):
    path = os.path.join(scratch, "set")
    s = q.NotifierSet(path)
    assert s.signal() == 0
    children = [start_python(ATTACH_AND_REPORT, path, stdin=__import__("subprocess").PIPE) for _ in range(2)]
    try:
        for c in children:
            assert c.stdout.readline().split()[0] == "ready"
        assert s.attached == 2
        assert run_python(SIGNAL, path).stdout.strip() == "2"
        for c in children:
            c.stdin.write("check\n")
            c.stdin.flush()
            assert c.stdout.readline().split() == ["True", "True", "True"]
            assert c.stdout.readline().strip() == "False"
    finally:
        for c in children:
            c.stdin.close()
            c.wait(timeout=30)
    assert [c.returncode for c in children] == [0, 0]
    # Each child's notifier went with it: its FIFO and its count.
    assert s.attached == 0
    assert sorted(os.listdir(scratch)) == ["set"]
    assert s.signal() == 0


def test_wait_waits_after_the_signaller_is_gone(q, scratch):
    path = os.path.join(scratch, "set")
    n = q.NotifierSet(path).attach()
    assert run_python(SIGNAL, path).stdout.strip() == "1"
    assert n.wait(5)
    n.drain()
    # The signalling process has exited: the wait still waits its time out.
    start = time.monotonic()
    assert n.wait(0.2) is False
    assert time.monotonic() - start >= 0.15


def test_dropped_notifier_is_skipped_quietly(q, scratch, capfd):
    path = os.path.join(scratch, "set")
    s = q.NotifierSet(path)
    keep, drop = s.attach(), s.attach()
    assert s.signal() == 2
    drop_fifo = path + ".notify.1"
    assert os.path.exists(drop_fifo)
    del drop
    assert not os.path.exists(drop_fifo)
    assert s.attached == 1
    assert s.signal() == 1
    assert capfd.readouterr().err == ""
    assert keep.is_signaled


def test_messages_and_reprs(q, scratch):
    path = os.path.join(scratch, "set")
    s = q.NotifierSet(path)
    n = s.attach()
    assert repr(s) == "<quenlor.NotifierSet 1 attached>"
    assert repr(n) == "<quenlor.Notifier 0 quiet>"
    assert n.index == 0
    assert isinstance(n.native, int) and n.native >= 0
    for bad in (-1, -0.001, math.nan):
        with pytest.raises(ValueError) as info:
            n.wait(bad)
        assert str(info.value) == "the timeout must not be negative"
    assert n.wait(0.0004) is False
    assert n.wait(timeout=0) is False
    s.signal()
    assert repr(n) == "<quenlor.Notifier 0 signaled>"
    assert n.wait(1e9) is True  # a capped limit, answered at once
    n.drain()
    assert n.drain() is None
    assert not n.is_signaled

    with pytest.raises(TypeError):
        q.Notifier()
    with pytest.raises(FileNotFoundError, match=r"(?m)^opening the notifier set: IoError\(NotFound\)$"):
        q.NotifierSet(os.path.join(scratch, "missing", "set"))
    with open(os.path.join(scratch, "short"), "wb") as f:
        f.write(b"x")
    with pytest.raises(OSError, match=r"(?m)^opening the notifier set: LayoutMismatch$"):
        q.NotifierSet(os.path.join(scratch, "short"))
    assert q.NotifierSet.__text_signature__ == "(path)"
    assert q.NotifierSet.__doc__ == (
        "A set of notifiers on one file: any process can signal it, and every\nattached notifier wakes.")
    assert q.NotifierSet.attach.__doc__.endswith("Attach a notifier of this process's own.")
    assert q.Notifier.wait.__text_signature__ == "($self, timeout=None)"


def test_full_pipe_still_counts_as_signaled(q, scratch):
    s = q.NotifierSet(os.path.join(scratch, "set"))
    n = s.attach()
    # A pipe holds 64 KiB; every signal past that still counts.
    assert all(s.signal() == 1 for _ in range(70_000))
    n.drain()
    assert not n.is_signaled


SHORT_OF_DESCRIPTORS = """
import os, resource, sys, _quenlor
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
s = _quenlor.NotifierSet(sys.argv[1])
n = s.attach()
# Every descriptor number below the limit in use: the signal's open of the pipe is refused.
resource.setrlimit(resource.RLIMIT_NOFILE, (max(map(int, os.listdir("/proc/self/fd"))) + 1, hard))
held = []
while True:
    try:
        held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        break
short = [(s.signal(), n.wait(0)) for _ in range(3)]
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
print(short, s.signal(), n.wait(5), s.attached, flush=True)
"""


def test_a_notifier_missed_for_want_of_descriptors_is_reached_at_the_next_signal(scratch):
    """A notifier a signal could not reach (no descriptor for its pipe) is tried again by
    every later signal, though no notifier came or went, and the cause is said once."""
    out = run_python(SHORT_OF_DESCRIPTORS, os.path.join(scratch, "set"), timeout=60)
    assert out.stdout.split("]", 1)[1].split() == ["1", "True", "1"], out.stdout
    assert out.stdout.startswith("[(0, False), (0, False), (0, False)]"), out.stdout
    assert out.stderr == "quenlor: notifier 0 not opened for signaling: Too many open files (os error 24)\n", out.stderr


def test_attach_failure_message(q, scratch):
    path = os.path.join(scratch, "set")
    s = q.NotifierSet(path)
    os.mkdir(path + ".notify.0")  # a directory where the FIFO should go
    with pytest.raises(OSError) as info:
        s.attach()
    # The module's own words, as they are (not inside a debug form of the failure), and
    # the set's path in a note, as a constructor's refusal names its path.
    assert str(info.value) == (
        f"attaching a notifier: {path}.notify.0 is a directory, not a FIFO of this process; it is left as it is")
    assert info.value.__notes__ == [f"path: '{path}'"]
    assert s.attached == 0
    assert s.attach().index == 1


# Makes a set at a relative path, attaches, and goes to another directory where FIFOs of
# its own stand under the names the set's would have there; then signals, attaches again,
# and signals once more past the indices a signal tries one by one (it then lists the
# set's directory). Prints what each signal answered, then drops its notifiers.
CHDIR_BETWEEN = """
import os, struct, sys, _quenlor as q
home, elsewhere = sys.argv[1], sys.argv[2]
os.chdir(home)
s = q.NotifierSet("events")
first = s.attach()
os.chdir(elsewhere)
for i in range(4):
    os.mkfifo(f"events.notify.{i}")
answers = [s.signal()]
second = s.attach()
with open(os.path.join(home, "events"), "r+b") as f:  # the next index, as a long-used set has it
    f.seek(4)
    f.write(struct.pack("<I", 5000))
third = s.attach()
answers += [s.signal(), third.index]
print(*answers, flush=True)
del first, second, third
"""


def test_a_set_at_a_relative_path_keeps_its_fifos_after_a_chdir(q, scratch):
    home, elsewhere = os.path.join(scratch, "home"), os.path.join(scratch, "elsewhere")
    os.mkdir(home)
    os.mkdir(elsewhere)
    s = q.NotifierSet(os.path.join(home, "events"))
    waiter = s.attach()
    out = run_python(CHDIR_BETWEEN, home, elsewhere)
    # The parent's and the child's notifier; then those two and the child's two more.
    assert out.stdout.split() == ["2", "4", "5000"], out.stdout
    assert out.stderr == ""
    assert waiter.wait(5)
    # Each notifier of the child removed its own FIFO, in the set's directory; the FIFOs
    # of those names where the child had gone stay.
    assert sorted(os.listdir(home)) == ["events", "events.notify.0"]
    assert sorted(os.listdir(elsewhere)) == [f"events.notify.{i}" for i in range(4)]
    assert s.attached == 1
