"""How many 64-byte datagrams a link end's reader thread receives and routes per
second on loopback (reading the socket directly, and through the io_uring back
end), beside iperf3's UDP receiver measured the same way, and what the reader
costs a processor while nothing arrives. The native part runs
build/bench/link_receive; iperf3 is installed by make bench (apt, as root)."""
import json
import pathlib
import shutil
import socket
import subprocess
import time

import _quenlor
from _table import REPEATS, Table, per_second, save

SECONDS = 1.0


def ours():
    binary = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "link_receive"
    rates, idle = {"udp": [], "iouring": []}, {"udp": [], "iouring": []}
    for _ in range(REPEATS):
        out = subprocess.run([str(binary), str(SECONDS)], check=True, capture_output=True, text=True, timeout=120)
        for line in out.stdout.splitlines():
            mode, rate, cpu = line.split()
            rates[mode].append(float(rate))
            idle[mode].append(float(cpu))
    return rates, idle


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def iperf3_once():
    """Datagrams per second iperf3's UDP receiver took from its own sender."""
    port = free_port()
    server = subprocess.Popen(["iperf3", "-s", "-1", "-p", str(port)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-u", "-l", "64", "-b", "0",
                              "-t", str(SECONDS), "-J"], capture_output=True, text=True, timeout=60, check=True)
        end = json.loads(out.stdout)["end"]["sum"]
        return (end["packets"] - end["lost_packets"]) / end["seconds"]
    finally:
        server.wait(timeout=30)


def percent(value):
    return f"{value * 100:.1f}% of a processor"


def main():
    rates, idle = ours()
    routed = Table("64-byte datagrams received and routed on loopback", per_second)
    routed.add("quenlor reader, io_uring back end", rates["iouring"], ours=True)
    routed.add("quenlor reader, plain UDP", rates["udp"], ours=True)
    if shutil.which("iperf3"):
        routed.add("iperf3 UDP receiver", [iperf3_once() for _ in range(REPEATS)])
    routed.print()
    cost = Table("The reader thread's processor time while nothing arrives", percent, lower_is_better=True,
                 words=("cheaper", "dearer"))
    cost.add("quenlor reader, io_uring back end", idle["iouring"], ours=True)
    cost.add("quenlor reader, plain UDP", idle["udp"], ours=True)
    cost.print()
    save(__file__, [routed, cost], notes=(
        "Our sender writes batches of 64 datagrams (sendmmsg) and a consumer thread pops what the reader "
        "routes; iperf3 is measured with its own sender and counts what its receiver got. The idle reader "
        "waits in 4 ms receive time-outs (plain UDP) or polls its ring every 100 microseconds (io_uring)."))


if __name__ == "__main__":
    main()
