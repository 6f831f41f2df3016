"""UPDATE and DELETE through the module: parameters, RETURNING rows, counts,
and a foreign-key cascade surviving a reopen."""
import pytest

from conftest import connect_file, opts, requires_select, requires_sql

pytestmark = [requires_sql, requires_select]


@pytest.mark.parametrize("extra", ["", ", s TEXT UNIQUE"], ids=["bare", "indexed"])
def test_parameters_returning_and_counts(mem_db, extra):
    db = mem_db
    db.execute(f"CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s2 TEXT{extra})")
    db.execute("INSERT INTO t (id, n) VALUES (1, 1), (2, 2), (3, 3)")
    assert db.execute("UPDATE t SET n = $1 WHERE id = $2", [40, 2]) == 1
    assert db.execute("UPDATE t SET n = n + $1 WHERE id > $2 RETURNING id, n", [1, 1]).rows == [(2, 41), (3, 4)]
    assert db.execute("DELETE FROM t WHERE n < $1", [10]) == 2
    assert db.execute("DELETE FROM t RETURNING id").rows == [(2,)]
    assert db.query("SELECT count(*) FROM t").rows == [(0,)]


def test_cascade_persists(tmp_path):
    path = tmp_path / "fk.odb"
    with connect_file(path, create=True, options=opts()) as db:
        db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY)")
        db.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) "
                   "ON UPDATE CASCADE ON DELETE CASCADE)")
        db.execute("INSERT INTO p VALUES (1), (2)")
        db.execute("INSERT INTO c VALUES (10, 1), (11, 2)")
        assert db.execute("UPDATE p SET id = 5 WHERE id = 1") == 1
        assert db.execute("DELETE FROM p WHERE id = 2") == 1
    with connect_file(path, options=opts()) as db:
        assert db.query("SELECT id, pid FROM c").rows == [(10, 5)]
        assert db.query("SELECT id FROM c WHERE pid = 5").rows == [(10,)]
        assert db.integrity_check()["ok"] is True


def test_long_in_lists_keep_in_semantics(mem_db):
    # Lists long enough for the lookup index: numbers across INTEGER and REAL,
    # a NOCASE column, NULL members and NOT IN, then a DELETE by id list.
    db = mem_db
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, r REAL, name TEXT COLLATE NOCASE)")
    db.execute("INSERT INTO t VALUES " + ", ".join(f"({k}, {k}.0, 'N{k}')" for k in range(1, 41)))
    evens = ", ".join(str(k) for k in range(2, 41, 2))
    names = ", ".join(f"'n{k}'" for k in range(1, 11))
    assert db.query(f"SELECT count(*) FROM t WHERE id IN ({evens})").rows == [(20,)]
    assert db.query(f"SELECT count(*) FROM t WHERE r IN ({evens})").rows == [(20,)]
    assert db.query(f"SELECT count(*) FROM t WHERE name IN ({names})").rows == [(10,)]
    assert db.query(f"SELECT count(*) FROM t WHERE name COLLATE BINARY IN ({names})").rows == [(0,)]
    assert db.query(f"SELECT count(*) FROM t WHERE id NOT IN ({evens}, NULL)").rows == [(0,)]
    assert db.query(f"SELECT count(*) FROM t WHERE id IN ({evens}, NULL)").rows == [(20,)]
    assert db.execute(f"DELETE FROM t WHERE id IN ({evens}, -1, 1000)") == 20
    assert db.query("SELECT min(id), count(*) FROM t").rows == [(1, 20)]
