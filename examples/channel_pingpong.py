"""Two processes exchanging items through a Channel.

This process sends requests; an echo process (this same file, started with
--echo) answers every one. Printed: items per second one way, with single and
with batched calls, and the round trip of one item there and back.

    python examples/channel_pingpong.py
"""
import os
import subprocess
import sys
import tempfile
import time

import _quenlor

CAPACITY = 4096
PATIENCE = 10  # seconds any single wait may take before the demo gives up
ONE_WAY = 1_000_000
TIMED = 200_000
ROUND_TRIPS = 10_000
DONE = b"done"


def received(item: bytes | None) -> bytes:
    """The answer of a timed receive, which times out only when the other process is gone."""
    if item is None:
        raise SystemExit("the other process stopped answering")
    return item


def sent(ok: bool) -> int:
    """The answer of a timed send: 1, or the end of the demo when the other process is gone."""
    if not ok:
        raise SystemExit("the other process stopped answering")
    return 1


def echo(directory: str) -> None:
    """The other process: attach to both channels, answer what comes."""
    requests = _quenlor.Channel.open(os.path.join(directory, "requests"), CAPACITY)
    replies = _quenlor.Channel.open(os.path.join(directory, "replies"), CAPACITY)
    # Every send wakes a receiver parked in recv_for, in whichever process,
    # and every receive a sender parked in send_for on a full ring.
    while True:
        # One-way runs: count until told how many should have come.
        counted = 0
        while True:
            got = requests.recv_many(1024) or [received(requests.recv_for(PATIENCE))]
            if got and got[-1].startswith(DONE):
                counted += len(got) - 1
                break
            counted += len(got)
        expected = int(got[-1][len(DONE):])
        sent(replies.send_for(str(counted).encode(), PATIENCE))
        if expected == 0:
            break
    # Round trips: send every item back.
    while (item := received(requests.recv_for(PATIENCE))) != DONE:
        sent(replies.send_for(item, PATIENCE))


def one_way(requests: _quenlor.Channel, replies: _quenlor.Channel, count: int, batched: bool) -> float:
    item = b"x" * 16
    start = time.perf_counter()
    if batched:
        batch = [item] * 256
        for first in range(0, count, len(batch)):
            run = batch[: min(len(batch), count - first)]
            went = requests.send_many(run)
            while went < len(run):  # a short answer: the ring is full for now
                more = requests.send_many(run[went:])
                if more == 0:
                    more = sent(requests.send_for(run[went], PATIENCE))  # wait for room
                went += more
    else:
        send_for = requests.send_for
        for _ in range(count):
            sent(send_for(item, PATIENCE))
    sent(requests.send_for(DONE + str(count).encode(), PATIENCE))
    counted = int(received(replies.recv_for(PATIENCE)))
    elapsed = time.perf_counter() - start
    assert counted == count, (counted, count)
    return count / elapsed


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--echo":
        return echo(sys.argv[2])
    directory = tempfile.mkdtemp(prefix="quenlor-demo-")
    requests = _quenlor.Channel(os.path.join(directory, "requests"), CAPACITY)
    replies = _quenlor.Channel(os.path.join(directory, "replies"), CAPACITY)
    other = subprocess.Popen([sys.executable, __file__, "--echo", directory])
    try:
        print(f"Channel between two processes ({_quenlor.Channel.max_item_size}-byte items at most; 16 here)")
        rate = one_way(requests, replies, ONE_WAY, batched=True)
        print(f"  one way, send_many/recv_many:  {rate / 1e6:6.2f} million items per second")
        rate = one_way(requests, replies, TIMED, batched=False)
        print(f"  one way, send_for per item:    {rate / 1e6:6.2f} million items per second")
        sent(requests.send_for(DONE + b"0", PATIENCE))
        received(replies.recv_for(PATIENCE))

        times = []
        for i in range(ROUND_TRIPS):
            item = i.to_bytes(4, "little")
            start = time.perf_counter()
            requests.send(item)
            back = received(replies.recv_for(PATIENCE))
            times.append(time.perf_counter() - start)
            assert back == item, (back, item)
        sent(requests.send_for(DONE, PATIENCE))
        times.sort()
        print(f"  round trip, send + recv_for:   median {times[len(times) // 2] * 1e6:.1f} us, "
              f"99th percentile {times[int(len(times) * 0.99)] * 1e6:.1f} us")
        if other.wait(30) != 0:
            raise SystemExit("the echo process failed")
    finally:
        other.kill()
        for name in os.listdir(directory):
            os.remove(os.path.join(directory, name))
        os.rmdir(directory)


if __name__ == "__main__":
    main()
