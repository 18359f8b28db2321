"""A daemon thread inside any blocking call of the module when the interpreter
exits never takes the process down: the process ends with the status it was
given. Each call runs in a child of its own, in a daemon thread that repeats it
for as long as it answers, while the main thread calls sys.exit(7)."""
import resource
import subprocess
import sys
import textwrap

import pytest

from conftest import child_env, run_python

# Each entry: what the main thread builds (`p` is a path of the child's own, `q`
# the module), then the call the daemon thread makes over and over. A call that
# never answers waits for good; one that answers at once runs its way back into
# the interpreter again and again, the moment that used to race the exit.
SILENT_PEER = """
import socket
sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # never answers: nothing is acknowledged
sink.bind(("127.0.0.1", 0))
"""
CALLS = {
    "Channel.recv_for(None)": ("c = q.Channel(p, capacity=2)", "c.recv_for(None)"),
    "Channel.send_for(x, None) on a full channel": (
        "c = q.Channel(p, capacity=2)\nc.send(b'1'); c.send(b'2')", "c.send_for(b'3', None)"),
    "Channel.recv_for(0.001), over and over": ("c = q.Channel(p, capacity=2)", "c.recv_for(0.001)"),
    "AdaptiveQueue.recv_for(None)": ("c = q.AdaptiveQueue(p, capacity=8)", "c.recv_for(None)"),
    "AdaptiveQueue.send_for(x, None) on a full queue": (
        "c = q.AdaptiveQueue(p, capacity=2)\nwhile c.send(b'x'): pass", "c.send_for(b'y', None)"),
    "Semaphore.acquire()": ("s = q.Semaphore(p, 0, 1)", "s.acquire()"),
    "Semaphore.acquire_for(3600)": ("s = q.Semaphore(p, 0, 1)", "s.acquire_for(3600)"),
    "RWLock.read() under a writer": ("lock = q.RWLock(p)\nheld = q.RWLock.open(p).write()", "lock.read()"),
    "RWLock.read_for(3600) under a writer": (
        "lock = q.RWLock(p)\nheld = q.RWLock.open(p).write()", "lock.read_for(3600)"),
    "RWLock.write() under a reader": ("lock = q.RWLock(p)\nheld = q.RWLock.open(p).read()", "lock.write()"),
    "RWLock.write_for(3600) under a reader": (
        "lock = q.RWLock(p)\nheld = q.RWLock.open(p).read()", "lock.write_for(3600)"),
    "Condvar.wait_for(predicate, None)": ("cv = q.Condvar(p)", "cv.wait_for(lambda: False, None)"),
    # The predicate runs Python of its own on every notification.
    "Condvar.wait_for with its predicate running": (
        "cv = q.Condvar(p)\n"
        "def notify():\n"
        "    while True: cv.notify_all()\n"
        "threading.Thread(target=notify, daemon=True).start()",
        "cv.wait_for(lambda: sum(range(100)) < 0, None)"),
    "LazyValue.wait(3600)": ("v = q.LazyValue(p, 8)", "v.wait(3600)"),
    "Notifier.wait(None)": ("n = q.NotifierSet(p).attach()", "n.wait(None)"),
    "EpochBarrier.wait(epoch, None)": (
        "hb = q.Heartbeat(p + '-hb', 4)\nhb.register(); hb.register(os.getppid())\n"
        "b = q.EpochBarrier(p, hb)", "b.wait(b.current_epoch, None)"),
    "BroadcastRing.wait_for_consumers(5, 3600)": (
        "r = q.BroadcastRing(p, 8)", "r.wait_for_consumers(5, 3600)"),
    "SensReceiver.poll(), over and over": (
        "r = None", "r = r or q.SensReceiver(('127.0.0.1', 0), 64)\nr.poll()"),
    "SensSender.send(x) with nothing acknowledged": (
        SILENT_PEER + "s = None",
        "s = s or q.SensSender(('127.0.0.1', 0), sink.getsockname(), 64)\ns.send(bytes(64))"),
    "SensSender.close() with nothing acknowledged": (
        SILENT_PEER, "s = q.SensSender(('127.0.0.1', 0), sink.getsockname(), 64)\ns.send(b'x')\ns.close()"),
    "dropping a SensSender with nothing acknowledged": (
        SILENT_PEER, "s = q.SensSender(('127.0.0.1', 0), sink.getsockname(), 64)\ns.send(b'x')\ndel s"),
    "dropping a managed Ring, which joins its thread": ("", "q.Ring(p, 8, managed=True, scan_interval_us=1000)"),
    "sidecar_scan_now(), over and over": ("", "q.sidecar_scan_now()"),
    "Cell.flush(), over and over": ("c = q.Cell(p, 8)", "c.flush()"),
}

CHILD = """
import os, sys, threading, time
import _quenlor as q
p = sys.argv[1]
{setup}
call = compile({call!r}, "call", "exec")
inside = threading.Event()
def run():
    inside.set()
    while True:
        exec(call, globals())
waiter = threading.Thread(target=run, daemon=True)
waiter.start()
assert inside.wait(30)
time.sleep(0.05)  # well inside the call, or some turns of it
assert waiter.is_alive()  # nothing the call raised ended it
sys.exit(7)
"""


def no_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def start_child(scratch, i, setup, call):
    code = CHILD.format(setup=setup, call=call)
    return subprocess.Popen([sys.executable, "-c", code, f"{scratch}/f{i}"], env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=no_core_dump)


def test_a_daemon_thread_waiting_at_exit_leaves_the_exit_status_alone(scratch):
    # All at once: each child spends most of its time starting up.
    children = {name: start_child(scratch, i, *case) for i, (name, case) in enumerate(CALLS.items())}
    failed = {}
    for name, child in children.items():
        try:
            out, err = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
        if child.returncode != 7:
            failed[name] = (child.returncode, err[-400:])
    assert not failed, failed


# The exit lets two kinds of thread back in after the module's hook has run: the
# exiting thread itself, in an exit hook that runs after it (registered before the
# import), and a policy call under way, which the exit waits out, waits of its own
# included. Either one kept out would hang the exit.
LET_BACK_IN = {
    "the exiting thread's own waits": """
        import atexit, sys, threading
        def late():
            print(c.recv_for(0.05), cv.wait_for(lambda: True, 1), flush=True)
        atexit.register(late)
        import _quenlor as q
        c = q.Channel(sys.argv[1], capacity=2)
        cv = q.Condvar(sys.argv[1] + "-cv")
        threading.Thread(target=lambda: c.recv_for(None), daemon=True).start()
    """,
    "a policy waiting in a call of the module": """
        import sys, threading, _quenlor as q
        sem = q.Semaphore(sys.argv[1], 0, 1)
        inside = threading.Event()
        def policy(stats, tag):
            inside.set()
            print(sem.acquire_for(0.2), cv.wait_for(lambda: True, 1), flush=True)
        cv = q.Condvar(sys.argv[1] + "-cv")
        a = q.Adaptive()
        reg = a.observe(policy)
        a.record(1)
        assert inside.wait(10)
    """,
}


@pytest.mark.parametrize("case", list(LET_BACK_IN))
def test_exit_lets_its_own_waits_back_in(scratch, case):
    proc = run_python(textwrap.dedent(LET_BACK_IN[case]) + "sys.exit(7)\n", f"{scratch}/f", check=False, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (7, "None True\n", "")


def test_a_forked_childs_exit_waits_for_none_of_its_parents_calls(scratch):
    # The predicate runs in the parent when it forks: the child has no thread to end it.
    proc = run_python("""
        import os, sys, threading, time, warnings, _quenlor as q
        warnings.simplefilter("ignore", DeprecationWarning)
        cv = q.Condvar(sys.argv[1])
        inside = threading.Event()
        def predicate():
            inside.set()
            time.sleep(0.5)
            return True
        threading.Thread(target=cv.wait_for, args=(predicate, None), daemon=True).start()
        assert inside.wait(10)
        pid = os.fork()
        if pid == 0:
            sys.exit(7)
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    """, f"{scratch}/cv", timeout=60)
    assert proc.stdout == "7\n"
