"""Cross-process wake-to-run latency through a file-backed waker table (default
spin, parking at once, and the waiter's sequence with the setting the waits
look up), and the cost of a wake with nobody parked. The measurement is
native: this runs build/bench/waker_wake twice, with the wait calibration off
and on, so the two looked-up settings can be compared."""
import os
import pathlib
import subprocess

import _quenlor


def main():
    binary = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "waker_wake"
    if not binary.exists():
        print(f"{binary} is not built (make build)")
        return
    for calibration in ("off", "on"):
        print(f"-- QUENLOR_WAIT_CALIBRATION={calibration}", flush=True)
        env = {**os.environ, "QUENLOR_WAIT_CALIBRATION": calibration}
        subprocess.run([str(binary)], check=True, timeout=600, env=env)


if __name__ == "__main__":
    main()
