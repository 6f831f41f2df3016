import gc
import os
import pathlib
import signal
import sys
import threading
import time
import tracemalloc

import pytest

# The built package lives in <build>/python; the test script exports its path.
BUILD_DIR = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR") or
                         pathlib.Path(__file__).resolve().parents[2] / "build")
sys.path.insert(0, str(BUILD_DIR / "python"))

import orvantadb  # noqa: E402

# A shell without job control starts a background job (the sanitizer gate's
# pytest groups) with SIGINT ignored, and every child inherits that: Python
# then installs no KeyboardInterrupt handler, and a test that presses Ctrl-C
# in a child would see it ignored. A handler here gives each child the
# default disposition again (exec keeps an ignored signal, not a handler).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The cheapest key derivation the engine accepts, for databases made on disk.
FAST_KDF = dict(argon2_profile="iot")

# How many times slower the module runs here: scripts/sanitize.sh names the
# sanitizer it runs under, which slows every instruction of ours. Bounds on
# CPU time or wall time that guard against a runaway loop scale by it.
SLOWDOWN = 10 if os.environ.get("ORVANTA_SANITIZER") else 1


def traced_growth(first, second):
    """Bytes of Python memory that `second()` left beyond what `first()` did,
    both run with tracing on and a collection after each. Under the address
    checker's run both run untraced and the answer is 0: there the
    interpreter's tracemalloc leaks blocks of its own bookkeeping, which carry
    the frames of the call it traced in their allocation stacks, and the
    checker's own leak check stands in for the measure."""
    if os.environ.get("ORVANTA_SANITIZER") == "address":
        first()
        second()
        return 0
    tracemalloc.start()
    try:
        first()
        gc.collect()
        before, _ = tracemalloc.get_traced_memory()
        second()
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return after - before


def strace_env():
    """The environment of a child run under strace. The leak checker of the
    address sanitizer run stops the process's threads with ptrace at exit,
    which strace already holds, and would fail: it is off there."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


@pytest.fixture
def fast_options():
    return orvantadb.DatabaseOptions(**FAST_KDF)


def opts(**kw):
    """DatabaseOptions with the cheap key derivation and any other settings."""
    return orvantadb.DatabaseOptions(**{**FAST_KDF, **kw})


def run_in_thread(fn, timeout=60):
    """Runs fn() on a new thread: {"result": value} or {"error": exception}.
    The join is bounded so that a deadlock fails the test instead of hanging."""
    out = {}

    def body():
        try:
            out["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "thread did not finish (deadlock?)"
    return out


def attempt_into(results):
    """For a forked child: attempt(name, action) puts (name, "ok", "") or the
    exception's class name and text on the `results` queue."""
    def attempt(name, action):
        try:
            action()
            results.put((name, "ok", ""))
        except Exception as e:  # the class and text go back to the parent
            results.put((name, type(e).__name__, str(e)))
    return attempt


def wait_for(probe, timeout=60):
    """Polls probe() until it gives a true value (an index built beside the
    calls, say) and returns it; fails once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        assert time.monotonic() < deadline, "the awaited state never came"
        time.sleep(0.01)


def connect_file(path, key="pw", **kw):
    return orvantadb.connect(str(path), key=key, **kw)


@pytest.fixture
def db_path(tmp_path):
    """A database file created (and closed) with a cheap key derivation."""
    path = tmp_path / "data.odb"
    connect_file(path, create=True, options=opts()).close()
    return path


@pytest.fixture
def keyed(tmp_path):
    """An open file database connected with region keys."""
    db = connect_file(tmp_path / "k.odb", create=True, region_keys=True, options=opts())
    yield db
    db.close()


@pytest.fixture
def mem_db():
    db = orvantadb.connect(":memory:", key="k", options=orvantadb.DatabaseOptions(**FAST_KDF))
    yield db
    db.close()


def _statement_supported(*statements):
    """Whether the build runs these statements (a missing subsystem answers
    NotSupportedError "unsupported: ...")."""
    db = orvantadb.connect(None, key="probe", options=orvantadb.DatabaseOptions(**FAST_KDF))
    try:
        for sql in statements:
            db.execute(sql)
    except orvantadb.NotSupportedError:
        return False
    finally:
        db.close()
    return True


requires_sql = pytest.mark.skipif(
    not _statement_supported("CREATE TABLE p (id INTEGER PRIMARY KEY)",
                             "INSERT INTO p VALUES (1) RETURNING id"),
    reason="CREATE TABLE and INSERT ... RETURNING are not in this build")

requires_select = pytest.mark.skipif(
    not _statement_supported("SELECT 1"), reason="SELECT is not in this build")


class Echo:
    """Sends values through the SQL engine and back: each call inserts a row
    and returns what RETURNING gives for its expression (default: the value
    bound to $2)."""

    def __init__(self, db):
        self.db = db
        self.next_id = 0
        db.execute("CREATE TABLE echo (id INTEGER PRIMARY KEY)")

    def __call__(self, value=None, expr="$2"):
        self.next_id += 1
        params = [self.next_id, value] if "$2" in expr else [self.next_id]
        (got,), = self.db.execute(
            f"INSERT INTO echo VALUES ($1) RETURNING {expr}", params).rows
        return got


@pytest.fixture
def echo(mem_db):
    return Echo(mem_db)


def key_files_only(path):
    """What a copy stopped between naming its key files and its data file
    leaves at its destination: another database's key file at the path's."""
    other = path.parent / "source.odb"
    connect_file(other, create=True, options=opts()).close()
    os.rename(f"{other}.orvanta-keys", f"{path}.orvanta-keys")


def dangling_link(path):
    path.symlink_to(path.parent / "nowhere.odb")
