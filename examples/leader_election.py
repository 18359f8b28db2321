"""Leader election with a killed leader: three candidate processes try for the role every
10 ms and the leader beats; the parent ticks the epoch as a watchdog, kills the leader with
SIGKILL, and watches another candidate take the role once the dead one's beats lie more
than the grace (3 epochs) behind.

    python examples/leader_election.py
"""
import os
import tempfile
import time

import _quenlor
from _processes import started

CANDIDATES = 3
ROUND = 0.01  # seconds between a candidate's tries, and between the watchdog's ticks
PATIENCE = 10.0  # seconds the parent waits for a leader before it gives up


def candidate(path: str) -> None:
    election = _quenlor.LeaderElection.open(path)
    while True:  # until killed by the parent
        if election.try_claim(grace_epochs=3):
            election.beat()  # the leader's work would go here, with a beat per round
        time.sleep(ROUND)


def wait_for_leader(election: _quenlor.LeaderElection, other_than: int | None) -> int:
    """The leader's pid once there is one other than `other_than`; the parent ticks the epoch
    meanwhile, which is what lets a dead leader's claim age out."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        election.tick_epoch()
        leader = election.leader
        if leader is not None and leader != other_than:
            return leader
        time.sleep(ROUND)
    raise SystemExit("no leader took the role in time")


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="quenlor-election-") as directory:
        path = os.path.join(directory, "election")
        election = _quenlor.LeaderElection(path)
        with started(candidate, [(path,)] * CANDIDATES) as procs:  # killed when the block ends
            first = wait_for_leader(election, None)
            term = election.term
            print(f"leader election: process {first} leads (term {term}); killing it")
            next(p for p in procs if p.pid == first).kill()
            second = wait_for_leader(election, first)
            assert election.term > term
            print(f"leader election: process {second} took over (term {election.term})")


if __name__ == "__main__":
    main()
