"""Subqueries through the Python module: a correlated count per row, a
correlated filter with parameters, and INSERT ... SELECT / VALUES reading other
rows."""
from conftest import requires_sql

pytestmark = requires_sql


def test_correlated_subqueries_in_select_where_and_insert(mem_db):
    mem_db.execute("CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER)")
    mem_db.execute("CREATE TABLE b (id INTEGER PRIMARY KEY, k INTEGER)")
    mem_db.execute("CREATE TABLE cnt (id INTEGER PRIMARY KEY, n INTEGER)")
    mem_db.execute("INSERT INTO a VALUES (1, 1), (2, 2), (3, NULL), (4, 4)")
    mem_db.execute("INSERT INTO b VALUES (10, 1), (11, 1), (12, 2), (13, NULL), (14, 5)")
    r = mem_db.query("SELECT id, (SELECT count(*) FROM b WHERE b.k = a.k) AS n FROM a")
    assert r.columns == ["id", "n"]
    assert r.rows == [(1, 2), (2, 1), (3, 0), (4, 0)]
    r = mem_db.query("SELECT id FROM a WHERE (SELECT count(*) FROM b WHERE b.k = a.k) >= $1", [1])
    assert r.rows == [(1,), (2,)]
    mem_db.execute("INSERT INTO cnt SELECT id, (SELECT count(*) FROM b WHERE b.k = a.k) FROM a")
    mem_db.execute("INSERT INTO cnt VALUES ((SELECT max(id) FROM cnt) + 1, (SELECT count(*) FROM b))")
    assert mem_db.query("SELECT * FROM cnt ORDER BY id").rows == [(1, 2), (2, 1), (3, 0), (4, 0), (5, 5)]
