"""A self-join whose sides each keep a few rows, beside the standard library's
sqlite3: the conditions written in WHERE, in ON, and as derived tables, and
an INTEGER = REAL key. Prints the median of each form and its ratios to the
derived-table form and to sqlite3.

    PYTHONPATH=build/python /usr/bin/python3 bench/join_filter_bench.py [rows,...] [repeats]

Table m(id INTEGER PRIMARY KEY, i INTEGER, r REAL): i and r hold id % 51, so
that the join over the whole table pairs rows / 51 partners per row.
"""
import os
import sqlite3
import statistics
import sys
import tempfile
import time

import orvantadb

FORMS = [
    ("where", "SELECT count(*) FROM m a JOIN m b ON a.i = b.i WHERE a.id < 2000 AND b.id < 2000"),
    ("on", "SELECT count(*) FROM m a JOIN m b ON a.i = b.i AND a.id < 2000 AND b.id < 2000"),
    ("derived", "SELECT count(*) FROM (SELECT * FROM m WHERE id < 2000) a "
                "JOIN (SELECT * FROM m WHERE id < 2000) b ON a.i = b.i"),
    ("int=real", "SELECT count(*) FROM m a JOIN m b ON a.i = b.r WHERE a.id < 2000 AND b.id < 2000"),
]


def fill_orvanta(path, n):
    db = orvantadb.connect(path, key="bench", create=True, options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE m (id INTEGER PRIMARY KEY, i INTEGER, r REAL)")
    db.execute("BEGIN")
    for k in range(n):
        db.execute("INSERT INTO m VALUES ($1, $2, $3)", [k, k % 51, float(k % 51)])
    db.execute("COMMIT")
    return db


def fill_sqlite(n):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE m (id INTEGER PRIMARY KEY, i INTEGER, r REAL)")
    db.executemany("INSERT INTO m VALUES (?, ?, ?)", ((k, k % 51, float(k % 51)) for k in range(n)))
    db.commit()
    return db


def median_seconds(run, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    sizes = [int(s) for s in sys.argv[1].split(",")] if len(sys.argv) > 1 else [40_000, 300_000]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    for n in sizes:
        with tempfile.TemporaryDirectory() as tmp:
            ours = fill_orvanta(os.path.join(tmp, "m.odb"), n)
            peer = fill_sqlite(n)
            results = {}
            for name, sql in FORMS:
                # Each run writes its own text, so no result cache answers it.
                counter = iter(range(1 << 30))
                want = peer.execute(sql).fetchall()[0][0]
                got = ours.query(sql).rows[0][0]
                assert got == want, (name, got, want)
                t_ours = median_seconds(lambda: ours.query(sql + " -- %d" % next(counter)).rows, repeats)
                t_peer = median_seconds(lambda: peer.execute(sql).fetchall(), repeats)
                results[name] = (t_ours, t_peer)
            ours.close()
            derived = results["derived"][0]
            for name, (t_ours, t_peer) in results.items():
                print("%7d rows  %-9s orvanta %8.4f s  sqlite3 %8.4f s  /derived %5.2fx  /sqlite3 %5.2fx"
                      % (n, name, t_ours, t_peer, t_ours / derived, t_ours / t_peer))


if __name__ == "__main__":
    main()
