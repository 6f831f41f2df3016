"""EXISTS, = ANY and <> ALL over a join, and a recursive CTE read under
LIMIT, beside the standard library's sqlite3: wall time and the process's
peak memory above what it held once the database was open (anonymous
resident memory, sampled every millisecond), and the ratio of the two.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/exists_cte_memory_bench.py DIR [rows [query,...]]

The table is big(id INTEGER PRIMARY KEY, g INTEGER, s TEXT) with g = id % 7;
each EXISTS joins it with itself (rows x rows joined rows, 4,000,000 at the
default 2,000), correlated by g or not at all, where one row answers. The
= ANY and <> ALL queries read about 90,000 joined rows as the members of a
set (sqlite3 has neither operator: it runs IN and NOT IN, their meaning).
The recursive CTE walks a cyclic graph of three nodes whose rows double
every round: only the LIMIT ends it. The DELETE runs inside a transaction
that is rolled back. Each query runs in a fresh child process, twice.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from heap_peak import PeakSampler, anon_kib, connect, fetch, bench_main  # noqa: E402

REACH = ("WITH RECURSIVE reach AS (SELECT 1 AS node UNION ALL SELECT e.dst FROM e JOIN reach ON e.src = reach.node) "
         "SELECT node FROM reach LIMIT 40")
MEMBERS = "SELECT a.id FROM big a, big b WHERE a.g = b.g AND b.id < 315"

# name: (orvanta's text, sqlite3's text)
QUERIES = {
    "exists_correlated": ("SELECT count(*) FROM big w WHERE EXISTS "
                          "(SELECT 1 FROM big a, big b WHERE a.g = w.g AND b.g = w.g)",) * 2,
    "exists_uncorrelated": ("SELECT count(*) FROM big w WHERE EXISTS "
                            "(SELECT 1 FROM big a, big b WHERE a.g = b.g + 100)",) * 2,
    "not_exists": ("SELECT count(*) FROM big w WHERE NOT EXISTS "
                   "(SELECT 1 FROM big a, big b WHERE a.g = w.g AND b.g = w.g + 1)",) * 2,
    "delete_exists": ("DELETE FROM big WHERE EXISTS "
                      "(SELECT 1 FROM big a, big b WHERE a.g = big.g AND b.g = big.g AND a.id < b.id)",) * 2,
    "eq_any_join": ("SELECT count(*) FROM big w WHERE w.id < 1000 AND w.id = ANY (%s)" % MEMBERS,
                    "SELECT count(*) FROM big w WHERE w.id < 1000 AND w.id IN (%s)" % MEMBERS),
    "ne_all_join": ("SELECT count(*) FROM big w WHERE w.id < 1000 AND w.id <> ALL (%s)" % MEMBERS,
                    "SELECT count(*) FROM big w WHERE w.id < 1000 AND w.id NOT IN (%s)" % MEMBERS),
    "recursive_limit": (REACH,) * 2,
}


def load(directory, rows):
    for engine in ("sqlite", "orvanta"):
        path = os.path.join(directory, engine + ".db")
        if os.path.exists(path):
            continue
        db = connect(engine, path)
        db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, g INTEGER, s TEXT)")
        db.execute("CREATE TABLE e (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER)")
        db.execute("BEGIN")
        sql = "INSERT INTO big VALUES (?, ?, ?)" if engine == "sqlite" else "INSERT INTO big VALUES ($1, $2, $3)"
        for n in range(rows):
            db.execute(sql, (n, n % 7, "row %d" % n))
        db.execute("INSERT INTO e VALUES (1, 1, 2), (2, 2, 3), (3, 3, 1), (4, 1, 3), (5, 2, 1), (6, 3, 2)")
        db.execute("COMMIT")
        db.close()


def child(engine, path, name):
    db = connect(engine, path)
    fetch(db, "SELECT count(*) FROM big WHERE id = 1")
    before = anon_kib()
    sampler = PeakSampler()
    sampler.start()
    times = []
    count = 0
    sql = QUERIES[name][0 if engine == "orvanta" else 1]
    for run in range(2):
        writes = sql.startswith("DELETE")
        if writes:
            db.execute("BEGIN")
        start = time.perf_counter()
        # The second run its own text: orvanta would answer a repeated
        # SELECT from its result cache without reading the tables.
        count = len(fetch(db, sql + (" -- second run" if run else "")))
        times.append(time.perf_counter() - start)
        if writes:
            db.execute("ROLLBACK")
    peak = sampler.stop()
    print("%-8s %-20s first %7.3f s, second %7.3f s, peak heap +%8.1f MiB, %d rows" %
          (engine, name, times[0], times[1], (peak - before) / 1024, count))
    sys.stdout.flush()


if __name__ == "__main__":
    bench_main(__file__, load, child, 2000, QUERIES)
