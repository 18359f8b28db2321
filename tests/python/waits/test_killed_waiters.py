"""A waiter killed in its first moments, after it claimed its slot in a waker table and before
it parked there, must not keep the slot for good: once every slot of a table is so held by
dead processes, the next waiter of every structure that parks in one still waits, and runs to
its timeout, instead of being refused."""
import mmap
import os
import struct
import subprocess

import pytest

from conftest import start_python

SLOTS, SLOT_BYTES, HEADER_BYTES = 32, 64, 64

# Writes, into every slot of the waker table at (file, offset), what a waiter of this
# process leaves there when it is killed right after its claim: the slot claimed (state 1)
# under its pid, its start time written in every other slot and not yet in the rest. Then
# waits to be killed.
PLANT = """
import mmap, os, struct, sys
start = int(open("/proc/self/stat").read().rsplit(")", 1)[1].split()[19])
for name, offset in zip(sys.argv[1::2], map(int, sys.argv[2::2])):
    with open(name, "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        for i in range(32):
            at = offset + 64 + 64 * i
            struct.pack_into("<Q", m, at + 24, start if i % 2 else 0)
            struct.pack_into("<Ii", m, at, 1, os.getpid())
print("planted", flush=True)
sys.stdin.readline()
"""


def claimed_by(name, offset):
    """The pids named in the claimed (state 1) slots of the table at (name, offset)."""
    with open(name, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        slots = [struct.unpack_from("<Ii", m, offset + HEADER_BYTES + SLOT_BYTES * i) for i in range(SLOTS)]
    return [pid for state, pid in slots if state == 1]


def condvar(q, path):
    cv = q.Condvar(path)
    return [(path + ".waker.bin", 0)], lambda: cv.wait_for(lambda: False, 0.05), False


def semaphore(q, path):
    sem = q.Semaphore(path, 1)
    permit = sem.acquire_for(1)
    return [(path + ".waker.bin", 0)], lambda: (permit, sem.acquire_for(0.05))[1], None


def rw_lock(q, path):
    lock = q.RWLock(path)
    held = lock.write_for(1)
    return [(path + ".waker.bin", 0)], lambda: (held, lock.write_for(0.05))[1], None


def channel_recv(q, path):
    chan = q.Channel(path, capacity=2)
    return [(path + ".cw", 0)], lambda: chan.recv_for(0.05), None


def channel_send(q, path):
    chan = q.Channel(path, capacity=2)
    while chan.send_for(b"x", 0):
        pass
    return [(path + ".pw", 0)], lambda: chan.send_for(b"x", 0.05), False


def queue_recv(q, path):
    queue = q.AdaptiveQueue(path, capacity=2)
    return [(path + ".wakers.bin", 192)], lambda: queue.recv_for(0.05), None


def queue_send(q, path):
    queue = q.AdaptiveQueue(path, capacity=2)
    while queue.send_for(b"x", 0):
        pass
    return [(path + ".wakers.bin", 2304)], lambda: queue.send_for(b"x", 0.05), False


@pytest.mark.parametrize("structure", [condvar, semaphore, rw_lock, channel_recv, channel_send, queue_recv,
                                       queue_send], ids=lambda f: f.__name__)
def test_slots_of_waiters_killed_before_they_parked_come_back(q, scratch, structure):
    tables, wait, timed_out = structure(q, os.path.join(scratch, "s"))
    planter = start_python(PLANT, *[str(x) for table in tables for x in table],
                           stdin=subprocess.PIPE)
    try:
        assert planter.stdout.readline().strip() == "planted"
    finally:
        planter.kill()
        planter.wait(timeout=60)
    assert all(claimed_by(*table) == [planter.pid] * SLOTS for table in tables)
    for _ in range(3):  # each wait takes a slot back, and gives it up again at its timeout
        assert wait() == timed_out
