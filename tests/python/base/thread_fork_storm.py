"""A fork storm on every class that runs threads, run by hand (python thread_fork_storm.py
[seconds per class]): a forked child's copy never hangs on, crashes over or speaks for its
parent's threads, however busy they are when the fork comes.

For each class a parent process builds the object and keeps its threads at work (a managed
ring's scan thread morphing, moving or resizing it; a link carrying items), and forks one
child after another meanwhile. Each child uses its copy as a child may (sends and receives
on a shared ring; a call on a link end, which must raise), then ends it one way at random:
drops it, exits normally or exits at once, a random few milliseconds in; it writes to a
standard error of its own. A child not ended within 10 s is killed and counted as hung.
Once the storm is over the parent checks that its object still works. Prints a table: the
children by end, hung, ended with another status, said something, the longest fork, and
whether the parent's object still worked.
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from conftest import child_env  # noqa: E402

# name: (setup, the copy the box holds, the child's use of its copy `copy` (raises when it
# misbehaves), one step of the parent's own traffic (on the thread that made the object),
# the check that the parent's object still works).
CLASSES = {
    "Ring (managed)": (
        "path = os.path.join(base, 'ring')\n"
        "ring = q.Ring(path, 64, max_producers=4, managed=True, scan_interval_us=50)\n"
        "p, c = ring.register_producer(), ring.register_consumer()\n"
        "def churn():  # registrations come and go elsewhere: the thread follows and morphs\n"
        "    while not over:\n"
        "        other = q.Ring.open(path, 64, max_producers=4)\n"
        "        other.register_producer()\n"
        "        time.sleep(0.03)\n"
        "        del other\n"
        "def child_use(r):\n"
        "    assert not r.managed\n"
        "    r.send(p, b'child')\n"
        "    r.recv(c)\n"
        "def step():\n"
        "    ring.send(p, b'parent')\n"
        "    ring.recv(c)\n"
        "def works():\n"
        "    morphs = ring.sidecar_morphs\n"
        "    other = q.Ring.open(path, 64, max_producers=4)\n"
        "    other.register_producer()\n"
        "    other.register_consumer()\n"
        "    wait_for(lambda: ring.sidecar_morphs > morphs)\n"
        "    return ring.send(p, b'x') and ring.recv(c) is not None",
        "ring",
        "child_use(copy)",
        "step()",
        "works()",
    ),
    "CapacityRing (managed)": (
        "ring = q.CapacityRing(os.path.join(base, 'cap'), 64, managed=True, scan_interval_us=50)\n"
        "p, c = ring.register_producer(), ring.register_consumer()\n"
        "def churn():  # filled and drained in turn: the thread grows, shrinks and prewarms\n"
        "    while not over:\n"
        "        while ring.send(p, b'fill') and not over:\n"
        "            pass\n"
        "        time.sleep(0.15)\n"
        "        while ring.recv(c) is not None:\n"
        "            pass\n"
        "        time.sleep(0.15)\n"
        "def child_use(r):\n"
        "    assert not r.managed\n"
        "    r.send(p, b'child')\n"
        "    r.recv(c)\n"
        "def step():\n"
        "    pass\n"
        "def works():\n"
        "    morphs = ring.sidecar_morphs\n"
        "    def grown():\n"
        "        while ring.send(p, b'fill'):\n"
        "            pass\n"
        "        return ring.sidecar_morphs > morphs\n"
        "    wait_for(grown)\n"
        "    return True",
        "ring",
        "child_use(copy)",
        "step()",
        "works()",
    ),
    "LocaleRing (managed)": (
        "import uuid\n"
        "ring = q.LocaleRing(os.path.join(base, 'lr-' + uuid.uuid4().hex[:12]), 64, managed=True,\n"
        "                    scan_interval_us=50)\n"
        "p, c = ring.register_producer(), ring.register_consumer()\n"
        "def churn():  # asked to move every 100 ms: the thread moves it every 250 ms, items in flight\n"
        "    places = ['file', 'shmfs', 'anon']\n"
        "    n = 0\n"
        "    while not over:\n"
        "        ring.request_locale(places[n % 3])\n"
        "        ring.send(p, b'moving')\n"
        "        n += 1\n"
        "        time.sleep(0.1)\n"
        "def child_use(r):\n"
        "    assert not r.managed\n"
        "    r.send(p, b'child')\n"
        "    r.recv(c)\n"
        "def step():\n"
        "    ring.recv(c)\n"
        "def works():\n"
        "    moves = ring.sidecar_migrations\n"
        "    target = 'file' if ring.locale != 'file' else 'shmfs'\n"
        "    ring.request_locale(target)\n"
        "    wait_for(lambda: ring.locale == target and ring.sidecar_migrations > moves)\n"
        "    return True",
        "ring",
        "child_use(copy)",
        "step()",
        "works()",
    ),
    "SensSender and SensReceiver": (
        "rx = q.SensReceiver(('127.0.0.1', 0), 64)\n"
        "tx = q.SensSender(('127.0.0.1', 0), ('127.0.0.1', rx.local_addr[1]), 64)\n"
        "sent, got = [0], []\n"
        "def churn():\n"
        "    pass\n"
        "def child_use(ends):\n"
        "    t, r = ends\n"
        "    assert not r.alive\n"
        "    for call in (lambda: t.send(b'x'), t.close, r.poll):\n"
        "        try:\n"
        "            call()\n"
        "        except OSError as e:\n"
        "            assert 'belongs to the process that made it' in str(e), e\n"
        "        else:\n"
        "            raise AssertionError('a call on the copy was taken')\n"
        "def step():\n"
        "    tx.send(b'%d' % sent[0])\n"
        "    sent[0] += 1\n"
        "    got.extend(rx.poll())\n"
        "def works():\n"
        "    wait_for(lambda: got.extend(rx.poll()) or len(got) >= sent[0])\n"
        "    tx.close()\n"
        "    return got == [b'%d' % i for i in range(sent[0])] and rx.alive",
        "(tx, rx)",
        "child_use(copy)",
        "step()",
        "works()",
    ),
}

SCRIPT = """
import collections, gc, json, os, random, sys, threading, time, _quenlor as q
base, seconds = sys.argv[1], float(sys.argv[2])
over = False

def wait_for(done, limit=20):
    deadline = time.monotonic() + limit
    while not done():
        assert time.monotonic() < deadline, "still not so after %s s" % limit
        time.sleep(0.002)

def ended(pid, limit=10):
    deadline = time.monotonic() + limit
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return "hung"
        step()
        time.sleep(0.001)

{setup}

churner = threading.Thread(target=churn)
churner.start()
box = [{take}]
tally = collections.Counter()
longest_fork = 0.0
said = os.path.join(base, "stderr")
stop_at = time.monotonic() + seconds
while time.monotonic() < stop_at:
    end = random.choice(["del", "sys.exit", "os._exit"])
    pause = random.random() * 0.005
    step()
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(said, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(fd, 2)
        time.sleep(pause)
        copy = box.pop()
        {use}
        if end == "sys.exit":
            sys.exit(0)
        if end == "del":
            del copy
            gc.collect()
        os._exit(0)
    longest_fork = max(longest_fork, time.monotonic() - t0)
    status = ended(pid)
    tally[end] += 1
    tally["hung"] += status == "hung"
    tally["other status"] += status not in (0, "hung")
    with open(said) as f:
        text = f.read()
    tally["said something"] += bool(text)
    if text and tally["said something"] == 1:
        print(text, file=sys.stderr)
over = True
churner.join()
ok = {works}
print(json.dumps([dict(tally), round(longest_fork * 1000, 1), bool(ok)]))
"""


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    print("| class | children | del | sys.exit | os._exit | hung | other status | said something "
          "| longest fork (ms) | parent's object works |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, (setup, take, use, step, works) in CLASSES.items():
        with tempfile.TemporaryDirectory(prefix="quenlor-thread-storm-") as base:
            script = textwrap.dedent(SCRIPT).format(setup=setup, take=take, use=use, step=step, works=works)
            proc = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", script, base,
                                   str(seconds)], env=child_env(), capture_output=True, text=True,
                                  timeout=seconds * 4 + 120)
            try:
                tally, longest, ok = json.loads(proc.stdout.splitlines()[-1])
            except (IndexError, ValueError):
                print(f"| {name} | the run failed: {proc.stderr.strip()[-300:]!r} |")
                continue
            children = sum(tally.get(e, 0) for e in ("del", "sys.exit", "os._exit"))
            print(f"| {name} | {children} | {tally.get('del', 0)} | {tally.get('sys.exit', 0)} "
                  f"| {tally.get('os._exit', 0)} | {tally.get('hung', 0)} | {tally.get('other status', 0)} "
                  f"| {tally.get('said something', 0)} | {longest} | {'yes' if ok else 'NO'} |")
            if proc.stderr.strip():
                print(proc.stderr.strip()[-600:], file=sys.stderr)


if __name__ == "__main__":
    main()
