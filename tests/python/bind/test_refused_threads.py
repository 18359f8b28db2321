"""A thread the system refuses (EAGAIN at the per-user process limit) is an
OSError with that errno, never a crash, and leaves nothing of the call behind:
every constructor that starts a thread is run in a child of its own, as a user
with a low RLIMIT_NPROC, until refused."""
import os

import pytest

from conftest import run_python
from shared_dirs import shared_dir  # noqa: F401 (a fixture)

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="the per-user thread limit needs another user, which only root can become"
)

# Each entry builds one object (`i` numbers it, `d` is a folder every user may
# write) and holds the threads it starts until dropped, and says what the
# refusal's text begins with: the call's context, as every failure of the call. A
# link end starts two (its reader and the optional net-events watcher), so a
# spare slot of one lets the first start and refuses the second, which must take
# the first down.
CONSTRUCTORS = {
    "SensReceiver": ("q.SensReceiver(('127.0.0.1', 0), 64)", "opening the link: "),
    "SensSender": ("q.SensSender(('127.0.0.1', 0), ('127.0.0.1', 9), 64)", "opening the link: "),
    "Ring": ("q.Ring(f'{d}/ring{i}', 16, managed=True)", "opening the ring: "),
    "CapacityRing": ("q.CapacityRing(f'{d}/capacity{i}', 64, managed=True, scan_interval_us=1000)",
                     "opening the ring: "),
    "LocaleRing": ("q.LocaleRing(f'{d}/locale{i}', 8, managed=True, scan_interval_us=1000)",
                   "starting the locale sidecar: "),
}

CHILD = """
import errno, gc, os, resource, sys
import _quenlor as q
uid, d, build = int(sys.argv[1]), sys.argv[2], eval("lambda i: " + sys.argv[3])
# Everything the run needs is loaded before the user changes: the new user may
# not read where the interpreter lives.
os.setgroups([])
os.setgid(uid)
os.setuid(uid)

def threads():
    return len(os.listdir("/proc/self/task"))

HARD = resource.getrlimit(resource.RLIMIT_NPROC)[1]

def limit(spare):
    # Only this process runs as this user, so its own threads are all it counts.
    resource.setrlimit(resource.RLIMIT_NPROC, (threads() + spare, HARD))

refusals = []
n = 0
for spare in (0, 1, 2):
    kept = []
    limit(spare)
    for _ in range(20):
        before = threads(), sorted(os.listdir(d)), len(os.listdir("/proc/self/fd"))
        try:
            kept.append(build(n))
        except OSError as e:
            assert e.errno == errno.EAGAIN, (e.errno, str(e))
            assert isinstance(e, BlockingIOError), type(e)
            assert os.strerror(errno.EAGAIN) in str(e), str(e)
            # Nothing of the refused call is left: no thread it did start runs
            # on, no file it made stays, no socket or file stays open.
            after = threads(), sorted(os.listdir(d)), len(os.listdir("/proc/self/fd"))
            assert after == before, (after, before, str(e))
            refusals.append(str(e))
            break
        finally:
            n += 1
    else:
        raise AssertionError(f"never refused with {spare} spare")
    resource.setrlimit(resource.RLIMIT_NPROC, (HARD, HARD))
    del kept
    gc.collect()
# The process goes on, and the same constructor works once threads are there.
made = build(n)
del made
print(refusals[0])
"""


def unused_uid():
    """A uid no process runs as, so the per-user count is this test's alone."""
    used = set()
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("Uid:"):
                        used.add(int(line.split()[1]))
        except (OSError, ValueError):
            pass
    return next(u for u in range(61000 + os.getpid() % 3000, 1 << 30) if u not in used)


@pytest.mark.parametrize("name", sorted(CONSTRUCTORS))
def test_a_refused_thread_is_an_os_error_and_the_process_goes_on(name, shared_dir):
    build, context = CONSTRUCTORS[name]
    out = run_python(CHILD, unused_uid(), shared_dir, build, timeout=120)
    assert out.stdout.startswith(context + "failed to spawn thread: "), out.stdout


SIDECAR_CHILD = """
import errno, os, resource, sys
import _quenlor as q
uid, d = int(sys.argv[1]), sys.argv[2]
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
HARD = resource.getrlimit(resource.RLIMIT_NPROC)[1]
atomic = q.Atomic(f"{d}/observed")
resource.setrlimit(resource.RLIMIT_NPROC, (len(os.listdir("/proc/self/task")), HARD))
for first_use in (atomic.observe, q.sidecar_node_count):
    try:
        first_use()
    except BlockingIOError as e:
        assert e.errno == errno.EAGAIN and "failed to spawn thread" in str(e), str(e)
    else:
        raise AssertionError(f"{first_use} started the sidecar past the limit")
# A refused start leaves no sidecar behind: the next use starts it.
resource.setrlimit(resource.RLIMIT_NPROC, (HARD, HARD))
registration = atomic.observe()
assert q.sidecar_instance_count() == 1
registration.close()
print("ok")
"""


def test_the_sidecar_refused_at_its_first_use_starts_at_the_next(shared_dir):
    out = run_python(SIDECAR_CHILD, unused_uid(), shared_dir, timeout=120)
    assert out.stdout.strip() == "ok", out.stdout


HELPERS_CHILD = """
import os, resource, sys
import _quenlor as q
uid, d = int(sys.argv[1]), sys.argv[2]
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
os.environ["XDG_RUNTIME_DIR"] = d  # the calibration's folder, the user's own
HARD = resource.getrlimit(resource.RLIMIT_NPROC)[1]
resource.setrlimit(resource.RLIMIT_NPROC, (len(os.listdir("/proc/self/task")), HARD))
# The calibration starts at the first wait that parks, the cached clock with the
# first FenceClock: both are done without.
assert q.Semaphore(f"{d}/permits", 0).acquire_for(0.05) is None
clock = q.FenceClock(f"{d}/clock", 4)
print("ok")
"""


def test_a_helper_thread_refused_is_done_without(shared_dir):
    env = {"QUENLOR_WAIT_CALIBRATION": "on"}  # for this child only
    out = run_python(HELPERS_CHILD, unused_uid(), shared_dir, timeout=120, env=env)
    assert out.stdout.strip() == "ok", out.stdout
    assert "the cached-clock updater was not spawned" in out.stderr, out.stderr
