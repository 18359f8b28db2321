"""One held window drained by the next reader, with the classes of whichever build
PYTHONPATH names: bench/sens_link.py runs it once per build and case, since two builds
of _quenlor cannot be imported into one interpreter.

    PYTHONPATH=<build>/python python bench/_held_window.py CODE LOSS SEED LIMIT

CODE is rlc, rs or auto. One full window of the code is sent while the first reader's
thread takes it in and its caller never polls; that reader is dropped and the next
opens at its port while the sender makes no call. Prints one JSON line: the seconds
from the next reader's open to its last item of the window (LIMIT when it has not got
them all by then), whether it got them all, and the sender's close() error, if any."""
import json
import sys
import threading
import time

import _quenlor

from _link_relay import relay

# A full window of each code: what one thread may send ahead of its poll.
HELD = {"rlc": 4096, "auto": 4096, "rs": 2048}


def held_window(code, loss, seed, limit):
    kind = None if code == "auto" else code
    first = _quenlor.SensReceiver(("127.0.0.1", 0), 64, kind)
    port = first.local_addr[1]
    path, listen = relay(port, loss, seed) if loss else (None, port)
    try:
        s = _quenlor.SensSender(("127.0.0.1", 0), ("127.0.0.1", listen), 64, kind)
        items = [b"%d" % i for i in range(HELD[code])]
        s.send_many(items)
        time.sleep(0.5)  # the first reader's thread takes them in; its caller never polls
        del first
        got, took = [], []

        def next_reader():  # a reader belongs to the thread that made it
            second = _quenlor.SensReceiver(("127.0.0.1", port), 64, kind)
            start = time.monotonic()
            while len(got) < len(items) and time.monotonic() - start < limit:
                got.extend(second.poll())
            took.append(min(time.monotonic() - start, limit))

        reader = threading.Thread(target=next_reader)
        reader.start()
        reader.join()
        drained, close_error = got == items, None
        if drained:
            try:
                s.close()
            except OSError as e:
                close_error = str(e)
        return {"seconds": took[0], "drained": drained, "close_error": close_error}
    finally:
        if path:
            path.kill()
            path.wait()


if __name__ == "__main__":
    code, loss, seed, limit = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    print(json.dumps(held_window(code, loss, seed, limit)), flush=True)
