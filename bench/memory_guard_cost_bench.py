"""What the statement memory guard costs the loops that poll it: a scan that
counts 1M rows, a join making 20k rows, a grouping, a top-k and point reads,
beside the standard library's sqlite3 (wall time, best of 5 interleaved, and
the ratio). Run it once against a build without the guard and once with it
to see the difference.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/memory_guard_cost_bench.py DIR [rows]

The table is t(id INTEGER PRIMARY KEY, v INTEGER, s TEXT), kept under DIR.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from heap_peak import ENGINES, connect, fetch  # noqa: E402

QUERIES = {
    "count_filter": "SELECT count(*) FROM t WHERE v > 0",
    "join_20k": "SELECT count(*) FROM t a JOIN t b ON a.v = b.v WHERE a.id < 20",
    "group_by": "SELECT v, count(*) FROM t GROUP BY v",
    "order_limit": "SELECT id FROM t ORDER BY s DESC LIMIT 10 OFFSET 1000",
}
POINT_READS = 20000


def load(path, engine, rows):
    if os.path.exists(path):
        return
    db = connect(engine, path)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, s TEXT)")
    db.execute("BEGIN")
    sql = "INSERT INTO t VALUES (?, ?, ?)" if engine == "sqlite" else "INSERT INTO t VALUES ($1, $2, $3)"
    for n in range(rows):
        db.execute(sql, (n, (n * 7919) % 1000 - 10, "key %010d" % ((n * 104729) % rows)))
    db.execute("COMMIT")
    db.close()


def point_reads(db, engine, rows, tag):
    sql = "SELECT v FROM t WHERE id = ?" if engine == "sqlite" else "SELECT v FROM t WHERE id = $1"
    sql += f" -- {tag}"
    for n in range(POINT_READS):
        db.execute(sql, ((n * 7919) % rows,)).fetchall() if engine == "sqlite" else db.query(sql, [(n * 7919) % rows])


def main():
    directory = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    os.makedirs(directory, exist_ok=True)
    dbs = {}
    for engine in ENGINES:
        path = os.path.join(directory, f"guard_{engine}_{rows}.db")
        load(path, engine, rows)
        dbs[engine] = connect(engine, path)
    # Each run's text is its own (a comment), past the statement result cache.
    cases = {name: (lambda db, engine, tag, sql=sql: fetch(db, f"{sql} -- {tag}")) for name, sql in QUERIES.items()}
    cases["point_reads"] = lambda db, engine, tag: point_reads(db, engine, rows, tag)
    print(f"{'case':<14}{'orvanta ms':>12}{'sqlite3 ms':>12}{'ratio':>8}")
    for name, run in cases.items():
        best = {engine: float("inf") for engine in ENGINES}
        for rep in range(5):
            for engine in ENGINES:
                start = time.perf_counter()
                run(dbs[engine], engine, f"{name} {rep} {time.time_ns()}")
                best[engine] = min(best[engine], time.perf_counter() - start)
        o, s = best["orvanta"] * 1e3, best["sqlite"] * 1e3
        print(f"{name:<14}{o:>12.2f}{s:>12.2f}{o / s:>8.2f}", flush=True)


if __name__ == "__main__":
    main()
