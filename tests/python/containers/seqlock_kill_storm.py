"""A kill storm on every structure whose writes name their holder, run by hand:

    taskset -c 0-5 python seqlock_kill_storm.py [seconds per class] [class ...]

For each class, writer processes (with threads in them) write values that carry their key, a
counter and a pattern drawn from both, so that a torn or mixed value shows. Each thread owns
its own keys (a lane) and writes them all in one call, then reports the lane's counter through
a pipe: a report is a write the writer was told succeeded. Reader processes meanwhile read at
random and check every value whole and no key's counter going back. The harness stops a writer
(SIGSTOP) 0 to 5 ms after one of its writes began, looks whether a writer word names it (caught
inside a write, which the next writer must take over), kills it (SIGKILL) and starts a new one
in its lanes once it is reaped; the deaths of a few writers overlap, one writer at least lives
on, and 8 busy loops and two processes forking without end run beside (the run queue long, pids
coming round).

At the end: every key holds the last counter reported for its lane or a later one of that lane
(never an earlier, never one no writer of it could have written); the structure's own counts
agree (length, tombstones, first and last key); a write per lane afterwards goes through and
reads back; and no writer or reader went STALL seconds without an answer. A class whose writes
are not one per key checks what it can instead: a cell's version moved once per reported write
at least, a reservoir saw every reported value and keeps only whole ones, each broadcast ring's
consumers got every reported item, in order, with no gap, and a fence clock slot never answers
one reading twice nor goes back.

Prints a table: class, kills, kills caught inside a write, writes reported, values checked at
the end, reads checked, refused reads (the answer a class documents for an element whose writer
was killed inside, until it is written again), stalls, faults; the faults follow on stderr.
Not part of the suite: each class runs for its seconds (30 by default), and on until it has
seen 1,000 kills, for at most five times its seconds; a minute or so a class on six processors.
"""
import collections
import hashlib
import json
import mmap
import os
import random
import selectors
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from conftest import load_with_pid_churn  # noqa: E402

import _quenlor as q  # noqa: E402  (imported before the first fork: children start warm)

STALL = 5.0  # seconds without an answer that count as a writer stuck behind a dead one
KILL_WITHIN = 0.005  # a kill comes within this many seconds of the write's start
AIM_TRIES = 6  # stops of a writer, a random moment apart, to catch it inside a write before the kill
BUSY = 8
KILLS_AIM = 1000  # a class runs on past its seconds until this many kills, for 5 times them at most
PID_MASK = (1 << 22) - 1  # a holder word names a pid in its low 22 bits
HEAD = struct.Struct("<II")  # a value's key and counter
BOARD_ROW = 4  # u64s a lane has on the board: its last reported counter, writes, failures


class Torn(Exception):
    pass


def value(key, counter, size):
    head = HEAD.pack(key, counter)
    pattern = hashlib.blake2b(head, digest_size=16).digest()
    return head + (pattern * (size // 16 + 1))[:size - 8]


def decode(data, key=None):
    """(key, counter) of a whole value; Torn otherwise."""
    data = bytes(data)
    k, counter = HEAD.unpack_from(data)
    if data != value(k, counter, len(data)) or (key is not None and k != key):
        raise Torn(f"value {data[:16].hex()}... (key {key})")
    return k, counter


def int_value(key, counter):
    return counter << 24 | hashlib.blake2b(HEAD.pack(key, counter), digest_size=3).digest()[0] << 16 | key & 0xFFFF


def int_decode(v, key):
    if v is None:
        raise Torn(f"key {key} missing")
    counter = v >> 24
    if v != int_value(key, counter):
        raise Torn(f"value {v:#x} of key {key}")
    return key, counter


def words(path, offsets, shift=0):
    """The pids named by the u32 writer words at `offsets` of the file."""
    with open(path, "rb") as f:
        data = f.read()
    return {(struct.unpack_from("<I", data, o)[0] >> shift) & PID_MASK for o in offsets if o + 4 <= len(data)}


def slots(path, first, stride, count, at=4):
    return range(first + at, first + stride * count, stride)


class Kind:
    """One class under the storm. `keys` of a lane are written by one call of `write`; `read`
    answers the (key, counter) pairs it checked; `final` answers (writes checked, faults)."""
    writers, threads, keys_per_lane, readers = 3, 2, 8, 2
    refusal = None  # text of an OSError the class documents as its answer for a dead writer's slot
    monotonic = True  # a key's counter never goes back for one reader

    def lanes(self):
        return self.writers * self.threads

    def lane_keys(self, lane):
        return range(lane * self.keys_per_lane, (lane + 1) * self.keys_per_lane)

    def all_keys(self):
        return range(self.lanes() * self.keys_per_lane)

    def write(self, h, lane, counter):
        raise NotImplementedError

    def final(self, h, acked, ceiling, total_acked):
        """Checks every key against its lane's last reported counter; writes each lane once more."""
        faults, checked, refused = [], 0, 0
        for lane in range(self.lanes()):
            try:
                seen = self.current(h, lane)
            except OSError as e:  # a killed write left the lane refused: its own later write
                if not (self.refusal and self.refusal in str(e)):
                    raise
                seen, refused = [], refused + 1
            for key, counter in seen:
                checked += 1
                if not acked[lane] <= counter <= ceiling[lane]:
                    faults.append(f"key {key}: counter {counter}, lane {lane} reported {acked[lane]}, "
                                  f"could have written at most {ceiling[lane]}")
            self.write(h, lane, ceiling[lane] + 1)
            for key, counter in self.current(h, lane):
                if counter != ceiling[lane] + 1:
                    faults.append(f"key {key}: a last write of counter {ceiling[lane] + 1} reads back {counter}")
        return checked, faults + self.own_checks(h), refused

    def own_checks(self, h):
        return []


class VecKind(Kind):
    size = 16384  # long copies under the seqlocks: more kills land inside a write
    refusal = "WriterStalled"  # an element whose writer was killed inside, until written again

    def make(self, path):
        v = q.Vec(path, len(self.all_keys()), self.size)
        v.push_many([value(k, 0, self.size) for k in self.all_keys()])
        return v

    def open(self, path):
        return q.Vec.open(path, len(self.all_keys()), self.size)

    def write(self, h, lane, counter):
        keys = self.lane_keys(lane)
        if h.write_range(keys[0], b"".join(value(k, counter, self.size) for k in keys)) != len(keys):
            raise AssertionError("write_range wrote short")

    def current(self, h, lane):
        keys = self.lane_keys(lane)
        data = h.read_range(keys[0], len(keys))
        return [decode(data[i * self.size:(i + 1) * self.size], k) for i, k in enumerate(keys)]

    def read(self, h, rnd):
        lane = rnd.randrange(self.lanes())
        if rnd.random() < 0.5:
            return self.current(h, lane)
        key = rnd.choice(self.lane_keys(lane))
        return [decode(h.get(key), key)]

    def holders(self, path):
        n = len(self.all_keys())
        return words(path, [56, *slots(path, 64, self.stride(path), n)])

    @staticmethod
    def stride(path):
        with open(path, "rb") as f:
            return struct.unpack_from("<I", f.read(64), 32)[0]

    def own_checks(self, h):
        return [] if len(h) == len(self.all_keys()) else [f"len {len(h)}"]


class SlabKind(VecKind):
    refusal = None  # the undo journal puts a killed write's element back

    def make(self, path):
        s = q.Slab(path, len(self.all_keys()), self.size)
        s.write_range(0, b"".join(value(k, 0, self.size) for k in self.all_keys()))
        return s

    def open(self, path):
        return q.Slab.open(path, len(self.all_keys()), self.size)

    def holders(self, path):
        return words(path, slots(path, 64, self.stride(path), len(self.all_keys())))

    @staticmethod
    def stride(path):
        with open(path, "rb") as f:
            return struct.unpack_from("<I", f.read(64), 4)[0]


class HashMapKind(Kind):
    size = 40  # more than one word, so a replaced value is journaled (key and value share 48 bytes)
    capacity = 128

    @staticmethod
    def key(k):
        return k.to_bytes(8, "little")

    def make(self, path):
        m = q.HashMap(path, self.capacity, 8, self.size)
        m.insert_many([(self.key(k), value(k, 0, self.size)) for k in self.all_keys()])
        return m

    def open(self, path):
        return q.HashMap.open(path, self.capacity, 8, self.size)

    def write(self, h, lane, counter):
        keys = self.lane_keys(lane)
        if h.insert_many([(self.key(k), value(k, counter, self.size)) for k in keys]) != len(keys):
            raise AssertionError("insert_many stored short")

    def current(self, h, lane):
        keys = self.lane_keys(lane)
        got = h.get_many([self.key(k) for k in keys])
        for k, v in zip(keys, got):
            if v is None:
                raise Torn(f"key {k} missing")
        return [decode(v, k) for k, v in zip(keys, got)]

    def read(self, h, rnd):
        lane = rnd.randrange(self.lanes())
        if rnd.random() < 0.5:
            return self.current(h, lane)
        key = rnd.choice(self.lane_keys(lane))
        got = h.get(self.key(key))
        if got is None:
            raise Torn(f"key {key} missing")
        return [decode(got, key)]

    def holders(self, path):
        return words(path, range(64, 64 + 64 * self.capacity, 64), shift=8)

    def own_checks(self, h):
        faults = [] if len(h) == len(self.all_keys()) else [f"len {len(h)}"]
        return faults + ([] if h.tombstones == 0 else [f"{h.tombstones} tombstones"])


class BTreeKind(HashMapKind):
    size = 32
    capacity = 64

    def make(self, path):
        m = q.BTreeMap(path, self.capacity, 8, self.size)
        m.insert_many([(self.key(k), value(k, 0, self.size)) for k in self.all_keys()])
        return m

    def open(self, path):
        return q.BTreeMap.open(path, self.capacity, 8, self.size)

    def current(self, h, lane):
        got = []
        for k in self.lane_keys(lane):
            v = h.get(self.key(k))
            if v is None:
                raise Torn(f"key {k} missing")
            got.append(decode(v, k))
        return got

    def read(self, h, rnd):
        if rnd.random() < 0.2:
            ends = [h.first(), h.last()]
            if None in ends:
                raise Torn("first/last of a full map answered None")
            return [decode(v, int.from_bytes(k, "little")) for k, v in ends]
        return super().read(h, rnd)

    def holders(self, path):
        return words(path, [36])

    def own_checks(self, h):
        keys = list(self.all_keys())
        faults = [] if len(h) == len(keys) else [f"len {len(h)}"]
        ends = (int.from_bytes(h.first()[0], "little"), int.from_bytes(h.last()[0], "little"))
        return faults + ([] if ends == (keys[0], keys[-1]) else [f"first/last {ends}"])


class VersionedMapKind(Kind):
    capacity = 64

    def make(self, path):
        m = q.VersionedMap(path, self.capacity, path + ".epochs")
        m.insert_many([(k, int_value(k, 0)) for k in self.all_keys()])
        return m

    def open(self, path):
        return q.VersionedMap.open(path, self.capacity, path + ".epochs")

    def write(self, h, lane, counter):
        got = h.insert_many([(k, int_value(k, counter)) for k in self.lane_keys(lane)])
        if None in got:
            raise AssertionError(f"insert_many refused: {got}")

    def current(self, h, lane):
        keys = list(self.lane_keys(lane))
        return [int_decode(v, k) for k, v in zip(keys, h.get_many(keys))]

    def read(self, h, rnd):
        if rnd.random() < 0.2:
            # An update replaces a key's entry in place, so a pin older than it no longer sees
            # the key: a pinned scan answers some of the keys, each whole, in order.
            with h.pin() as pin:
                seen = pin.scan()
            keys = [k for k, _ in seen]
            if keys != sorted(set(keys)) or not set(keys) <= set(self.all_keys()):
                raise Torn(f"a pinned scan saw keys {keys}")
            return [int_decode(v, k) for k, v in seen]
        return self.current(h, rnd.randrange(self.lanes()))

    def holders(self, path):
        return words(path, [36])

    def own_checks(self, h):
        return [] if len(h) == len(self.all_keys()) else [f"len {len(h)}"]


class VersionedSlabKind(Kind):
    keys_per_lane = 2
    size = 44

    def make(self, path):
        s = q.VersionedSlab(path, len(self.all_keys()), path + ".epochs")
        for k in self.all_keys():
            s.set(k, value(k, 0, self.size))
        return s

    def open(self, path):
        return q.VersionedSlab.open(path, len(self.all_keys()), path + ".epochs")

    def write(self, h, lane, counter):
        for k in self.lane_keys(lane):
            h.set(k, value(k, counter, self.size))

    def current(self, h, lane):
        return [decode(h.get(k), k) for k in self.lane_keys(lane)]

    def read(self, h, rnd):
        key = rnd.choice(self.all_keys())
        if rnd.random() < 0.3:
            history = h.history(key)
            counters = [decode(v, key)[1] for v, _, _ in history]
            if counters != sorted(counters, reverse=True):
                raise Torn(f"history of {key} out of order: {counters}")
            return [(key, counters[0])]
        return [decode(h.get(key), key)]

    def holders(self, path):
        return words(path, slots(path, 64, 320, len(self.all_keys())))


class CellKind(Kind):
    """Every lane writes the one value: a lane's counter never goes back for a reader, and the
    version moves at least once per reported write."""
    keys_per_lane = 1
    size = 52

    def make(self, path):
        c = q.Cell(path, self.size)
        c.set(value(0, 0, self.size))
        return c

    def open(self, path):
        return q.Cell.open(path, self.size)

    def write(self, h, lane, counter):
        h.set(value(lane, counter, self.size))

    def read(self, h, rnd):
        return [decode(h.get())]

    def holders(self, path):
        return words(path, [12])

    def final(self, h, acked, ceiling, total_acked):
        faults = []
        moved = (h.version - self.version0) % 2**32 // 2
        if moved < total_acked:
            faults.append(f"the version moved {moved} times for {total_acked} reported writes")
        lane, counter = decode(h.get())
        if not acked[lane] <= counter <= ceiling[lane]:
            faults.append(f"lane {lane} counter {counter}, reported {acked[lane]}")
        h.set(value(0, ceiling[0] + 1, self.size))
        if decode(h.get()) != (0, ceiling[0] + 1):
            faults.append("a last write does not read back")
        return total_acked, faults, 0


class OwnerLeaseKind(CellKind):
    """Every lane writes the lease's value acting for its owner (this harness), as a cell's
    writers do."""
    size = 44

    def make(self, path):
        lease = q.OwnerLease(path, value(0, 0, self.size))
        self.owner = os.getpid()
        if not lease.try_acquire(pid=self.owner):
            raise AssertionError("a new lease refused its first owner")
        return lease

    def open(self, path):
        return q.OwnerLease.open(path)

    def write(self, h, lane, counter):
        if not h.write(value(lane, counter, self.size), pid=self.owner):
            raise AssertionError("the lease refused its owner's write")

    def read(self, h, rnd):
        return [decode(h.read(pid=self.owner))]

    def holders(self, path):
        return words(path, [40])

    def final(self, h, acked, ceiling, total_acked):
        faults = []
        lane, counter = decode(h.read(pid=self.owner))
        if not acked[lane] <= counter <= ceiling[lane]:
            faults.append(f"lane {lane} counter {counter}, reported {acked[lane]}")
        self.write(h, 0, ceiling[0] + 1)
        if decode(h.read(pid=self.owner)) != (0, ceiling[0] + 1):
            faults.append("a last write does not read back")
        return 0, faults, 0


class FenceClockKind(Kind):
    """The threads of a writer process tick one slot, and the process that replaces it ticks
    that slot on: a thread's readings only rise, no two steps of a slot answer one reading,
    readers never see a slot's reading or the global fence go back, and a slot's reading at
    the end is at or past every reading it answered."""
    keys_per_lane = 1
    window = 4096  # readings of a slot kept to find one answered twice

    def make(self, path):
        clock = q.FenceClock(path, 16)
        self.base_us = time.time_ns() // 1000 - 60_000_000
        for slot in range(self.writers):  # held for this harness, which outlives every writer
            if clock.register() != slot:
                raise AssertionError("slots are not taken in order")
        return clock

    def open(self, path):
        self.answered, self.order, self.lock = {}, collections.deque(), threading.Lock()
        return q.FenceClock.open(path, 16)

    def encode(self, reading):
        physical, logical = reading
        if reading == (0, 0):  # a slot not yet ticked
            return 0
        if logical >= 1 << 20 or physical < self.base_us:
            raise Torn(f"reading {reading} out of the harness's range")
        return (physical - self.base_us) << 20 | logical

    def write(self, h, lane, counter):
        """Ticks the lane's slot; a reading this process's threads were answered before fails."""
        reading = self.encode(h.tick(lane // self.threads))
        with self.lock:
            if (slot_reading := (lane // self.threads, reading)) in self.answered:
                raise Torn(f"slot reading {slot_reading} answered to lanes {self.answered[slot_reading]} and {lane}")
            self.answered[slot_reading] = lane
            self.order.append(slot_reading)
            if len(self.order) > self.window:
                del self.answered[self.order.popleft()]
        return reading

    def read(self, h, rnd):
        if rnd.random() < 0.2:
            return [(self.writers, self.encode(h.global_fence()))]
        slot = rnd.randrange(self.writers)
        return [(slot, self.encode(h.get_local(slot)))]

    def holders(self, path):
        return words(path, range(64 + 32, 64 + 64 * 16, 64))

    def final(self, h, acked, ceiling, total_acked):
        faults = []
        for slot in range(self.writers):
            lanes = range(slot * self.threads, (slot + 1) * self.threads)
            now = self.encode(h.get_local(slot))
            if now < max(acked[lane] for lane in lanes):
                faults.append(f"slot {slot} reads {now}, below a reading it answered")
            if self.write(h, lanes[0], 0) <= now:
                faults.append(f"slot {slot}: a last tick did not move it on")
        return self.writers, faults, 0


class ReservoirKind(Kind):
    """Offers land in slots drawn at random: every kept value must be whole, and the count of
    values seen must cover every reported offer."""
    keys_per_lane = 1
    capacity = 16
    size = 52
    refusal = "WriterStalled"
    monotonic = False

    def make(self, path):
        r = q.Reservoir(path, self.capacity)
        for i in range(self.capacity):
            r.record(value(0, 0, self.size))
        return r

    def open(self, path):
        return q.Reservoir.open(path, self.capacity)

    batch = 16  # offers per call: more kills land inside a slot's write

    def write(self, h, lane, counter):
        h.record_many([value(lane, counter, self.size)] * self.batch)  # answers how many were kept

    def read(self, h, rnd):
        return [decode(v) for v in h.snapshot()]

    def holders(self, path):
        return words(path, slots(path, 64, 64, self.capacity))

    def final(self, h, acked, ceiling, total_acked):
        faults = []
        seen = h.total_seen - self.capacity
        if seen < total_acked * self.batch:
            faults.append(f"{seen} values seen for {total_acked * self.batch} reported offers")
        for i in range(20 * self.capacity):  # every slot drawn again: a dead writer's slot heals
            h.record(value(0, ceiling[0] + 1 + i, self.size))
        kept = h.snapshot()
        for v in kept:
            lane, counter = decode(v)
            if counter > ceiling[lane] + 20 * self.capacity:
                faults.append(f"kept value of lane {lane} counter {counter} no writer wrote")
        if len(kept) != self.capacity:
            faults.append(f"{len(kept)} values kept")
        return total_acked, faults, 0


class BroadcastKind(Kind):
    """One producer at a time (each ring relies on it), so each writer has a ring of its own:
    the item at position p carries p, and each consumer sees a ring's positions one after
    another, with no gap and no repeat, up to the last one its producers reported."""
    writers, threads, keys_per_lane, readers = 4, 1, 1, 2
    capacity = 64
    size = 52

    def rings(self, path):
        return [f"{path}.{lane}" for lane in range(self.lanes())]

    def make(self, path):
        return [q.BroadcastRing(ring, self.capacity) for ring in self.rings(path)]

    def open(self, path):
        return [q.BroadcastRing.open(ring, self.capacity) for ring in self.rings(path)]

    def write(self, h, lane, counter):
        """Pushes a run of items (more kills land inside a slot's write); answers the position
        of the last one pushed."""
        position = h[lane].producer_position
        while not (pushed := h[lane].push_many([value(lane, position + i, self.size) for i in range(16)])):
            time.sleep(0.0002)
        return position + pushed - 1

    def start_reader(self, h):
        return {"consumers": [ring.register_consumer() for ring in h], "next": [None] * len(h)}

    def read(self, h, rnd, state=None):
        lane = rnd.randrange(len(h))
        got = h[lane].recv_many(state["consumers"][lane], 64)
        for item in got:
            _, position = decode(item, lane)
            if state["next"][lane] is not None and position != state["next"][lane]:
                raise Torn(f"ring {lane}: position {position} after {state['next'][lane] - 1}")
            state["next"][lane] = position + 1
        return [(lane, state["next"][lane] - 1)] if got else []

    def holders(self, path):
        return set().union(*(words(ring, slots(ring, 256, 64, self.capacity)) for ring in self.rings(path)))

    def final(self, h, acked, ceiling, total_acked):
        return 0, [], 0  # what the consumers got is checked against the reports


KINDS = {
    "Vec": VecKind(),
    "Slab": SlabKind(),
    "HashMap": HashMapKind(),
    "Cell": CellKind(),
    "OwnerLease": OwnerLeaseKind(),
    "FenceClock": FenceClockKind(),
    "Reservoir": ReservoirKind(),
    "VersionedSlab": VersionedSlabKind(),
    "VersionedMap": VersionedMapKind(),
    "BTreeMap": BTreeKind(),
    "BroadcastRing": BroadcastKind(),
}


def forked(body):
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            body()
        except BaseException:
            traceback.print_exc()
            code = 1
        finally:
            os._exit(code)
    return pid


def writer(kind, path, lanes, starts, board):
    """Each thread writes its lane on and on; after each write it was told succeeded, it
    stores the write's counter in the lane's row of the board, then counts the write."""
    h = kind.open(path)

    def run(lane, counter):
        row = BOARD_ROW * lane
        while True:
            counter += 1
            try:
                written = kind.write(h, lane, counter)
            except Exception:
                traceback.print_exc()
                board[row + 2] += 1
                time.sleep(0.01)
                continue
            board[row] = counter if written is None else written
            board[row + 1] += 1

    threads = [threading.Thread(target=run, args=(lane, start), daemon=True) for lane, start in zip(lanes, starts)]
    for t in threads:
        t.start()
    while True:
        time.sleep(3600)


def reader(kind, path, seed, out, stop):
    h = kind.open(path)
    rnd = random.Random(seed)
    state = kind.start_reader(h) if hasattr(kind, "start_reader") else None
    tally = {"reads": 0, "torn": 0, "regress": 0, "refused": 0, "faults": 0, "last": {}, "first": None}
    last = {}
    sent = 0.0
    draining = 0
    while True:
        try:
            seen = kind.read(h, rnd, state) if state is not None else kind.read(h, rnd)
            for key, counter in seen:
                tally["reads"] += 1
                if kind.monotonic and counter < last.get(key, -1):
                    tally["regress"] += 1
                    tally["first"] = tally["first"] or f"key {key}: counter {counter} after {last[key]}"
                last[key] = max(counter, last.get(key, -1))
            if stop[0] and not seen:
                draining += 1  # a consumer reads on until its rings answer nothing a few times
        except Torn as e:
            tally["torn"] += 1
            tally["first"] = tally["first"] or str(e)
        except OSError as e:
            if kind.refusal and kind.refusal in str(e):
                tally["refused"] += 1
            else:
                tally["faults"] += 1
                tally["first"] = tally["first"] or repr(e)
        now = time.monotonic()
        done = stop[0] and (state is None or draining >= 20)
        if now - sent > 0.05 or done:
            tally["last"] = last
            os.write(out, (json.dumps(tally) + "\n").encode())
            sent = now
        if done:
            return


def where_it_stands(pid):
    """Prints the stacks of a stalled process's threads (where gdb is at hand) to stderr."""
    try:
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12"],
                             capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired) as e:
        out = f"(no stacks: {e!r})"
    states = {t: open(f"/proc/{pid}/task/{t}/stat").read().rsplit(")", 1)[1].split()[0]
              for t in os.listdir(f"/proc/{pid}/task")}
    print(f"--- stalled writer {pid}, thread states {states}\n" +
          "\n".join(line for line in out.splitlines() if line.startswith(("#", "Thread"))), file=sys.stderr, flush=True)


def spin():
    while True:
        pass


class Storm:
    def __init__(self, name, kind, seconds, seed):
        self.name, self.kind, self.seconds = name, kind, seconds
        self.rnd = random.Random(seed)
        self.sel = selectors.DefaultSelector()
        self.board_map = mmap.mmap(-1, 8 * BOARD_ROW * kind.lanes())  # shared with every writer
        self.board = memoryview(self.board_map).cast("Q")
        self.acked = [0] * kind.lanes()
        self.ceiling = [0] * kind.lanes()
        self.kills = self.caught = self.stalls = 0
        self.watched = time.monotonic()  # when the harness last looked for stalls
        self.faults = []
        self.writers = {}  # slot -> [pid, writes counted when last seen moving, then]
        # slot -> [state, stops so far] until its writer is reaped; the state is "stopping",
        # "killed", or the moment to stop it again
        self.dying = {}
        self.tallies = {}
        self.readers = {}  # pid -> [fd, last tally time, buffer]

    def slot_lanes(self, slot):
        return list(range(slot * self.kind.threads, (slot + 1) * self.kind.threads))

    def spawn(self, slot):
        lanes = self.slot_lanes(slot)
        starts = [self.ceiling[lane] + 10 for lane in lanes]  # past anything a dead one wrote
        for lane, start in zip(lanes, starts):
            self.ceiling[lane] = start + 2  # its first write, and one cut short after it
        pid = forked(lambda: writer(self.kind, self.path, lanes, starts, self.board))
        self.writers[slot] = [pid, self.writes(slot), time.monotonic()]

    @property
    def total_acked(self):
        return sum(self.board[BOARD_ROW * lane + 1] for lane in range(self.kind.lanes()))

    def writes(self, slot):
        return sum(self.board[BOARD_ROW * lane + 1] for lane in self.slot_lanes(slot))

    def take_reports(self, slot):
        """Takes in what the reaped writer of `slot` reported last."""
        for lane in self.slot_lanes(slot):
            counter = self.board[BOARD_ROW * lane]
            if counter < self.acked[lane]:
                self.faults.append(f"lane {lane} reported {counter} after {self.acked[lane]}")
            self.acked[lane] = counter
            self.ceiling[lane] = max(self.ceiling[lane], counter + 2)

    def pump(self, timeout):
        """Reads what the readers sent, for at most `timeout` seconds."""
        for key, _ in self.sel.select(timeout):
            who = key.data
            try:
                data = os.read(key.fd, 65536)
            except BlockingIOError:
                continue
            if data:
                entry = self.readers[who]
                entry[2] += data
                *lines, entry[2] = entry[2].split(b"\n")
                if lines:
                    self.tallies[who] = json.loads(lines[-1])
                    entry[1] = time.monotonic()
            if not data:
                self.sel.unregister(key.fd)

    def kill_soon_after_a_write(self, slot):
        """Stops the writer in `slot` (SIGSTOP) at a random moment of the KILL_WITHIN after it
        reported a write, when its next write began; it is killed where it stands, reaped and
        replaced as the storm goes on."""
        seen = self.writes(slot)
        while self.writes(slot) == seen:
            self.pump(0.0002)
            self.reap_the_dead()
            if self.watch(only=slot):
                return
        kill_at = time.monotonic() + KILL_WITHIN * self.rnd.random()
        while (left := kill_at - time.monotonic()) > 0:
            self.pump(left)
        os.kill(self.writers[slot][0], signal.SIGSTOP)
        self.dying[slot] = ["stopping", 1]

    def reap_the_dead(self, wait=False):
        """Kills the stopped writers, counting those a writer word names (killed inside a
        write), reaps the killed ones that have ended and starts new ones in their places.
        With `wait`, waits for each and starts none."""
        for slot, (state, tries) in list(self.dying.items()):
            pid = self.writers[slot][0]
            if state == "stopping":
                if os.waitpid(pid, os.WUNTRACED | (0 if wait else os.WNOHANG))[0] == 0:
                    continue
                inside = pid & PID_MASK in self.kind.holders(self.path)
                if not inside and tries < AIM_TRIES and not wait:  # let it run on a little, then stop it again
                    os.kill(pid, signal.SIGCONT)
                    self.dying[slot] = [time.monotonic() + KILL_WITHIN * self.rnd.random() / AIM_TRIES, tries]
                    continue
                self.caught += inside
                os.kill(pid, signal.SIGKILL)
                self.dying[slot] = ["killed", tries]
            elif state != "killed":  # the moment to stop it again
                if time.monotonic() >= state:
                    os.kill(pid, signal.SIGSTOP)
                    self.dying[slot] = ["stopping", tries + 1]
                continue
            if os.waitpid(pid, 0 if wait else os.WNOHANG)[0] == 0:
                continue
            self.kills += 1
            self.take_reports(slot)
            del self.dying[slot]
            if not wait:
                self.spawn(slot)

    def watch(self, only=None):
        """Counts a stall for each writer (or only the one in slot `only`) that reported
        nothing for STALL seconds, and replaces it; answers whether one did. When the harness
        itself stood still for a second (the machine paused it, say), the writers' and readers'
        times start afresh: their silence meanwhile says nothing about them."""
        now = time.monotonic()
        if now - self.watched > 1.0:
            print(f"    {self.name}: the harness stood still for {now - self.watched:.1f} s", file=sys.stderr)
            for entry in self.writers.values():
                entry[2] = now
            for entry in self.readers.values():
                entry[1] = now
        self.watched = now
        stalled = False
        for slot, entry in list(self.writers.items()):
            if (writes := self.writes(slot)) != entry[1]:
                entry[1:] = [writes, now]
            elif (only is None or slot == only) and slot not in self.dying and now - entry[2] > STALL:
                stalled = True
                self.stalls += 1
                self.faults.append(f"writer {entry[0]} of slot {slot} answered nothing for {now - entry[2]:.1f} s; "
                                   f"writer words name {sorted(self.kind.holders(self.path))}")
                where_it_stands(entry[0])
                self.dying[slot] = ["killed", 0]
                os.kill(entry[0], signal.SIGKILL)
        for pid, entry in self.readers.items():
            if now - entry[1] > STALL:
                self.stalls += 1
                self.faults.append(f"reader {pid} answered nothing for {now - entry[1]:.1f} s")
                entry[1] = now
        return stalled

    def run(self):
        scratch = tempfile.mkdtemp(prefix="quenlor-seqstorm-")
        self.path = os.path.join(scratch, "s")
        made = self.kind.make(self.path)
        self.kind.version0 = getattr(made, "version", 0)
        del made
        stop = mmap.mmap(-1, mmap.PAGESIZE)
        try:
            for i in range(self.kind.readers):
                r, w = os.pipe()
                seed = self.rnd.random()
                pid = forked(lambda: reader(self.kind, self.path, seed, w, stop))
                os.close(w)
                os.set_blocking(r, False)
                self.readers[pid] = [r, time.monotonic(), b""]
                self.sel.register(r, selectors.EVENT_READ, pid)
            for slot in range(self.kind.writers):
                self.spawn(slot)
            start = self.watched = time.monotonic()
            while self.stalls < 3 and (now := time.monotonic() - start) < 5 * self.seconds and (
                    now < self.seconds or self.kills < KILLS_AIM):
                # Deaths overlap (a dying writer is reaped and replaced while the next is
                # killed), and one writer at least stays alive.
                alive = [slot for slot in self.writers if slot not in self.dying]
                if len(alive) > 1:
                    self.kill_soon_after_a_write(self.rnd.choice(alive))
                else:
                    self.pump(0.0002)
                self.reap_the_dead()
                self.watch()
            for slot in self.writers:
                if slot not in self.dying or self.dying[slot][0] not in ("stopping", "killed"):
                    os.kill(self.writers[slot][0], signal.SIGSTOP)
                    self.dying[slot] = ["stopping", AIM_TRIES]
            self.reap_the_dead(wait=True)
            stop[0] = 1
            until = time.monotonic() + STALL * 2
            while any(self.sel.get_map()) and time.monotonic() < until:
                self.pump(0.05)
            for pid in self.readers:
                _, status = os.waitpid(pid, 0)
                if status:
                    self.faults.append(f"reader {pid} ended with status {status}")
            self.check_at_end()
        finally:
            for slot, entry in self.writers.items():
                try:
                    os.kill(entry[0], signal.SIGKILL)
                    os.waitpid(entry[0], 0)
                except (ProcessLookupError, ChildProcessError):
                    pass  # killed and reaped already
            shutil.rmtree(scratch, ignore_errors=True)
        failed = sum(self.board[BOARD_ROW * lane + 2] for lane in range(self.kind.lanes()))
        if failed:
            self.faults.append(f"{failed} writes failed (their tracebacks above)")
        reads = sum(t["reads"] for t in self.tallies.values())
        refused = sum(t["refused"] for t in self.tallies.values()) + self.refused_at_end
        for pid, t in self.tallies.items():
            for what in ("torn", "regress", "faults"):
                if t[what]:
                    self.faults.append(f"reader {pid}: {t[what]} {what}, the first: {t['first']}")
        return {"class": self.name, "kills": self.kills, "caught inside": self.caught,
                "writes reported": self.total_acked, "values checked at the end": self.checked,
                "reads checked": reads, "refused reads": refused,
                "stalls": self.stalls, "faults": len(self.faults)}

    def check_at_end(self):
        """The final checks, in a child of their own so that a hang shows as a stall."""
        r, w = os.pipe()

        def check():
            try:
                answer = self.kind.final(self.kind.open(self.path), self.acked, self.ceiling, self.total_acked)
            except Exception as e:
                answer = (0, [f"the final check failed: {e!r}"], 0)
            os.write(w, json.dumps(answer).encode())

        pid = forked(check)
        os.close(w)
        os.set_blocking(r, False)
        got, until = b"", time.monotonic() + STALL * 4
        while time.monotonic() < until:
            try:
                chunk = os.read(r, 1 << 20)
            except BlockingIOError:
                time.sleep(0.01)
                continue
            if not chunk:
                break
            got += chunk
        os.close(r)
        if not got:
            os.kill(pid, signal.SIGKILL)
            self.stalls += 1
            self.faults.append("the final check did not answer")
            self.checked = self.refused_at_end = 0
        else:
            self.checked, faults, self.refused_at_end = json.loads(got)
            self.faults += faults
        os.waitpid(pid, 0)
        if isinstance(self.kind, BroadcastKind):  # every reported item reached every consumer
            self.checked = self.total_acked * len(self.tallies)
            for pid, t in self.tallies.items():
                for lane, acked in enumerate(self.acked):
                    got = t["last"].get(str(lane), -1)
                    if got < acked:
                        self.faults.append(f"consumer {pid} got ring {lane} to {got}, its producers reported {acked}")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    names = sys.argv[2:] or list(KINDS)
    busy = [forked(spin) for _ in range(BUSY)]
    head = ["class", "kills", "caught inside", "writes reported", "values checked at the end", "reads checked",
            "refused reads", "stalls", "faults"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head), flush=True)
    bad = 0
    try:
        with load_with_pid_churn(2, 5 * seconds * len(names) + 120):
            for seed, name in enumerate(names):
                storm = Storm(name, KINDS[name], seconds, seed)
                row = storm.run()
                bad += row["faults"]
                print("| " + " | ".join(str(row[h]) for h in head) + " |", flush=True)
                for fault in storm.faults[:10]:
                    print(f"    {name}: {fault}", file=sys.stderr, flush=True)
    finally:
        for b in busy:
            os.kill(b, signal.SIGKILL)
            os.waitpid(b, 0)
    print(f"(load average {os.getloadavg()[0]:.0f} on {os.cpu_count()} processors at the end)", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
