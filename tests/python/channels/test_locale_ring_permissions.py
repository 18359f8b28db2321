"""A LocaleRing's shared memory belongs to the user that made it: another user's process,
root among them with or without the capabilities that pass file modes, is refused with
PermissionError naming the object under /dev/shm and its owner."""
import errno
import json
import os
import pwd
import re
import subprocess
import uuid

import pytest

from conftest import run_python, start_python
from shared_dirs import NOBODY, shared_dir  # noqa: F401 (a fixture)

# Made by the user 65534, who shares the ring's files with every user (umask 0); its
# shared memory stays its own (mode 0600).
MAKER = """
import os, sys, _quenlor as q
os.umask(0)
os.setgid(65534)
os.setuid(65534)
ring = q.LocaleRing(sys.argv[1], 8)
ring.migrate_to("shmfs")
print("ready", flush=True)
sys.stdin.read()
"""

# Opens the ring as root without the capabilities numbered in argv[2].
OPENER = """
import ctypes, json, sys, _quenlor as q

class Header(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

class Data(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]

libc = ctypes.CDLL(None, use_errno=True)
header, data = Header(0x20080522, 0), (Data * 2)()
if libc.capget(ctypes.byref(header), data) != 0:
    sys.exit("capget: errno %d" % ctypes.get_errno())
for bit in map(int, sys.argv[2].split()):
    data[0].effective &= ~(1 << bit)
    data[0].permitted &= ~(1 << bit)
if libc.capset(ctypes.byref(header), data) != 0:
    sys.exit("capset: errno %d" % ctypes.get_errno())
for call in (lambda: q.LocaleRing.open(sys.argv[1], 8), lambda: q.LocaleRing(sys.argv[1], 8)):
    try:
        call()
        print(json.dumps(["opened"]))
    except OSError as e:
        print(json.dumps([isinstance(e, PermissionError), e.errno, e.strerror, str(e), e.__notes__]))
"""

CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 1, 2


@pytest.mark.skipif(os.geteuid() != 0, reason="acting as another user and dropping capabilities needs root")
def test_another_users_shared_memory_is_refused_naming_it_and_its_owner(shared_dir):
    path = os.path.join(shared_dir, "lr-" + uuid.uuid4().hex[:12])
    try:
        owner = f"another user, {pwd.getpwuid(NOBODY).pw_name} (uid {NOBODY})"
    except KeyError:
        owner = f"another user, (uid {NOBODY})"
    objects = rf"/dev/shm/quenlor_locale_{os.path.basename(path)}_[0-9a-f]{{16}}"
    maker = start_python(MAKER, path, stdin=subprocess.PIPE)
    try:
        assert maker.stdout.readline() == "ready\n", maker.stderr.read()
        # Root as it is (its capabilities would pass the mode: the owner is checked), without
        # the one that passes a write refusal, and without both (it may not even read the
        # objects: this was LayoutMismatch, "... holds 704 bytes that are not an SPSC ring").
        for dropped in ("", f"{CAP_DAC_OVERRIDE}", f"{CAP_DAC_OVERRIDE} {CAP_DAC_READ_SEARCH}"):
            out = run_python(OPENER, path, dropped, check=False)
            if out.returncode != 0 and out.stderr.startswith("cap"):
                pytest.skip(f"capabilities cannot be dropped here ({out.stderr.strip()})")
            answers = [json.loads(line) for line in out.stdout.splitlines()]
            assert len(answers) == 2, (dropped, out.stdout, out.stderr)
            for answer, context in zip(answers, ("attaching to the ring", "opening the ring")):
                message = f"{context}: IoError(PermissionDenied)"
                assert answer[:4] == [True, errno.EACCES, os.strerror(errno.EACCES), message], (dropped, answer)
                notes = answer[4]
                assert len(notes) == 2 and notes[0] == f"path: '{path}'", (dropped, notes)
                assert re.fullmatch(rf"{objects}_\w+ belongs to {re.escape(owner)}: shared memory is opened only by"
                                    r" the user that made it", notes[1]), (dropped, notes)
    finally:
        maker.stdin.close()
        maker.wait(timeout=60)
    # The maker's drop removed every name; the refused handles made and removed nothing.
    assert maker.returncode == 0, maker.stderr.read()
    assert os.listdir(shared_dir) == []
    assert not [n for n in os.listdir("/dev/shm") if os.path.basename(path) in n]
