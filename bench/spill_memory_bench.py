"""Sorts, groupings and rankings over more rows than a statement's memory
budget (64 MiB by default), as a Python user runs them, beside the standard
library's sqlite3: wall time, the ratio to sqlite3's, and the peak memory a
query adds in a child process of its own (anonymous resident memory sampled
every millisecond, and the growth of ru_maxrss over the resident size before
the query).

    PYTHONPATH=build/python /usr/bin/python3 -P bench/spill_memory_bench.py DIR [rows,... [query,...]]

The table is t(id INTEGER PRIMARY KEY, v INTEGER, s TEXT, k INTEGER): v in
1,000 values, s and k unique, all scrambled against id; the join_ shapes join
it to d(id INTEGER PRIMARY KEY, name TEXT), 1,000 rows, one per value of v, so
every row of t makes one joined row. Each row count has its own pair of
databases under DIR (kept for later runs).
"""
import os
import re
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from heap_peak import ENGINES, PeakSampler, anon_kib, connect, fetch  # noqa: E402

QUERIES = {
    "order_offset": "SELECT id, v FROM t ORDER BY v, id LIMIT 10 OFFSET {last}",
    "group_all": "SELECT s, count(*) FROM t GROUP BY s",
    "group_having": "SELECT s, count(*) FROM t GROUP BY s HAVING count(*) > 1",
    # The top groups: every key a group, ten of them answered.
    "group_top": "SELECT s, count(*) FROM t GROUP BY s ORDER BY count(*) DESC, s LIMIT 10",
    "group_top_offset": "SELECT s, max(v) FROM t GROUP BY s ORDER BY max(v) DESC, s LIMIT 10 OFFSET 1000",
    # An INTEGER key: the fused grouping, every key a group.
    "group_int": "SELECT k, count(*), sum(v) FROM t GROUP BY k",
    "group_int_top": "SELECT k, max(v), min(s) FROM t WHERE v > 10 GROUP BY k ORDER BY 2 DESC, k LIMIT 10",
    "group_int_mod": "SELECT k % 1000000, count(*) FROM t GROUP BY k % 1000000",
    "group_expr": "SELECT lower(s), count(*) FROM t GROUP BY lower(s)",
    "row_number": "SELECT id, rn FROM (SELECT id, ROW_NUMBER() OVER (ORDER BY v, id) AS rn FROM t) q "
                  "LIMIT 10 OFFSET {last}",
    "row_number_direct": "SELECT id, ROW_NUMBER() OVER (ORDER BY v, id) FROM t LIMIT 10 OFFSET {last}",
    # Keys that call functions of the row.
    "order_expr_offset": "SELECT id, v FROM t ORDER BY lower(s), v * 2 LIMIT 10 OFFSET {last}",
    "join_order_offset": "SELECT t.id, d.name FROM t JOIN d ON t.v = d.id ORDER BY d.name, t.id "
                         "LIMIT 10 OFFSET {last}",
    "join_left_order": "SELECT t.id, d.name FROM t LEFT JOIN d ON t.v = d.id ORDER BY t.s LIMIT 10 OFFSET {last}",
    "join_group_all": "SELECT t.s, count(*), max(d.name) FROM t JOIN d ON t.v = d.id GROUP BY t.s",
    "join_group_top": "SELECT t.s, max(d.name) FROM t LEFT JOIN d ON t.v = d.id GROUP BY t.s "
                      "ORDER BY max(d.name) DESC, t.s LIMIT 10",
    "join_row_number": "SELECT t.id, ROW_NUMBER() OVER (ORDER BY d.name, t.id) FROM t JOIN d ON t.v = d.id "
                       "LIMIT 10 OFFSET {last}",
    # DISTINCT over unique keys: the whole answer, its last ten in first
    # appearance, and the last ten of an ordered DISTINCT after a filter.
    "distinct_all": "SELECT DISTINCT s FROM t",
    "distinct_offset": "SELECT DISTINCT s FROM t LIMIT 10 OFFSET {last}",
    "distinct_order": "SELECT DISTINCT s, v FROM t WHERE v >= 0 ORDER BY v DESC, s LIMIT 10 OFFSET {last}",
    "count_distinct": "SELECT count(DISTINCT s) FROM t",
    # Few distinct rows over every row: held by the set alone.
    "distinct_few": "SELECT DISTINCT v FROM t WHERE id >= 0 ORDER BY v DESC",
    # A ranking under the statement's own ORDER BY: a second sort of every row.
    "row_number_ordered": "SELECT id, ROW_NUMBER() OVER (ORDER BY v, id) FROM t ORDER BY s LIMIT 10 OFFSET {last}",
    # Windows whose values need their partition: 100 partitions of rows / 100,
    # then one partition of every row.
    "sum_partition": "SELECT id, sum(v) OVER (PARTITION BY v / 10) FROM t LIMIT 10 OFFSET {last}",
    "lag": "SELECT id, LAG(v) OVER (ORDER BY id) FROM t LIMIT 10 OFFSET {last}",
    "count_all": "SELECT id, count(*) OVER () FROM t LIMIT 10 OFFSET {last}",
}
DIMENSION_ROWS = 1000


def load_dimension(path, engine):
    """Adds d to a database made before the join shapes were."""
    db = connect(engine, path)
    try:
        fetch(db, "SELECT count(*) FROM d")
    except Exception:
        db.execute("CREATE TABLE d (id INTEGER PRIMARY KEY, name TEXT)")
        db.execute("BEGIN")
        sql = "INSERT INTO d VALUES (?, ?)" if engine == "sqlite" else "INSERT INTO d VALUES ($1, $2)"
        for n in range(DIMENSION_ROWS):
            db.execute(sql, (n, "name %04d" % ((n * 37) % DIMENSION_ROWS)))
        db.execute("COMMIT")
    db.close()


def load(path, engine, rows):
    if os.path.exists(path):
        load_dimension(path, engine)
        return
    db = connect(engine, path)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, s TEXT, k INTEGER)")
    db.execute("BEGIN")
    sql = "INSERT INTO t VALUES (?, ?, ?, ?)" if engine == "sqlite" else "INSERT INTO t VALUES ($1, $2, $3, $4)"
    for n in range(rows):
        db.execute(sql, (n, (n * 7919) % 1000, "key %010d" % ((n * 104729) % rows), (n * 15485863) % rows))
    db.execute("COMMIT")
    db.close()
    load_dimension(path, engine)


def resident_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def child(engine, path, name, rows):
    db = connect(engine, path)
    fetch(db, "SELECT count(*) FROM t WHERE id = 1")
    sql = QUERIES[name].format(last=rows - 10)
    before_anon = anon_kib()
    before_rss = resident_kib()
    sampler = PeakSampler()
    sampler.start()
    start = time.perf_counter()
    result = fetch(db, sql)
    elapsed = time.perf_counter() - start
    peak = sampler.stop()
    maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print("%-8s %-18s %8d rows  time %8.3f s  peak heap +%8.1f MiB  maxrss +%8.1f MiB  %d out" %
          (engine, name, rows, elapsed, (peak - before_anon) / 1024, (maxrss - before_rss) / 1024, len(result)))
    sys.stdout.flush()


def main():
    if len(sys.argv) > 2 and sys.argv[2] == "--child":
        child(sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]))
        return
    directory = sys.argv[1]
    counts = [int(x) for x in sys.argv[2].split(",")] if len(sys.argv) > 2 else [100_000, 600_000, 1_000_000]
    names = sys.argv[3].split(",") if len(sys.argv) > 3 else list(QUERIES)
    os.makedirs(directory, exist_ok=True)
    for rows in counts:
        paths = {e: os.path.join(directory, "%s-k-%d.db" % (e, rows)) for e in ENGINES}
        for engine in ENGINES:
            load(paths[engine], engine, rows)
        for name in names:
            figures = {}
            for engine in ENGINES:
                out = subprocess.run([sys.executable, "-P", __file__, directory, "--child", engine, paths[engine],
                                      name, str(rows)], check=True, stdout=subprocess.PIPE, text=True).stdout
                sys.stdout.write(out)
                t = re.search(r"time +([0-9.]+) s", out)
                m = re.search(r"maxrss \+ *(-?[0-9.]+) MiB", out)
                if t and m:
                    figures[engine] = (float(t.group(1)), float(m.group(1)))
            if len(figures) == len(ENGINES):
                (ot, om), (st, sm) = figures["orvanta"], figures["sqlite"]
                print("ratio    %-18s %8d rows  orvanta/sqlite3 time %.2fx, maxrss growth orvanta +%.1f MiB, "
                      "sqlite3 +%.1f MiB" % (name, rows, ot / max(st, 1e-6), om, sm))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
