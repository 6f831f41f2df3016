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
