"""The sliding-code link end to end: the sender and the receiver (the native
driver build/bench/rlc_link, both ends in one process) with the seeded
impairment relay between them, as separate processes. All scenarios run at
once, so the whole file takes about as long as its slowest run."""
import json
import pathlib
import socket
import subprocess
import sys
import time

import pytest

import _quenlor

RELAY = pathlib.Path(__file__).with_name("udp_relay.py")
DRIVER = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "rlc_link"
MIXED = ["--reorder", "0.01", "--duplicate", "0.01"]

# Each run's items span about 15 of the sender's 4,096-item windows, half of
# them past the wrap for "across 2^32", and draw thousands of losses to repair
# and (at 5,000 a second) tens of thousands of forged datagrams; the Python
# relays' time grows with the count, which the tests need no more of.
ITEMS = 60_000

# name: (driver arguments, relay impairments)
SCENARIOS = {
    "bernoulli 1%": (["--items", str(ITEMS)], ["--loss", "0.01", *MIXED]),
    "bernoulli 5%": (["--items", str(ITEMS)], ["--loss", "0.05", *MIXED]),
    "bursts 5%": (["--items", str(ITEMS)],
                  ["--burst-enter", "0.0125", "--burst-leave", "0.25", "--burst-loss", "1", *MIXED]),
    "across 2^32": (["--items", str(ITEMS), "--start", str(2**32 - ITEMS // 2)], ["--loss", "0.05", *MIXED]),
    "forged traffic": (["--items", str(ITEMS), "--forge"], ["--loss", "0.01", "--forge", "0.01", *MIXED]),
}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The runs' bound only ends a hung run: the five runs together (the relays are
# Python) have taken under a minute on eight busy cores and two minutes on two.
SECONDS = 420
# The runs start in the module's fixture, whose wait counts toward the first test's
# time: every test of this file is given the runs' own bound, past the suite's.
pytestmark = pytest.mark.timeout(SECONDS + 60)


class Run:
    def __init__(self, seed, driver_args, relay_args, seconds=SECONDS):
        self.driver = subprocess.Popen([str(DRIVER), "--check", "--seconds", str(seconds), *driver_args],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(self.driver.stdout.readline().split()[1])
        listen = f"127.0.0.1:{free_port()}"
        self.relay = subprocess.Popen([sys.executable, str(RELAY), "--listen", listen,
                                       "--target", f"127.0.0.1:{port}", "--seed", str(seed),
                                       "--seconds", str(seconds + 10), *relay_args],
                                      stdout=subprocess.PIPE, text=True)
        assert self.relay.stdout.readline().startswith("relaying")
        self.driver.stdin.write(listen + "\n")
        self.driver.stdin.flush()

    def result(self, timeout):
        try:
            out, _ = self.driver.communicate(timeout=timeout)
        finally:
            self.driver.kill()
            self.relay.kill()
            self.relay.wait()
        return json.loads(out.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def results():
    if not DRIVER.exists():
        pytest.skip("the link driver is not built")
    runs = {name: Run(seed, *args) for seed, (name, args) in enumerate(SCENARIOS.items(), start=3)}
    deadline = time.monotonic() + SECONDS + 20
    return {name: run.result(max(1, deadline - time.monotonic())) for name, run in runs.items()}


@pytest.mark.parametrize("name", SCENARIOS)
def test_every_item_arrives_once_in_order(results, name):
    r = results[name]
    assert (r["delivered"], r["errors"], r["send_failed"]) == (r["items"], 0, False), r


def test_repairs_rebuild_lost_items_also_after_the_wrap(results):
    for name in ("bernoulli 5%", "across 2^32"):
        assert results[name]["rebuilt"] > 100, results[name]
    assert results["across 2^32"]["rebuilt_after_wrap"] > 100, results["across 2^32"]


def test_forged_datagrams_leave_the_stream_whole_and_draw_little(results):
    r = results["forged traffic"]
    assert r["forged_datagrams"] > 1000, r
    # Nothing the forgers did grew the receiver: few sessions and checks, a
    # window's worth of symbols. The forgers start with the sender, so on a
    # loaded machine one of them can speak first and be taken in as the first
    # sender (on the unproven budget, until it lapses); the real sender is then
    # the second. Random session ids beyond that are never admitted.
    assert r["max_sessions"] <= 2 and r["max_path_checks"] <= 64 and r["max_held"] <= 8192, r
    # What came back to the forged sources stays within three times what they sent.
    assert r["forged_answered"] <= 3 * r["forged_sent"], r
