"""Views and materialized views through the module: definitions that survive
a reopen, a refresh that picks up changed rows, and a refused refresh that
leaves the transaction going."""
import pytest

import orvantadb
from conftest import connect_file, opts, requires_select, requires_sql

pytestmark = [requires_sql, requires_select]


def test_definitions_survive_a_reopen(tmp_path):
    path = tmp_path / "views.odb"
    with connect_file(path, create=True, options=opts()) as db:
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)")
        db.execute("INSERT INTO t VALUES (1, 10), (2, 20)")
        db.execute("CREATE VIEW big (k) AS SELECT id FROM t WHERE n > 15")
        db.execute("CREATE MATERIALIZED VIEW m AS SELECT id, n FROM t")
    with connect_file(path, options=opts()) as db:
        assert db.query("SELECT * FROM big").rows == [(2,)]
        db.execute("INSERT INTO t VALUES (3, $1)", [30])
        assert db.query("SELECT count(*) FROM m").rows == [(2,)]
        db.execute("REFRESH MATERIALIZED VIEW m")
        assert db.query("SELECT id, n FROM m ORDER BY id").rows == [(1, 10), (2, 20), (3, 30)]
        assert db.query("SELECT k FROM big ORDER BY k").rows == [(2,), (3,)]


def test_refused_refresh_keeps_rows_and_transaction(mem_db):
    db = mem_db
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER)")
    db.execute("INSERT INTO t VALUES (1, 1), (2, 2)")
    db.execute("CREATE MATERIALIZED VIEW m AS SELECT g, id FROM t")
    db.execute("CREATE UNIQUE INDEX m_g ON m (g)")
    db.execute("BEGIN")
    db.execute("UPDATE t SET g = 1")
    with pytest.raises(orvantadb.OrvantaError) as info:
        db.execute("REFRESH MATERIALIZED VIEW CONCURRENTLY m")
    assert "duplicate primary key" in str(info.value)
    assert db.query("SELECT g, id FROM m ORDER BY g").rows == [(1, 1), (2, 2)]
    db.execute("UPDATE t SET g = id + 5")
    db.execute("REFRESH MATERIALIZED VIEW CONCURRENTLY m")
    db.execute("COMMIT")
    assert db.query("SELECT g, id FROM m ORDER BY g").rows == [(6, 1), (7, 2)]


def test_dotted_output_names_answer_whole_after_a_reopen(tmp_path):
    # w."x.v" names its output "w.x.v", which answers to "x.v", not to v; the
    # materialized view's stored columns answer so after a reopen too.
    path = tmp_path / "dotted.odb"
    with connect_file(path, create=True, options=opts()) as db:
        db.execute('CREATE TABLE w (id INTEGER PRIMARY KEY, "x.v" INTEGER, v INTEGER)')
        db.execute("INSERT INTO w VALUES (1, 5, 50), (2, 6, 60)")
        db.execute('CREATE VIEW wv AS SELECT w."x.v", w.v FROM w')
        db.execute('CREATE MATERIALIZED VIEW wm AS SELECT w.id, w."x.v", w.v FROM w')
        with pytest.raises(orvantadb.ProgrammingError, match="duplicate column: v"):
            db.execute('CREATE MATERIALIZED VIEW bad AS SELECT a.v, b.v FROM w a, w b')
    with connect_file(path, options=opts()) as db:
        for name in ("wv", "wm"):
            assert db.query(f'SELECT {name}."x.v", {name}.v FROM {name} ORDER BY 1').rows == [(5, 50), (6, 60)]
            assert db.query(f'SELECT "x.v", v FROM {name} ORDER BY 1').rows == [(5, 50), (6, 60)]
        db.execute("REFRESH MATERIALIZED VIEW wm")
        assert db.query('SELECT wm."x.v" FROM wm WHERE wm.v = 60').rows == [(6,)]
        with pytest.raises(orvantadb.ProgrammingError, match="column 'bad' not found"):
            db.query("SELECT bad FROM wm")
        # Its source stays while it reads it; the stored rows answer as
        # their query's text names them without the view beside it.
        db.execute("DROP VIEW wv")
        with pytest.raises(orvantadb.NotSupportedError, match="materialized view 'wm' depends on it"):
            db.execute("DROP TABLE w")
    with connect_file(path, options=opts()) as db:
        assert db.query('SELECT wm."x.v", wm.v FROM wm ORDER BY 1').rows == [(5, 50), (6, 60)]
