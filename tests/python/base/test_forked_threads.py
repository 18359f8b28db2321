"""A forked child's copy of an object whose threads live in its parent never joins,
signals or waits for them, and never speaks for the parent: whatever the child does with
its copy (drops it, exits normally, exits at once, calls it), it ends promptly with its own
exit status and says nothing on standard error; what the child may still do with the
shared structure works there; and the parent's object still works afterwards, its thread
still running. Each case runs in a fresh interpreter, which forks a child for each way of
ending and reads what the child wrote to a standard error of its own."""
import json
import os

import pytest
from conftest import run_python
from test_forked_claims import ENDED

ENDS = ["del", "sys.exit", "os._exit", "call"]

# name: (setup, take, call, works). `take()` answers the object (or the objects) the box
# holds; `call`, run in the child on its copy `copy`, raises when the copy misbehaves;
# `works(calls)`, in the parent once every child has ended, raises unless the parent's
# object still works and its thread still runs (`calls`: how many children called).
CASES = {
    "Ring (managed)": (
        "path = os.path.join(base, 'ring')\n"
        "ring = q.Ring(path, 64, max_producers=2, managed=True, scan_interval_us=200)\n"
        "p, c = ring.register_producer(), ring.register_consumer()\n"
        "def child_call(r):\n"
        "    assert not r.managed  # the shape thread stayed with the parent\n"
        "    assert r.send(p, b'from-child')  # the shared ring works in the child\n"
        "def still_works(calls):\n"
        "    assert ring.managed\n"
        "    assert [ring.recv(c)[:10] for _ in range(calls)] == [b'from-child'] * calls\n"
        "    morphs = ring.sidecar_morphs\n"
        "    # A second producer, registered through another handle: the thread brings this\n"
        "    # one up to it, and moves it to Mpsc.\n"
        "    other = q.Ring.open(path, 64, max_producers=2)\n"
        "    other.register_producer()\n"
        "    wait_for(lambda: ring.sidecar_morphs > morphs and ring.shape == 'Mpsc')",
        "ring",
        "child_call(copy)",
        "still_works(calls)",
    ),
    "CapacityRing (managed)": (
        "ring = q.CapacityRing(os.path.join(base, 'cap'), 64, managed=True, scan_interval_us=200)\n"
        "p, c = ring.register_producer(), ring.register_consumer()\n"
        "def child_call(r):\n"
        "    assert not r.managed\n"
        "    assert r.send(p, b'from-child')\n"
        "def grown():\n"
        "    while ring.send(p, b'fill'):\n"
        "        pass\n"
        "    return ring.sidecar_morphs > 0 and ring.capacity > 64\n"
        "def still_works(calls):\n"
        "    assert ring.managed\n"
        "    assert [ring.recv(c)[:10] for _ in range(calls)] == [b'from-child'] * calls\n"
        "    wait_for(grown)  # kept full, the thread doubles it",
        "ring",
        "child_call(copy)",
        "still_works(calls)",
    ),
    "LocaleRing (managed)": (
        "import uuid\n"
        "ring = q.LocaleRing(os.path.join(base, 'lr-' + uuid.uuid4().hex[:12]), 64, managed=True,\n"
        "                    scan_interval_us=200)\n"
        "p, c = ring.register_producer(), ring.register_consumer()\n"
        "ring.migrate_to('shmfs')  # where a child's items reach the parent (not anonymous memory)\n"
        "def child_call(r):\n"
        "    assert not r.managed\n"
        "    try:\n"
        "        r.request_locale('file')  # no thread of the child's would act on it\n"
        "    except ValueError as e:\n"
        "        assert 'forked child' in str(e), e\n"
        "    else:\n"
        "        raise AssertionError('request_locale on the copy was taken')\n"
        "    assert r.send(p, b'from-child')\n"
        "def still_works(calls):\n"
        "    assert ring.managed\n"
        "    assert [ring.recv(c)[:10] for _ in range(calls)] == [b'from-child'] * calls\n"
        "    ring.request_locale('file')\n"
        "    wait_for(lambda: ring.locale == 'file' and ring.sidecar_migrations == 1)",
        "ring",
        "child_call(copy)",
        "still_works(calls)",
    ),
    "observed (sidecar)": (
        "work = q.Adaptive()\n"
        "reg = work.observe(lambda stats, tag: 1 if stats.ops_observed >= 3 else None)\n"
        "work.record(op_kind=0, latency_ticks=1)\n"
        "q.sidecar_scan_now()\n"
        "def child_call(pair):\n"
        "    w, r = pair\n"
        "    w.record(op_kind=0, latency_ticks=1)\n"
        "    q.sidecar_scan_now()  # no scan thread here: answers at once\n"
        "    r.close()\n"
        "def still_works(calls):\n"
        "    work.record(op_kind=0, latency_ticks=1)\n"
        "    work.record(op_kind=0, latency_ticks=1)\n"
        "    def scanned():\n"
        "        q.sidecar_scan_now()\n"
        "        return work.tag == 1 and reg.stats().ops_observed == 3\n"
        "    wait_for(scanned)",
        "(work, reg)",
        "child_call(copy)",
        "still_works(calls)",
    ),
    "SensSender": (
        "rx = q.SensReceiver(('127.0.0.1', 0), 64)\n"
        "tx = q.SensSender(('127.0.0.1', 0), ('127.0.0.1', rx.local_addr[1]), 64)\n"
        "got = []\n"
        "tx.send(b'before')\n"
        "wait_for(lambda: got.extend(rx.poll()) or got == [b'before'])\n"
        "def child_call(t):\n"
        "    for context, call in [('sending', lambda: t.send(b'x')), ('sending', lambda: t.send_many([b'x'])),\n"
        "                          ('closing', t.close)]:\n"
        "        refused(call, OSError, context + ': this sender belongs to the process that made it')\n"
        "def still_works(calls):\n"
        "    tx.send(b'after')\n"
        "    wait_for(lambda: got.extend(rx.poll()) or len(got) >= 2)\n"
        "    tx.close()  # everything acknowledged, by the parent's reader\n"
        "    assert got == [b'before', b'after'], got",
        "tx",
        "child_call(copy)",
        "still_works(calls)",
    ),
    "SensReceiver": (
        "rx = q.SensReceiver(('127.0.0.1', 0), 64)\n"
        "tx = q.SensSender(('127.0.0.1', 0), ('127.0.0.1', rx.local_addr[1]), 64)\n"
        "got = []\n"
        "tx.send(b'before')\n"
        "wait_for(lambda: got.extend(rx.poll()) or got == [b'before'])\n"
        "def child_call(r):\n"
        "    assert not r.alive  # no thread of the child's reads the socket\n"
        "    for call in (r.poll, r.poll_from):\n"
        "        refused(call, OSError, 'reading: this receiver belongs to the process that made it')\n"
        "def still_works(calls):\n"
        "    assert rx.alive\n"
        "    tx.send(b'after')\n"
        "    wait_for(lambda: got.extend(rx.poll()) or len(got) >= 2)\n"
        "    tx.close()\n"
        "    assert got == [b'before', b'after'], got",
        "rx",
        "child_call(copy)",
        "still_works(calls)",
    ),
}

SCRIPT = """
import gc, json, os, sys, time, _quenlor as q
base, ends = sys.argv[1], sys.argv[2].split(",")

def wait_for(done, limit=20):
    deadline = time.monotonic() + limit
    while not done():
        assert time.monotonic() < deadline, "still not so after %s s" % limit
        time.sleep(0.002)

def refused(call, kind, start):
    try:
        call()
    except kind as e:
        assert str(e).startswith(start), e
    else:
        raise AssertionError(f"{{call}} was taken")

{ended}
{setup}

box = [{take}]
out = []
for end in ends:
    said = os.path.join(base, "stderr-" + end)
    pid = os.fork()
    if pid == 0:
        fd = os.open(said, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(fd, 2)
        if end == "sys.exit":
            sys.exit(0)  # the interpreter's own finalization drops the copy
        copy = box.pop()
        if end == "del":
            del copy
            gc.collect()
        elif end == "call":
            {call}
            sys.exit(0)
        os._exit(0)
    status = ended(pid)
    with open(said) as f:
        out.append([end, status, f.read()])
print(json.dumps(out), flush=True)
calls = ends.count("call")
{works}
print("still works")
"""


@pytest.mark.parametrize("name", CASES)
def test_a_forked_childs_copy_leaves_its_parents_threads_alone(scratch, name):
    setup, take, call, works = CASES[name]
    script = SCRIPT.format(ended=ENDED, setup=setup, take=take, call=call, works=works)
    proc = run_python(script, scratch, ",".join(ENDS), timeout=240, check=False)
    lines = proc.stdout.splitlines()
    assert lines, proc.stderr
    # Every child ended at once with its own status and said nothing ("hung": killed
    # after 20 s); then the parent's object still worked.
    assert json.loads(lines[0]) == [[end, 0, ""] for end in ENDS], proc.stderr
    assert proc.returncode == 0 and lines[1:] == ["still works"], proc.stderr
