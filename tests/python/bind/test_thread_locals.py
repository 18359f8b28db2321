"""A thread's first read of the module's thread-locals leaves the caller's registers
as they were, even where those thread-locals did not fit the static TLS block at load
and are allocated on that first read (as in a process that loaded many extension
modules): the child below is started with no static surplus to force that, and each
path runs as the first call into the module of a fresh thread."""
import os
import struct

from conftest import run_python

CHILD = """
import os, sys, tempfile, threading
import _quenlor as q

d = tempfile.mkdtemp(dir=sys.argv[1])
ring = q.Ring(f"{d}/ordered", 1024, max_producers=2, stamps="counter")
producer, consumer = ring.register_producer(), ring.register_consumer()
lanes = q.LanedMap(f"{d}/laned")
lock = q.RWLock(f"{d}/rw")
queue = q.AdaptiveQueue(f"{d}/queue", 1024)
capacity = q.CapacityRing(f"{d}/capacity", 1024)
capacity.register_producer(); capacity.register_consumer()

def ordered(i):
    merge = ring.ordered_receiver(consumer)
    ring.send(producer, b"x")
    return [item.rstrip(b"\\0") for item, _ in merge.drain()]

def lazy(i):
    v = q.LazyValue(f"{d}/lazy{i}", value_bytes=8)
    if v.claim():
        v.publish(b"computed")
    return v.wait(timeout=5)

def lane(i):
    lanes.claim_lane().release(); lanes.pin().release()
    return "ok"

def write(i):
    lock.try_write().release(); lock.try_read().release()
    return "ok"

def queued(i):
    queue.send(b"item"); return queue.recv().rstrip(b"\\0")

def capacity_ring(i):
    capacity.send(0, b"item"); return capacity.recv(0).rstrip(b"\\0")

CASES = [(ordered, [b"x"]), (lazy, b"computed"), (lane, "ok"), (write, "ok"),
         (queued, b"item"), (capacity_ring, b"item")]
for call, expected in CASES:
    for i in range(20):
        got = []
        print(call.__name__, i, flush=True)
        t = threading.Thread(target=lambda: got.append(call(i)))
        t.start(); t.join()
        assert got == [expected], (call.__name__, got)
print("done")
"""


def test_first_thread_local_read_of_a_fresh_thread_keeps_the_callers_registers(tmp_path):
    tunables = ":".join(filter(None, [os.environ.get("GLIBC_TUNABLES"), "glibc.rtld.optional_static_tls=0"]))
    proc = run_python(CHILD, tmp_path, env={"GLIBC_TUNABLES": tunables}, timeout=120, check=False)
    assert proc.returncode == 0 and proc.stdout.endswith("done\n"), (proc.returncode, proc.stdout[-300:], proc.stderr[-2000:])


# What a loaded module's thread-locals may take of the static TLS block (glibc's
# rtld.optional_static_tls, shared with every module loaded later). Past it they are
# allocated per thread, and every read of one through the descriptor accessors costs
# some 15 instructions more (a laned map's claim and release, a ring's send and recv).
OPTIONAL_STATIC_TLS = 512


def tls_segment(path):
    """(size in memory, alignment) of an ELF64 file's TLS segment."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:5] == b"\x7fELF\x02", "not an ELF64 file"
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        p_type, _, _, _, _, _, p_memsz, p_align = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if p_type == 7:  # PT_TLS
            return p_memsz, p_align
    return 0, 1


def test_the_modules_thread_locals_fit_the_static_block_wherever_placed(q):
    size, align = tls_segment(q.__file__)
    # Placed at the worst offset, an alignment of A costs up to A - 1 bytes of padding.
    assert size + align - 1 <= OPTIONAL_STATIC_TLS, (
        f"thread-locals take {size} bytes aligned to {align}: keep per-thread variables few, "
        f"small and without over-alignment")
