"""Items per second through the link's sliding-code sender against a plain loop
of UDP sends of the same datagrams: 64-byte items to a counting sink on
loopback. The sender's figure includes a repair datagram after every fourth
item and keeping every item until the sink acknowledges it. The native part
runs build/bench/rlc_sender."""
import pathlib
import subprocess

import _quenlor
from _table import REPEATS, Table, per_second, save


def main():
    binary = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "rlc_sender"
    rates = {"offer": [], "plain": []}
    for _ in range(REPEATS):
        out = subprocess.run([str(binary)], check=True, capture_output=True, text=True, timeout=120).stdout
        for line in out.splitlines():
            what, rate = line.split()
            rates[what].append(float(rate))
    table = Table("64-byte items sent on loopback", per_second)
    table.add("sliding-code sender (offer)", rates["offer"], ours=True)
    table.add("plain UDP sends of the same datagrams", rates["plain"])
    table.print()
    save(__file__, [table], notes="A repair goes out after every fourth item, so the sender writes 1.25 "
                                  "datagrams per item where the plain loop writes one.")


if __name__ == "__main__":
    main()
