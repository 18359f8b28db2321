"""Cross-process wake-to-run latency through a file-backed waker table (default
spin and parking at once), and the cost of a wake with nobody parked. The
measurement is native: this runs build/bench/waker_wake."""
import pathlib
import subprocess

import _quenlor


def main():
    binary = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "waker_wake"
    if not binary.exists():
        print(f"{binary} is not built (make build)")
        return
    subprocess.run([str(binary)], check=True, timeout=600)


if __name__ == "__main__":
    main()
