"""REFRESH MATERIALIZED VIEW beside PostgreSQL: a table of ROWS rows, a
materialized view over all of it with a UNIQUE index, then the median time of
a plain REFRESH and of a REFRESH ... CONCURRENTLY after 1% of the rows
changed (ours inside BEGIN ... COMMIT, the time including the commit).

PostgreSQL runs in a private cluster (pg_cluster.py); without initdb and
pg_ctl only our figures are printed.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/matview_bench.py [rows] [rounds]
"""
import os
import re
import statistics
import sys
import time

import orvantadb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_cluster  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CHANGE = "UPDATE t SET v = v || 'x' WHERE id % 100 = {round}"


def ours():
    db = orvantadb.connect(None, key="bench")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, v TEXT)")
    db.execute("BEGIN")
    for i in range(1, ROWS + 1):
        db.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i % 100, f"v{i}"])
    db.execute("COMMIT")
    db.execute("CREATE MATERIALIZED VIEW m AS SELECT id, g, v FROM t")
    db.execute("CREATE UNIQUE INDEX m_id ON m (id)")
    plain, concurrent = [], []
    for r in range(ROUNDS):
        start = time.perf_counter()
        db.execute("REFRESH MATERIALIZED VIEW m")
        plain.append(time.perf_counter() - start)
        db.execute(CHANGE.format(round=r))
        start = time.perf_counter()
        db.execute("BEGIN")
        db.execute("REFRESH MATERIALIZED VIEW CONCURRENTLY m")
        db.execute("COMMIT")
        concurrent.append(time.perf_counter() - start)
    changed = db.query("SELECT count(*) FROM m WHERE v LIKE '%x'").rows[0][0]
    assert changed == ROWS // 100 * ROUNDS, changed
    return statistics.median(plain), statistics.median(concurrent)


def postgres():
    script = [
        "CREATE TABLE t (id integer PRIMARY KEY, g integer, v text);",
        f"INSERT INTO t SELECT i, i % 100, 'v' || i FROM generate_series(1, {ROWS}) AS s(i);",
        "CREATE MATERIALIZED VIEW m AS SELECT id, g, v FROM t;",
        "CREATE UNIQUE INDEX m_id ON m (id);",
        "VACUUM ANALYZE;",
    ]
    for r in range(ROUNDS):
        script += ["\\timing on", "REFRESH MATERIALIZED VIEW m;", "\\timing off",
                   CHANGE.format(round=r) + ";",
                   "\\timing on", "REFRESH MATERIALIZED VIEW CONCURRENTLY m;", "\\timing off"]
    out = pg_cluster.run_script(script)
    if out is None:
        return None
    times = [float(t) / 1e3 for t in re.findall(r"Time: ([\d.]+) ms", out)]
    return statistics.median(times[0::2]), statistics.median(times[1::2])


def main():
    mine = ours()
    peer = postgres()
    print(f"{ROWS} rows, {ROUNDS} rounds, 1% of the rows changed before each concurrent refresh")
    for label, i in (("plain REFRESH", 0), ("REFRESH CONCURRENTLY", 1)):
        line = f"{label:22} orvantadb {mine[i] * 1e3:8.1f} ms"
        if peer:
            line += f"   PostgreSQL {peer[i] * 1e3:8.1f} ms   ratio {mine[i] / peer[i]:.2f}x"
        print(line)


if __name__ == "__main__":
    main()
