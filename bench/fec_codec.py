"""Erasure-code throughput of the link's Reed-Solomon codec on 1,400-byte shards
(the size of one datagram), beside ISA-L (Intel's C library, the fastest a C
programmer would pick) and zfec (what a Python programmer would pick): encoding
a block of k data shards into r parity shards, and rebuilding two lost data
shards. Figures are megabytes of data per second, median of 7 runs with their
spread; the native part runs build/bench/fec_codec."""
import pathlib
import subprocess
import time

import _quenlor
from _table import Table, save

SHARD = 1400
REPEATS = 7


def native_rates():
    """{(what, codec): [MB/s per repeat]} from the native benchmark."""
    binary = pathlib.Path(_quenlor.__file__).resolve().parent.parent / "bench" / "fec_codec"
    out = subprocess.run([str(binary)], check=True, capture_output=True, text=True, timeout=600).stdout
    rates, kernel = {}, "?"
    for line in out.splitlines():
        if line.startswith("# kernel"):
            kernel = line.split("\t", 1)[1]
            continue
        codec, what, figures = line.split("\t")
        rates[(what, codec)] = [float(x) for x in figures.split(",")]
    return rates, kernel


def zfec_rates(k, r):
    """zfec's encode and two-shard recovery, measured like the native ones."""
    try:
        import zfec
    except ImportError:
        return {}
    import random

    rnd = random.Random(1)
    data = [bytes(rnd.getrandbits(8) for _ in range(SHARD)) for _ in range(k)]
    encoder, decoder = zfec.Encoder(k, k + r), zfec.Decoder(k, k + r)
    parity_nums = list(range(k, k + r))
    parity = encoder.encode(data, parity_nums)
    lost = {0, k // 2}
    nums = [i for i in range(k + r) if i not in lost][:k]
    blocks = [data[i] if i < k else parity[i - k] for i in nums]

    def measure(body):
        rates = []
        for _ in range(REPEATS):
            calls, start = 0, time.perf_counter()
            while (now := time.perf_counter()) - start < 0.15:
                for _ in range(16):
                    body()
                calls += 16
            rates.append(calls * k * SHARD / (now - start) / 1e6)
        return rates

    shape = f"k={k} r={r}"
    return {
        (f"encode {shape}", "zfec"): measure(lambda: encoder.encode(data, parity_nums)),
        (f"recover 2 of {shape}", "zfec"): measure(lambda: decoder.decode(blocks, nums)),
    }


def megabytes(value):
    return f"{value:,.0f} MB/s"


def main():
    rates, kernel = native_rates()
    for k, r in ((8, 2), (32, 8)):
        rates.update(zfec_rates(k, r))
    tables = []
    for what in dict.fromkeys(w for w, _ in rates):
        table = Table(f"Reed-Solomon {what}, {SHARD}-byte shards (data per second)", megabytes)
        table.add("quenlor", rates[(what, "quenlor")], ours=True)
        for peer, label in (("isa-l", "ISA-L"), ("zfec", "zfec")):
            if (what, peer) in rates:
                table.add(label, rates[(what, peer)])
        table.print()
        tables.append(table)
    save(__file__, tables, notes=(
        f"Our multiply kernel here: {kernel}. k data shards, r parity shards; recovery rebuilds two "
        "lost data shards. ISA-L's recovery inverts the survivors' matrix and builds its tables on "
        "every call, as its own example does; for k = 32 that set-up dominates."))


if __name__ == "__main__":
    main()
