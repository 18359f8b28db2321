"""The wait calibration across processes: one process measures and writes the
cache files, the next reads them without measuring, and its waits get the
calibrated spin. Calibration is off for every other test (see conftest)."""
import json
import os

import pytest

from conftest import run_python

# A child that turns calibration on, holds the machine's load steady at 10 %
# (band "under-25"), lets its first wait's lookup start the calibration and
# reports once band "under-25" of class "all" is settled (or its intrinsics failed).
# Its lookups go on meanwhile, as waits would: they follow the load.
CHILD = """
import json, sys, time
import _quenlor_testbind as tb
assert tb.calibration_steady_load(0.1, 8)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    tb.park_spin(False)
    state = json.loads(tb.calibration_state())
    if state["published"] and state["classes"] and state["classes"][0]["intrinsic"] == "failed":
        break  # no band is attempted
    if (state["published"] and state["band"] == 0 and state["classes"]
            and state["classes"][0]["bands"][0] in ("done", "failed")):
        break
    time.sleep(0.02)
print(json.dumps({"state": state, "local": tb.park_spin(False), "cross": tb.park_spin(True),
                  "default": tb.default_spin()}))
"""


def calibrate(runtime_dir):
    env = {"QUENLOR_WAIT_CALIBRATION": "on", "XDG_RUNTIME_DIR": runtime_dir}
    return json.loads(run_python(CHILD, timeout=90, env=env).stdout)


def expected_spin(cell, default):
    return default if cell is None else cell


def test_second_process_reads_the_files_and_its_waits_use_them(tmp_path):
    # A busy machine may scatter the windows of a band; a fresh try is allowed.
    for attempt in range(3):
        runtime = tmp_path / f"run{attempt}"
        runtime.mkdir()
        first = calibrate(str(runtime))
        all_class = first["state"]["classes"][0]
        if all_class["bands"][0] == "done":
            break
    if all_class["intrinsic"] == "failed":
        message = all_class["reason"] or ""
    else:
        message = (all_class["messages"][0] or "") if all_class["bands"][0] == "failed" else ""
    slow_spin = message.startswith("the spin wake ") and " lies outside 1 to " in message
    if "the windows spread" in message or slow_spin:
        # A band (or the intrinsics before it) refused in every try for what a busy or
        # shared machine does to timings, windows scattered or a spin wake past the
        # millisecond a wake may take (the spinning waiter kept from its processor), is
        # the calibration doing its job. The load average cannot tell such a machine: it
        # lags, and misses the time a virtual machine's host takes.
        pytest.skip(f"timings too scattered to measure (load {os.getloadavg()[0]:.1f}): {message}")
    assert first["state"]["failure"] is None
    assert all_class["name"] == "all"
    assert all_class["intrinsic"] == "ready", all_class["reason"]
    assert all_class["origin"] == "measured and saved"
    assert all_class["bands"][0] == "done", all_class["messages"][0]
    assert all_class["from_cache"][0] is False

    cache = runtime / "quenlor"
    assert first["state"]["cache_dir"] == str(cache)
    assert sorted(os.listdir(cache)) == ["wait-all-band-under-25.txt", "wait-all-intrinsic.txt"]
    for name in os.listdir(cache):
        assert os.stat(cache / name).st_mode & 0o777 == 0o600
    band_text = (cache / "wait-all-band-under-25.txt").read_text()
    assert band_text.startswith("quenlor-wait 3\ncpu ")
    assert "\nrecord band under-25\nspin " in band_text
    stamps = {name: os.stat(cache / name).st_mtime_ns for name in os.listdir(cache)}

    # The first process's own waits already use what it measured.
    assert first["local"] == expected_spin(all_class["local"][0], first["default"])
    assert first["cross"] == expected_spin(all_class["cross_process"][0], first["default"])

    second = calibrate(str(runtime))
    again = second["state"]["classes"][0]
    assert again["origin"] == "read from cache"
    assert again["bands"][0] == "done"
    assert again["from_cache"][0] is True
    assert second["state"]["notes"] == []
    assert {name: os.stat(cache / name).st_mtime_ns for name in os.listdir(cache)} == stamps
    # The same files give the same spins, and the waits get them.
    assert again["local"][0] == all_class["local"][0]
    assert again["cross_process"][0] == all_class["cross_process"][0]
    assert second["local"] == expected_spin(again["local"][0], second["default"])
    assert second["cross"] == expected_spin(again["cross_process"][0], second["default"])


def test_calibration_off_starts_nothing(tmp_path):
    code = """
import json, _quenlor_testbind as tb
spin = tb.park_spin(True)
print(json.dumps({"state": json.loads(tb.calibration_state()), "spin": spin, "default": tb.default_spin()}))
"""
    env = {"QUENLOR_WAIT_CALIBRATION": "off", "XDG_RUNTIME_DIR": str(tmp_path)}
    out = json.loads(run_python(code, env=env).stdout)
    assert out["state"] == {"started": False}
    assert out["spin"] == out["default"]
    assert os.listdir(tmp_path) == []


def test_a_process_that_waited_forks_without_the_multithreaded_warning(tmp_path):
    # The calibration's thread ends once its measurement is done (the first one, then
    # the band's, started by a wait that saw the band wanting it), while the waits'
    # lookups go on following the load: a fork afterwards finds one thread, and warns
    # of none. (The lookups are those of the test module, whose calibration is held
    # to a steady load; a wait of _quenlor makes the same lookup.)
    code = """
import json, os, time, warnings
import _quenlor_testbind as tb
assert tb.calibration_steady_load(0.1, 8)
threads = lambda: len(os.listdir("/proc/self/task"))
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    tb.park_spin(True)
    state = json.loads(tb.calibration_state())
    first = (state.get("classes") or [{}])[0]
    settled = first.get("intrinsic") == "failed" or first.get("bands", [""])[0] in ("done", "failed")
    if state.get("published") and state["band"] == 0 and settled and threads() == 1:
        break
    time.sleep(0.005)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    pid = os.fork()
    if pid == 0:
        # The child waits on as its parent did, with no thread of the parent's.
        spin = tb.park_spin(True)
        os._exit(0 if threads() == 1 and spin == tb.park_spin(True) else 1)
    _, status = os.waitpid(pid, 0)
print(json.dumps({"state": state, "threads": threads(), "status": status,
                  "warnings": [str(w.message) for w in caught]}))
"""
    env = {"QUENLOR_WAIT_CALIBRATION": "on", "XDG_RUNTIME_DIR": str(tmp_path)}
    out = json.loads(run_python(code, timeout=90, env=env).stdout)
    assert out["state"]["published"] and out["state"]["band"] == 0, out["state"]
    assert out["threads"] == 1
    assert out["warnings"] == []
    assert out["status"] == 0
