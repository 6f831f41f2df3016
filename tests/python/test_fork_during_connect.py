"""A process forked while another thread is inside `connect` (deriving its
key) connects to files of its own: nothing the other thread held at the fork
stays held in the child."""
import multiprocessing
import os
import threading
import time

import pytest

import orvantadb
from conftest import connect_file, opts

# Neither checker's runtime forks cleanly beside threads that allocate: the
# thread checker does not follow such a fork, and the address checker's
# allocator does not hold its locks across it, so a child forked while the
# connecting thread allocated waits forever on a lock of the allocator's.
pytestmark = pytest.mark.skipif(
    bool(os.environ.get("ORVANTA_SANITIZER")),
    reason="the checkers' runtimes do not fork cleanly beside a thread that allocates")


class Connecting:
    """A thread connecting to `path` over and over (a slow key derivation, so
    that a fork mostly lands inside a connect) until stopped."""

    def __init__(self, path):
        connect_file(path, create=True, options=opts(argon2_profile="server")).close()
        self.path = path
        self.stop = threading.Event()
        self.started = threading.Event()
        self.thread = threading.Thread(target=self._loop)

    def _loop(self):
        while not self.stop.is_set():
            self.started.set()
            try:
                connect_file(self.path).close()
            except orvantadb.OperationalError as e:
                # A child forked while the file was open holds its lock (one
                # open file description) until that child ends.
                if "locked by another process" not in str(e):
                    raise
                time.sleep(0.01)

    def __enter__(self):
        self.thread.start()
        self.started.wait(30)
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(60)


def _connect_own(path):
    db = connect_file(path, create=True, options=opts())
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    db.execute("INSERT INTO t VALUES (1)")
    rows = db.query("SELECT count(*) FROM t").rows
    db.close()
    return rows


def _wait_for_child(pid, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("the forked child's connect hung")


def test_fork_during_connect_gives_a_child_that_connects(tmp_path):
    with Connecting(tmp_path / "parent.odb"):
        for i in range(3):
            own = tmp_path / f"child{i}.odb"
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    code = 0 if _connect_own(own) == [(1,)] else 2
                finally:
                    os._exit(code)
            assert _wait_for_child(pid) == 0
            time.sleep(0.03)


def test_fork_pool_made_during_connect_has_workers_that_connect(tmp_path):
    with Connecting(tmp_path / "parent.odb"):
        with multiprocessing.get_context("fork").Pool(2) as pool:
            paths = [str(tmp_path / f"worker{i}.odb") for i in range(4)]
            assert pool.map_async(_connect_own, paths).get(timeout=60) == [[(1,)]] * 4
