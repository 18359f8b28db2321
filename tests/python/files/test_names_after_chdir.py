"""An object made at a relative path keeps naming the files it named when it was made, as an
open file does: after the process changes its current directory (os.chdir), the files it
makes later (a resize, a ring pair, a payload region, a set's next backing), the files it
opens later and the files its drop removes are in the directory it was made in. Files of the
same names in the directory the process went to are never touched."""
import json
import os

import pytest

from conftest import run_python

# Each case makes an object at the relative path "obj" (up to its first yield), then, once
# the process may have gone elsewhere, does what makes, opens or removes names later (up to
# its second yield); closing the generator drops the object.
#
# The child runs each case twice. First wholly in a directory of its own, "reference", to
# learn every name the object has and which of them it leaves behind; then it makes the
# object in "home", plants a file of every one of those names in "elsewhere", goes there,
# acts and drops. It prints what it learnt and what it planted.
CHILD = """
import gc, json, os, sys, _quenlor as q
case, reference, home, elsewhere = sys.argv[1:5]

def capacity_ring():
    ring = q.CapacityRing("obj", 8)
    yield
    ring.morph_to(16)  # a new ring of files beside the path
    assert ring.send(ring.register_producer(), b"item")
    assert ring.recv(ring.register_consumer()) is not None
    yield

def ring():
    ring = q.Ring("obj", 8)
    yield
    ring.register_producer()
    ring.register_producer()  # past the one producer the ring was built for: a new pair
    assert ring.send_frame(0, b"x" * 100)  # the region of large payloads, made on first use
    yield

def locale_ring():
    ring = q.LocaleRing("obj", 8)
    yield
    ring.migrate_to("file")
    assert ring.send(ring.register_producer(), b"item")
    ring.migrate_to("shmfs")
    yield  # the drop of the last handle removes every name

def adaptive_queue():
    queue = q.AdaptiveQueue("obj", 64)
    yield
    assert queue.send(b"item") and queue.recv() == b"item"
    yield  # the drop removes its files

def universal():
    mover, follower = q.Universal("obj", 64), q.Universal("obj", 64)
    yield
    mover.migrate_to("map")  # a new backing, made afresh where one was left before
    follower.insert(5)  # the other handle opens it
    assert 5 in mover
    yield

def shared_arc():
    arc = q.SharedArc("obj", b"value")
    yield
    yield  # the last holder's drop removes the file

def names(at):
    return set(os.listdir(at))

def run(at, go_to=None):
    os.chdir(at)
    steps = globals()[case]()
    next(steps)
    made = names(at)
    if go_to:
        os.chdir(go_to)
    next(steps)
    had = names(at)
    steps.close()
    gc.collect()
    return made, had, names(at)

made, every, left = run(reference)
planted = {}
for name in every:
    with open(os.path.join(elsewhere, name), "w") as f:
        f.write("planted: " + name)
    planted[name] = os.stat(os.path.join(elsewhere, name)).st_ino
_, had, kept = run(home, elsewhere)
seen = {"made": made, "every": every, "left": left, "had": had, "kept": kept}
print(json.dumps({**{key: sorted(names) for key, names in seen.items()}, "planted": planted}))
"""

CASES = ["capacity_ring", "ring", "locale_ring", "adaptive_queue", "universal", "shared_arc"]


@pytest.mark.parametrize("case", CASES)
def test_an_object_made_at_a_relative_path_keeps_its_names_after_a_chdir(scratch, case):
    dirs = [os.path.join(scratch, d) for d in ("reference", "home", "elsewhere")]
    for d in dirs:
        os.mkdir(d)
    _, home, elsewhere = dirs
    out = run_python(CHILD, case, *dirs)
    assert out.stderr == ""
    seen = json.loads(out.stdout)
    # Names are made or removed after the constructor returned.
    assert seen["made"] != seen["every"] or seen["left"] != seen["every"]
    # Every name the object had was made in its own directory, and its drop left there
    # what it leaves in a directory it never left.
    assert seen["had"] == seen["every"]
    assert seen["kept"] == seen["left"]
    # The planted files stand as they were: none opened, written, replaced or removed.
    assert sorted(os.listdir(elsewhere)) == seen["every"]
    for name, inode in seen["planted"].items():
        at = os.path.join(elsewhere, name)
        with open(at) as f:
            assert (f.read(), os.stat(at).st_ino) == ("planted: " + name, inode), name


# The names left in two directories: after two rings of one relative path (one made in each)
# lose the first's handle, then after one ring of two spellings loses one of them.
LOCALE_RINGS = """
import gc, json, os, sys, _quenlor as q
a, b = sys.argv[1:3]
left = []
os.chdir(a)
first = q.LocaleRing("obj", 8)
os.chdir(b)
second = q.LocaleRing("obj", 8)
del first
gc.collect()
left.append(sorted(os.listdir(a)))
again = q.LocaleRing("./obj", 8)
del second
gc.collect()
left.append(sorted(os.listdir(b)))
del again
gc.collect()
left.append(sorted(os.listdir(b)))
print(json.dumps(left))
"""


def test_the_last_handle_of_a_locale_ring_is_counted_by_its_files_not_its_path(scratch):
    # A process removes a LocaleRing's names when it drops its last handle of that ring:
    # "obj" made in two directories is two rings, "obj" and "./obj" in one directory one.
    a, b = os.path.join(scratch, "a"), os.path.join(scratch, "b")
    os.mkdir(a)
    os.mkdir(b)
    out = run_python(LOCALE_RINGS, a, b)
    assert out.stderr == ""
    first_gone, second_held, second_gone = json.loads(out.stdout)
    assert first_gone == []
    assert "obj.locale.tag.bin" in second_held
    assert second_gone == []
