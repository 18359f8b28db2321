"""The block code end to end against SRT with its forward-error-correction packet
filter (srt-live-transmit, packetfilter=fec), which a user would pick to carry a
stream over a lossy path: the same items (1,000 bytes, offered at the same rate)
through the same seeded impairment relay at 5% and 10% loss in both directions.
Figures: goodput (item bytes delivered a second, from the first send to the last
delivery) and wire bytes per item byte (every byte the relay was handed, both
directions, over the item bytes delivered). One run each; the native part runs
build/bench/block_receiver."""
import pathlib
import shutil
import socket
import subprocess
import sys
import threading
import time

import _quenlor
from _table import Table, plain, save

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python" / "link"))
import udp_relay  # noqa: E402

ITEMS = 20_000
SIZE = 1000
RATE = 4000.0  # items a second offered to both
# One parity packet per four: the block code's 2 parity shards per 8.
FEC = "packetfilter=fec,cols:4,rows:1,layout:staircase,arq:onreq&latency=1000&rcvlatency=1000&peerlatency=1000"


class CountingRelay(udp_relay.Relay):
    """The test relay, counting every byte it is handed."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.bytes = 0

    def _schedule(self, direction, data, to):
        self.bytes += len(data)
        super()._schedule(direction, data, to)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def relay_for(target_port, loss, seed):
    imp = udp_relay.Impairment(loss=loss)
    return CountingRelay("127.0.0.1:0", f"127.0.0.1:{target_port}", seed, imp, imp)


def ours(loss):
    binary = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "block_receiver"
    receiver = free_port()
    with relay_for(receiver, loss, 11) as relay:
        out = subprocess.run([str(binary), str(receiver), str(relay.address[1]), str(ITEMS), str(SIZE), str(RATE)],
                             check=True, capture_output=True, text=True, timeout=120).stdout
        wire = relay.bytes
    items, item_bytes, seconds = out.split()
    return int(items), int(item_bytes), float(seconds), wire


def srt(loss):
    tool = shutil.which("srt-live-transmit")
    if tool is None:
        return None
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sink.bind(("127.0.0.1", 0))
    sink.settimeout(0.2)
    listener_port, source_port = free_port(), free_port()
    got = {"items": 0, "bytes": 0, "last": None}

    def drain():
        idle_since = time.monotonic()
        while time.monotonic() - idle_since < 3.0 and got["items"] < ITEMS:
            try:
                data = sink.recv(65536)
            except socket.timeout:
                continue
            idle_since = time.monotonic()
            got["items"] += 1
            got["bytes"] += len(data)
            got["last"] = time.monotonic()

    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    listener = subprocess.Popen([tool, "-q", f"srt://:{listener_port}?mode=listener&{FEC}",
                                 f"udp://127.0.0.1:{sink.getsockname()[1]}"], **quiet)
    try:
        with relay_for(listener_port, loss, 11) as relay:
            caller = subprocess.Popen([tool, "-q", f"udp://127.0.0.1:{source_port}",
                                       f"srt://127.0.0.1:{relay.address[1]}?{FEC}"], **quiet)
            try:
                time.sleep(1.0)  # the handshake, through the relay
                handshake = relay.bytes
                reader = threading.Thread(target=drain)
                reader.start()
                source = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                payload = bytearray(SIZE)
                start = time.monotonic()
                for i in range(ITEMS):
                    while time.monotonic() < start + i / RATE:
                        time.sleep(0.0002)
                    payload[0:4] = i.to_bytes(4, "little")
                    source.sendto(payload, ("127.0.0.1", source_port))
                reader.join()
                wire = relay.bytes - handshake
            finally:
                caller.terminate()
                caller.wait(timeout=5)
    finally:
        listener.terminate()
        listener.wait(timeout=5)
    seconds = (got["last"] - start) if got["last"] else float("nan")
    return got["items"], got["bytes"], seconds, wire


def main():
    tables = []
    for loss in (0.05, 0.10):
        runs = {"quenlor block code": ours(loss)}
        peer = srt(loss)
        if peer is not None:
            runs["SRT, FEC filter (srt-live-transmit)"] = peer
        goodput = Table(f"{ITEMS:,} items of {SIZE} bytes offered at {RATE:,.0f} a second through {loss:.0%} loss: "
                        "goodput (MB/s)", plain)
        overhead = Table(f"The same: wire bytes per item byte delivered", plain, lower_is_better=True,
                         words=("leaner", "heavier"))
        for label, (items, item_bytes, seconds, wire) in runs.items():
            ours_row = label.startswith("quenlor")
            goodput.add(f"{label} ({items:,} of {ITEMS:,} items)", [item_bytes / seconds / 1e6], ours=ours_row)
            overhead.add(label, [wire / max(item_bytes, 1)], ours=ours_row)
        if len(runs) == 2:
            (_, b1, s1, w1), (_, b2, s2, w2) = runs.values()
            print(f"loss {loss:.0%}: goodput ours / SRT = {(b1 / s1) / (b2 / s2):.2f}, "
                  f"wire bytes per item byte ours / SRT = {(w1 / b1) / (w2 / max(b2, 1)):.2f}")
        goodput.print()
        overhead.print()
        tables += [goodput, overhead]
    save(__file__, tables, notes="Both carry the same items through the same relay (tests/python/link/udp_relay.py, "
                                 "seeded) with the loss in both directions. SRT gets the same share of parity as "
                                 "the block code's floor of 2 parity shards per 8 (row FEC, one parity packet per "
                                 "4), retransmission on request and a 1 s latency so that it has time to repair; "
                                 "its handshake is left out of its wire bytes. SRT's live mode drops what it "
                                 "could not repair in time, which the item counts show.")


if __name__ == "__main__":
    main()
