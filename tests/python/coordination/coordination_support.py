"""Helpers shared by the coordination tests: calls from another thread, drops
on another thread, timing a call, and the waiters parked in a waker table."""
import gc
import mmap
import struct
import sys
import threading
import time


def raised_on_another_thread(call):
    """Run `call` on a new thread; answer what it raised (None if nothing)."""
    caught = []

    def run():
        try:
            call()
        except BaseException as e:  # noqa: BLE001 - recorded for the caller's assertion
            caught.append(e.with_traceback(None))  # its frames would keep `call` alive

    th = threading.Thread(target=run)
    th.start()
    th.join(timeout=30)
    return caught[0] if caught else None


def dropped_on_another_thread(obj_holder):
    """Clear the one-item list `obj_holder` on a new thread; answer the
    unraisable reports that the drop made."""
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        th = threading.Thread(target=obj_holder.clear)
        th.start()
        th.join(timeout=30)
        gc.collect()
    finally:
        sys.unraisablehook = old
    return seen


def timed(call):
    """(answer, seconds) of one call."""
    start = time.monotonic()
    answer = call()
    return answer, time.monotonic() - start


def parked(path):
    """How many waiters are parked in the waker table `path` + ".waker.bin"."""
    with open(path + ".waker.bin", "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return bin(struct.unpack_from("<Q", m, 16)[0]).count("1")  # the occupancy mask


def wait_until_parked(path, count, limit=20):
    """Wait (at most `limit` seconds) until `count` waiters are parked at `path`."""
    deadline = time.monotonic() + limit
    while parked(path) < count and time.monotonic() < deadline:
        time.sleep(0.005)
    assert parked(path) == count
