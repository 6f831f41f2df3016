"""execute, query, execute_script and tables through the SQL engine."""
import threading
import time

import pytest

import orvantadb
from conftest import FAST_KDF, requires_sql

pytestmark = requires_sql


@pytest.fixture
def db(mem_db):
    mem_db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")
    return mem_db


def test_execute_results_by_statement_kind(db):
    assert db.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')") == 2
    assert db.execute("UPDATE t SET name = $1 WHERE id = $2", ["z", 2]) == 1
    assert db.execute("CREATE TABLE u (x INTEGER PRIMARY KEY)") is None
    rows = db.execute("SELECT id, name FROM t ORDER BY id")
    assert isinstance(rows, orvantadb.QueryResult)
    assert rows.rows == [(1, "a"), (2, "z")]
    assert sorted(db.tables()) == ["t", "u"]


def test_query_result_accessors(db):
    db.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, NULL)")
    r = db.query("SELECT id, name FROM t ORDER BY id")
    assert r.columns == ["id", "name"]
    assert r.rows == [(1, "a"), (2, "b"), (3, None)]
    assert r.to_dicts() == [{"id": 1, "name": "a"}, {"id": 2, "name": "b"},
                            {"id": 3, "name": None}]
    assert len(r) == len(r.rows) == 3
    assert repr(r) == 'QueryResult(columns=["id", "name"], rows=3)'
    first = r.columns
    first.append("x")
    assert r.columns == ["id", "name"] and r.columns is not r.columns
    db.close()
    assert r.rows[0] == (1, "a")


def test_query_always_gives_rows(db):
    counted = db.query("INSERT INTO t VALUES (1, 'a')")
    assert counted.columns == ["rows_affected"] and counted.rows == [(1,)]
    nothing = db.query("CREATE TABLE w (x INTEGER PRIMARY KEY)")
    assert nothing.columns == [] and nothing.rows == []
    assert repr(nothing) == "QueryResult(columns=[], rows=0)"


def test_repeated_and_quoted_column_names(mem_db):
    r = mem_db.query('SELECT 1 AS x, 2 AS x, 3 AS "say ""hi"""')
    assert r.rows == [(1, 2, 3)]
    assert r.to_dicts() == [{"x": 2, 'say "hi"': 3}]
    assert repr(r) == 'QueryResult(columns=["x", "x", "say \\"hi\\""], rows=1)'


def test_execute_script_results_and_failure(db):
    out = db.execute_script(
        "CREATE TABLE s (id INTEGER PRIMARY KEY); INSERT INTO s VALUES (1); SELECT id FROM s")
    assert out[0] is None and out[1] == 1
    assert isinstance(out[2], orvantadb.QueryResult) and out[2].rows == [(1,)]
    with pytest.raises(orvantadb.IntegrityError):
        db.execute_script("INSERT INTO t VALUES (5, 'x'); INSERT INTO s VALUES (1); "
                          "INSERT INTO t VALUES (6, 'y')")
    assert db.query("SELECT id FROM t ORDER BY id").rows == [(5,)]


@pytest.mark.parametrize("sql, exc", [
    ("INSERT INTO t VALUES (1, 'dup')", orvantadb.IntegrityError),
    ("SELECT 1 / 0", orvantadb.DataError),
    ("SELECT * FROM missing", orvantadb.ProgrammingError),
    ("SELEC 1", orvantadb.ProgrammingError),
    ("SELECT $1", orvantadb.ProgrammingError),  # parameter count mismatch
])
def test_engine_errors_map_to_classes(db, sql, exc):
    db.execute("INSERT INTO t VALUES (1, 'a')")
    with pytest.raises(exc) as info:
        db.execute(sql)
    assert type(info.value) is exc and str(info.value)


def test_transaction_state_is_shared_by_databases_of_one_thread(tmp_path):
    path = str(tmp_path / "tx.odb")
    opts = orvantadb.DatabaseOptions(**FAST_KDF)
    a = orvantadb.connect(path, key="k", options=opts)
    b = orvantadb.connect(path, key="k")
    a.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    assert not a.in_transaction() and not b.in_transaction()
    a.execute("BEGIN")
    assert a.in_transaction() and b.in_transaction()
    b.execute("INSERT INTO t VALUES (1)")
    a.close()
    assert b.in_transaction()
    b.execute("COMMIT")
    assert b.query("SELECT id FROM t").rows == [(1,)]
    b.close()


def test_encrypted_file_survives_reopen(tmp_path):
    path = str(tmp_path / "keep.odb")
    with orvantadb.connect(path, key="secret", options=orvantadb.DatabaseOptions(**FAST_KDF)) as db:
        db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)")
        db.execute("INSERT INTO notes VALUES ($1, $2)", [1, "hello"])
    assert b"hello" not in open(path, "rb").read()
    with orvantadb.connect(path, key="secret") as db:
        assert db.query("SELECT body FROM notes").rows == [("hello",)]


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
