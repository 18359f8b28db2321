"""Graph against an edge table in sqlite3 (write-ahead log, one file shared by every
process), the store a Python user would reach for to share a graph between processes:
adding edges and listing a node's out-edges, from 1 and from 4 processes at once (each
process changing its own source nodes, as a graph's one-writer-per-node rule asks). Then
Tower.get per depth. Figures are operations per second, all processes together.

    python bench/graph_and_tower.py
    QUENLOR_BENCH_SCALE=0.2 python ...   # fewer operations
"""
import multiprocessing
import os
import sqlite3
import tempfile
import time

import _quenlor
from _table import Table, per_second, repeat, save

SCALE = float(os.environ.get("QUENLOR_BENCH_SCALE", "1"))
ADDS = max(2_000, int(40_000 * SCALE))       # edges added per process and run
LISTS = max(500, int(10_000 * SCALE))       # neighbour lists read per process and run
NODES_PER_PROCESS = 16
FANOUT = 32                                 # edges per node when lists are read
GETS = max(20_000, int(300_000 * SCALE))
CTX = multiprocessing.get_context("fork")


# ---- one process's share of a run ---------------------------------------------------------

def graph_worker(path, max_nodes, max_edges, what, rank, start, out):
    g = _quenlor.Graph.open(path, max_nodes, max_edges)
    nodes = range(rank * NODES_PER_PROCESS, (rank + 1) * NODES_PER_PROCESS)
    start.wait()
    began = time.perf_counter()
    if what == "add":
        add = g.add_edge
        for i in range(ADDS):
            s = nodes[i % NODES_PER_PROCESS]
            add(s, s, i)
    else:
        neighbors = g.neighbors
        for i in range(LISTS):
            neighbors(nodes[i % NODES_PER_PROCESS])
    out.put(time.perf_counter() - began)


def sqlite_connect(path):
    db = sqlite3.connect(path, timeout=60, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    return db


def sqlite_worker(path, what, rank, start, out):
    db = sqlite_connect(path)
    nodes = range(rank * NODES_PER_PROCESS, (rank + 1) * NODES_PER_PROCESS)
    start.wait()
    began = time.perf_counter()
    if what == "add":
        for i in range(ADDS):  # each insert its own transaction, so the other processes see it
            s = nodes[i % NODES_PER_PROCESS]
            db.execute("INSERT INTO edges(src, dst, value) VALUES (?, ?, ?)", (s, s, i))
    else:
        query = "SELECT id, dst, value FROM edges WHERE src = ? ORDER BY id DESC"
        for i in range(LISTS):
            db.execute(query, (nodes[i % NODES_PER_PROCESS],)).fetchall()
    out.put(time.perf_counter() - began)
    db.close()


def run(processes, target, args, ops):
    """Operations per second of `processes` workers started together."""
    start = CTX.Barrier(processes)
    out = CTX.Queue()
    workers = [CTX.Process(target=target, args=(*args, rank, start, out)) for rank in range(processes)]
    for w in workers:
        w.start()
    times = [out.get(timeout=120) for _ in workers]
    for w in workers:
        w.join()
    return processes * ops / max(times)


def fresh_graph(scratch, processes, fill):
    path = os.path.join(scratch, f"g{time.monotonic_ns()}")
    max_nodes = processes * NODES_PER_PROCESS
    g = _quenlor.Graph(path, max_nodes, processes * max(ADDS, NODES_PER_PROCESS * FANOUT))
    g.add_nodes(range(max_nodes))
    if fill:
        g.add_edges([(s, s, i) for s in range(max_nodes) for i in range(FANOUT)])
    return path, max_nodes, g.max_edges


def fresh_sqlite(scratch, processes, fill):
    path = os.path.join(scratch, f"s{time.monotonic_ns()}.db")
    db = sqlite_connect(path)
    db.execute("CREATE TABLE edges(id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, value INTEGER)")
    db.execute("CREATE INDEX by_src ON edges(src, id)")
    if fill:
        db.execute("BEGIN")
        db.executemany("INSERT INTO edges(src, dst, value) VALUES (?, ?, ?)",
                       [(s, s, i) for s in range(processes * NODES_PER_PROCESS) for i in range(FANOUT)])
        db.execute("COMMIT")
    db.close()
    return path


def tower_gets(scratch, depth):
    """Tower.get of a path of `depth` numbers, per second."""
    base = os.path.join(scratch, f"t{depth}-{time.monotonic_ns()}")
    levels = [(f"{base}.l{i}", 1024) for i in range(depth - 1)]
    t = _quenlor.Tower(base, 1024, 16, levels)
    paths = t.append_many([b"%016d" % i for i in range(1024)])
    order = [paths[(i * 7919) % 1024] for i in range(GETS)]
    get = t.get

    def once():
        began = time.perf_counter()
        for p in order:
            get(p)
        return GETS / (time.perf_counter() - began)
    return repeat(once)


def main():
    tables = []
    with tempfile.TemporaryDirectory() as scratch:
        for what, title, ops in (("add", "Edges added per second", ADDS),
                                 ("list", f"Out-edge lists read per second ({FANOUT} edges each)", LISTS)):
            for processes in (1, 4):
                t = Table(f"{title}, {processes} process{'es' if processes > 1 else ''}", per_second)
                t.add("Graph" + (".add_edge" if what == "add" else ".neighbors"),
                      repeat(lambda: run(processes, graph_worker,
                                         (*fresh_graph(scratch, processes, what == "list"), what), ops)),
                      ours=True)
                t.add("sqlite3 edge table, WAL" + (", one transaction per insert" if what == "add" else ", indexed"),
                      repeat(lambda: run(processes, sqlite_worker,
                                         (fresh_sqlite(scratch, processes, what == "list"), what), ops)))
                tables.append(t)
        gets = Table("Tower.get per second, 16-byte values, by depth (numbers in the path)", per_second)
        for depth in (1, 2, 3, 4):
            gets.add(f"Tower.get, depth {depth}", tower_gets(scratch, depth), ours=True)
        tables.append(gets)
    for t in tables:
        t.print()
    save(__file__, tables, notes=(
        "Every process opens the same files. sqlite3 runs in write-ahead-log mode with synchronous=NORMAL; each "
        "insert is its own transaction so that the other processes see it, as every Graph change is seen at once. "
        "Each process adds to and reads its own 16 source nodes. Tower.get checks every level of the path on the way "
        "down and copies the value out."))


if __name__ == "__main__":
    main()
