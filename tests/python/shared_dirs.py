"""A directory every user may write in, for the tests that plant objects of another
user or run as one: pytest's own directories are root's alone."""
import glob
import os
import shutil
import tempfile

import pytest

# The user whose objects the tests plant, or whom a child becomes.
NOBODY = 65534


@pytest.fixture
def shared_dir():
    """Sticky and open to every user, as /tmp is; it goes with the test, and so does the
    shared memory a LocaleRing names after it."""
    path = tempfile.mkdtemp(prefix="quenlor-shared-")
    os.chmod(path, 0o1777)
    yield path
    shutil.rmtree(path, ignore_errors=True)
    for leftover in glob.glob(f"/dev/shm/quenlor_locale_{os.path.basename(path)}*"):
        os.unlink(leftover)
