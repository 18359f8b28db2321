"""Cell: one small value under a sequence lock, shared between processes."""
import mmap
import os
import struct
import threading
import time

import pytest

from conftest import run_python, start_python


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


def test_writer_killed_inside_a_write_gives_an_error_not_a_hang(q, scratch):
    path = os.path.join(scratch, "c")
    c = q.Cell(path, 8)
    # What a writer killed between its two version steps leaves: an odd version.
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 128) as m:
        m[8:12] = struct.pack("<I", 3)
    assert c.version == 3

    # The wait is detached: another thread keeps running Python meanwhile.
    ticks = []
    stop = threading.Event()
    ticker = threading.Thread(target=lambda: [ticks.append(1) or time.sleep(0.01) for _ in iter(stop.is_set, True)])
    ticker.start()
    start = time.monotonic()
    try:
        with pytest.raises(OSError) as raised:
            c.get()
    finally:
        stop.set()
        ticker.join(timeout=10)
    waited = time.monotonic() - start
    assert str(raised.value).startswith("reading the cell: WriterStalled (")
    assert "a writer died in the middle of a write" in str(raised.value)
    assert 0.9 < waited < 10
    assert len(ticks) > 10
    with pytest.raises(OSError) as raised:
        c.set(bytes(8))
    assert str(raised.value).startswith("writing the cell: WriterStalled (")
    assert c.version == 3
