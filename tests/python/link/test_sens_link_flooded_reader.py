"""A flood of junk from other ports at a reader's port while the reader, short
of the processor, takes its sender's items: they all arrive, once and in
order, and the sender's close returns; and a sender at a new port that takes
the place of one that closed is taken under the flood. The sockets at the
reader's port that make it so (a socket of the followed sender's own, where the
system grants one), and a forked child's copy of a reader keeping none of
them."""
import json
import time

import pytest

from conftest import run_python
from test_sens_link_reader_goes import _Child, _starved_by_floods

# A reader that says its port, then "got <item> ..." for each poll that
# answered, until its standard input closes.
READER = """
import select, sys, _quenlor
r = _quenlor.SensReceiver(("127.0.0.1", 0), 64, None if sys.argv[1] == "None" else sys.argv[1])
print(r.local_addr[1], flush=True)
while not select.select([sys.stdin], [], [], 0)[0]:
    got = r.poll()
    if got:
        print("got", *(g.decode() for g in got), flush=True)
"""


def _take(reader, got, until):
    """Adds the items the reader says to `got` until `until()` (30 s at most)."""
    end = time.monotonic() + 30
    while not until() and time.monotonic() < end:
        if not reader.answered():
            time.sleep(0.001)
            continue
        line = reader.line()
        assert line.startswith("got "), line
        got += line.split()[1:]


def _labelled(label, first, n):
    return [f"{label}-{i}" for i in range(first, first + n)]


# Two processes send 41-byte datagrams of every first byte from ports of their
# own at the port of a reader whose threads share one processor with them at
# nice 15, from the moment the reader has taken its sender's first items. The
# sender sends 1,000 more and closes; then a sender at a new port sends an
# item every 2 ms until the reader takes it (once the first has been silent for
# a second), then 300 more, and closes. Each close returns (no gap of 2 s
# without an acknowledgement) and the reader has every item once, in order.
# The flood's datagrams land on the reader's own socket, read a batch at a
# time after the followed sender's, which come on a socket of their own: they
# neither wait behind the junk nor are dropped at a socket it fills, and a
# newcomer is still heard among the junk. (Before, one socket of the default
# room held both: the flood kept it full and the kernel dropped most of the
# sender's datagrams; on each code, in most runs, a close or a send failed,
# the reader having acknowledged nothing for 2 s.)
@pytest.mark.parametrize("code, senders", [("rlc", "a"), ("rs", "a"), (None, "ab")])
def test_a_flood_at_a_readers_port_delays_none_of_its_senders_items(q, code, senders, monkeypatch):
    monkeypatch.setenv("QUENLOR_TEST_ACK_WAIT_SECONDS", "2")
    reader = _Child(READER, code)
    floods, got, sent = [], [], {}
    try:
        port = int(reader.line())
        for label, more in zip(senders, (1000, 300)):
            sender = q.SensSender(("127.0.0.1", 0), ("127.0.0.1", port), 64, code)
            sent[label] = 0
            # One at a time, every 2 ms, until the reader has one.
            end = time.monotonic() + 30
            while not any(x.startswith(label) for x in got) and time.monotonic() < end:
                sender.send(b"%s-%d" % (label.encode(), sent[label]))
                sent[label] += 1
                time.sleep(0.002)
                _take(reader, got, lambda: not reader.answered())
            if not floods:
                floods = _starved_by_floods(reader.proc.pid, port, 17)
                time.sleep(0.3)  # the flood fills what room it is given
            first, sent[label] = sent[label], sent[label] + more
            sender.send_many([b"%s-%d" % (label.encode(), i) for i in range(first, sent[label])])
            sender.close()
            del sender
        _take(reader, got, lambda: len(got) >= sum(sent.values()))
        quiet = time.monotonic() + 0.3
        _take(reader, got, lambda: time.monotonic() > quiet)
    finally:
        for f in floods:
            f.kill()
            f.wait(timeout=30)
        reader.end()
    assert got == [x for label in senders for x in _labelled(label, 0, sent[label])], (len(got), sent, got[:3])


# Where the reader's port's sockets stand: the sender it follows has one of its
# own, connected to it, made as the reader takes it and made anew for a sender
# at a new port that takes its place; a reader the system refuses that socket
# (no descriptor left) hears every address on its own socket, as it once did,
# and loses nothing.
SOCKETS = """
import json, os, resource, sys, time, _quenlor as q
refused = sys.argv[1] == "1"

def at_port(port):
    # The sockets bound to the port, as the addresses they are connected to
    # (none: not connected).
    found = []
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            local, remote = line.split()[1:3]
            if int(local.split(":")[1], 16) == port:
                far = int(remote.split(":")[1], 16)
                found.append(far or None)
    return sorted(found, key=lambda p: p or 0)

r = q.SensReceiver(("127.0.0.1", 0), 64)
port = r.local_addr[1]
seen, got = [at_port(port)], []
for label in "ab":
    s = q.SensSender(("127.0.0.1", 0), ("127.0.0.1", port), 64)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if refused:
        top = max(map(int, os.listdir("/proc/self/fd"))) + 2
        unused = [i for i in range(top) if not os.path.lexists(f"/proc/self/fd/{i}")][0]
        resource.setrlimit(resource.RLIMIT_NOFILE, (unused, hard))
    try:
        s.send_many([b"%s-%d" % (label.encode(), i) for i in range(100)])
        end = time.monotonic() + 20
        while len(got) < (100 if label == "a" else 200) and time.monotonic() < end:
            got += r.poll()
        s.close()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    seen.append(at_port(port) + [s.local_addr[1]])
    del s
print(json.dumps([seen, [g.decode() for g in got]]))
"""


@pytest.mark.parametrize("refused", [False, True])
def test_the_followed_sender_has_a_socket_of_its_own_where_the_system_grants_one(refused):
    seen, got = json.loads(run_python(SOCKETS, int(refused), timeout=60).stdout)
    assert got == _labelled("a", 0, 100) + _labelled("b", 0, 100)
    assert seen[0] == [None]  # following nobody yet
    for sockets in seen[1:]:
        *sockets, sender = sockets
        assert sockets == ([None] if refused else [None, sender]), (seen, refused)


# A forked child's copy of a reader, dropped there, closes the child's copy of
# the socket connected to the sender the reader follows (put behind its number
# after the reader thread started): once the parent closes its reader, a new
# one binds the port while the child lives on.
FORKED = """
import gc, os, time, _quenlor as q
r = q.SensReceiver(("127.0.0.1", 0), 64)
port = r.local_addr[1]
s = q.SensSender(("127.0.0.1", 0), ("127.0.0.1", port), 64)
s.send(b"x")
got, end = [], time.monotonic() + 20
while not got and time.monotonic() < end:
    got += r.poll()
s.close()
del s
dropped, go = os.pipe()
pid = os.fork()
if pid == 0:
    del r
    gc.collect()
    os.write(go, b"!")
    time.sleep(30)
    os._exit(0)
assert os.read(dropped, 1) == b"!"
del r
again = q.SensReceiver(("127.0.0.1", port), 64)
print(got, "bound again", flush=True)
os.kill(pid, 9)
os.waitpid(pid, 0)
"""


def test_a_forked_childs_copy_keeps_nothing_of_the_followed_senders_socket():
    assert run_python(FORKED, timeout=60).stdout == "[b'x'] bound again\n"
