"""Whole-table aggregates and top-k as a Python user runs them, beside the
standard library's sqlite3: wall time and the process's peak memory above
what it held once the database was open (anonymous resident memory,
sampled every millisecond: mapped file pages are not counted).

    PYTHONPATH=build/python /usr/bin/python3 -P bench/aggregate_memory_bench.py DIR [rows [query,...]]

The table is t(id INTEGER PRIMARY KEY, s TEXT, b BLOB) with an 11-byte text
and a 100-byte blob per row; orders/customers hold one order per
row of t over 10,000 customers in 50 regions of 5 zones. Each query runs in a fresh child process (so
each peak is its own), twice: a first, uncached run and a second run.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from heap_peak import PeakSampler, anon_kib, connect, fetch, bench_main  # noqa: E402

QUERIES = {
    "sum": "SELECT sum(id) FROM t",
    "group": "SELECT id % 1000, count(*), max(s) FROM t GROUP BY id % 1000",
    "topk": "SELECT id, s FROM t ORDER BY s DESC, id LIMIT 10",
    "join_group": "SELECT c.region, count(*), sum(o.amount) FROM orders o JOIN customers c ON o.cust = c.id "
                  "GROUP BY c.region",
    "left_join_group": "SELECT c.region, count(*), sum(o.amount), count(DISTINCT o.amount) FROM orders o "
                       "LEFT JOIN customers c ON o.cust = c.id GROUP BY c.region",
    "three_join_group": "SELECT r.zone, count(*), avg(o.amount) FROM orders o JOIN customers c ON o.cust = c.id "
                        "JOIN regions r ON c.region = r.region GROUP BY r.zone",
    "subquery_join_group": "SELECT c.region, o.amount % 7, count(*) FROM orders o JOIN customers c ON o.cust = c.id "
                           "WHERE o.cust IN (SELECT id FROM customers WHERE region < 'region10') "
                           "GROUP BY c.region, o.amount % 7",
    "join_topk": "SELECT o.id, c.name, o.amount FROM orders o JOIN customers c ON o.cust = c.id "
                 "ORDER BY o.amount DESC, c.name LIMIT 10",
    # the big table second in FROM
    "big_second_group": "SELECT c.region, count(*), sum(o.amount), max(o.note) FROM customers c "
                        "JOIN orders o ON o.cust = c.id GROUP BY c.region",
    "big_second_left": "SELECT o.amount % 7, count(*), min(o.id) FROM customers c LEFT JOIN orders o "
                       "ON o.cust = c.id GROUP BY o.amount % 7",
    # aggregates that fold no row at a time, correlated subqueries (per
    # engine: its own spelling)
    "object_agg": ("SELECT c.region, json_object_agg(o.amount, o.id) FROM orders o JOIN customers c "
                   "ON o.cust = c.id GROUP BY c.region",
                   "SELECT c.region, json_group_object(o.amount, o.id) FROM orders o JOIN customers c "
                   "ON o.cust = c.id GROUP BY c.region"),
    "correlated_group": "SELECT id % 100, count(*), max(s) FROM t WHERE id % 3 < (SELECT count(*) FROM regions r "
                        "WHERE r.zone = 'zone' || (t.id % 7)) GROUP BY id % 100",
}
CUSTOMERS = 10000
REGIONS = 50



def load(directory, rows):
    for engine in ("sqlite", "orvanta"):
        path = os.path.join(directory, engine + ".db")
        if os.path.exists(path):
            continue
        db = connect(engine, path)
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, b BLOB)")
        db.execute("BEGIN")
        marker = "?" if engine == "sqlite" else "$"
        sql = "INSERT INTO t VALUES (%s1, %s2, %s3)" % (marker, marker, marker) if engine != "sqlite" \
            else "INSERT INTO t VALUES (?, ?, ?)"
        for n in range(rows):
            db.execute(sql, ((n * 7919) % rows, "s%010d" % ((n * 104729) % rows), bytes(100)))
        load_orders(db, engine, rows)
        db.execute("COMMIT")
        db.close()


def load_orders(db, engine, rows):
    """orders(id, cust, amount, note) over customers(id, region, name): one
    order per row of t, each customer in one of REGIONS regions, each region
    in one of five zones (regions(region, zone), keyed by TEXT)."""
    db.execute("CREATE TABLE customers (id INTEGER PRIMARY KEY, region TEXT, name TEXT)")
    db.execute("CREATE TABLE regions (region TEXT PRIMARY KEY, zone TEXT)")
    db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, cust INTEGER, amount INTEGER, note TEXT)")
    p = ["?"] * 4 if engine == "sqlite" else ["$1", "$2", "$3", "$4"]
    sql = "INSERT INTO customers VALUES (%s, %s, %s)" % tuple(p[:3])
    for n in range(CUSTOMERS):
        db.execute(sql, (n, "region%02d" % (n % REGIONS), "customer %d" % n))
    sql = "INSERT INTO regions VALUES (%s, %s)" % tuple(p[:2])
    for n in range(REGIONS):
        db.execute(sql, ("region%02d" % n, "zone%d" % (n % 5)))
    sql = "INSERT INTO orders VALUES (%s, %s, %s, %s)" % tuple(p)
    for n in range(rows):
        db.execute(sql, (n, (n * 7919) % CUSTOMERS, n % 1000, "note %d" % n))


def child(engine, path, name):
    db = connect(engine, path)
    fetch(db, "SELECT count(*) FROM t WHERE id = 1")
    before = anon_kib()
    sampler = PeakSampler()
    sampler.start()
    times = []
    for run in range(2):
        start = time.perf_counter()
        # The second run its own text: orvanta would answer a repeated text
        # from its result cache without reading the table.
        sql = QUERIES[name]
        if isinstance(sql, tuple):
            sql = sql[0] if engine == "orvanta" else sql[1]
        result = fetch(db, sql + (" -- second run" if run else ""))
        times.append(time.perf_counter() - start)
    peak = sampler.stop()
    print("%s %s first %.3f s, second %.3f s, peak heap +%.1f MiB, %d rows" %
          (engine, name, times[0], times[1], (peak - before) / 1024, len(result)))
    sys.stdout.flush()


if __name__ == "__main__":
    bench_main(__file__, load, child, 1_000_000, QUERIES)
