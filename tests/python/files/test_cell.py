"""Cell: one small value under a sequence lock, shared between processes."""
import mmap
import os
import struct
import threading
import time

import pytest

from conftest import halt_inside, kill_under_way, process_at_pid, run_python, start_python


def test_fresh_cell_set_get_and_version(q, scratch):
    c = q.Cell(os.path.join(scratch, "c"), 16)
    assert c.get() == bytes(16) and c.version == 0 and c.value_size == 16
    c.set(b"a" * 16)
    assert c.version == 2 and c.get() == b"a" * 16
    c.set(b"b" * 16)
    assert c.version == 4
    assert repr(c) == "<quenlor.Cell value_size=16 version=4>"
    c.flush()
    assert q.Cell.__text_signature__ == "(path, value_size)"


@pytest.mark.parametrize("bad", [b"a" * 15, b"a" * 17, b""])
def test_set_needs_exactly_the_value_size(q, scratch, bad):
    c = q.Cell(os.path.join(scratch, "c"), 16)
    with pytest.raises(OSError) as raised:
        c.set(bad)
    assert str(raised.value) == "writing the cell: PayloadTooLarge"
    assert c.version == 0


def test_value_sizes_out_of_range_create_nothing(q, scratch):
    path = os.path.join(scratch, "c")
    for bad in (0, 53):
        with pytest.raises(OSError) as raised:
            q.Cell(path, bad)
        assert str(raised.value) == "opening the cell: PayloadTooLarge"
        with pytest.raises(OSError) as raised:
            q.Cell.open(path, bad)
        assert str(raised.value) == "attaching to the cell: PayloadTooLarge"
    assert os.listdir(scratch) == []
    q.Cell(path, 52).set(bytes(range(52)))


def test_open_checks_the_layout(q, scratch):
    path = os.path.join(scratch, "c")
    q.Cell(path, 16)
    for value_size, message in [(8, "LayoutMismatch")]:
        with pytest.raises(OSError) as raised:
            q.Cell.open(path, value_size)
        assert str(raised.value) == f"attaching to the cell: {message}"
        with pytest.raises(OSError) as raised:
            q.Cell(path, value_size)
        assert str(raised.value) == f"opening the cell: {message}"
    with pytest.raises(OSError) as raised:
        q.Cell.open(os.path.join(scratch, "missing"), 8)
    assert str(raised.value) == "attaching to the cell: IoError(NotFound)"
    short = os.path.join(scratch, "short")
    with open(short, "wb") as f:
        f.write(b"FMPC" + bytes(60))
    for call, context in [(q.Cell, "opening"), (q.Cell.open, "attaching to")]:
        with pytest.raises(OSError) as raised:
            call(short, 8)
        assert str(raised.value) == f"{context} the cell: LayoutMismatch"


def test_another_process_sees_the_value(q, scratch):
    path = os.path.join(scratch, "c")
    run_python("""
        import sys, _quenlor
        _quenlor.Cell(sys.argv[1], 8).set(b"12345678")
    """, path)
    c = q.Cell(path, 8)
    assert c.get() == b"12345678" and c.version == 2


def test_exit_answers_false_and_passes_exceptions(q, scratch):
    c = q.Cell(os.path.join(scratch, "c"), 4)
    with pytest.raises(KeyError):
        with c as same:
            assert same is c
            raise KeyError("through")
    assert c.__exit__() is False


WRITER = """
    import struct, sys, _quenlor
    c = _quenlor.Cell(sys.argv[1], 52)
    stop = _quenlor.Atomic.open(sys.argv[3])
    i = int(sys.argv[2])
    while not stop.load():
        for _ in range(100):
            words = [(i * 2654435761 + k) & 0xFFFFFFFF for k in range(12)]
            c.set(struct.pack("<13I", *words, sum(words) & 0xFFFFFFFF))
            i += 2
"""


def test_two_writer_processes_never_tear_a_read(q, scratch):
    path = os.path.join(scratch, "c")
    stop = os.path.join(scratch, "stop")
    c = q.Cell(path, 52)
    flag = q.Atomic(stop)
    writers = [start_python(WRITER, path, w, stop) for w in range(2)]
    try:
        while c.version < 200:  # both writers are under way
            time.sleep(0.001)
        torn = 0
        unpack = struct.Struct("<13I").unpack
        for _ in range(200_000):
            words = unpack(c.get())
            torn += (sum(words[:12]) & 0xFFFFFFFF) != words[12]
        assert torn == 0
    finally:
        flag.store(1)
        for w in writers:
            out, err = w.communicate(timeout=60)
            assert w.returncode == 0, err


@pytest.mark.parametrize("version, staged", [
    (3, None),  # an older build's writer killed between its steps: half a value, nothing staged
    (0xFFFFFFFF, None),  # a damaged word
    (3, 5),  # a mark another write left: not this one's
])
def test_a_write_left_by_an_unnamed_writer_raises_until_a_set(q, scratch, version, staged):
    path = os.path.join(scratch, "c")
    c = q.Cell(path, 8)
    c.set(b"\x07" * 8)
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 128) as m:
        m[8:12] = struct.pack("<I", version)
        m[16] = 9
        if staged is not None:
            m[68:72] = struct.pack("<I", staged)

    # The wait is detached: another thread keeps running Python meanwhile.
    ticks = []
    stop = threading.Event()
    ticker = threading.Thread(target=lambda: [ticks.append(1) or time.sleep(0.001) for _ in iter(stop.is_set, True)])
    ticker.start()
    try:
        for _ in range(2):  # not once only: the value stays untrusted
            with pytest.raises(OSError) as raised:
                c.get()
            assert str(raised.value).startswith("reading the cell: Unfinished: a write that named no writer")
            assert c.version == version
    finally:
        stop.set()
        ticker.join(timeout=10)
    assert ticks
    c.set(b"\x05" * 8)  # replaces it whole
    assert c.get() == b"\x05" * 8 and c.version == (version + 1) & 0xFFFFFFFF


# The values are made before the loop, so that the writer spends its time in writes
# and a stop or kill lands inside one often.
KILLED_WRITER = """
import itertools, struct, sys, _quenlor
c = _quenlor.Cell.open(sys.argv[1], 52)
values = []
for i in range(int(sys.argv[2]), int(sys.argv[2]) + 256):
    words = [(i * 2654435761 + k) & 0xFFFFFFFF for k in range(12)]
    values.append(struct.pack("<13I", *words, sum(words) & 0xFFFFFFFF))
print("ready", flush=True)
for value in itertools.cycle(values):
    c.set(value)
"""


def test_writers_killed_in_a_tight_loop_never_leave_the_cell_stuck(q, scratch):
    path = os.path.join(scratch, "c")
    c = q.Cell(path, 52)
    unpack = struct.Struct("<13I").unpack
    for round in range(12):
        kill_under_way(KILLED_WRITER, path, round * 1_000_000, after=0.01 + 0.002 * round)
        words = unpack(c.get())
        assert sum(words[:12]) & 0xFFFFFFFF == words[12]
        c.set(bytes(52))
        assert c.get() == bytes(52) and c.version % 2 == 0


def test_a_writer_killed_inside_is_passed_while_another_process_has_its_pid(q, scratch):
    """A writer is killed inside its write, and another process takes its pid: the
    next reader and writer take the write over, rather than wait for the stranger."""
    path = os.path.join(scratch, "c")
    c = q.Cell(path, 52)
    c.set(b"\x07" * 52)
    writer = start_python(KILLED_WRITER, path, 0)
    assert writer.stdout.readline() == "ready\n"

    def inside():  # an odd version, and the writer word names the writer's pid (low 22 bits)
        with open(path, "rb") as f, mmap.mmap(f.fileno(), 128, access=mmap.ACCESS_READ) as m:
            version, holder = struct.unpack_from("<II", m, 8)
        return version % 2 == 1 and holder & 0x3FFFFF == writer.pid

    stranger = process_at_pid(halt_inside(writer, inside))
    try:
        out = run_python(f"""
            import struct, _quenlor
            c = _quenlor.Cell.open({path!r}, 52)
            words = struct.unpack("<13I", c.get())
            c.set(bytes(52))
            print(sum(words[:12]) & 0xFFFFFFFF == words[12] or words == (0x07070707,) * 13, c.get() == bytes(52))
        """, timeout=30).stdout.split()
        assert out == ["True", "True"]
    finally:
        stranger.kill()
        stranger.wait(60)
