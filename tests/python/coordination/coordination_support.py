"""Helpers shared by the coordination tests: calls from another thread, drops
on another thread, timing a call, the waiters parked in a waker table, and a
process that kills workers at random points."""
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


# A zygote: a process that forks worker after worker, lets each run a random few
# milliseconds of `work(random)` and kills it with SIGKILL, `kills` times. Half the
# killed workers are reaped at once; the others stay zombies for a while, which a
# survivor must count as gone too. `setup` runs once, before the first fork, with
# sys.argv[3:] as its arguments; both see its globals. Prints the kills made.
ZYGOTE = """
import os, random, signal, sys, time
kills, seed = int(sys.argv[1]), int(sys.argv[2])
{setup}
def work(rnd):
{work}
rnd = random.Random(seed)
zombies = []
for k in range(kills):
    child_seed = rnd.randrange(1 << 30)
    pid = os.fork()
    if pid == 0:
        try:
            work(random.Random(child_seed))
        finally:
            os._exit(0)
    time.sleep(rnd.random() * 0.008)
    os.kill(pid, signal.SIGKILL)
    if rnd.random() < 0.5:
        os.waitpid(pid, 0)
    else:
        zombies.append(pid)
    if len(zombies) > 8:
        os.waitpid(zombies.pop(0), 0)
for z in zombies:
    os.waitpid(z, 0)
print(kills)
"""


def start_killing(setup, work, *args, kills=200, seed=0):
    """Start the zygote above over `setup` and the body of `work(rnd)` (both
    dedented source; `work` loops for ever); answers its Popen."""
    import textwrap

    from conftest import start_python

    body = textwrap.indent(textwrap.dedent(work), "    ")
    code = ZYGOTE.format(setup=textwrap.dedent(setup), work=body)
    return start_python(code, kills, seed, *args)


def kill_while_survivors_work(setup, work, zygote_args, survivor, survivor_args, done, kills=200, seed=58):
    """Run the zygote above (`kills` kills) beside two survivor processes running
    `survivor` with `survivor_args`; once the zygote is through, create the file
    `done` (the survivors' signal to finish) and answer their outputs. Every
    process must end well: the zygote with all its kills made, the survivors with
    status 0."""
    from conftest import start_python

    zygote = start_killing(setup, work, *zygote_args, kills=kills, seed=seed)
    survivors = [start_python(survivor, *survivor_args) for _ in range(2)]
    try:
        out, err = zygote.communicate(timeout=240)
        assert zygote.returncode == 0 and out.strip() == str(kills), err
        open(done, "w").close()
        outs = []
        for s in survivors:
            out, err = s.communicate(timeout=120)
            assert s.returncode == 0, err
            outs.append(out)
        return outs
    finally:
        for p in [zygote, *survivors]:
            if p.poll() is None:
                p.kill()
