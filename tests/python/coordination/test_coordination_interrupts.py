"""Ctrl-C stops every wait of the locks, semaphores and conditions within
milliseconds, and leaves nothing taken, counted or parked behind."""
from conftest import CHILD_HELPERS, run_python

WAITS = CHILD_HELPERS + """
import mmap, struct, sys, _quenlor

base = sys.argv[1]
lock = _quenlor.RWLock(base + "-lock")
other = _quenlor.RWLock.open(base + "-lock")
sem = _quenlor.Semaphore(base + "-sem", 0, 1)
cv = _quenlor.Condvar(base + "-cv")

def parked(path):
    with open(path + ".waker.bin", "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return struct.unpack_from("<Q", m, 16)[0]

reading = other.read()
held = [interrupted(lock.write)]            # a blocking writer that gives up
assert lock.try_read() is not None           # its waiting count was taken back
held.append(interrupted(lambda: lock.write_for(30)))
reading.release()
writing = other.write()
held.append(interrupted(lock.read))
held.append(interrupted(lambda: lock.read_for(30)))
held.append(interrupted(sem.acquire))
held.append(interrupted(lambda: sem.acquire_for(30)))
held.append(interrupted(lambda: cv.wait_for(lambda: False)))
held.append(interrupted(lambda: cv.wait_for(lambda: False, 30)))
assert sem.waiters == 0
assert parked(base + "-lock") == parked(base + "-sem") == parked(base + "-cv") == 0
writing.release()
assert lock.try_write() is not None
print(max(held))
"""


def test_ctrl_c_stops_every_wait(scratch):
    out = run_python(WAITS, scratch + "/w", timeout=60).stdout
    assert float(out) < 5  # each wait ran about 0.2 s before the signal stopped it
