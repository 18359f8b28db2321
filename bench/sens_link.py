"""The link as its classes drive it (both engines, the code chosen from the loss)
against SRT (Debian's srt-tools, live mode with its defaults), both through the
same seeded impairment relay on loopback at 0%, 5% and 20% loss: goodput and
the 99th-percentile latency of 64-byte items offered at a fixed rate, one run
each. Ours runs build/bench/sens_link (both ends in one process); SRT runs two
srt-live-transmit processes fed and drained over plain UDP by rlc_link --plain."""
import json
import pathlib
import shutil
import socket
import subprocess
import sys
import time

import _quenlor
from _table import REPEATS, Table, per_second, save, seconds

HERE = pathlib.Path(__file__).resolve().parent
BENCH = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench"
DRIVER, PLAIN = BENCH / "sens_link", BENCH / "rlc_link"
RELAY = HERE.parent / "tests" / "python" / "link" / "udp_relay.py"
ITEMS, RATE = 60_000, 10_000
LOSSES = (0.0, 0.05, 0.20)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def relay(target_port, loss, seed):
    listen = free_port()
    proc = subprocess.Popen([sys.executable, str(RELAY), "--listen", f"127.0.0.1:{listen}",
                             "--target", f"127.0.0.1:{target_port}", "--seed", str(seed),
                             "--seconds", "120", "--loss", str(loss)], stdout=subprocess.PIPE, text=True)
    proc.stdout.readline()
    return proc, listen


def finish(driver, *others):
    try:
        out, _ = driver.communicate(timeout=120)
        return json.loads(out.strip().splitlines()[-1])
    finally:
        for p in (driver, *others):
            p.kill()
            p.wait()


def ours(loss, seed):
    driver = subprocess.Popen([str(DRIVER), "--items", str(ITEMS), "--rate", str(RATE), "--size", "64",
                               "--seconds", "60"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(driver.stdout.readline().split()[1])
    r, listen = relay(port, loss, seed)
    driver.stdin.write(f"127.0.0.1:{listen}\n")
    driver.stdin.flush()
    return finish(driver, r)


def srt(loss, seed):
    driver = subprocess.Popen([str(PLAIN), "--plain", "--items", str(ITEMS), "--rate", str(RATE), "--size", "64",
                               "--to", f"127.0.0.1:{(udp_in := free_port())}"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    sink = int(driver.stdout.readline().split()[1])
    srt_port = free_port()
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listener = subprocess.Popen(["srt-live-transmit", "-q", f"srt://:{srt_port}?mode=listener",
                                 f"udp://127.0.0.1:{sink}"], **quiet)
    r, listen = relay(srt_port, loss, seed)
    caller = subprocess.Popen(["srt-live-transmit", "-q", f"udp://127.0.0.1:{udp_in}",
                               f"srt://127.0.0.1:{listen}?mode=caller"], **quiet)
    time.sleep(1.5)  # the handshake
    driver.stdin.write("go\n")
    driver.stdin.flush()
    return finish(driver, caller, r, listener)


def main():
    have_srt = shutil.which("srt-live-transmit") is not None
    if not have_srt:
        print("sens_link: srt-live-transmit is not installed (apt install srt-tools); SRT rows left out")
    tables, notes = [], []
    for loss in LOSSES:
        mine = ours(loss, seed=1)
        theirs = srt(loss, seed=1) if have_srt else None
        good = Table(f"goodput of 64-byte items offered at {RATE // 1000} k/s, {loss:.0%} loss", per_second)
        late = Table(f"99th-percentile item latency, {loss:.0%} loss", seconds, lower_is_better=True)
        name = f"link, automatic code (ended on {mine['code']} after {mine['switches']} switches)"
        good.add(name, [mine["items_per_s"]], ours=True)
        late.add(name, [mine["p99_us"] / 1e6], ours=True)
        if theirs:
            good.add("SRT (srt-live-transmit, live mode)", [theirs["items_per_s"]])
            late.add("SRT (srt-live-transmit, live mode)", [theirs["p99_us"] / 1e6])
            g = mine["items_per_s"] / max(theirs["items_per_s"], 1e-9)
            p = mine["p99_us"] / max(theirs["p99_us"], 1e-9)
            line = (f"{loss:.0%} loss: goodput ours/SRT {g:.2f}, p99 latency ours/SRT {p:.2g}; "
                    f"items lost: ours {mine['items'] - mine['delivered']}, SRT {theirs['items'] - theirs['delivered']}")
            print(line, flush=True)
            notes.append(line)
        for t in (good, late):
            t.print()
            tables.append(t)
    save(__file__, tables, notes="One run each. Ratios: " + "; ".join(notes) + ". Goodput counts items "
         "delivered (in order, once) per second from the first send to the last delivery. SRT's live mode "
         "holds every packet for its default 120 ms latency.")


if __name__ == "__main__":
    main()
