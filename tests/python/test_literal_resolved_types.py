"""A string literal beside typed CASE results or set-operation operands takes
their type: its value is converted before the statement runs, as a cast to
that type would convert it, in every statement kind. The expected answers
and types are PostgreSQL 15's (pg_typeof), except where this engine's cast
reads fewer spellings than PostgreSQL's input, where the text is kept."""
import datetime

import pytest

from conftest import connect_file

SETUP = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b INTEGER, r REAL, f BOOLEAN, d DATE)",
    "INSERT INTO t VALUES (1, 'x', 2, 1.5, true, DATE '2024-01-02')",
]

PG_TYPE = {int: "integer", float: "real", bool: "boolean", str: "text", datetime.date: "date"}

# (query, PostgreSQL's rows, PostgreSQL's type of the first column)
SHAPES = [
    ("SELECT CASE WHEN true THEN '5' ELSE 1 END", [(5,)], "integer"),
    ("SELECT CASE WHEN f THEN '7' ELSE b END FROM t", [(7,)], "integer"),
    ("SELECT CASE WHEN f THEN '05' ELSE 1 END FROM t", [(5,)], "integer"),
    ("SELECT CASE WHEN f THEN ' 1.5e3 ' ELSE r END FROM t", [(1500.0,)], "real"),
    ("SELECT CASE WHEN f THEN 'yes' ELSE f END FROM t", [(True,)], "boolean"),
    ("SELECT CASE WHEN f THEN '2024-03-04' ELSE d END FROM t", [(datetime.date(2024, 3, 4),)], "date"),
    ("SELECT CASE WHEN f THEN '5' ELSE 1 END + 1 FROM t", [(6,)], "integer"),
    ("SELECT CASE WHEN f THEN (CASE WHEN b > 0 THEN '4' ELSE b END) ELSE 1 END FROM t", [(4,)], "integer"),
    # Literals alone, or beside NULL, are TEXT.
    ("SELECT CASE WHEN true THEN '5' END", [("5",)], "text"),
    ("SELECT CASE WHEN f THEN '5' ELSE NULL END FROM t", [("5",)], "text"),
    ("SELECT '2' UNION SELECT 1 ORDER BY 1", [(1,), (2,)], "integer"),
    ("SELECT 1 UNION ALL SELECT '2'", [(1,), (2,)], "integer"),
    ("SELECT '3' UNION SELECT b FROM t ORDER BY 1", [(2,), (3,)], "integer"),
    ("SELECT '3' INTERSECT SELECT 3", [(3,)], "integer"),
    ("SELECT '3' EXCEPT SELECT 4", [(3,)], "integer"),
    ("SELECT '2.5' UNION SELECT r FROM t ORDER BY 1", [(1.5,), (2.5,)], "real"),
    ("SELECT CASE WHEN f THEN '5' ELSE 1 END FROM t UNION SELECT 1 ORDER BY 1", [(1,), (5,)], "integer"),
    ("SELECT id, '8' FROM t UNION SELECT 9, b FROM t ORDER BY 1", [(1, 8), (9, 2)], "integer"),
    # PostgreSQL reads ' t ' as true; the engine's cast does not, so the text stays.
    ("SELECT CASE WHEN f THEN ' t ' ELSE f END FROM t", [(" t ",)], "text"),
]

REFUSED = [
    ("SELECT CASE WHEN true THEN 'a' ELSE 1 END", 'invalid input syntax for type integer: "a"'),
    ("SELECT 'a' UNION SELECT 1", 'invalid input syntax for type integer: "a"'),
    ("SELECT CASE WHEN f THEN (CASE WHEN true THEN '5' END) ELSE 1 END FROM t",
     "CASE types integer and text cannot be matched"),
    ("SELECT '2' UNION SELECT '3' UNION SELECT 1", "UNION types text and integer cannot be matched"),
]


@pytest.fixture
def db(tmp_path):
    path = tmp_path / "lit.odb"
    with connect_file(path) as conn:
        for s in SETUP:
            conn.execute(s)
        yield conn


def typed(rows):
    return [tuple((v, PG_TYPE[type(v)]) for v in row) for row in rows]


def test_a_literal_takes_the_resolved_type(db):
    for sql, rows, pg_type in SHAPES:
        got = db.query(sql).rows
        assert typed(got) == typed(rows), sql
        assert PG_TYPE[type(got[0][0])] == pg_type, sql


def test_a_literal_the_type_cannot_read_is_refused(db):
    for sql, message in REFUSED:
        with pytest.raises(Exception, match=message):
            db.query(sql)


def test_every_statement_kind_stores_the_resolved_type(tmp_path):
    path = tmp_path / "kinds.odb"
    union = "SELECT id, CASE WHEN f THEN '5' ELSE b END AS c FROM t UNION SELECT 9, '8'"
    want = [(1, 5), (9, 8)]
    with connect_file(path) as db:
        for s in SETUP:
            db.execute(s)
        db.execute("CREATE TABLE o (id INTEGER PRIMARY KEY, w INTEGER)")
        db.execute("INSERT INTO o " + union)
        db.execute("CREATE VIEW v AS " + union)
        db.execute("CREATE MATERIALIZED VIEW m AS " + union)
        db.execute("CREATE INDEX mc ON m (c)")
        assert typed(db.query("SELECT * FROM v ORDER BY id").rows) == typed(want)
        assert typed(db.query("SELECT * FROM m ORDER BY id").rows) == typed(want)
        assert typed(db.query("SELECT * FROM o ORDER BY id").rows) == typed(want)
    with connect_file(path) as db:
        db.execute("REFRESH MATERIALIZED VIEW m")
        for name in ("v", "m"):
            assert typed(db.query(f"SELECT * FROM {name} ORDER BY id").rows) == typed(want), name
            assert db.query(f"SELECT id FROM {name} WHERE c = 5").rows == [(1,)], name
        assert db.query("SELECT id FROM m WHERE c > 6").rows == [(9,)]
        db.execute("INSERT INTO t VALUES (2, 'y', 3, 0.5, false, NULL)")
        db.execute("REFRESH MATERIALIZED VIEW m")
        assert typed(db.query("SELECT * FROM m ORDER BY id").rows) == typed([(1, 5), (2, 3), (9, 8)])


def test_the_same_text_resolves_afresh_over_a_changed_table(db):
    # The statement is cached after its first run; after b turns TEXT the
    # literal beside it is text again, and nothing is refused.
    sql = "SELECT CASE WHEN id > 0 THEN '5' ELSE b END FROM t"
    assert typed(db.query(sql).rows) == typed([(5,)])
    assert typed(db.query(sql).rows) == typed([(5,)])
    db.execute("ALTER TABLE t DROP COLUMN b")
    db.execute("ALTER TABLE t ADD COLUMN b TEXT")
    assert typed(db.query(sql).rows) == typed([("5",)])
    db.execute("ALTER TABLE t DROP COLUMN b")
    db.execute("ALTER TABLE t ADD COLUMN b REAL")
    assert typed(db.query(sql).rows) == typed([(5.0,)])
