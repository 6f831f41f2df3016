"""A tripped cancel token ends a long statement, in autocommit as inside
BEGIN, on every road that can run long. Each statement runs in a child
process: one the token fails to reach would run for hours, and the child is
then killed at the watchdog instead of hanging the suite."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR, SLOWDOWN, connect_file, opts

WATCHDOG = 30 * SLOWDOWN  # seconds; a guard against a statement the token never reaches
CANCELLED = "storage error: the operation was cancelled"

# Three copies of 2,000 rows make 8e9 joined rows: none of these could end
# on its own within the watchdog. A derived table's rows are held, not read
# from storage, so nothing on its way polls the token but the statement's own
# loops.
DERIVED = "(SELECT * FROM a)"
STATEMENTS = {
    "cross join": "SELECT count(*) FROM a x, a y, a z",
    "join on expression keys":
        "SELECT count(*) FROM a x JOIN a y ON x.id % 2 = y.id % 2 JOIN a z ON y.id % 2 = z.id % 2",
    "join on key columns": "SELECT count(*) FROM a x JOIN a y ON x.g = y.g JOIN a z ON y.g = z.g",
    "derived table": f"SELECT count(*) FROM {DERIVED} x, a y, a z",
    "order by limit": "SELECT x.id FROM a x, a y, a z ORDER BY x.id + y.id LIMIT 1",
    "group by": "SELECT x.g, count(*), sum(y.v - z.v) FROM a x, a y, a z GROUP BY x.g",
    "distinct": "SELECT count(DISTINCT x.v + y.v + z.v) FROM a x, a y, a z",
    "select distinct": f"SELECT DISTINCT x.v + y.v + z.v FROM {DERIVED} x, a y, a z ORDER BY 1",
    "in over a join": f"SELECT id FROM a WHERE v IN (SELECT x.v - y.v + z.v FROM {DERIVED} x, a y, a z)",
    "window": "SELECT g, n, rank() OVER (ORDER BY n) FROM "
              "(SELECT x.g AS g, count(*) AS n FROM a x, a y, a z GROUP BY x.g) s",
    "scalar subquery": "SELECT id FROM a WHERE id < (SELECT count(*) FROM a x, a y, a z)",
    "insert select": f"INSERT INTO b SELECT 1000 + x.g, count(*) FROM {DERIVED} x, a y, a z GROUP BY x.g",
    "update": f"UPDATE b SET n = n + (SELECT count(*) FROM {DERIVED} x, a y, a z)",
    "delete": f"DELETE FROM b WHERE n < (SELECT count(*) FROM {DERIVED} x, a y, a z)",
    "delete in over a join": f"DELETE FROM b WHERE n IN (SELECT x.v * y.v - z.v FROM {DERIVED} x, a y, a z)",
}

CHILD = textwrap.dedent("""
    import json, sys, threading
    import orvantadb
    path, mode, sql = sys.argv[1:]
    db = orvantadb.connect(path, key="pw")
    token = orvantadb.CancelToken()
    db.set_cancel(token)
    if mode == "begin":
        db.execute("BEGIN")
    threading.Timer(0.5, token.cancel).start()
    try:
        db.execute(sql)
        outcome = {"completed": True}
    except orvantadb.OrvantaError as e:
        outcome = {"error": str(e)}
    db.set_cancel(None)
    if mode == "begin":
        db.execute("ROLLBACK")
    outcome["b"] = db.execute("SELECT id, n FROM b ORDER BY id").rows
    print(json.dumps(outcome))
""")


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    path = tmp_path_factory.mktemp("cancel") / "data.odb"
    c = connect_file(path, create=True, options=opts())
    c.execute("CREATE TABLE a (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER)")
    c.execute("INSERT INTO a VALUES " + ", ".join(f"({i}, {i % 2}, {i * 3 % 101})" for i in range(2000)))
    c.execute("CREATE TABLE b (id INTEGER PRIMARY KEY, n INTEGER)")
    c.execute("INSERT INTO b VALUES (100, 1), (200, 2)")
    c.close()
    return path


def run_cancelled(path, mode, sql):
    """The child's outcome; fails when it is still running at the watchdog."""
    env = {**os.environ, "PYTHONPATH": str(BUILD_DIR / "python")}
    try:
        done = subprocess.run([sys.executable, "-P", "-c", CHILD, str(path), mode, sql], env=env,
                              capture_output=True, text=True, timeout=WATCHDOG)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{mode}: not cancelled within {WATCHDOG} s: {sql}")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("mode", ["autocommit", "begin"])
@pytest.mark.parametrize("sql", STATEMENTS.values(), ids=STATEMENTS.keys())
def test_a_tripped_token_ends_the_statement(database, mode, sql):
    outcome = run_cancelled(database, mode, sql)
    assert outcome.get("error") == CANCELLED, outcome
    assert outcome["b"] == [[100, 1], [200, 2]]  # a cancelled write leaves nothing behind


# A correlated scalar subquery the keyed road does not answer (AVG), run per
# outer row over a growing key range: about n^2 / 2 rows read, seconds of
# work for 4,000 rows. Each statement is cancelled at several moments; the
# statement's thread must stop within about a second of its own CPU time
# after the cancel (a generous bound: a poll every row or every 256 rows is
# far below it, a phase that never polls runs on for the rest of the work).
CORRELATED = "(SELECT avg(b.v) FROM c b WHERE b.g = {outer}.id % 100 AND b.id < {outer}.id)"
CORRELATED_STATEMENTS = {
    "insert select": "INSERT INTO cw SELECT a.id + 1000000, a.v FROM c a WHERE a.v > " + CORRELATED.format(outer="a"),
    "select": "SELECT a.id, a.v FROM c a WHERE a.v > " + CORRELATED.format(outer="a"),
    "update": "UPDATE c SET v = v + 1 WHERE v > " + CORRELATED.format(outer="c"),
    "delete": "DELETE FROM c WHERE v > " + CORRELATED.format(outer="c"),
}
CANCEL_MOMENTS = [0.05, 0.4, 1.2]  # seconds into the statement
CPU_AFTER_CANCEL = 1.0 * SLOWDOWN  # seconds of the statement thread's CPU

CPU_CHILD = textwrap.dedent("""
    import json, sys, threading, time
    import orvantadb
    path, mode, delay, sql = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    db = orvantadb.connect(path, key="pw")
    token = orvantadb.CancelToken()
    db.set_cancel(token)
    if mode == "begin":
        db.execute("BEGIN")
    statement_clock = time.pthread_getcpuclockid(threading.get_ident())
    at_cancel = []
    def cancel():
        at_cancel.append(time.clock_gettime(statement_clock))
        token.cancel()
    threading.Timer(delay, cancel).start()
    try:
        db.execute(sql)
        outcome = {"completed": True}
    except orvantadb.OrvantaError as e:
        outcome = {"error": str(e)}
    if at_cancel:
        outcome["cpu_after_cancel"] = time.thread_time() - at_cancel[0]
    db.set_cancel(None)
    if mode == "begin":
        db.execute("ROLLBACK")
    outcome["tables"] = [db.execute("SELECT count(*), sum(v) FROM c").rows, db.execute("SELECT count(*) FROM cw").rows]
    print(json.dumps(outcome))
""")


@pytest.fixture(scope="module")
def correlated_database(tmp_path_factory):
    path = tmp_path_factory.mktemp("correlated") / "data.odb"
    c = connect_file(path, create=True, options=opts())
    c.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER)")
    c.execute("INSERT INTO c VALUES " + ", ".join(f"({i}, {i % 100}, {i * 7 % 1013})" for i in range(4000)))
    c.execute("CREATE TABLE cw (id INTEGER PRIMARY KEY, v INTEGER)")
    tables = [c.execute("SELECT count(*), sum(v) FROM c").rows, c.execute("SELECT count(*) FROM cw").rows]
    c.close()
    return path, json.loads(json.dumps(tables))


@pytest.mark.parametrize("mode", ["autocommit", "begin"])
@pytest.mark.parametrize("sql", CORRELATED_STATEMENTS.values(), ids=CORRELATED_STATEMENTS.keys())
def test_a_correlated_subquery_statement_stops_soon_after_the_cancel(correlated_database, mode, sql):
    path, tables = correlated_database
    env = {**os.environ, "PYTHONPATH": str(BUILD_DIR / "python")}
    for delay in CANCEL_MOMENTS:
        try:
            done = subprocess.run([sys.executable, "-P", "-c", CPU_CHILD, str(path), mode, str(delay), sql], env=env,
                                  capture_output=True, text=True, timeout=WATCHDOG)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{mode}: cancelled at {delay} s but still running at {WATCHDOG} s: {sql}")
        assert done.returncode == 0, done.stderr
        outcome = json.loads(done.stdout)
        assert outcome.get("error") == CANCELLED, (delay, outcome)
        assert outcome["cpu_after_cancel"] < CPU_AFTER_CANCEL, (delay, outcome)
        assert outcome["tables"] == tables, (delay, outcome)


# A DISTINCT that holds millions of distinct rows when it is cancelled: its
# kept rows and its set of seen rows must be released without holding the
# statement's thread for seconds. 16,000,000 pairs stream past, every one
# distinct. Its held arrays may be growing when the cancel comes, which
# costs up to about a second, hence a wider bound than above.
DISTINCT_HELD = "SELECT DISTINCT a.id, b.id FROM c a, c b ORDER BY 1 DESC, 2 LIMIT 3"
DISTINCT_CANCEL_MOMENTS = [6.0, 9.0]  # seconds: millions of rows held by then
DISTINCT_CPU_AFTER_CANCEL = 2.5 * SLOWDOWN


@pytest.mark.parametrize("mode", ["autocommit", "begin"])
def test_a_distinct_holding_millions_of_rows_stops_soon_after_the_cancel(correlated_database, mode):
    path, tables = correlated_database
    env = {**os.environ, "PYTHONPATH": str(BUILD_DIR / "python")}
    for delay in DISTINCT_CANCEL_MOMENTS:
        try:
            done = subprocess.run([sys.executable, "-P", "-c", CPU_CHILD, str(path), mode, str(delay), DISTINCT_HELD],
                                  env=env, capture_output=True, text=True, timeout=WATCHDOG)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{mode}: cancelled at {delay} s but still running at {WATCHDOG} s")
        assert done.returncode == 0, done.stderr
        outcome = json.loads(done.stdout)
        assert outcome.get("error") == CANCELLED, (delay, outcome)
        assert outcome["cpu_after_cancel"] < DISTINCT_CPU_AFTER_CANCEL, (delay, outcome)
        assert outcome["tables"] == tables, (delay, outcome)
