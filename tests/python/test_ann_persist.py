"""Database.persist_ann_index and Database.ann_cache_status on a database file:
the manifest, the status before and after, a segment loaded after reopening,
and the refusals as Python exceptions."""
import pytest

import orvantadb
from conftest import connect_file, opts, wait_for

QUERY = "SELECT id FROM t ORDER BY v <-> '[1,2,3,1]'::VECTOR(4) LIMIT 5"
EXACT = ("SELECT id FROM t WHERE v IS NOT NULL "
         "ORDER BY (v <-> '[1,2,3,1]'::VECTOR(4)) + 0, id LIMIT 5")


def fill(db):
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(4), c TEXT)")
    db.execute("CREATE INDEX ai ON t USING ann (v) WITH (filters = 'c')")
    db.execute("BEGIN")
    for i in range(1, 121):
        db.execute("INSERT INTO t VALUES ($1, $2::VECTOR(4), $3)",
                   [i, "[%d,%d,%d,1]" % (i % 7, i % 11, i % 13), "ab"[i % 2]])
    db.execute("INSERT INTO t VALUES (1000, NULL, 'a')")
    db.execute("COMMIT")


def test_persist_then_load_after_reopening(db_path):
    db = connect_file(db_path, options=opts())
    fill(db)
    assert db.ann_cache_status("t", "v") is None
    manifest = db.persist_ann_index("t", "v")
    assert list(manifest) == ["segment_b3", "content_fingerprint", "n", "dim", "metric_tag", "chunk_count"]
    assert len(manifest["segment_b3"]) == 32 and len(manifest["content_fingerprint"]) == 32
    assert (manifest["n"], manifest["dim"], manifest["metric_tag"], manifest["chunk_count"]) == (120, 4, 0, 1)
    status = db.ann_cache_status("t", "v")
    assert list(status) == ["source", "refusal", "generation"]
    assert status["source"] == "built" and status["refusal"] is None
    assert isinstance(status["generation"], int)
    # A query uses the installed index; the status does not change.
    assert db.query(QUERY).rows == db.query(EXACT).rows
    assert db.ann_cache_status("t", "v") == status
    db.close()

    db = connect_file(db_path, options=opts())
    assert db.ann_cache_status("t", "v") is None
    assert db.query(QUERY).rows == db.query(EXACT).rows
    loaded = db.ann_cache_status("t", "v")
    assert list(loaded) == ["source", "segment_b3", "generation"]
    assert loaded["source"] == "loaded" and loaded["segment_b3"] == manifest["segment_b3"]
    # A row below the highest id makes the cached index stale, and SQL
    # writes drop the segment: the next index is built from the rows, beside
    # the query (answered exactly meanwhile).
    db.execute("INSERT INTO t VALUES (0, '[1,2,3,1]'::VECTOR(4), 'a')")
    assert db.query(QUERY).rows == db.query(EXACT).rows
    rebuilt = wait_for(lambda: (db.ann_cache_status("t", "v") or {}).get("source") == "built"
                       and db.ann_cache_status("t", "v"))
    assert (rebuilt["source"], rebuilt["refusal"]) == ("built", None)
    db.close()


@pytest.mark.parametrize("setup, table, column, error, message", [
    ("CREATE TABLE x (k TEXT PRIMARY KEY, v VECTOR(2)); CREATE INDEX a ON x USING ann (v)",
     "x", "v", orvantadb.DataError,
     "invalid value: ANN persistence requires a single INTEGER primary key (same rule as the ANN query plan)"),
    ("CREATE TABLE x (id INTEGER PRIMARY KEY, v VECTOR(2)); CREATE INDEX a ON x USING ann (v);"
     "INSERT INTO x VALUES (1, NULL)",
     "x", "v", orvantadb.DataError,
     "invalid value: nothing to persist: the table has no indexable (non-NULL) vectors"),
    ("CREATE TABLE x (id INTEGER PRIMARY KEY, v VECTOR(2), a INTEGER)",
     "x", "a", orvantadb.DataError, "invalid value: column `a` is not VECTOR(N)"),
    ("CREATE TABLE x (id INTEGER PRIMARY KEY, v VECTOR(2))",
     "x", "v", orvantadb.DataError, "invalid value: no ANN index declared on `v`"),
    ("", "x", "v", orvantadb.ProgrammingError, "table 'x' not found"),
])
def test_refusals(mem_db, setup, table, column, error, message):
    if setup:
        mem_db.execute_script(setup)
    with pytest.raises(error) as info:
        mem_db.persist_ann_index(table, column)
    assert str(info.value) == message


def test_refused_inside_a_transaction(mem_db):
    mem_db.execute_script("CREATE TABLE x (id INTEGER PRIMARY KEY, v VECTOR(2)); CREATE INDEX a ON x USING ann (v)")
    mem_db.execute("BEGIN")
    with pytest.raises(orvantadb.DataError, match="not allowed inside an explicit transaction"):
        mem_db.persist_ann_index("x", "v")
    mem_db.execute("ROLLBACK")
