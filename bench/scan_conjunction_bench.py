"""Whole-table scans whose WHERE is an AND of column tests, and SUM over a
DOUBLE PRECISION column, beside the standard library's sqlite3 on the same
rows, at growing table sizes.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/scan_conjunction_bench.py [rows,...]

Each statement runs three times per engine, alternating engines, after a
one-row UPDATE so that no result cache answers it; the best time counts. Each
line gives both times, their ratio (ours / sqlite3) and, from the second size
on, each engine's growth exponent since the previous size. The answers of the
two engines are compared; a difference stops the run.
"""
import math
import os
import random
import sqlite3
import sys
import tempfile
import time

import orvantadb

STATEMENTS = [
    "SELECT id FROM t WHERE g = 7 AND v > 10",
    "SELECT count(*), sum(v) FROM t WHERE g = 7 AND v > 10",
    "SELECT id FROM t WHERE g = 7 AND w > 10 AND v < 50",
    "SELECT sum(v) FROM t",
    "SELECT id FROM t WHERE g = 7",
]


def fill(directory, rows):
    rng = random.Random(rows)
    data = [(i, rng.randrange(100), rng.random() * 100, rng.randrange(1000)) for i in range(rows)]
    ours = orvantadb.connect(os.path.join(directory, "o.db"), key="bench", create=True)
    ours.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, v DOUBLE PRECISION, w INTEGER)")
    ours.execute("BEGIN")
    for row in data:
        ours.execute("INSERT INTO t VALUES ($1, $2, $3, $4)", list(row))
    ours.execute("COMMIT")
    peer = sqlite3.connect(os.path.join(directory, "s.db"))
    peer.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, v REAL, w INTEGER)")
    peer.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", data)
    peer.commit()
    return ours, peer


def same(a, b):
    if len(a) != len(b):
        return False
    for x, y in zip(sorted(a), sorted(b)):
        for p, q in zip(x, y):
            if isinstance(p, float) or isinstance(q, float):
                if not math.isclose(p, q, rel_tol=1e-9):
                    return False
            elif p != q:
                return False
    return True


def timed(ours, peer, sql):
    best = [math.inf, math.inf]
    answers = [None, None]
    for k in range(3):
        ours.execute("UPDATE t SET w = w WHERE id = $1", [k])
        for side in ((0, 1) if k % 2 == 0 else (1, 0)):
            start = time.perf_counter()
            if side == 0:
                answers[0] = ours.query(sql).rows
            else:
                answers[1] = peer.execute(sql).fetchall()
            best[side] = min(best[side], time.perf_counter() - start)
    if not same(answers[0], answers[1]):
        sys.exit("answers differ: " + sql)
    return best


def main():
    sizes = [int(s) for s in sys.argv[1].split(",")] if len(sys.argv) > 1 else [10_000, 100_000, 1_000_000]
    previous = {}
    for rows in sizes:
        with tempfile.TemporaryDirectory() as directory:
            ours, peer = fill(directory, rows)
            for sql in STATEMENTS:
                o, s = timed(ours, peer, sql)
                growth = ""
                if sql in previous:
                    prev_rows, po, ps = previous[sql]
                    scale = math.log(rows / prev_rows)
                    growth = "  growth %.2f (sqlite3 %.2f)" % (math.log(o / po) / scale, math.log(s / ps) / scale)
                previous[sql] = (rows, o, s)
                print("%8d rows  %-56s ours %8.2f ms  sqlite3 %8.2f ms  ratio %5.2f%s" %
                      (rows, sql, o * 1e3, s * 1e3, o / s, growth), flush=True)
            ours.close()


if __name__ == "__main__":
    main()
