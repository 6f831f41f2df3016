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
