"""Closing databases while their ANN indexes are built beside the queries:
the close of one database never waits for another, already closed one's
build, and a closed database's build stops rather than running on."""
import time

import orvantadb
from conftest import opts

DIM = 16
QUERY = ("SELECT id FROM t ORDER BY v <-> '[" + ",".join(["0.1"] * DIM) +
         "]'::VECTOR(%d) LIMIT 10" % DIM)


def vectors_db(rows):
    """An in-memory database whose table t holds `rows` reproducible vectors
    under an ANN index (filled by SQL: one statement, no per-row calls)."""
    db = orvantadb.connect(":memory:", key="k", options=opts())
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(%d))" % DIM)
    db.execute("CREATE INDEX ai ON t USING ann (v)")
    db.execute("CREATE TABLE d (x INTEGER PRIMARY KEY)")
    db.execute("INSERT INTO d WITH RECURSIVE c(g) AS "
               "(SELECT 0 UNION ALL SELECT g + 1 FROM c WHERE g < 999) SELECT g FROM c")
    g = "(a.x * 1000 + b.x)"
    parts = " || ',' || ".join("((%s * %d) %% 10007) / 10007.0" % (g, 7919 * k + 13)
                               for k in range(3, 3 + DIM))
    db.execute("INSERT INTO t SELECT %s + 1, ('[' || %s || ']')::VECTOR(%d) FROM d a, d b "
               "WHERE a.x < %d" % (g, parts, DIM, (rows + 999) // 1000))
    return db


def busy_cpu_seconds(wall):
    """CPU time the whole process spends over `wall` seconds of the caller's sleep."""
    before = time.process_time()
    time.sleep(wall)
    return time.process_time() - before


def test_a_close_waits_for_no_closed_databases_build():
    large = vectors_db(120000)
    large.query(QUERY)  # answered exactly; starts the index build
    # The build's scan of the rows takes a fraction of this; its construction
    # takes seconds more.
    time.sleep(0.5)
    large.close()

    small = vectors_db(2000)
    small.query(QUERY)  # starts this database's own build
    started = time.monotonic()
    small.close()
    closing = time.monotonic() - started
    # Nothing builds any more: the pool's threads have ended the closed
    # database's construction (which would keep several cores busy).
    busy = busy_cpu_seconds(0.5)
    # A bound on a hang behind the other build (seconds to tens of seconds),
    # not a speed.
    assert closing < 1.0
    assert busy < 0.25
