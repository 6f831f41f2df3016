"""Sorts, groupings and rankings over more rows than a statement's memory
budget (64 MiB by default), as a Python user runs them, beside the standard
library's sqlite3: wall time, the ratio to sqlite3's, and the peak memory a
query adds in a child process of its own (anonymous resident memory sampled
every millisecond, and the growth of ru_maxrss over the resident size before
the query).

    PYTHONPATH=build/python /usr/bin/python3 -P bench/spill_memory_bench.py DIR [rows,... [query,...]]

The table is t(id INTEGER PRIMARY KEY, v INTEGER, s TEXT): v in 1,000
values, s unique, both scrambled against id. Each row count has its own
pair of databases under DIR (kept for later runs).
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
    "row_number": "SELECT id, rn FROM (SELECT id, ROW_NUMBER() OVER (ORDER BY v, id) AS rn FROM t) q "
                  "LIMIT 10 OFFSET {last}",
    "row_number_direct": "SELECT id, ROW_NUMBER() OVER (ORDER BY v, id) FROM t LIMIT 10 OFFSET {last}",
    # DISTINCT over unique keys: the whole answer, its last ten in first
    # appearance, and the last ten of an ordered DISTINCT after a filter.
    "distinct_all": "SELECT DISTINCT s FROM t",
    "distinct_offset": "SELECT DISTINCT s FROM t LIMIT 10 OFFSET {last}",
    "distinct_order": "SELECT DISTINCT s, v FROM t WHERE v >= 0 ORDER BY v DESC, s LIMIT 10 OFFSET {last}",
    "count_distinct": "SELECT count(DISTINCT s) FROM t",
    # Few distinct rows over every row: held by the set alone.
    "distinct_few": "SELECT DISTINCT v FROM t WHERE id >= 0 ORDER BY v DESC",
}


def load(path, engine, rows):
    if os.path.exists(path):
        return
    db = connect(engine, path)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, s TEXT)")
    db.execute("BEGIN")
    sql = "INSERT INTO t VALUES (?, ?, ?)" if engine == "sqlite" else "INSERT INTO t VALUES ($1, $2, $3)"
    for n in range(rows):
        db.execute(sql, (n, (n * 7919) % 1000, "key %010d" % ((n * 104729) % rows)))
    db.execute("COMMIT")
    db.close()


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
        paths = {e: os.path.join(directory, "%s-%d.db" % (e, rows)) for e in ENGINES}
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
