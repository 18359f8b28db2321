"""The sliding-code link end to end against SRT (Debian's srt-tools, live mode
with its defaults), both through the same seeded impairment relay on loopback
at 0%, 1% and 5% loss: goodput and the 99th-percentile latency of 64-byte
items offered at a fixed rate. Ours runs build/bench/rlc_link (sender and
receiver in one process); SRT runs two srt-live-transmit processes, fed and
drained over plain UDP by the same driver."""
import shutil
import subprocess

from _link_relay import BENCH_BIN, finish, relay
from _link_relay import srt as srt_pair
from _table import REPEATS, Table, per_second, save, seconds

DRIVER = BENCH_BIN / "rlc_link"
ITEMS, RATE = 100_000, 20_000
LOSSES = (0.0, 0.01, 0.05)


def ours(loss, seed):
    driver = subprocess.Popen([str(DRIVER), "--items", str(ITEMS), "--rate", str(RATE), "--size", "64"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(driver.stdout.readline().split()[1])
    r, listen = relay(port, loss, seed)
    driver.stdin.write(f"127.0.0.1:{listen}\n")
    driver.stdin.flush()
    return finish(driver, r)


def srt(loss, seed):
    return srt_pair(ITEMS, RATE, loss, seed)


def main():
    if shutil.which("srt-live-transmit") is None:
        print("rlc_link: srt-live-transmit is not installed (apt install srt-tools); SRT rows left out")
    tables, notes = [], []
    for loss in LOSSES:
        runs = {"ours": [], "srt": []}
        for i in range(REPEATS):
            runs["ours"].append(ours(loss, seed=i + 1))
            if shutil.which("srt-live-transmit"):
                runs["srt"].append(srt(loss, seed=i + 1))
        good = Table(f"goodput of 64-byte items offered at {RATE // 1000} k/s, {loss:.0%} loss", per_second)
        late = Table(f"99th-percentile item latency, {loss:.0%} loss", seconds, lower_is_better=True)
        good.add("sliding-code link", [r["items_per_s"] for r in runs["ours"]], ours=True)
        late.add("sliding-code link", [r["p99_us"] / 1e6 for r in runs["ours"]], ours=True)
        if runs["srt"]:
            good.add("SRT (srt-live-transmit, live mode)", [r["items_per_s"] for r in runs["srt"]])
            late.add("SRT (srt-live-transmit, live mode)", [r["p99_us"] / 1e6 for r in runs["srt"]])
            med = lambda rs, k: sorted(r[k] for r in rs)[len(rs) // 2]
            g = med(runs["ours"], "items_per_s") / max(med(runs["srt"], "items_per_s"), 1e-9)
            p = med(runs["ours"], "p99_us") / max(med(runs["srt"], "p99_us"), 1e-9)
            lost = sum(r["items"] - r["delivered"] for r in runs["srt"])
            line = (f"{loss:.0%} loss: goodput ours/SRT {g:.2f}, p99 latency ours/SRT {p:.2g}; "
                    f"items SRT lost in all runs: {lost}")
            print(line, flush=True)
            notes.append(line)
        for t in (good, late):
            t.print()
            tables.append(t)
    save(__file__, tables, notes="Ratios of the medians: " + "; ".join(notes) + ". Goodput counts items "
         "delivered (in order, once) per second from the first send to the last delivery. SRT's live mode "
         "holds every packet for its default 120 ms latency.")


if __name__ == "__main__":
    main()
