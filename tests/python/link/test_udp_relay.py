"""The impairment relay the link's tests run over: seeded, both directions,
every impairment logged, on loopback and across two network namespaces."""
import os
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from udp_relay import Impairment, Relay, _roomy


def udp(bind="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    _roomy(s)
    s.bind((bind, 0))
    s.settimeout(2.0)
    return s


def drain(sock, done):
    """(payload, source) pairs until `done` is set and the socket then holds no more."""
    got = []
    sock.settimeout(0.05)
    while True:
        finished = done.is_set()  # before the read: all that will come had come
        try:
            got.append(sock.recvfrom(65536))
        except (socket.timeout, TimeoutError):
            if finished:
                return got


def run_once(seed, forward, count=300):
    """Sends `count` numbered datagrams through a fresh relay; answers its log
    and what arrived, in order."""
    target, client = udp(), udp()
    got, done = [], threading.Event()
    # Read while sending: a socket's buffer holds only a few hundred small datagrams.
    reader = threading.Thread(target=lambda: got.extend(drain(target, done)))
    with Relay("127.0.0.1:0", f"127.0.0.1:{target.getsockname()[1]}", seed, forward=forward) as relay:
        reader.start()
        for i in range(count):
            client.sendto(i.to_bytes(4, "little") + bytes(20), relay.address)
            time.sleep(0.0003)
        assert relay.settled(count)
        done.set()
        reader.join(timeout=30)
    target.close(), client.close()
    return relay.log, got


def test_the_same_seed_impairs_the_same_datagrams():
    imp = Impairment(loss=0.1, reorder=0.1, duplicate=0.1, truncate=0.1, forge=0.1)
    log_a, got_a = run_once(7, imp)
    log_b, got_b = run_once(7, imp)
    assert log_a == log_b
    assert [p for p, _ in got_a] == [p for p, _ in got_b]
    actions = {a.split()[0] for _, _, a in log_a}
    assert actions == {"drop", "reorder", "duplicate", "truncate", "forge"}
    log_c, _ = run_once(8, imp)
    assert log_c != log_a


def test_each_impairment_does_what_it_says():
    imp = Impairment(reorder=0.2, duplicate=0.2, truncate=0.2, forge=0.2)
    log, got = run_once(3, imp, count=200)
    by_index = {}
    for _, i, action in log:
        by_index.setdefault(i, []).append(action)
    sources = {s for _, s in got}
    assert len(sources) == 2  # the relay's own socket and its forging one
    numbers = [int.from_bytes(p[:4], "little") for p, _ in got if len(p) == 24]
    # (A datagram held back at the very end is never released.)
    dups = [i for i, acts in by_index.items()
            if "duplicate" in acts and "reorder" not in acts and not any(a.startswith("truncate") for a in acts)]
    assert dups and all(numbers.count(i) >= 2 for i in dups), [(i, by_index[i], numbers.count(i)) for i in dups if numbers.count(i) < 2]
    cut = [p for p, _ in got if len(p) < 24]
    assert cut, "truncated datagrams arrive shorter"
    held = [i for i, acts in by_index.items() if "reorder" in acts and len(acts) == 1]
    # A held datagram arrives after the one that followed it.
    order = [n for n in numbers]
    assert any(order.index(i) > order.index(i + 1) for i in held if i in order and i + 1 in order)


def test_a_dropped_type_loses_every_copy_and_nothing_else():
    # The first byte of datagram i is i % 256: 5 and 261 are of type 5.
    log, got = run_once(3, Impairment(drop_types=frozenset({5})), count=300)
    numbers = sorted(int.from_bytes(p[:4], "little") for p, _ in got)
    assert numbers == [i for i in range(300) if i % 256 != 5]
    assert [(i, a) for _, i, a in log] == [(5, "drop type 5"), (261, "drop type 5")]


def test_bursts_lose_runs_of_datagrams():
    imp = Impairment(burst_enter=0.05, burst_leave=0.3, burst_loss=1.0)
    log, _ = run_once(11, imp, count=400)
    dropped = sorted(i for _, i, a in log if a == "drop")
    runs, run = [], 1
    for a, b in zip(dropped, dropped[1:]):
        if b == a + 1:
            run += 1
        else:
            runs.append(run)
            run = 1
    runs.append(run)
    assert max(runs) >= 3


def test_answers_go_back_through_their_own_impairments():
    target, client = udp(), udp()
    with Relay("127.0.0.1:0", f"127.0.0.1:{target.getsockname()[1]}", 5,
               backward=Impairment(loss=1.0)) as relay:
        client.sendto(b"ping", relay.address)
        data, via = target.recvfrom(100)
        assert data == b"ping"
        target.sendto(b"pong", via)
        client.settimeout(0.5)
        with pytest.raises((socket.timeout, TimeoutError)):
            client.recvfrom(100)
        client.settimeout(2.0)
    assert ("backward", 0, "drop") in relay.log
    with Relay("127.0.0.1:0", f"127.0.0.1:{target.getsockname()[1]}", 5) as relay:
        client.sendto(b"ping", relay.address)
        data, via = target.recvfrom(100)
        target.sendto(b"pong", via)
        assert client.recvfrom(100)[0] == b"pong"
    target.close(), client.close()


def test_only_the_targets_answers_reach_the_client():
    """What anyone but the target sends to the side facing it is dropped, as by a
    NAT that filters by address: a stranger may still send to that port (another
    test's reader answering the relay that had the port before)."""
    target, client, stranger = udp(), udp(), udp()
    with Relay("127.0.0.1:0", f"127.0.0.1:{target.getsockname()[1]}", 5) as relay:
        client.sendto(b"ping", relay.address)
        _, via = target.recvfrom(100)
        stranger.sendto(b"stray", via)
        time.sleep(0.1)  # the stray is read first
        target.sendto(b"pong", via)
        assert client.recvfrom(100)[0] == b"pong"
        client.settimeout(0.5)
        with pytest.raises((socket.timeout, TimeoutError)):
            client.recvfrom(100)
    assert relay.strangers == 1
    target.close(), client.close(), stranger.close()


def test_the_program_steps_the_path_by_commands():
    """Run as a program, the relay takes commands on its standard input: a rate
    of one direction, a blackout of both, and a rebinding that moves the side
    facing the target to a new port."""
    target, client = udp(), udp()
    relay = subprocess.Popen(
        [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "udp_relay.py"),
         "--listen", "127.0.0.1:0", "--target", f"127.0.0.1:{target.getsockname()[1]}", "--seconds", "30"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(relay.stdout.readline().split("', ")[1].split(")")[0])

        def command(line):
            relay.stdin.write(line + "\n")
            relay.stdin.flush()
            return relay.stdout.readline().strip()

        def through(payload):
            client.sendto(payload, ("127.0.0.1", port))
            try:
                return target.recvfrom(100)
            except (socket.timeout, TimeoutError):
                return None

        _, first = through(b"a")
        assert command("forward loss 1") == "ok"
        target.settimeout(0.3)
        assert through(b"b") is None
        assert command("forward loss 0") == "ok" and command("blackout 0.5") == "ok"
        assert through(b"c") is None
        time.sleep(0.5)
        assert through(b"d")[0] == b"d"
        assert command("rebind") == "ok"
        data, moved = through(b"e")
        assert data == b"e" and moved != first
        target.sendto(b"back", moved)  # answers to the new port still reach the client
        assert client.recvfrom(100)[0] == b"back"
        assert command("sideways loss 1").startswith("error")
    finally:
        relay.kill()
        relay.wait(timeout=30)
        target.close(), client.close()


NETNS = shutil.which("ip") and os.geteuid() == 0


@pytest.mark.skipif(not NETNS, reason="needs root and the ip command to make network namespaces")
def test_relays_across_two_namespaces_joined_by_veth(tmp_path):
    """Client and relay in one namespace, the target in another, joined by a veth
    pair with link-local IPv6 addresses (traffic that can never leave the host)."""
    tag = str(os.getpid())
    a, b = f"qa{tag}", f"qb{tag}"
    sh = lambda *cmd: subprocess.run(cmd, check=True, capture_output=True, timeout=30)
    try:
        sh("ip", "netns", "add", a)
        sh("ip", "netns", "add", b)
        sh("ip", "link", "add", f"va{tag}", "netns", a, "type", "veth", "peer", "name", f"vb{tag}", "netns", b)
        for ns, dev, addr in ((a, f"va{tag}", "fe80::a"), (b, f"vb{tag}", "fe80::b")):
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "addr", "add", f"{addr}/64", "dev", dev, "nodad")
            sh("ip", "-n", ns, "link", "set", dev, "up")
        echo = subprocess.Popen(["ip", "netns", "exec", b, sys.executable, "-c", textwrap.dedent(f"""
            import socket, time
            s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            s.bind(("fe80::b", 9100, 0, socket.if_nametoindex("vb{tag}")))
            s.settimeout(10)
            print("ready", flush=True)
            for _ in range(20):
                data, src = s.recvfrom(100)
                s.sendto(data.upper(), src)
            """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert echo.stdout.readline().strip() == "ready", echo.stderr.read()
        here = os.path.dirname(os.path.abspath(__file__))
        client = subprocess.run(["ip", "netns", "exec", a, sys.executable, "-c", textwrap.dedent(f"""
            import socket, sys, time
            sys.path.insert(0, {here!r})
            from udp_relay import Relay
            c = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            c.bind(("::1", 0))
            c.settimeout(0.5)
            got = 0
            with Relay("[::1]:9200", "[fe80::b%va{tag}]:9100", 1) as relay:
                for i in range(20):
                    c.sendto(b"hello %d" % i, relay.address)
                    try:
                        # The first answer waits for neighbour discovery: count
                        # answers, not which request each answers.
                        if c.recvfrom(100)[0].startswith(b"HELLO "):
                            got += 1
                    except OSError as e:
                        print(e, file=sys.stderr)
                        time.sleep(0.1)
            print(got)
            """)], capture_output=True, text=True, timeout=60)
        echo.wait(timeout=15)
        assert client.returncode == 0, client.stderr
        assert int(client.stdout) >= 15, client.stderr  # the first few may race the echo's start
    finally:
        for ns in (a, b):
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True, timeout=30)
