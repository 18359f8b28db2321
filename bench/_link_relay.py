"""What the link benchmarks share: the seeded relay as a separate process, the
driver's JSON line, and SRT's pair of srt-live-transmit fed and drained by
rlc_link --plain."""
import json
import pathlib
import socket
import subprocess
import sys
import time

import _quenlor

HERE = pathlib.Path(__file__).resolve().parent
BENCH_BIN = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench"
RELAY = HERE.parent / "tests" / "python" / "link" / "udp_relay.py"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def relay(target_port, loss, seed):
    """The relay process (its standard input takes commands) and the port it listens on."""
    listen = free_port()
    proc = subprocess.Popen([sys.executable, str(RELAY), "--listen", f"127.0.0.1:{listen}",
                             "--target", f"127.0.0.1:{target_port}", "--seed", str(seed),
                             "--seconds", "120", "--loss", str(loss)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    proc.stdout.readline()
    return proc, listen


def command(relay_proc, line):
    """One command to the relay, once it is in force."""
    relay_proc.stdin.write(line + "\n")
    relay_proc.stdin.flush()
    answer = relay_proc.stdout.readline()
    if not answer.startswith("ok"):
        raise RuntimeError(f"the relay refused {line!r}: {answer.strip()}")


def finish(driver, *others):
    try:
        out, _ = driver.communicate(timeout=120)
        return json.loads(out.strip().splitlines()[-1])
    finally:
        for p in (driver, *others):
            p.kill()
            p.wait()


def srt(items, rate, loss, seed):
    driver = subprocess.Popen([str(BENCH_BIN / "rlc_link"), "--plain", "--items", str(items), "--rate", str(rate),
                               "--size", "64", "--to", f"127.0.0.1:{(udp_in := free_port())}"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    sink = int(driver.stdout.readline().split()[1])
    srt_port = free_port()
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listener = subprocess.Popen(["srt-live-transmit", "-q", f"srt://:{srt_port}?mode=listener",
                                 f"udp://127.0.0.1:{sink}"], **quiet)
    # The handshake crosses without loss: a lost conclusion leaves srt-live-transmit's caller and
    # listener at odds for good, and the run would measure that instead of the items' path.
    r, listen = relay(srt_port, 0.0, seed)
    caller = subprocess.Popen(["srt-live-transmit", "-q", f"udp://127.0.0.1:{udp_in}",
                               f"srt://127.0.0.1:{listen}?mode=caller"], **quiet)
    time.sleep(1.5)  # the handshake
    command(r, f"both loss {loss}")
    driver.stdin.write("go\n")
    driver.stdin.flush()
    return finish(driver, caller, r, listener)
