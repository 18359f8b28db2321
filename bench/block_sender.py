"""Processor time per item of the link's block-code sender (64-byte items, k = 8,
r = 2) against ISA-L, Intel's erasure-code library, which a C programmer would
pick to build the same thing. Two measurements: the whole sending end, to a
counting sink on loopback that acknowledges every 32 blocks, against a loop that
encodes the same blocks with ISA-L and sends the same datagrams; and the sender's
state alone (framing, parity, holding, release) against ISA-L encoding the same
blocks and nothing else. The native part runs build/bench/block_sender."""
import pathlib
import subprocess

import _quenlor
from _table import Table, save


def nanoseconds(value):
    return f"{value:,.0f} ns"


def main():
    binary = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "block_sender"
    out = subprocess.run([str(binary)], check=True, capture_output=True, text=True, timeout=600).stdout
    figures = {}
    for line in out.splitlines():
        what, codec, ns = line.split("\t")
        figures.setdefault((what, codec), []).append(float(ns))
    tables = []
    for what, title, ours, peer in (
            ("send", "Block-code sending end, 64-byte items, k=8 r=2, to a counting sink (processor time per item)",
             "RsLink.send", "ISA-L encode + sendto of the same datagrams"),
            ("encode", "Block-code sender state alone, 64-byte items, k=8 r=2 (processor time per item)",
             "rs_push_item (framing, parity, holding)", "ISA-L encoding the same blocks alone")):
        table = Table(title, nanoseconds, lower_is_better=True)
        table.add(ours, figures[(what, "quenlor")], ours=True)
        if (what, "isa-l") in figures:
            table.add(peer, figures[(what, "isa-l")])
            ratio = sorted(figures[(what, "quenlor")])[len(figures[(what, "quenlor")]) // 2] / \
                sorted(figures[(what, "isa-l")])[len(figures[(what, "isa-l")]) // 2]
            print(f"{what}: ours / ISA-L = {ratio:.2f}")
        table.print()
        tables.append(table)
    save(__file__, tables, notes="The sending end's figure includes what a real sender does per item: the "
                                 "path report every 20 ms, reading control frames and releasing acknowledged "
                                 "blocks; the ISA-L loop only encodes and sends.")


if __name__ == "__main__":
    main()
