"""The link as its classes drive it (both engines, the code chosen from the loss)
against SRT (Debian's srt-tools, live mode with its defaults), both through the
same seeded impairment relay on loopback at 0%, 5% and 20% loss: goodput and
the 99th-percentile latency of 64-byte items offered at a fixed rate, one run
each. Ours runs build/bench/sens_link (both ends in one process); SRT runs two
srt-live-transmit processes fed and drained over plain UDP by rlc_link --plain.

Then, on each code through 0% and 5% loss, how soon a reader opened at a gone
reader's port has the window the gone one's thread took and its caller never
polled, with the sender idle (the classes, both ends in this process)."""
import shutil
import subprocess
import threading
import time

import _quenlor

from _link_relay import BENCH_BIN, finish, relay
from _link_relay import srt as srt_pair
from _table import Table, load_note, per_second, repeat, save, seconds

DRIVER = BENCH_BIN / "sens_link"
ITEMS, RATE = 60_000, 10_000
LOSSES = (0.0, 0.05, 0.20)


def ours(loss, seed):
    driver = subprocess.Popen([str(DRIVER), "--items", str(ITEMS), "--rate", str(RATE), "--size", "64",
                               "--seconds", "60"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(driver.stdout.readline().split()[1])
    r, listen = relay(port, loss, seed)
    driver.stdin.write(f"127.0.0.1:{listen}\n")
    driver.stdin.flush()
    return finish(driver, r)


def srt(loss, seed):
    return srt_pair(ITEMS, RATE, loss, seed)


# A full window of each code: what one thread may send ahead of its poll.
HELD = {"rlc": 4096, None: 4096, "rs": 2048}
HELD_LIMIT = 200.0


def held_window(code, loss, seed):
    """Seconds from the open of the next reader to its last item of the held window
    (HELD_LIMIT when it has not got them all by then)."""
    first = _quenlor.SensReceiver(("127.0.0.1", 0), 64, code)
    port = first.local_addr[1]
    path, listen = relay(port, loss, seed) if loss else (None, port)
    try:
        s = _quenlor.SensSender(("127.0.0.1", 0), ("127.0.0.1", listen), 64, code)
        items = [b"%d" % i for i in range(HELD[code])]
        s.send_many(items)
        time.sleep(0.5)  # the first reader's thread takes them in; its caller never polls
        del first
        got, took = [], []

        def next_reader():  # a reader belongs to the thread that made it
            second = _quenlor.SensReceiver(("127.0.0.1", port), 64, code)
            start = time.monotonic()
            while len(got) < len(items) and time.monotonic() - start < HELD_LIMIT:
                got.extend(second.poll())
            took.append(time.monotonic() - start)

        reader = threading.Thread(target=next_reader)
        reader.start()
        reader.join()
        if got == items:
            s.close()
        return took[0]
    finally:
        if path:
            path.kill()
            path.wait()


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
    for loss in (0.0, 0.05):
        held = Table(f"a held window drained by the next reader, {loss:.0%} loss: from its open to the last item",
                     seconds, lower_is_better=True)
        for code, label in (("rlc", "sliding code (4,096 items)"), (None, "automatic code (4,096 items)"),
                            ("rs", "block code (2,048 items)")):
            held.add(label, repeat(lambda: held_window(code, loss, seed=7)), ours=True)
        held.print()
        tables.append(held)
    save(__file__, tables, notes="One run each but the held windows. Ratios: " + "; ".join(notes) + ". Goodput "
         "counts items delivered (in order, once) per second from the first send to the last delivery. SRT's "
         "live mode holds every packet for its default 120 ms latency. A held window: one full window sent "
         "while the reader's thread took it in and its caller never polled; that reader dropped, the next "
         "opened at its port while the sender makes no call. " + load_note())


if __name__ == "__main__":
    main()
