"""Consistent snapshot reads under writers: eight accounts in a VersionedSlab, two writer
processes moving money between them, two reader processes summing all eight under a pin.
Each transfer writes both accounts at one epoch (a ticket), published at once, so every
pinned read sees the total the accounts started with, whatever the writers do meanwhile.

Writers of a ticket take turns under an RWLock: tickets on a slot must be set in the order
they were claimed (a late one is refused), and the lock keeps claim, sets and publish of
one transfer together. A slot keeps four versions: when readers still pin all of them, the
write is refused ("Pinned"), the writer takes its half-made change back with void_epoch and
tries again.

    python examples/snapshot_reads.py
"""
import os
import random
import tempfile
import time

import _quenlor
from _processes import started, join_all

ACCOUNTS, START = 8, 100
TRANSFERS = 500  # per writer
READS = 500  # per reader
PATIENCE = 10.0


def open_slab(directory: str) -> _quenlor.VersionedSlab:
    return _quenlor.VersionedSlab.open(os.path.join(directory, "accounts"), ACCOUNTS,
                                       os.path.join(directory, "epochs"))


def balance(value: bytes | None) -> int:
    assert value is not None
    return int.from_bytes(value, "little", signed=True)


def transfer(slab: _quenlor.VersionedSlab, epochs: _quenlor.Epochs, a: int, b: int, amount: int) -> bool:
    """Move `amount` from account a to b at one epoch; False when a slot's kept versions were
    all still pinned, in which case nothing moved."""
    slot, epoch = epochs.claim_ticket()  # the change is invisible ...
    try:
        slab.set_at(a, (balance(slab.get(a)) - amount).to_bytes(8, "little", signed=True), epoch)
        slab.set_at(b, (balance(slab.get(b)) + amount).to_bytes(8, "little", signed=True), epoch)
        return True
    except OSError as e:
        if "Pinned" not in str(e):
            raise
        slab.void_epoch(epoch)  # take back what this ticket wrote before it is published
        return False
    finally:
        epochs.publish_ticket(slot)  # ... until published: both accounts at once


def writer(directory: str, seed: int) -> None:
    slab = open_slab(directory)
    epochs = _quenlor.Epochs.open(os.path.join(directory, "epochs"), 16)
    lock = _quenlor.RWLock.open(os.path.join(directory, "writers"))
    rng = random.Random(seed)
    for _ in range(TRANSFERS):
        a, b = rng.sample(range(ACCOUNTS), 2)
        amount = rng.randrange(1, 10)
        deadline = time.monotonic() + PATIENCE
        while True:
            hold = lock.write_for(PATIENCE)
            if hold is None:
                raise SystemExit("writer: the lock was not given back in time")
            with hold:
                if transfer(slab, epochs, a, b, amount):
                    break
            if time.monotonic() > deadline:
                raise SystemExit("writer: the readers kept every version pinned")
            time.sleep(0.0001)  # readers hold a slot's versions: let them give their pins back


def reader(directory: str) -> None:
    slab = open_slab(directory)
    for _ in range(READS):
        with slab.pin() as pin:  # one epoch for the whole block
            total = sum(balance(v) for v in pin.get_many(list(range(ACCOUNTS))))
        assert total == ACCOUNTS * START, total


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="quenlor-snapshot-") as directory:
        slab = _quenlor.VersionedSlab(os.path.join(directory, "accounts"), ACCOUNTS,
                                      os.path.join(directory, "epochs"))
        _quenlor.RWLock(os.path.join(directory, "writers"))
        for account in range(ACCOUNTS):
            slab.set(account, START.to_bytes(8, "little", signed=True))
        with started(writer, [(directory, seed) for seed in range(2)]) as writers, \
                started(reader, [(directory,)] * 2) as readers:
            join_all(writers + readers, timeout=60)
        balances = [balance(slab.get(a)) for a in range(ACCOUNTS)]
        assert sum(balances) == ACCOUNTS * START
        print(f"snapshot reads: {2 * TRANSFERS} transfers, {2 * READS} pinned sums all {ACCOUNTS * START}; "
              f"balances now {balances}")


if __name__ == "__main__":
    main()
