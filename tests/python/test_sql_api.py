"""execute, query, execute_script and tables through the SQL engine."""
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import orvantadb
from conftest import FAST_KDF, requires_select, requires_sql

pytestmark = requires_sql


@pytest.fixture
def db(mem_db):
    mem_db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")
    return mem_db


def test_execute_results_by_statement_kind(db):
    assert db.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')") == 2
    assert db.execute("INSERT INTO t VALUES ($1, $2)", [3, None]) == 1
    assert db.execute("INSERT INTO t VALUES ($1, $2)", (4, "d")) == 1
    assert db.execute("CREATE TABLE u (x INTEGER PRIMARY KEY)") is None
    assert db.execute("BEGIN") is None and db.execute("COMMIT") is None
    rows = db.execute("INSERT INTO t VALUES (5, 'e') RETURNING id, name")
    assert isinstance(rows, orvantadb.QueryResult)
    assert rows.rows == [(5, "e")]
    assert sorted(db.tables()) == ["t", "u"]


def test_query_result_accessors(db):
    r = db.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, NULL) RETURNING id, name")
    assert r.columns == ["id", "name"]
    assert r.rows == [(1, "a"), (2, "b"), (3, None)]
    assert r.to_dicts() == [{"id": 1, "name": "a"}, {"id": 2, "name": "b"},
                            {"id": 3, "name": None}]
    assert len(r) == len(r.rows) == 3
    assert repr(r) == 'QueryResult(columns=["id", "name"], rows=3)'
    first = r.columns
    first.append("x")
    assert r.columns == ["id", "name"] and r.columns is not r.columns
    rows = r.rows
    rows.clear()
    assert len(r.rows) == 3
    db.close()
    assert r.rows[0] == (1, "a")


def test_key_range_reads_keep_held_results_whole(db):
    """Key-range reads decided by their bounds reuse the rows of dropped
    results: every read answers as the evaluated clause does, and a result
    still held keeps its rows while later reads of other widths come and go."""
    db.execute("BEGIN")
    for i in range(300):
        name = None if i % 7 == 0 else ("n%d" % i) * (9 if i % 5 == 0 else 1)
        db.execute("INSERT INTO t VALUES ($1, $2)", [i, name])
    db.execute("COMMIT")
    held = []
    for n, start in enumerate(range(-20, 320, 37)):
        items = ("id, name", "name", "name, id")[n % 3]
        sql = "SELECT %s FROM t WHERE id BETWEEN $1 AND $1 + 49" % items
        result = db.execute(sql, [start])
        expected = db.execute(sql + " AND id = id", [start]).rows
        assert result.rows == expected, (items, start)
        if n % 2 == 0:
            held.append((result, expected))
        del result
    for result, expected in held:
        assert result.rows == expected


def test_query_always_gives_rows(db):
    counted = db.query("INSERT INTO t VALUES (1, 'a')")
    assert counted.columns == ["rows_affected"] and counted.rows == [(1,)]
    nothing = db.query("CREATE TABLE w (x INTEGER PRIMARY KEY)")
    assert nothing.columns == [] and nothing.rows == [] and len(nothing) == 0
    assert repr(nothing) == "QueryResult(columns=[], rows=0)"
    returned = db.query("INSERT INTO t VALUES ($1, $2) RETURNING name", [2, "b"])
    assert returned.rows == [("b",)]


def test_repeated_and_quoted_column_names(db):
    r = db.execute('INSERT INTO t VALUES (1, NULL) RETURNING 1 AS x, 2 AS x, 3 AS "say ""hi"""')
    assert r.rows == [(1, 2, 3)]
    assert r.to_dicts() == [{"x": 2, 'say "hi"': 3}]
    assert repr(r) == 'QueryResult(columns=["x", "x", "say \\"hi\\""], rows=1)'


def test_execute_script_results_and_failure(db):
    out = db.execute_script("CREATE TABLE s (id INTEGER PRIMARY KEY); INSERT INTO s VALUES (1); "
                            "INSERT INTO s VALUES (2) RETURNING id")
    assert out[0] is None and out[1] == 1
    assert isinstance(out[2], orvantadb.QueryResult) and out[2].rows == [(2,)]
    with pytest.raises(orvantadb.IntegrityError):
        db.execute_script("INSERT INTO t VALUES (5, 'x'); INSERT INTO s VALUES (1); "
                          "INSERT INTO t VALUES (6, 'y')")
    # The first statement kept its effect, the third never ran.
    with pytest.raises(orvantadb.IntegrityError):
        db.execute("INSERT INTO t VALUES (5, 'again')")
    assert db.execute("INSERT INTO t VALUES (6, 'y')") == 1


@pytest.mark.parametrize("sql, exc, message", [
    ("INSERT INTO t VALUES (1, 'dup')", orvantadb.IntegrityError, "duplicate primary key"),
    ("INSERT INTO t VALUES (2, 'x') RETURNING 1 / 0", orvantadb.DataError, "division by zero"),
    ("INSERT INTO missing VALUES (1)", orvantadb.ProgrammingError, "table 'missing' not found"),
    ("CREATE TABLE t (id INTEGER PRIMARY KEY)", orvantadb.ProgrammingError, None),
    ("INSERT INTO t VALUES ($1, 'x')", orvantadb.ProgrammingError,
     "parameter count mismatch: expected 1, got 0"),
    ("INSERTT INTO t VALUES (1)", orvantadb.ProgrammingError, None),
    ("COMMIT", orvantadb.ProgrammingError, None),
])
def test_engine_errors_map_to_classes(db, sql, exc, message):
    db.execute("INSERT INTO t VALUES (1, 'a')")
    with pytest.raises(exc) as info:
        db.execute(sql, [] if "$1" in sql else None)
    assert type(info.value) is exc and str(info.value)
    if message is not None:
        assert str(info.value) == message


def test_transaction_state_is_shared_by_databases_of_one_thread(tmp_path):
    path = str(tmp_path / "tx.odb")
    a = orvantadb.connect(path, key="k", options=orvantadb.DatabaseOptions(**FAST_KDF))
    b = orvantadb.connect(path, key="k")
    a.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    assert not a.in_transaction() and not b.in_transaction()
    a.execute("BEGIN")
    assert a.in_transaction() and b.in_transaction()
    b.execute("INSERT INTO t VALUES (1)")
    a.close()
    assert b.in_transaction()
    b.execute("ROLLBACK")
    assert not b.in_transaction()
    assert b.execute("INSERT INTO t VALUES (1)") == 1  # the rolled-back row is gone
    b.close()


def write_notes_file(tmp_path):
    """A database file with one row in notes; its text is checked to be
    absent from the file's bytes."""
    path = str(tmp_path / "keep.odb")
    with orvantadb.connect(path, key="secret",
                           options=orvantadb.DatabaseOptions(**FAST_KDF)) as db:
        db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)")
        db.execute("INSERT INTO notes VALUES ($1, $2)", [1, "hello plaintext"])
    with open(path, "rb") as f:
        assert b"hello plaintext" not in f.read()
    return path


@requires_select
def test_encrypted_file_survives_reopen(tmp_path):
    path = write_notes_file(tmp_path)
    with orvantadb.connect(path, key="secret") as db:
        assert db.query("SELECT body FROM notes").rows == [("hello plaintext",)]


def test_rows_persist_across_reopen(tmp_path):
    path = write_notes_file(tmp_path)
    with orvantadb.connect(path, key="secret") as db:
        assert db.tables() == ["notes"]
        with pytest.raises(orvantadb.IntegrityError):
            db.execute("INSERT INTO notes VALUES (1, 'again')")


def test_other_threads_run_while_a_statement_executes(db):
    values = ", ".join(f"({i}, 'row {i} {'x' * 40}')" for i in range(30000))
    sql = f"INSERT INTO t VALUES {values}"
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.0005)
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        start = time.monotonic()
        assert db.execute(sql) == 30000
        end = time.monotonic()
    finally:
        stop.set()
        thread.join()
    assert sum(1 for x in ticks if start < x < end) >= 2


def test_installed_token_cancels_work_until_cleared(tmp_path):
    path = str(tmp_path / "c.odb")
    a = orvantadb.connect(path, key="k", options=orvantadb.DatabaseOptions(**FAST_KDF))
    b = orvantadb.connect(path, key="k")
    a.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    token = orvantadb.CancelToken()
    a.set_cancel(token)
    assert b.execute("INSERT INTO t VALUES (1)") == 1  # installing does not trip it
    threading.Thread(target=token.cancel).start()
    time.sleep(0.05)
    for _ in range(2):  # a tripped token stays tripped, for every handle of the file
        with pytest.raises(orvantadb.OperationalError) as info:
            b.execute("INSERT INTO t VALUES (2)")
        assert str(info.value) == "storage error: the operation was cancelled"
    a.set_cancel(orvantadb.CancelToken())
    assert b.execute("INSERT INTO t VALUES (2)") == 1
    a.set_cancel(None)
    assert a.execute("INSERT INTO t VALUES (3)") == 1
    a.close()
    b.close()


def test_demo_script_prints_the_inserted_rows():
    root = pathlib.Path(__file__).resolve().parents[2]
    out = subprocess.run([sys.executable, "-P", str(root / "scripts" / "demo.py")],
                         env={**os.environ, "PYTHONPATH": ":".join(sys.path)},
                         check=True, capture_output=True, text=True, timeout=120).stdout
    assert "rows inserted: 3" in out
    assert 'QueryResult(columns=["id", "title", "stars"], rows=2)' in out
    assert "{'id': 3, 'title': 'vector search', 'stars': 5}" in out
    assert "[(4, 1), (5, 2)]" in out
    assert "plaintext on disk: False" in out
    assert "wrong passphrase refused: incorrect passphrase or wrong key file" in out
