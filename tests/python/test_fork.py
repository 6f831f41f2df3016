"""A process forked while a database is open (multiprocessing's fork start
method) cannot use or reopen it: the inherited handle is refused, a fresh
connect meets the parent's lock, and the parent's commits all survive. Every
object over the engine is refused at once, even when a thread of the parent
held an engine lock at the fork, and the child may close what it inherited."""
import gc
import multiprocessing
import os
import signal
import threading
import time

import pytest

import orvantadb
from conftest import attempt_into, connect_file, opts, wait_for


def _in_child(db, path, results):
    attempt = attempt_into(results)
    attempt("insert", lambda: db.execute("INSERT INTO t VALUES (1000, 'child')"))
    attempt("query", lambda: db.query("SELECT count(*) FROM t"))
    attempt("connect", lambda: connect_file(path))
    # Dropping the inherited engine in the child leaves the parent's files and
    # lock as they are.
    del db
    gc.collect()
    attempt("connect after drop", lambda: connect_file(path))


# The thread checker keeps the parent's threads in a forked child: a thread
# the child starts may take the id of one of them, which stops the checker.
@pytest.mark.skipif(os.environ.get("ORVANTA_SANITIZER") == "thread",
                    reason="the thread checker does not follow a fork of a process with threads")
def test_forked_child_is_refused_and_the_parents_rows_survive(db_path):
    db = connect_file(db_path)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, who TEXT)")
    for i in range(100):
        db.execute("INSERT INTO t VALUES ($1, 'parent')", [i])

    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    child = ctx.Process(target=_in_child, args=(db, str(db_path), results))
    child.start()
    outcomes = {}
    for _ in range(4):
        name, kind, text = results.get(timeout=60)
        outcomes[name] = (kind, text)
    child.join(timeout=60)
    assert child.exitcode == 0

    for name in ("insert", "query"):
        kind, text = outcomes[name]
        assert kind == "OperationalError", outcomes
        assert "this process is a fork of it" in text
    locked = ("OperationalError", "database file is locked by another process")
    assert outcomes["connect"] == locked
    assert outcomes["connect after drop"] == locked

    for i in range(100, 200):
        db.execute("INSERT INTO t VALUES ($1, 'parent')", [i])
    db.close()
    reopened = connect_file(db_path)
    assert reopened.query("SELECT count(*), min(id), max(id) FROM t WHERE who = 'parent'").rows == [
        (200, 0, 199)]
    assert reopened.query("SELECT count(*) FROM t WHERE who = 'child'").rows == [(0,)]
    reopened.close()


def _in_fork(action, timeout=20):
    """Runs action() in a child forked now and answers what it raised, as
    (class name, text), or ("ok", ""). A child still busy after `timeout`
    seconds is killed and the test fails: a hang is the fault looked for."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            action()
            outcome = "ok\n"
        except BaseException as e:  # noqa: BLE001 - handed to the parent
            outcome = f"{type(e).__name__}\n{e}"
        os.write(write_end, outcome.encode())
        os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            with os.fdopen(read_end, "rb") as r:
                kind, _, text = r.read().decode().partition("\n")
            return kind, text
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(read_end)
    pytest.fail("the forked child's call hung")


class Writers:
    """Threads remembering through one Memory, one per region, until stopped:
    a fork then mostly lands while one of them holds an engine lock."""

    def __init__(self, mem, regions):
        self.mem = mem
        self.stop = threading.Event()
        self.written = {r: 0 for r in regions}
        self.threads = [threading.Thread(target=self._loop, args=(r,)) for r in regions]

    def _loop(self, region):
        while not self.stop.is_set():
            self.mem.remember(region, {"kind": "fact", "text": f"note {self.written[region]}"})
            self.written[region] += 1

    def __enter__(self):
        for t in self.threads:
            t.start()
        wait_for(lambda: all(self.written.values()))
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(60)


@pytest.fixture
def busy_memory(tmp_path):
    """A file database's Memory with an encrypted and a plaintext region,
    both being written by threads of their own."""
    db = connect_file(tmp_path / "m.odb", create=True, region_keys=True, options=opts())
    mem = db.memory()
    mem.create_encrypted_region("sealed", orvantadb.MockEmbedder(16))
    mem.create_region("plain", orvantadb.MockEmbedder(16))
    with Writers(mem, ["sealed", "plain"]):
        yield db, mem
    db.close()


FORK_REFUSAL = "this process is a fork of it"

# Every object over an engine, called in the child: refused at once, before
# any engine lock a parent's thread may have held at the fork.
CHILD_CALLS = {
    "remember": lambda db, mem: mem.remember("sealed", {"kind": "fact", "text": "child"}),
    "recall": lambda db, mem: mem.recall("sealed", text="note", k=3),
    "count": lambda db, mem: mem.count("sealed", "fact"),
    "remember plain": lambda db, mem: mem.remember("plain", {"kind": "fact", "text": "child"}),
    "regions": lambda db, mem: mem.regions(),
    "maintenance count": lambda db, mem: db.memory_maintenance().count("sealed"),
    "belief graph": lambda db, mem: orvantadb.BeliefGraph(mem, "beliefs"),
    "query": lambda db, mem: db.query("SELECT 1"),
}

# Neither checker's runtime forks cleanly beside threads that allocate
# (test_fork_during_connect.py says why).
beside_threads = pytest.mark.skipif(
    bool(os.environ.get("ORVANTA_SANITIZER")),
    reason="the checkers' runtimes do not fork cleanly beside a thread that allocates")


@beside_threads
@pytest.mark.parametrize("name", list(CHILD_CALLS))
def test_forked_child_calls_on_a_busy_memory_are_refused_at_once(busy_memory, name):
    db, mem = busy_memory
    for _ in range(5):
        kind, text = _in_fork(lambda: CHILD_CALLS[name](db, mem))
        assert kind == "OperationalError", (kind, text)
        assert FORK_REFUSAL in text


MEM = None


def _count_in_pool_worker(region):
    return MEM.count(region, "fact")


@beside_threads
def test_fork_pool_task_on_an_inherited_memory_is_refused(busy_memory):
    global MEM
    _, MEM = busy_memory
    try:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            result = pool.map_async(_count_in_pool_worker, ["sealed", "plain", "sealed"])
            with pytest.raises(orvantadb.OperationalError, match=FORK_REFUSAL):
                result.get(timeout=30)
    finally:
        MEM = None


@beside_threads
def test_forked_child_closes_a_database_a_parent_thread_was_using(tmp_path):
    # The Database lives on a thread of its own, inside a long query at the
    # fork: the child inherits that call's borrow, which never ends there.
    opened = {}
    started = threading.Event()
    token = orvantadb.CancelToken()

    def owner():
        db = connect_file(tmp_path / "d.odb", create=True, options=opts())
        db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)")
        db.execute("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                   "FROM c WHERE x < 5000) SELECT x FROM c")
        db.set_cancel(token)
        opened["db"] = db
        started.set()
        with pytest.raises(orvantadb.OperationalError, match="cancelled"):
            db.query("SELECT count(*) FROM t a, t b, t c")
        db.close()

    thread = threading.Thread(target=owner)
    thread.start()
    started.wait(30)
    time.sleep(0.2)
    db = opened["db"]

    def close_then_use():
        db.close()
        assert db.is_closed
        db.close()  # a second close is as harmless as in the opener

    try:
        assert _in_fork(close_then_use) == ("ok", "")
    finally:
        token.cancel()
        thread.join(120)
    assert not thread.is_alive()


# A daemon's start after fork: it closes every descriptor it inherited, opens
# its own files (which take the lowest numbers, those of the parent's database
# files and of the module's wakeup pipe among them), and connects to a
# database of its own, beside which a second process commits. Neither a
# watched call nor the inherited database's end may close those numbers.
DAEMON = """
import gc, json, os, subprocess, sys
sys.path.insert(0, {build!r})
import orvantadb
opts = orvantadb.DatabaseOptions(argon2_profile="iot")
inherited = orvantadb.connect({folder!r} + "/parent.odb", key="k", create=True, options=opts)
inherited.execute("CREATE TABLE t(x INTEGER PRIMARY KEY)")
inherited.query("SELECT 1")  # the module's wakeup pipe is made
pid = os.fork()
if pid == 0:
    os.closerange(3, 1024)
    files = [open({folder!r} + f"/file{{i}}.log", "w") for i in range(12)]
    own = orvantadb.connect({folder!r} + "/own.odb", key="k", create=True, options=opts)
    own.execute("CREATE TABLE c(x INTEGER PRIMARY KEY, who TEXT)")
    beside = subprocess.Popen([sys.executable, "-c", {beside!r}])
    for i in range(200):
        own.execute("INSERT INTO c VALUES ($1, 'child')", [i])
        for f in files:
            f.write(f"{{i}}\\n")
    del inherited
    gc.collect()
    for f in files:
        f.write("end\\n")
    open({folder!r} + "/done", "w").close()
    beside.wait()
    for f in files:
        f.close()
    own.close()
    os._exit(0)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), flush=True)
"""
# The second process: tries to commit beside the daemon until it is done; the
# daemon's lock refuses every open. It notes how many rows it committed.
BESIDE = """
import os, sys, time
sys.path.insert(0, {build!r})
import orvantadb
opts = orvantadb.DatabaseOptions(argon2_profile="iot")
done = 0
while not os.path.exists({folder!r} + "/done"):
    try:
        db = orvantadb.connect({folder!r} + "/own.odb", key="k", options=opts)
        db.execute("INSERT INTO c VALUES ($1, 'beside')", [1000 + done])
        db.close()
        done += 1
    except orvantadb.OrvantaError:
        time.sleep(0.005)
with open({folder!r} + "/beside.count", "w") as out:
    out.write(str(done))
"""


@pytest.mark.skipif(os.environ.get("ORVANTA_SANITIZER") == "thread",
                    reason="the thread checker does not follow a fork of a process with threads")
def test_a_daemon_child_keeps_its_own_files(tmp_path):
    from conftest import BUILD_DIR
    import subprocess
    import sys
    build = str(BUILD_DIR / "python")
    beside = BESIDE.format(build=build, folder=str(tmp_path))
    script = DAEMON.format(build=build, folder=str(tmp_path), beside=beside)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (0, "0\n"), run.stderr
    expected = "".join(f"{i}\n" for i in range(200)) + "end\n"
    assert (tmp_path / "beside.count").read_text() == "0"
    for i in range(12):
        assert (tmp_path / f"file{i}.log").read_text() == expected, i
    db = connect_file(tmp_path / "own.odb", key="k",
                      options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    assert db.query("SELECT who, count(*) FROM c GROUP BY who ORDER BY who").rows == [("child", 200)]
    report = db.verify_audit_log()
    assert report["chain_valid"] is True, report
    db.close()
