"""The link across two network namespaces joined by veth, through the seeded
relay (link-local IPv6 only, so nothing can leave the host): the automatic
code switches to "rs" on a 20% loss step (every copy of its announcement lost
for a while) and back when it ends, a blackout latches the block code, and
every item arrives exactly once, in order, before the sender's close returns."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

NETNS = shutil.which("ip") and os.geteuid() == 0
HERE = os.path.dirname(os.path.abspath(__file__))

ITEMS = """
def item(i, most):
    n = i * 7919 % (most + 1)
    return bytes((i + j * 31) % 256 for j in range(n))
"""

READER = ITEMS + """
import sys, time, _quenlor
r = _quenlor.SensReceiver(("fe80::b%{dev}", 9300), {most})
print("ready", flush=True)
got, bad, last = 0, None, time.monotonic()
while time.monotonic() - last < {quiet}:
    for x in r.poll():
        if bad is None and x != item(got, {most}):
            bad = got
        got += 1
        last = time.monotonic()
print(got, bad, r.code, r.switches, r.send_failures, r.alive, flush=True)
"""

SENDER = ITEMS + """
import sys, threading, time
sys.path.insert(0, {here!r})
import _quenlor
from udp_relay import Relay, Impairment
log = []
with Relay("[::1]:9400", "[fe80::b%{dev}]:9300", 3, forward=Impairment()) as relay:
    s = _quenlor.SensSender(("::1", 0), ("::1", 9400), {most})
    i = 0
    def run(seconds, until=lambda: False):
        global i
        end = time.monotonic() + seconds
        while time.monotonic() < end and not until():
            try:
                s.send_many([item(i + k, {most}) for k in range(8)])
            except OSError:
                print("failed at", i, s.code, s.switches, s.loss, s.datagrams, log, file=sys.stderr, flush=True)
                raise
            i += 8
            time.sleep(0.002)
    run(1.5)
    log.append(("clean", s.code, s.switches))
    # Every copy of the first announcement is lost, and its repeats for 0.6 s
    # (the sends wait on the block code's window meanwhile): the reader still
    # follows once one gets through.
    def lift_drop():
        while not any(a == "drop type 9" for _, _, a in list(relay.log)):
            time.sleep(0.005)
        time.sleep(0.6)
        relay.forward.imp.drop_types = frozenset()
    relay.forward.imp.drop_types = frozenset({{9}})
    lift = threading.Thread(target=lift_drop, daemon=True)
    lift.start()
    relay.forward.imp.loss = 0.2
    run(40, lambda: s.code == "rs")
    log.append(("loss 20%", s.code, s.switches, round(s.loss, 3)))
    run(1.5)
    lift.join(timeout=30)
    relay.forward.imp.loss = 0.0
    run(40, lambda: s.code == "rlc")
    log.append(("clean again", s.code, s.switches))
    # A blackout the relay lifts by itself, long enough for the sliding code's
    # 4,096 items in flight to fill however slowly this busy machine sends, so
    # that its sends stall: the send that stalls in it waits on the block
    # code's window meanwhile.
    relay.forward.imp.loss = 1.0
    lift = threading.Timer(3.0, lambda: setattr(relay.forward.imp, "loss", 0.0))
    lift.start()
    run(3.0)
    lift.join()
    run(3)
    log.append(("after a blackout", s.code, s.switches))
    log.append(("announcements dropped", sum(1 for _, _, a in relay.log if a == "drop type 9")))
    s.close()  # returns once the reader has acknowledged the last item
print(i, log, flush=True)
"""


@pytest.mark.skipif(not NETNS, reason="needs root and the ip command to make network namespaces")
def test_switches_across_two_namespaces_deliver_every_item_once_in_order():
    tag = str(os.getpid())
    a, b = f"sa{tag}", f"sb{tag}"
    dev_a, dev_b = f"sva{tag}"[:15], f"svb{tag}"[:15]
    sh = lambda *cmd: subprocess.run(cmd, check=True, capture_output=True, timeout=30)
    env = dict(os.environ)
    try:
        sh("ip", "netns", "add", a)
        sh("ip", "netns", "add", b)
        sh("ip", "link", "add", dev_a, "netns", a, "type", "veth", "peer", "name", dev_b, "netns", b)
        for ns, dev, addr in ((a, dev_a, "fe80::a"), (b, dev_b, "fe80::b")):
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            # Only the one address: with a second, generated link-local address
            # the relay's datagrams would leave from either.
            sh("ip", "-n", ns, "link", "set", dev, "addrgenmode", "none")
            sh("ip", "-n", ns, "addr", "add", f"{addr}/64", "dev", dev, "nodad")
            sh("ip", "-n", ns, "link", "set", dev, "up")
        most = 200
        reader = subprocess.Popen(
            ["ip", "netns", "exec", b, sys.executable, "-c", READER.format(dev=dev_b, most=most, quiet=8)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        assert reader.stdout.readline().strip() == "ready", reader.stderr.read()
        sender = subprocess.run(
            ["ip", "netns", "exec", a, sys.executable, "-c", SENDER.format(dev=dev_a, most=most, here=HERE)],
            capture_output=True, text=True, timeout=240, env=env)
        out, err = reader.communicate(timeout=60)
        assert sender.returncode == 0, (sender.stdout, sender.stderr, out, err)
        sent_text, _, log_text = sender.stdout.strip().partition(" ")
        log = eval(log_text)  # our own repr of tuples
        got, bad, code, switches, _, _ = out.split()
        assert bad == "None", (out, err, log)
        assert int(got) == int(sent_text), (out, err, log)
        assert log[0][1:] == ("rlc", 0), log
        assert log[1][1] == "rs", log
        # On the loss the sender comes back to the sliding code once the loss
        # ends. A machine too busy for the reader to keep up loses datagrams
        # for real, or stalls the sends: the sender may then stay on the block
        # code (the stall latches it) or switch more often, so the counts say
        # nothing about delivery, which is checked above in full.
        if log[2][1] == "rlc":
            # The blackout's stall forces the block code and keeps it.
            assert log[3][1] == "rs" and log[3][2] > log[2][2], log
        # Every switch changes the code: an odd count is the block code.
        for stage in log[1:4]:
            assert stage[1] == ("rs" if stage[2] % 2 else "rlc"), log
        assert log[1][2] <= log[2][2] <= log[3][2], log
        assert log[4][1] > 6, log  # all six first copies and some repeats
        # The reader ends on the sender's code, having switched at most as
        # often: a switch back whose every announcement was lost, followed by
        # a stall onto the block code, leaves it on the block code throughout.
        assert code == log[3][1] and int(switches) <= log[3][2], (out, err, log)
    finally:
        for ns in (a, b):
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True, timeout=30)
