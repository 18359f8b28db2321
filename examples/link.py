"""The link between two processes: a reader process listens on a UDP port of the loopback
address, this process sends it 20,000 items of 1 to 1,200 bytes through a SensSender, and
the reader checks that every item arrived once, in order and whole. `close` returns once
the reader has acknowledged every item.

    python examples/link.py
"""
import multiprocessing
import multiprocessing.connection
import time
import zlib

import _quenlor

ITEMS = 20_000
MAX_ITEM = 1200  # the same at both ends
PATIENCE = 30.0


def item(i: int) -> bytes:
    body = i.to_bytes(4, "little") * (1 + i % (MAX_ITEM // 4))
    return body[: 1 + i % MAX_ITEM]


def read(answers: multiprocessing.connection.Connection) -> None:
    reader = _quenlor.SensReceiver(("127.0.0.1", 0), MAX_ITEM)  # port 0: the system picks one
    answers.send(reader.local_addr[1])
    got, checksum = 0, 0
    deadline = time.monotonic() + PATIENCE
    while got < ITEMS and time.monotonic() < deadline:
        for payload in reader.poll():  # [] is an ordinary answer: nothing ready yet
            assert payload == item(got), f"item {got} arrived wrong"
            checksum = zlib.crc32(payload, checksum)
            got += 1
        if got < ITEMS:
            time.sleep(0.0005)
    answers.send((got, checksum))
    answers.recv()  # the sender has closed: the reader may go


def main() -> None:
    spawn = multiprocessing.get_context("spawn")
    ours, theirs = spawn.Pipe()
    other = spawn.Process(target=read, args=(theirs,))
    other.start()
    try:
        if not ours.poll(PATIENCE):
            raise SystemExit("the reader did not start")
        port = ours.recv()
        sender = _quenlor.SensSender(("127.0.0.1", 0), ("127.0.0.1", port), MAX_ITEM)
        start = time.monotonic()
        items = [item(i) for i in range(ITEMS)]
        for first in range(0, ITEMS, 256):
            sender.send_many(items[first:first + 256])
        sender.close()  # waits until the reader has acknowledged every item
        elapsed = time.monotonic() - start
        if not ours.poll(PATIENCE):
            raise SystemExit("the reader did not answer")
        got, checksum = ours.recv()
        ours.send("done")
        expected = 0
        for payload in items:
            expected = zlib.crc32(payload, expected)
        assert (got, checksum) == (ITEMS, expected), (got, ITEMS)
        print(f"link: {got} items delivered in order in {elapsed:.2f} s on the {sender.code} code")
        other.join(PATIENCE)
    finally:
        other.kill()


if __name__ == "__main__":
    main()
