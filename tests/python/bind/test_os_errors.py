"""What an OSError the system caused carries, from the user's side: errno, strerror and
filename as Python's own exceptions carry them, the module's message as str(), a
pickle round trip that keeps them all, TimeoutError for a wait that ran out, and texts
in Python's words rather than the implementation's."""
import errno
import json
import os
import pickle
import shutil
import socket
import subprocess
import sys
import textwrap

import pytest

from conftest import child_env


def raised(call):
    with pytest.raises(OSError) as info:
        call()
    return info.value


def fs_type(path):
    """The file system type of the mount holding `path`."""
    best, kind = "", ""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            mount = fields[4]
            sep = fields.index("-")
            if (path == mount or path.startswith(mount.rstrip("/") + "/")) and len(mount) >= len(best):
                best, kind = mount, fields[sep + 1]
    return kind


def test_system_errors_carry_errno_strerror_and_filename(q, scratch):
    """Every kind the system gave carries its errno, also those no standard subclass
    stands for; args are (errno, strerror), str() the message as before."""
    long_name = os.path.join(scratch, "x" * 300)
    link = os.path.join(scratch, "link")
    os.symlink(os.path.join(scratch, "target"), link)
    missing = os.path.join(scratch, "missing")
    cases = [
        (lambda: q.Atomic(long_name), OSError, errno.ENAMETOOLONG, "opening the atomic: IoError(InvalidFilename)",
         long_name),
        (lambda: q.Atomic(link), OSError, errno.ELOOP, "opening the atomic: IoError(FilesystemLoop)", link),
        (lambda: q.Atomic.open(missing), FileNotFoundError, errno.ENOENT, "attaching to the atomic: IoError(NotFound)",
         missing),
        (lambda: q.Vec(scratch, capacity=4, element_size=8), IsADirectoryError, errno.EISDIR,
         "opening the vec: IoError(IsADirectory)", scratch),
    ]
    for call, exc, code, text, path in cases:
        e = raised(call)
        assert isinstance(e, exc) and type(e).__name__ == exc.__name__, (text, type(e))
        assert (e.errno, e.strerror, e.filename) == (code, os.strerror(code), path), text
        assert e.args == (code, os.strerror(code)) and str(e) == text
        assert e.__notes__[0].startswith(f"path: '{path}'")


# What stands at the path (or at a name the object keeps beside it or in it) before the
# call, over a path p.
def link_at(at):
    return lambda p: os.symlink(p + ".nowhere", at(p))


def fifo_at(p):
    os.mkfifo(p)


def another_users_file_at(p):
    with open(p, "wb") as f:
        f.write(b"x" * 4096)
    os.chown(p, 65534, 65534)


def laned_lane0_a_link(p):
    os.mkdir(p)
    os.symlink(p + ".nowhere", os.path.join(p, "lane0.bin"))


AT_P = lambda p: p  # noqa: E731
ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")

# The texts named by what the system refused, or by a file that is not the object's: the
# module's own words (IoError(kind), LayoutMismatch) after the call's context, as every
# class says them, never a structure's inner words ("Io(FilesystemLoop, ...)", "transport:
# Other", "lane: versioned map io error: entity not found", "claims file: Too many levels of
# symbolic links (os error 40)"). As (what stands there, the call, its exception, errno, text,
# the file it names); the descriptor limit, the thread limit and a full file system are the
# tables of test_descriptor_refusals.py, test_refused_threads.py and test_hostile_files.py.
REFUSED_TEXTS = {
    "NotifierSet at a link": (link_at(AT_P), "q.NotifierSet(p)", OSError, errno.ELOOP,
                              "opening the notifier set: IoError(FilesystemLoop)", "{p}"),
    "NotifierSet at a directory": (os.mkdir, "q.NotifierSet(p)", IsADirectoryError, errno.EISDIR,
                                   "opening the notifier set: IoError(IsADirectory)", "{p}"),
    "Channel at a link": (link_at(AT_P), "q.Channel(p, 8)", OSError, errno.ELOOP,
                          "opening the channel: IoError(FilesystemLoop)", "{p}"),
    "Channel with a link at its waker file": (link_at(lambda p: p + ".cw"), "q.Channel(p, 8)", OSError, errno.ELOOP,
                                              "opening the channel: IoError(FilesystemLoop)", "{p}.cw"),
    "Channel at a FIFO": (fifo_at, "q.Channel(p, 8)", OSError, None, "opening the channel: LayoutMismatch", None),
    "Channel.open at a FIFO": (fifo_at, "q.Channel.open(p, 8)", OSError, None,
                               "attaching to the channel: LayoutMismatch", None),
    "Channel at another user's file": (another_users_file_at, "q.Channel(p, 8)", OSError, None,
                                       "opening the channel: LayoutMismatch", None),
    "LanedMap.open of a missing directory": (lambda p: None, "q.LanedMap.open(p, 2, 16)", FileNotFoundError,
                                             errno.ENOENT, "attaching to the laned map: IoError(NotFound)",
                                             "{p}/lane0.bin"),
    "LanedMap.open of an empty directory": (os.mkdir, "q.LanedMap.open(p, 2, 16)", FileNotFoundError, errno.ENOENT,
                                            "attaching to the laned map: IoError(NotFound)", "{p}/lane0.bin"),
    "LanedMap with a link at a lane's name": (laned_lane0_a_link, "q.LanedMap(p, 2, 16)", OSError, errno.ELOOP,
                                             "opening the laned map: IoError(FilesystemLoop)", "{p}/lane0.bin"),
    "LanedMap.open with a link at a lane's name": (laned_lane0_a_link, "q.LanedMap.open(p, 2, 16)", OSError,
                                                  errno.ELOOP, "attaching to the laned map: IoError(FilesystemLoop)",
                                                  "{p}/lane0.bin"),
    "LanedMap at a link": (link_at(AT_P), "q.LanedMap(p, 2, 16)", OSError, errno.ELOOP,
                           "opening the laned map: IoError(FilesystemLoop)", "{p}"),
}


@pytest.mark.parametrize("case", [pytest.param(case, id=name, marks=ROOT if "another user's" in name else ())
                                  for name, case in REFUSED_TEXTS.items()])
def test_refusals_read_in_the_modules_own_words(q, scratch, case):
    stands, call, exc, code, text, file = case
    p = os.path.join(scratch, "obj")
    stands(p)
    e = raised(lambda: eval(call, {"q": q, "p": p}))
    assert type(e).__name__ == exc.__name__ and isinstance(e, exc), (text, type(e))
    assert str(e) == text
    assert (e.errno, e.filename) == (code, file and file.format(p=p))
    assert e.__notes__[0].startswith(f"path: '{p}'")


def test_failures_of_no_system_error_keep_one_argument_and_no_errno(q, scratch):
    other = os.path.join(scratch, "other")
    q.HyperLogLog(other, precision=10)
    e = raised(lambda: q.HyperLogLog.open(other))
    assert type(e) is OSError and (e.errno, e.strerror, e.filename) == (None, None, None)
    assert e.args == ("attaching to the counter: LayoutMismatch",)


def test_pickled_errors_keep_errno_strerror_filename_message_and_notes(q, scratch):
    missing = os.path.join(scratch, "missing")
    for call in (lambda: q.Atomic.open(missing), lambda: q.Atomic(os.path.join(scratch, "y" * 300))):
        e = raised(call)
        back = pickle.loads(pickle.dumps(e))
        assert type(back) is type(e)
        assert (str(back), back.args, back.errno, back.strerror, back.filename, back.__notes__) == (
            str(e), e.args, e.errno, e.strerror, e.filename, e.__notes__)


def test_lazy_value_timeout_is_timeout_error(q, scratch):
    lazy = q.LazyValue(os.path.join(scratch, "lv"), 8)
    with pytest.raises(TimeoutError) as info:
        lazy.wait(timeout=0.01)
    e = info.value
    assert str(e) == "waiting for the value: TimedOut" and e.errno is None
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is type(e) and str(back) == str(e)


def test_a_size_larger_than_the_file_system_takes_is_efbig(q, scratch):
    """ext4 holds files of at most 16 TiB: 2**40 elements of 24 bytes is no shortage of room."""
    if fs_type(os.path.realpath(scratch)) != "ext4":
        pytest.skip("needs an ext4 file system under the scratch directory")
    path = os.path.join(scratch, "vec")
    e = raised(lambda: q.Vec(path, capacity=2**40, element_size=24))
    assert (e.errno, e.strerror, e.filename) == (errno.EFBIG, "File too large", path)
    assert str(e) == "opening the vec: IoError(FileTooLarge)"
    assert os.listdir(scratch) == []


def test_versioned_map_names_the_epochs_file_that_failed(q, scratch):
    epochs = os.path.join(scratch, "nodir", "ep")
    with pytest.raises(FileNotFoundError) as info:
        q.VersionedMap(os.path.join(scratch, "vm"), 8, epochs)
    e = info.value
    assert e.filename == epochs
    assert e.__notes__[0] == f"path: '{os.path.join(scratch, 'vm')}'"
    assert e.__notes__[1].startswith(f"file: '{epochs}'; the file (or a directory on its way) was not found")


def test_address_in_use_carries_eaddrinuse(q):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        e = raised(lambda: q.SensReceiver(taken.getsockname(), 1024))
    assert (e.errno, e.strerror) == (errno.EADDRINUSE, os.strerror(errno.EADDRINUSE))
    assert e.filename is None


def test_texts_say_what_the_call_takes_in_pythons_words(q, scratch):
    os.mkdir(os.path.join(scratch, "dir"))
    with pytest.raises(IsADirectoryError) as info:
        q.PubSub(os.path.join(scratch, "dir"), 8)
    assert str(info.value) == "opening the pubsub ring: Is a directory (os error 21)"
    chan = q.Channel(os.path.join(scratch, "ch"), 4)
    cases = [
        (lambda: chan.send_many(b"ab"),
         "a bytes-like object or a sequence of ints from 0 to 255 is required, not 'int'"),
        (lambda: chan.send_many(["s"]), "a bytes-like object is required, not 'str'"),
        (lambda: chan.send_many("ab"), "a sequence (a list or a tuple) is required, not 'str'"),
        (lambda: chan.send_many(5), "a sequence (a list or a tuple) is required, not 'int'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text


ROOT_ONLY = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("mount"),
                               reason="mounting in a private namespace needs root and unshare")


@ROOT_ONLY
def test_full_and_read_only_file_systems_carry_enospc_and_erofs(tmp_path):
    """A 1 MiB tmpfs and a read-only bind mount of it, in a mount namespace of the child's own."""
    code = textwrap.dedent("""
        import json, os, subprocess, sys
        import _quenlor as q
        small, ro = sys.argv[1], sys.argv[2]
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small], check=True)
        subprocess.run(["mount", "--bind", small, ro], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", ro], check=True)
        out = []
        for path, cap in ((os.path.join(small, "v"), 1 << 20), (os.path.join(ro, "w"), 4)):
            try:
                q.Vec(path, capacity=cap, element_size=24)
            except OSError as e:
                out.append([type(e).__name__, e.errno, e.strerror, e.filename, str(e)])
        print(json.dumps(out))
    """)
    small, ro = tmp_path / "small", tmp_path / "ro"
    small.mkdir()
    ro.mkdir()
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, "-c", code,
                           str(small), str(ro)], env=child_env(), capture_output=True, text=True, timeout=60)
    if proc.returncode != 0 and "unshare" in proc.stderr:
        pytest.skip(f"no private mount namespace here: {proc.stderr.strip()}")
    assert proc.returncode == 0, proc.stderr
    full, read_only = json.loads(proc.stdout)
    assert full == ["OSError", errno.ENOSPC, os.strerror(errno.ENOSPC), str(small / "v"),
                    "opening the vec: IoError(StorageFull); no space left on the file system"]
    assert read_only[:4] == ["OSError", errno.EROFS, os.strerror(errno.EROFS), str(ro / "w")]
