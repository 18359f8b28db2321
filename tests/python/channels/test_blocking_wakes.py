"""Blocking calls on both ends of a Channel and of an AdaptiveQueue between processes: every
send wakes a receiver parked in another process, and every receive a parked sender, whatever
either object did before. A wake that went missing costs its waiter a whole park, so the runs
below would last far beyond their timeouts if wakes were missed as a rule; every wait in them
is bounded."""
import os

import pytest

from conftest import start_python

# How long the capacity-2 streams run; QUENLOR_BLOCKING_STREAM_SECONDS=10 for a longer soak.
STREAM_SECONDS = float(os.environ.get("QUENLOR_BLOCKING_STREAM_SECONDS", "2"))
PING_PONG_ROUNDS = int(os.environ.get("QUENLOR_PING_PONG_ROUNDS", "100000"))
PATIENCE = 30  # seconds any single wait may take

OPEN = """
import os, sys, time, _quenlor
kind, path, capacity = sys.argv[1], sys.argv[2], int(sys.argv[3])
def open_end(path):
    if kind == "channel":
        return _quenlor.Channel.open(path, capacity=capacity)
    return _quenlor.AdaptiveQueue(path, capacity=capacity)
def begin():
    print("ready", flush=True)
    sys.stdin.readline()  # every process has built its objects: items may flow
"""

ECHO = OPEN + """
requests, replies = open_end(path + "_there"), open_end(path + "_back")
begin()
while (item := requests.recv_for({patience})) != b"done":
    if item is None:
        sys.exit("recv_for timed out")
    if not replies.send_for(item, {patience}):
        sys.exit("send_for timed out")
"""

PINGER = OPEN + """
rounds = int(sys.argv[4])
requests, replies = open_end(path + "_there"), open_end(path + "_back")
begin()
for i in range(rounds):
    item = i.to_bytes(4, "little")
    if not requests.send_for(item, {patience}):
        sys.exit("send_for timed out")
    back = replies.recv_for({patience})
    if back != item:
        sys.exit(f"round {{i}}: got {{back!r}}")
requests.send_for(b"done", {patience})
print("rounds", rounds, flush=True)
"""

STREAM_SENDER = OPEN + """
seconds, shape = float(sys.argv[4]), sys.argv[5]
out = open_end(path)
begin()
if kind == "queue":
    out.change_shape_to(shape)
n, until = 0, time.monotonic() + seconds
while n % 1024 or time.monotonic() < until:
    if not out.send_for(n.to_bytes(8, "little") + bytes(n % 45), {patience}):
        sys.exit(f"send_for timed out at item {{n}}")
    n += 1
if not out.send_for(b"end" + n.to_bytes(8, "little"), {patience}):
    sys.exit("send_for timed out at the end")
print("sent", n, flush=True)
"""

STREAM_RECEIVER = OPEN + """
inbox = open_end(path)
begin()
n = 0
while True:
    item = inbox.recv_for({patience})
    if item is None:
        sys.exit(f"recv_for timed out after item {{n}}")
    if item.startswith(b"end"):
        break
    if item != n.to_bytes(8, "little") + bytes(n % 45):
        sys.exit(f"item {{n}}: got {{item!r}}")
    n += 1
if int.from_bytes(item[3:], "little") != n:
    sys.exit(f"received {{n}}, the sender counted {{int.from_bytes(item[3:], 'little')}}")
print("received", n, flush=True)
"""


def make(q, kind, path, capacity):
    """The parent's object: a Channel is made once and opened by the children; every process
    builds its own AdaptiveQueue handle."""
    if kind == "channel":
        return q.Channel(path, capacity=capacity)
    return q.AdaptiveQueue(path, capacity=capacity)


def run_together(*procs, timeout):
    """Lets the children go once all are ready; answers their standard outputs."""
    try:
        for proc in procs:
            assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        for proc in procs:
            proc.stdin.write("go\n")
            proc.stdin.flush()
        outs = []
        for proc in procs:
            out, err = proc.communicate(timeout=timeout)
            assert proc.returncode == 0, err
            outs.append(out)
        return outs
    finally:
        for proc in procs:
            proc.kill()


@pytest.mark.parametrize("kind", ["channel", "queue"])
def test_blocking_ping_pong_between_processes(q, scratch, kind):
    path = os.path.join(scratch, "pp")
    keep = [make(q, kind, path + "_there", 2), make(q, kind, path + "_back", 2)]
    echo = start_python(ECHO.format(patience=PATIENCE), kind, path, 2, stdin=-1)
    pinger = start_python(PINGER.format(patience=PATIENCE), kind, path, 2, PING_PONG_ROUNDS, stdin=-1)
    _, out = run_together(echo, pinger, timeout=90)
    assert out.split() == ["rounds", str(PING_PONG_ROUNDS)]
    del keep


@pytest.mark.parametrize("kind, shape", [("channel", "ring"), ("queue", "ring"), ("queue", "work_stealing")])
def test_a_capacity_2_stream_blocking_on_both_ends_between_processes(q, scratch, kind, shape):
    path = os.path.join(scratch, "stream")
    keep = make(q, kind, path, 2)
    receiver = start_python(STREAM_RECEIVER.format(patience=PATIENCE), kind, path, 2, stdin=-1)
    sender = start_python(STREAM_SENDER.format(patience=PATIENCE), kind, path, 2, STREAM_SECONDS, shape, stdin=-1)
    received, sent = run_together(receiver, sender, timeout=STREAM_SECONDS + 120)
    count = sent.split()[1]
    assert received.split() == ["received", count] and int(count) > 0
    del keep
