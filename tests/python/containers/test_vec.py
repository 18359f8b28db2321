"""Vec: a shared sequence of seqlocked elements that any process appends to."""
import mmap
import os
import signal
import struct
import subprocess
import time

import pytest

from conftest import kill_under_way, run_python, start_python


def test_push_pop_get_set_and_repr(q, scratch):
    v = q.Vec(os.path.join(scratch, "v"), 16, 8)
    assert repr(v) == "<quenlor.Vec len=0 capacity=16 element_size=8>"
    assert v.writable and v.capacity == 16 and v.element_size == 8 and len(v) == 0
    assert v.pop() is None and v.get(0) is None
    assert v.push(b"a" * 8) == 0 and v.push(b"b" * 8) == 1
    assert len(v) == 2 and v.get(1) == b"b" * 8 and v.get(2) is None
    with pytest.raises(OSError, match="(?m)^writing: OutOfBounds$"):
        v.set(2, b"c" * 8)
    v.set(1, b"c" * 8)
    with pytest.raises(OSError, match="(?m)^appending: PayloadTooLarge$"):
        v.push(b"abc")
    with pytest.raises(TypeError):
        v.push("a" * 8)
    assert v.pop() == b"c" * 8 and len(v) == 1
    v.clear()
    assert len(v) == 0 and v.pop() is None and v.push(b"d" * 8) == 0
    v.flush()
    with v as same:
        assert same is v
    assert len(v) == 1  # leaving the block empties nothing


def test_batches_and_ranges(q, scratch):
    v = q.Vec(os.path.join(scratch, "v"), 4, 4)
    assert v.push_many([b"aaaa", bytearray(b"bbbb")]) == 2
    with pytest.raises(OSError, match="(?m)^appending: PayloadTooLarge$"):
        v.push_many([b"cccc", b"dd", b"eeee"])
    assert len(v) == 3  # what came before the refusal stays
    with pytest.raises(TypeError):
        v.push_many("abcd")
    assert v.push_many([b"1111", b"2222", b"3333", b"4444", b"5555"]) == 1
    assert v.push(b"xxxx") is None
    assert v.read_range(0, 10) == b"aaaabbbbcccc1111"
    assert v.read_range(5, 1) == b"" and v.read_range(0, 0) == b""
    assert v.read_range(0, 2**63) == b"aaaabbbbcccc1111" and v.read_range(2**64 - 1, 2**64 - 1) == b""
    v.pop(), v.pop()
    assert v.write_range(0, b"ppppqqqqrrrr") == 2 and v.read_range(0, 9) == b"ppppqqqq"
    with pytest.raises(ValueError, match="^the data must be a whole number of elements$"):
        v.write_range(0, b"12345")
    assert v.write_range(0, b"") == 0 and v.write_range(7, b"zzzz") == 0


def test_geometry_and_attach_forms(q, scratch):
    path = os.path.join(scratch, "v")
    for args in [(0, 8), (1, 0), (1, 2**32), (1, 8, 3), (2**58, 8, 8), (2**64 - 1, 8)]:
        with pytest.raises(OSError, match="(?m)^opening the vec: LayoutMismatch$"):
            q.Vec(path, *args)
    assert os.listdir(scratch) == []
    with pytest.raises(OSError, match="(?m)^attaching to the vec: IoError\\(NotFound\\)$"):
        q.Vec.open(path, 4, 8)
    v = q.Vec(path, 4, 8, 8, 3)
    v.push(b"12345678")
    assert q.Vec(path, 4, 8, 1, 3).get(0) == b"12345678"  # alignment 1 gives the same slots
    assert q.Vec.open(path, 4, 8, 8, 3).get(0) == b"12345678"
    for args in [(4, 8, 8, 4), (5, 8, 8, 3), (4, 16, 8, 3), (4, 8, 128, 3)]:
        with pytest.raises(OSError, match="(?m)^opening the vec: LayoutMismatch$"):
            q.Vec(path, *args)
        with pytest.raises(OSError, match="(?m)^attaching to the vec: LayoutMismatch$"):
            q.Vec.open(path, *args)
    with pytest.raises(OSError, match="(?m)^attaching to the vec: LayoutMismatch$"):
        q.Vec.open(path, 0, 8, 8, 3)  # a capacity of 0 fails the header check, not up front
    assert q.Vec.__text_signature__ == "(path, capacity, element_size, alignment=1, tag=0)"
    assert "Why this has no buffer and `Region` does" in q.Vec.__doc__


def test_appends_from_other_processes(q, scratch):
    path = os.path.join(scratch, "v")
    v = q.Vec(path, 4000, 8)
    run_python("""
        import sys, _quenlor as q
        v = q.Vec.open(sys.argv[1], 4000, 8)
        for i in range(2000):
            assert v.push(i.to_bytes(8, "little")) is not None
    """, path)
    assert len(v) == 2000
    assert sorted(int.from_bytes(v.read_range(0, 2000)[k * 8:k * 8 + 8], "little") for k in range(2000)) == list(range(2000))


PUSHER = """
import sys, _quenlor
v = _quenlor.Vec.open(sys.argv[1], 16, 8)
print("ready", flush=True)
try:
    v.push(b"waiting!")
except KeyboardInterrupt:
    print("interrupted", len(v), flush=True)
sys.stdin.readline()
print(v.push(b"after..."), flush=True)
"""


def test_an_interrupted_push_takes_nothing_and_later_pushes_go_through(q, scratch):
    path = os.path.join(scratch, "v")
    v = q.Vec(path, 16, 8)
    assert v.push(b"first...") == 0
    # A process holding the turn at the tail (named in the header's spare word), stopped.
    holder = start_python("import os, time\nprint(os.getpid(), flush=True)\ntime.sleep(120)\n")
    pusher = None
    try:
        pid = int(holder.stdout.readline())
        holder.send_signal(signal.SIGSTOP)
        with open(path, "r+b") as f, mmap.mmap(f.fileno(), 64) as m:
            m[56:64] = struct.pack("<II", pid, 1)
        pusher = start_python(PUSHER, path, stdin=subprocess.PIPE)
        assert pusher.stdout.readline() == "ready\n", pusher.stderr.read()
        time.sleep(0.3)  # waiting for its turn, well past the liveness check: a stopped holder is waited for
        pusher.send_signal(signal.SIGINT)
        assert pusher.stdout.readline() == "interrupted 1\n", pusher.stderr.read()
        assert len(v) == 1
        holder.kill()  # the holder dies in its turn: the next push takes the turn over
        holder.wait(timeout=60)
        pusher.stdin.write("\n")
        pusher.stdin.flush()
        assert pusher.stdout.readline() == "1\n", pusher.stderr.read()
        assert v.push(b"and more") == 2
        assert v.read_range(0, 16) == b"first...after...and more"
        assert pusher.wait(timeout=60) == 0
    finally:
        for p in (holder, pusher):
            if p is not None:
                p.kill()
                p.wait()


KILLED_PUSHER = """
import sys, _quenlor
v = _quenlor.Vec.open(sys.argv[1], 1 << 16, 8)
print("ready", flush=True)
n = int(sys.argv[2])
while True:
    v.push(n.to_bytes(8, "little"))
    v.pop()
    n += 1
"""


def test_pushers_killed_in_a_tight_loop_never_stall_the_vector(q, scratch):
    path = os.path.join(scratch, "v")
    v = q.Vec(path, 1 << 16, 8)
    for round in range(12):
        kill_under_way(KILLED_PUSHER, path, round << 32, after=0.01 + 0.002 * round)
        n = len(v)
        assert n <= round + 1  # at most the element of a push or pop the kill cut short
        assert v.push(b"survivor") == n and v.pop() == b"survivor"
