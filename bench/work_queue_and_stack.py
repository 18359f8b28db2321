"""WorkQueue and Stack against what a Python program would use instead, side by side.

Handing out work: one owner process and 4 thief processes. The owner puts 16-byte tasks in
and, whenever the WorkQueue is full, takes one back from its own end and does it itself;
the thieves take tasks until the owner is done and nothing is left. The peers are the
queues a Python program would share between the same five processes for this: a
multiprocessing.Queue and a multiprocessing.SimpleQueue (there the owner only puts, the
four others get), and faster-fifo when it is installed.

A shared stack: 4 processes each push an 8-byte item and pop one, over and over, on one
Stack, against a list in a multiprocessing.Manager (append and pop, the shared last-in
first-out a Python program reaches for) and a multiprocessing.Queue (put and get).

    python bench/work_queue_and_stack.py      # about half a minute
    QUENLOR_BENCH_SCALE=0.2 python ...        # shorter runs
"""
import multiprocessing as mp
import os
import sys
import tempfile
import time

import _quenlor
from _table import Table, per_second, repeat, save

try:
    import faster_fifo
except ImportError:  # installed by `make bench` (bench/requirements.txt)
    faster_fifo = None

CTX = mp.get_context("fork")
SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
TASK = b"t" * 16
THIEVES = 4
BATCH = 64
JOIN_SECONDS = 120


def count(n):
    return max(1000, int(n * SCALE))


def join_all(procs):
    for p in procs:
        p.join(JOIN_SECONDS)
    for p in procs:
        if p.is_alive():
            p.kill()
            raise RuntimeError("a benchmark process overstayed its deadline")


def run_timed(workers, owner=None):
    """Starts the workers, lets them and the owner (run here) go at once, and answers the
    seconds from the start until the last worker finished."""
    go = CTX.Barrier(len(workers) + 1)
    procs = [CTX.Process(target=w, args=(go,)) for w in workers]
    for p in procs:
        p.start()
    go.wait()
    start = time.perf_counter()
    if owner is not None:
        owner()
    join_all(procs)
    if any(p.exitcode != 0 for p in procs):
        raise RuntimeError("a benchmark process failed")
    return time.perf_counter() - start


# ---- handing out work -------------------------------------------------------------------

def work_queue_tasks(n, batched):
    """Tasks per second through a WorkQueue: the owner here, THIEVES thief processes."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "work")
        queue = _quenlor.WorkQueue(path, capacity=4096, thieves=THIEVES)
        done = CTX.Value("b", 0, lock=False)
        taken = CTX.Array("q", THIEVES + 1, lock=False)

        def thief(index):
            def run(go):
                mine = _quenlor.WorkQueue.steal_from(path)
                steal_many, steal = mine.steal_many, mine.steal
                got = 0
                go.wait()
                while True:
                    finished = done.value
                    if batched:
                        k = len(steal_many(BATCH))
                    else:
                        k = steal() is not None
                    got += k
                    if not k and finished:
                        break
                taken[index] = got
            return run

        def owner():
            push, push_many, pop = queue.push, queue.push_many, queue.pop
            own = 0
            if batched:
                batch = [TASK] * BATCH
                left = n
                while left:
                    put = push_many(batch[:left] if left < BATCH else batch)
                    left -= put
                    if put == 0 and pop() is not None:  # full: do one itself
                        own += 1
            else:
                for _ in range(n):
                    while not push(TASK):
                        if pop() is not None:
                            own += 1
            while pop() is not None:  # whatever the thieves have not reached
                own += 1
            done.value = 1
            taken[THIEVES] = own

        elapsed = run_timed([thief(i) for i in range(THIEVES)], owner)
        if sum(taken) != n:
            raise RuntimeError(f"{sum(taken)} tasks taken of {n}")
        return n / elapsed


def queue_tasks(make, n, batched=False):
    """Tasks per second through a queue the owner puts into and THIEVES processes get from."""
    q = make()
    put_many = getattr(q, "put_many", None)
    get_many = getattr(q, "get_many", None)

    def worker(go):
        go.wait()
        if batched:
            while True:
                if get_many(max_messages_to_get=BATCH)[-1] is None:
                    break
        else:
            while q.get() is not None:
                pass

    def owner():
        if batched:
            batch = [TASK] * BATCH
            for start in range(0, n, BATCH):
                put_many(batch[: min(BATCH, n - start)])
            put_many([None] * (THIEVES * BATCH))  # however the runs fall, each worker meets one
        else:
            for _ in range(n):
                q.put(TASK)
            for _ in range(THIEVES):
                q.put(None)

    return n / run_timed([worker] * THIEVES, owner)


def faster_fifo_queue():
    return faster_fifo.Queue(max_size_bytes=16 * 1024 * 1024)


# ---- a shared stack ---------------------------------------------------------------------

def stack_ops(rounds):
    """Pushes and pops per second on one Stack by 4 processes, each pushing and popping."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "stack")
        _quenlor.Stack(path, 1024, 8)

        def worker(go):
            s = _quenlor.Stack.open(path, 1024, 8)
            push, pop = s.push, s.pop
            item = b"12345678"
            go.wait()
            for _ in range(rounds):
                push(item)
                pop()

        return 2 * rounds * THIEVES / run_timed([worker] * THIEVES)


def manager_list_ops(rounds):
    with CTX.Manager() as manager:
        shared = manager.list()

        def worker(go):
            append, pop = shared.append, shared.pop
            item = b"12345678"
            go.wait()
            for _ in range(rounds):
                append(item)
                try:
                    pop()
                except IndexError:  # another process took the last one first
                    pass

        return 2 * rounds * THIEVES / run_timed([worker] * THIEVES)


def mp_queue_ops(rounds):
    q = CTX.Queue()

    def worker(go):
        item = b"12345678"
        go.wait()
        for _ in range(rounds):
            q.put(item)
            q.get()

    return 2 * rounds * THIEVES / run_timed([worker] * THIEVES)


def main():
    if faster_fifo is None:
        print("faster-fifo is not installed (make bench installs it); it is left out\n")
    peers = [("multiprocessing.Queue", CTX.Queue), ("multiprocessing.SimpleQueue", CTX.SimpleQueue)]
    if faster_fifo is not None:
        peers.append(("faster-fifo", faster_fifo_queue))

    single = Table(f"Tasks handed out, one call per task: an owner and {THIEVES} thief processes, "
                   f"{len(TASK)}-byte tasks", per_second)
    single.add("WorkQueue (push, steal)", repeat(lambda: work_queue_tasks(count(400_000), False)), ours=True)
    for name, make in peers:
        single.add(f"{name} (put, get)", repeat(lambda: queue_tasks(make, count(100_000))))
    single.print()

    batched = Table(f"Tasks handed out in runs of {BATCH}: an owner and {THIEVES} thief processes, "
                    f"{len(TASK)}-byte tasks", per_second)
    batched.add("WorkQueue (push_many, steal_many)", repeat(lambda: work_queue_tasks(count(2_000_000), True)),
                ours=True)
    batched.add("multiprocessing.Queue (put, get)", single.rows[1].samples)
    if faster_fifo is not None:
        batched.add("faster-fifo (put_many, get_many)",
                    repeat(lambda: queue_tasks(faster_fifo_queue, count(1_000_000), True)))
    batched.print()

    stack = Table(f"Shared stack, {THIEVES} processes each pushing and popping 8-byte items "
                  "(pushes and pops per second)", per_second)
    stack.add("Stack (push, pop)", repeat(lambda: stack_ops(count(200_000))), ours=True)
    stack.add("multiprocessing.Manager list (append, pop)", repeat(lambda: manager_list_ops(count(5_000))))
    stack.add("multiprocessing.Queue (put, get)", repeat(lambda: mp_queue_ops(count(50_000))))
    stack.print()

    save(__file__, [single, batched, stack], notes=(
        "In the WorkQueue runs the owner also does a task itself whenever its queue is full; in "
        "the peers' runs it only hands out. The peers are fed and drained by the same five "
        "processes. The aim is at least ten times multiprocessing.Queue's tasks per second."))


if __name__ == "__main__":
    sys.exit(main())
