"""Shared fixtures: a scratch directory per test and a way to run Python code in
a child process that imports the same build of the module."""
import contextlib
import glob
import inspect
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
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
# under a base of its own, removed whole at the end of a run that passed. (pytest
# keeps the directories of failed and of skipped tests, and a module's factory-made
# ones, and removes a base only where it chose it.)
_OWN_BASETEMP = pytest.StashKey[str]()


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    if config.option.basetemp is None:
        config.option.basetemp = tempfile.mkdtemp(prefix="quenlor-pytest-")
        config.stash[_OWN_BASETEMP] = config.option.basetemp


def pytest_sessionfinish(session, exitstatus):
    base = session.config.stash.get(_OWN_BASETEMP, None)
    if base is not None and exitstatus == 0:
        remove_locale_shared_memory(base)
        shutil.rmtree(base, ignore_errors=True)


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


class Child(subprocess.Popen):
    """A child whose output may be read by line before `communicate`.

    Popen.communicate reads the raw pipes, so lines a `readline` already drew from the
    pipe into the text stream's buffer (a child that printed two lines before the first
    was read) would be lost: here both streams are read through to their end instead,
    each by a thread of its own so that neither pipe fills while the other is read."""

    def communicate(self, input=None, timeout=None):
        if input is not None or self.stdin is not None:
            return super().communicate(input, timeout)
        if not hasattr(self, "_drains"):
            self._drains = {}
            for name in ("stdout", "stderr"):
                stream = getattr(self, name)
                if stream is not None:
                    got = []
                    reader = threading.Thread(target=lambda s=stream, g=got: g.append(s.read()), daemon=True)
                    reader.start()
                    self._drains[name] = (reader, got)
        deadline = None if timeout is None else time.monotonic() + timeout
        for reader, _ in self._drains.values():
            reader.join(None if deadline is None else max(0.0, deadline - time.monotonic()))
            if reader.is_alive():
                raise subprocess.TimeoutExpired(self.args, timeout)
        self.wait(None if deadline is None else max(0.0, deadline - time.monotonic()))
        return tuple(self._drains[name][1][0] if name in self._drains else None for name in ("stdout", "stderr"))


def start_python(code, *args, env=None, **kwargs):
    """Start `code` in a fresh interpreter without waiting; answers the Popen."""
    return Child(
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
# carries (the panic exception, not an Exception, included), how long a call ran until
# Ctrl-C from another of its threads ended it, and writer_name above. That thread runs
# Python (on a build with a GIL, it needs the interpreter) and collects first (on a
# free-threaded build, that waits until every thread is detached or at a safe point): it
# reaches the signal only while the call lets the interpreter go.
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

def interrupted(call, after=0.2):
    import gc, os, signal, threading, time
    def ctrl_c():
        gc.collect()
        os.kill(os.getpid(), signal.SIGINT)
    timer = threading.Timer(after, ctrl_c)
    timer.start()
    start = time.monotonic()
    try:
        call()
    except KeyboardInterrupt:
        return time.monotonic() - start
    finally:
        timer.join()
    raise AssertionError("not interrupted")

def live_holder(seconds=30):
    # A writer stopped inside for good: a live process other than this one that maps
    # what this one maps (a forked child), until it is killed or its time is up.
    import os, time
    pid = os.fork()
    if pid == 0:
        time.sleep(seconds)
        os._exit(0)
    return pid

""" + inspect.getsource(writer_name)


@contextlib.contextmanager
def stopped_mapping(opening, path):
    """A live process stopped (SIGSTOP) with the file at `path` mapped, by `opening`
    (code run on `q`, the module, and `path`, as "q.Heartbeat.open(path, 2)"): a writer
    a test names as stopped inside a write to that file. Answers its pid; it is killed
    and reaped when the block ends."""
    proc = start_python(f"import sys, time, _quenlor as q\npath = sys.argv[1]\nheld = {opening}\n"
                        "print('ready', flush=True)\ntime.sleep(300)\n", path)
    try:
        assert proc.stdout.readline() == "ready\n", proc.stderr.read()
        proc.send_signal(signal.SIGSTOP)
        assert os.WIFSTOPPED(os.waitpid(proc.pid, os.WUNTRACED)[1])
        yield proc.pid
    finally:
        proc.kill()
        proc.wait(timeout=60)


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


def halt_inside(proc, inside, within=120):
    """Stop `proc` again and again (SIGSTOP) until `inside()` holds while it stands
    still, then kill it there and reap it; answers its pid. Between stops it runs a
    random stretch of its own processor time (of its main thread, where the step
    runs): on a loaded machine a pause by the clock can pass without the process ever
    being scheduled, and the next stop would find it where the last one left it. A
    stop lands where the process is when it next leaves the kernel, so a step it takes
    often is caught within a few dozen tries only if no system call sits beside it.
    `within` seconds bound the search."""
    deadline = time.monotonic() + within
    stops = 0
    try:
        while time.monotonic() < deadline:
            os.kill(proc.pid, signal.SIGSTOP)
            stops += 1
            _until_stopped(proc, deadline)
            if inside():
                return proc.pid
            ran = _ran_ns(proc.pid)
            os.kill(proc.pid, signal.SIGCONT)
            _until_ran(proc.pid, ran + _pauses.randrange(20_000, 500_000))
        raise AssertionError(f"never caught the process inside its step ({stops} stops in {within} s)")
    finally:
        proc.kill()
        proc.wait(timeout=60)


_pauses = random.Random()


def _until_stopped(proc, deadline):
    # Stopped only once the kernel says so: a stop signal is taken on the way out of
    # the kernel, and the process may still run a moment (or wait for a processor).
    while (state := _state(proc.pid)) != "T":
        assert state != "Z", f"the process ended before it was caught: {proc.stderr.read() if proc.stderr else ''}"
        assert time.monotonic() < deadline, "the process never stopped"
        time.sleep(0.0002)


def _until_ran(pid, target_ns, at_most=0.05):
    # A process that blocks (or is starved for longer) is stopped wherever it stands.
    give_up = time.monotonic() + at_most
    while _ran_ns(pid) < target_ns and time.monotonic() < give_up:
        time.sleep(0.0001)


def _ran_ns(pid):
    """Processor time the main thread of `pid` has had, in nanoseconds."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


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


@pytest.fixture(autouse=True)
def _no_shared_memory_left(request):
    """After a test with a scratch directory, removes the shared memory of every
    LocaleRing left in it: a ring's objects outlive its files (a child killed while
    it held the ring leaves both, and the directory goes with the test)."""
    if "tmp_path" not in request.fixturenames:
        yield
        return
    directory = request.getfixturevalue("tmp_path")
    yield
    remove_locale_shared_memory(directory)


def remove_locale_shared_memory(directory):
    """Removes the /dev/shm objects of the LocaleRings whose files lie under
    `directory`: each ring's objects carry the random name its tag cell holds (bytes 32
    to 39)."""
    for tag in glob.glob(os.path.join(glob.escape(str(directory)), "**", "*.locale.tag.bin"), recursive=True):
        try:  # tests leave links, FIFOs and damaged files at such paths too
            fd = os.open(tag, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            is_file = stat.S_ISREG(os.fstat(fd).st_mode)
            name = int.from_bytes(os.pread(fd, 8, 32), "little") if is_file else 0
        finally:
            os.close(fd)
        if name:
            for shm in glob.glob(f"/dev/shm/quenlor_locale_*_{name:016x}_*"):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(shm)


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


@pytest.fixture
def ack_wait(monkeypatch):
    """The link's acknowledgement bound, 10 s, shortened to 2 s for the senders this
    test opens, its children's too: a test of a gone or deaf reader need not wait the
    whole bound, whose own length the tests without this fixture keep. Answers the
    seconds, which the link's messages name."""
    monkeypatch.setenv("QUENLOR_TEST_ACK_WAIT_SECONDS", "2")
    return 2
