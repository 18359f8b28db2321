"""Shared fixtures: a scratch directory per test and a way to run Python code in
a child process that imports the same build of the module."""
import contextlib
import inspect
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import uuid

import pytest

# Waits measure nothing of the machine unless a test turns the calibration on
# for a child of its own; set before the module is first imported.
os.environ.setdefault("QUENLOR_WAIT_CALIBRATION", "off")

# The Ctrl-C tests signal children (and this process). A runner that started the
# tests as a background job left SIGINT ignored, which every child would inherit
# and so never raise KeyboardInterrupt; a handler of our own is reset to the
# default in each child instead.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


# A run leaves nothing in the temporary directory: each run's test directories live
# under a base of its own (pytest keeps those of failed tests only), removed at the
# end when nothing failed.
_OWN_BASETEMP = pytest.StashKey[str]()


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    if config.option.basetemp is None:
        config.option.basetemp = tempfile.mkdtemp(prefix="quenlor-pytest-")
        config.stash[_OWN_BASETEMP] = config.option.basetemp


def pytest_unconfigure(config):
    base = config.stash.get(_OWN_BASETEMP, None)
    if base is not None:
        try:
            os.rmdir(base)  # empty unless a test failed
        except OSError:
            pass



def child_env(extra=None):
    """This process's environment for a child, plus the variables in `extra`."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.update(extra or {})
    return env


def run_python(code, *args, timeout=60, check=True, env=None, **kwargs):
    """Run `code` in a fresh interpreter, with the extra environment variables
    in `env`; answers the CompletedProcess."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        env=child_env(env), capture_output=True, text=True, timeout=timeout, **kwargs,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def start_python(code, *args, env=None, **kwargs):
    """Start `code` in a fresh interpreter without waiting; answers the Popen."""
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        env=child_env(env), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs,
    )


def writer_name(pid, code_bits=10):
    """How a writer in process `pid` names itself in the u32 holder word beside a
    seqlock: the pid in the low 22 bits, and above them a code of the process's start
    time (field 22 of its stat), never 0 (2 bits of code above a hash-map entry's state
    byte, 10 in a word of its own)."""
    with open(f"/proc/{pid}/stat") as f:
        start = int(f.read().rsplit(")", 1)[1].split()[19])
    return pid & 0x3FFFFF | (start % ((1 << code_bits) - 2) + 1) << 22


# Helpers for a child's script, which a test puts before its own code: a word written
# through a file (every mapping sees it at once), what a call answered, in a form JSON
# carries (the panic exception, not an Exception, included), and writer_name above.
CHILD_HELPERS = """
def poke(name, at, value, width=4):
    with open(name, "r+b") as f:
        f.seek(at)
        f.write(value.to_bytes(width, "little"))

def answer(call):
    try:
        return ["answered", repr(call())]
    except BaseException as e:
        return [type(e).__name__, str(e), getattr(e, "__notes__", [])]

""" + inspect.getsource(writer_name)


def kill_under_way(code, *args, after):
    """Start `code`, which prints "ready" once under way, let it run `after` seconds
    more and kill it with SIGKILL."""
    proc = start_python(code, *args)
    try:
        assert proc.stdout.readline() == "ready\n", proc.stderr.read()
        time.sleep(after)
    finally:
        proc.kill()
        proc.wait(timeout=60)


_CHURN = """
import os, sys, time
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    sum(range(2000))
"""


@contextlib.contextmanager
def load_with_pid_churn(processes, seconds):
    """`processes` processes, each forking one short-lived child after another for at most
    `seconds`: they keep the machine's run queue long, so that the processes a storm runs
    are stopped at random points, and bring the kernel's process ids round (every few
    seconds where pid_max is 32768), so that the ids of processes the storm killed are
    soon another's."""
    churners = [start_python(_CHURN, seconds) for _ in range(processes)]
    try:
        yield
    finally:
        for c in churners:
            c.kill()
        for c in churners:
            c.wait(timeout=60)


def halt_inside(proc, inside, tries=3000):
    """Stop `proc` again and again (SIGSTOP) until `inside()` holds while it stands
    still, then kill it there and reap it; answers its pid. A process stopped at a
    random point is caught inside a step it takes often within a few tries."""
    for _ in range(tries):
        os.kill(proc.pid, signal.SIGSTOP)
        # Stopped only once the kernel says so: a stop signal is taken on the way out
        # of the kernel, and the process may still run a moment.
        deadline = time.monotonic() + 10
        while _state(proc.pid) != "T" and time.monotonic() < deadline:
            time.sleep(0.0002)
        if inside():
            proc.kill()
            proc.wait(timeout=60)
            return proc.pid
        os.kill(proc.pid, signal.SIGCONT)
        time.sleep(0.0005 + (uuid.uuid4().int % 1000) / 1_000_000)
    proc.kill()
    proc.wait(timeout=60)
    raise AssertionError("never caught the process inside its step")


def _state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def process_at_pid(pid, tries=500):
    """A process (a `sleep`) running under `pid`, an id another process held and gave
    up: the kernel's next pid is set through /proc/sys/kernel/ns_last_pid, which only
    root may write (the test is skipped otherwise). Other processes of the machine
    may take the id first: then it tries again. Answers the Popen; the caller kills it."""
    if os.geteuid() != 0:
        pytest.skip("handing a pid to another process needs root (ns_last_pid)")
    for _ in range(tries):
        try:
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(pid - 1))
        except OSError as e:
            pytest.skip(f"ns_last_pid cannot be written here: {e}")
        proc = subprocess.Popen(["sleep", "300"])
        if proc.pid == pid:
            return proc
        proc.kill()
        proc.wait(timeout=60)
    pytest.skip(f"pid {pid} was taken by others on every try")


def assert_refused(call, message):
    """`call()` must refuse its argument with ValueError and exactly `message`: nothing a
    caller passes reaches the internal-error exception."""
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


@pytest.fixture
def scratch(tmp_path):
    """A directory for a test's files, as a str (paths are str-only arguments)."""
    return str(tmp_path)


@pytest.fixture
def ring_paths(scratch):
    """Makes paths in the scratch directory (`ring_paths(prefix)`) whose final components no
    other run shares: a LocaleRing names its shared memory by that component alone. After the
    test, the /dev/shm objects named after them go too: a child killed holding a ring, or a
    test that failed holding one, leaves them there."""
    names = []

    def make(prefix="lr"):
        names.append(f"{prefix}-{uuid.uuid4().hex[:12]}")
        return os.path.join(scratch, names[-1])

    yield make
    prefixes = tuple(f"quenlor_locale_{name}_" for name in names)
    for leftover in os.listdir("/dev/shm") if names else []:
        if leftover.startswith(prefixes):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join("/dev/shm", leftover))


@pytest.fixture
def unique_path(ring_paths):
    """A path in the scratch directory whose final component no other run shares (its
    shared memory removed after the test, as `ring_paths` says)."""
    return ring_paths()


@pytest.fixture(scope="session")
def q():
    import _quenlor
    return _quenlor
