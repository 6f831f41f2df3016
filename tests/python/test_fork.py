"""A process forked while a database is open (multiprocessing's fork start
method) cannot use or reopen it: the inherited handle is refused, a fresh
connect meets the parent's lock, and the parent's commits all survive."""
import gc
import multiprocessing
import os

import pytest

import orvantadb
from conftest import attempt_into, connect_file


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
