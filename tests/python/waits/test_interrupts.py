"""Ctrl-C stops every long call within milliseconds and leaves the structure usable."""
import os
import signal
import textwrap
import threading
import time

import pytest

from conftest import CHILD_HELPERS, start_python

# A receive that waits with no limit on a queue `make` builds empty.
RECEIVE_FOREVER = """
        c = {make}
        print("ready", flush=True)
        try:
            c.recv_for(None)
        except KeyboardInterrupt:
            assert c.send(b"after") and c.recv_for(1) == b"after"
            print("interrupted", flush=True)
    """

# Each child builds what it blocks on, says "ready" just before the call that blocks,
# and after a KeyboardInterrupt checks that the structure still works.
BLOCKERS = {
    "recv_for(None)": RECEIVE_FOREVER.format(make="q.Channel(p, capacity=2)"),
    "send_for(x, None) on a full channel": """
        c = q.Channel(p, capacity=2)
        assert c.send(b"1") and c.send(b"2")
        print("ready", flush=True)
        try:
            c.send_for(b"3", None)
        except KeyboardInterrupt:
            assert [c.recv(), c.recv(), c.recv()] == [b"1", b"2", None]  # nothing half-sent
            assert c.send_for(b"4", 1) and c.recv() == b"4"
            print("interrupted", flush=True)
    """,
    "AdaptiveQueue.recv_for(None)": RECEIVE_FOREVER.format(make="q.AdaptiveQueue(p, capacity=8)"),
    "AdaptiveQueue.send_for(x, None) on a full queue": """
        c = q.AdaptiveQueue(p, capacity=2)
        n = 0
        while c.send(b"%d" % n):
            n += 1
        print("ready", flush=True)
        try:
            c.send_for(b"last", None)
        except KeyboardInterrupt:
            assert [c.recv() for _ in range(n)] == [b"%d" % i for i in range(n)]
            assert c.recv() is None  # nothing half-sent
            assert c.send_for(b"after", 1) and c.recv() == b"after"
            print("interrupted", flush=True)
    """,
    "fetch_add_many(2**40, 1)": """
        a = q.Atomic(p, 0)
        print("ready", flush=True)
        try:
            a.fetch_add_many(2**40, 1)
        except KeyboardInterrupt:
            done = a.load()
            assert 0 < done < 2**40
            assert a.fetch_add(1) == done  # whole additions only, and still counting
            print("interrupted", flush=True)
    """,
    "Atomic() waiting out another creator's marker": """
        open(p + ".building", "w").close()  # names no creator: waited on for five seconds
        print("ready", flush=True)
        try:
            q.Atomic(p)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """,
    "HolderTable() on a header another creator is still writing": """
        with open(p, "wb") as f:
            f.write(b"\\1" + bytes(64 + 64 * 4 - 1))  # claimed, never finished
        print("ready", flush=True)
        try:
            q.HolderTable(p, 4)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """,
    "FrameRegion() on a header another creator is still writing": """
        with open(p, "wb") as f:
            f.write(b"\\1" + bytes(192 + 64 * 4 - 1))
        print("ready", flush=True)
        try:
            q.FrameRegion(p, 64, 4)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """,
    "RWLock() on a lock file another creator has not finished": """
        import fcntl
        builder = open(p + ".rwlock.bin", "wb")
        fcntl.flock(builder, fcntl.LOCK_EX)  # a live creator building it: waited on for five seconds
        print("ready", flush=True)
        try:
            q.RWLock(p)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """,
    "Cell.get() while a stopped writer is inside": """
        import mmap, os, struct
        c = q.Cell(p, 8)
        holder = live_holder()
        with open(p, "r+b") as f, mmap.mmap(f.fileno(), 128) as m:
            m[8:16] = struct.pack("<II", 1, writer_name(holder))  # a live writer that maps the file, inside for good
        print("ready", flush=True)
        try:
            c.get()
        except KeyboardInterrupt:
            os.kill(holder, 9)
            with open(p, "r+b") as f, mmap.mmap(f.fileno(), 128) as m:
                assert struct.unpack("<II", m[8:16]) == (1, writer_name(holder))  # left as it was
                m[8:16] = bytes(8)
            assert c.get() == bytes(8)
            print("interrupted", flush=True)
    """,
    "Vec.push() waiting for a stopped holder of the tail": """
        import mmap, os, struct
        v = q.Vec(p, 4, 8)
        holder = live_holder()
        with open(p, "r+b") as f, mmap.mmap(f.fileno(), 64) as m:
            m[56:64] = struct.pack("<II", writer_name(holder), 1)  # a live process's turn, for good
        print("ready", flush=True)
        try:
            v.push(bytes(8))
        except KeyboardInterrupt:
            os.kill(holder, 9)
            with open(p, "r+b") as f, mmap.mmap(f.fileno(), 64) as m:
                assert m[16:32] == bytes(16)  # nothing reserved, nothing published
                m[56:64] = bytes(8)  # the holder's turn ends
            assert v.push(bytes(8)) == 0 and len(v) == 1
            print("interrupted", flush=True)
    """,
    "HashMap.get() of a key a stopped writer holds": """
        import mmap, os, struct
        m = q.HashMap(p, 2, 8, 8)
        m.insert(bytes(8), bytes(8))
        holder = live_holder()
        with open(p, "r+b") as f, mmap.mmap(f.fileno(), 192) as mm:
            for at in (64, 128):  # both entries: a live process that maps the file inside each, for good
                mm[at:at + 8] = struct.pack("<II", mm[at] | writer_name(holder, 2) << 8, 1)
        print("ready", flush=True)
        try:
            m.get(bytes(8))
        except KeyboardInterrupt:
            os.kill(holder, 9)
            with open(p, "r+b") as f, mmap.mmap(f.fileno(), 192) as mm:
                for at in (64, 128):
                    assert struct.unpack("<I", mm[at + 4:at + 8]) == (1,)  # left as it was
                    mm[at + 1:at + 8] = bytes(7)
            assert m.get(bytes(8)) == bytes(8)
            print("interrupted", flush=True)
    """,
    # Loops a geometry makes long: every probe of 2**32 - 1 hashes, tens of seconds unstopped.
    "BloomFilter.insert with 2**32 - 1 hashes": """
        f = q.BloomFilter(p, 1024, 2**32 - 1)
        print("ready", flush=True)
        try:
            f.insert(b"x")
        except KeyboardInterrupt:
            f.clear()
            assert f.false_positive_rate == 0.0 and not f.contains(b"x")
            print("interrupted", flush=True)
    """,
    "BloomFilter.insert_many with 2**32 - 1 hashes": """
        f = q.BloomFilter(p, 1024, 2**32 - 1)
        print("ready", flush=True)
        try:
            f.insert_many([b"x", b"y"])
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """,
    "BloomFilter.contains with every bit of 2**32 - 1 probes set": """
        f = q.BloomFilter(p, 64, 2**32 - 1)
        q.BitVec(p + ".bits.bin", 64).set_range(0, 64)  # the filter's own bits: no probe stops early
        print("ready", flush=True)
        try:
            b"x" in f
        except KeyboardInterrupt:
            assert f.false_positive_rate == 1.0
            print("interrupted", flush=True)
    """,
    "BloomFilter.contains_many with every bit of 2**32 - 1 probes set": """
        f = q.BloomFilter(p, 64, 2**32 - 1)
        q.BitVec(p + ".bits.bin", 64).set_range(0, 64)
        print("ready", flush=True)
        try:
            f.contains_many([b"x", b"y"])
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """,
    "BlockedBloomFilter.insert with 2**32 - 1 hashes": """
        f = q.BlockedBloomFilter(p, 512, 2**32 - 1)
        print("ready", flush=True)
        try:
            f.insert(b"x")
        except KeyboardInterrupt:
            f.clear()
            assert not f.contains(b"y")
            print("interrupted", flush=True)
    """,
    "Notifier.wait(None)": """
        n = q.NotifierSet(p).attach()
        print("ready", flush=True)
        try:
            n.wait(None)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """,
    "SensSender.close() before the reader acknowledges": """
        import os, socket
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # never answers: nothing is acknowledged
        sink.bind(("127.0.0.1", 0))
        s = q.SensSender(("127.0.0.1", 0), sink.getsockname(), 8)
        s.send(b"x")
        print("ready", flush=True)
        try:
            s.close()
        except KeyboardInterrupt:
            s.send(b"y")  # still open
            print("interrupted", flush=True)
            os._exit(0)  # a drop would wait out the silent peer
    """,
    "dropping a SensSender before the reader acknowledges": """
        import time
        import socket
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # never answers: nothing is acknowledged
        sink.bind(("127.0.0.1", 0))
        s = q.SensSender(("127.0.0.1", 0), sink.getsockname(), 8)
        s.send(b"x")
        print("ready", flush=True)
        try:
            del s  # ends the wait, says so, and raises the interrupt again afterwards
            end = time.monotonic() + 5
            while time.monotonic() < end:
                pass
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """,
}


def sigint_latency(call, path):
    """Seconds from SIGINT to KeyboardInterrupt caught in a child blocked in `call`."""
    code = "import sys, _quenlor as q\np = sys.argv[1]\n" + CHILD_HELPERS + textwrap.dedent(BLOCKERS[call])
    child = start_python(code, path)
    watchdog = threading.Timer(30, child.kill)  # a call that ignores the signal ends the test
    watchdog.start()
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(0.2)  # well inside the call by now
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        latency = time.monotonic() - sent
        assert line == "interrupted\n", child.stderr.read()
        assert child.wait(timeout=30) == 0
        return latency
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()


# A loaded machine may leave the child unscheduled for longer than the bound
# once; a call that consults the signal too rarely misses it every time.
@pytest.mark.parametrize("call", list(BLOCKERS))
def test_sigint_raises_keyboard_interrupt_within_100_ms(scratch, call):
    latencies = []
    for attempt in range(3):
        latencies.append(sigint_latency(call, os.path.join(scratch, f"f{attempt}")))
        if latencies[-1] < 0.1:
            break
    assert min(latencies) < 0.1, f"{call}: KeyboardInterrupt after {[round(t * 1000, 1) for t in latencies]} ms"
