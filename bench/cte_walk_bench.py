"""Recursive walks whose step joins an indexed table, beside the standard
library's sqlite3 on the same rows: chains 1,000 and 9,000 deep in tables of
growing size, and a binary tree walked from its root.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/cte_walk_bench.py [tree_rows] [repeats]

Table n(id INTEGER PRIMARY KEY, parent INTEGER, pad TEXT) with an index on
parent. A chain table holds the chain 1 <- 2 <- ... <- depth and, after it,
rows in chains of 50 whose roots are not reached. The tree table holds a
binary tree (the parent of id is id / 2). The statement is

    WITH RECURSIVE r(id, d) AS (SELECT 1, 0 UNION ALL
      SELECT n.id, r.d + 1 FROM n JOIN r ON n.parent = r.id)
    SELECT count(*), max(d) FROM r

Each line gives the best of `repeats` runs of each engine (in memory for
sqlite3, an encrypted file for orvanta), their ratio (ours / sqlite3),
where the table or the depth grew, each engine's growth exponent since the
line before, and the peak anonymous resident growth of each engine's runs
above the level before them (sqlite3's runs first, in the same process).
"""
import math
import os
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvantadb  # noqa: E402
from heap_peak import PeakSampler, anon_kib  # noqa: E402

WALK = ("WITH RECURSIVE r(id, d) AS (SELECT 1, 0 UNION ALL "
        "SELECT n.id, r.d + 1 FROM n JOIN r ON n.parent = r.id) SELECT count(*), max(d) FROM r")
SCHEMA = ["CREATE TABLE n (id INTEGER PRIMARY KEY, parent INTEGER, pad TEXT)",
          "CREATE INDEX n_parent ON n (parent)"]
CHUNK = 10_000  # rows per INSERT ... SELECT (below the recursion limit)


def parent_sql(shape, depth):
    """The parent of row i as SQL over the generated column i."""
    if shape == "tree":
        return "CASE WHEN i = 1 THEN NULL ELSE i / 2 END"
    return ("CASE WHEN i = 1 THEN NULL WHEN i <= %d THEN i - 1 WHEN (i - %d) %% 50 = 1 THEN NULL ELSE i - 1 END"
            % (depth, depth))


def load_ours(path, shape, depth, rows):
    db = orvantadb.connect(path, key="bench", create=True, options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    for statement in SCHEMA:
        db.execute(statement)
    db.execute("BEGIN")
    for base in range(0, rows, CHUNK):
        db.execute("INSERT INTO n WITH RECURSIVE s(i) AS (SELECT %d UNION ALL SELECT i + 1 FROM s WHERE i < %d) "
                   "SELECT i, %s, 'pad' FROM s" % (base + 1, min(rows, base + CHUNK), parent_sql(shape, depth)))
    db.execute("COMMIT")
    return db


def load_sqlite(shape, depth, rows):
    db = sqlite3.connect(":memory:")
    for statement in SCHEMA:
        db.execute(statement)
    db.execute("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < %d) "
               "INSERT INTO n SELECT i, %s, 'pad' FROM s" % (rows, parent_sql(shape, depth)))
    db.commit()
    return db


def best_seconds(run, repeats):
    """The best time of `repeats` runs, and their peak heap growth in MiB."""
    best = math.inf
    before = anon_kib()
    sampler = PeakSampler()
    sampler.start()
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best, (sampler.stop() - before) / 1024


def measure(shape, depth, rows, repeats):
    with tempfile.TemporaryDirectory() as tmp:
        ours = load_ours(os.path.join(tmp, "walk.odb"), shape, depth, rows)
        peer = load_sqlite(shape, depth, rows)
        want = peer.execute(WALK).fetchall()
        got = ours.query(WALK).rows
        if [tuple(r) for r in got] != [tuple(r) for r in want]:
            sys.exit("answers differ: %r and %r" % (got, want))
        # Each run writes its own text, so no result cache answers it.
        counter = iter(range(1 << 30))
        t_peer = best_seconds(lambda: peer.execute(WALK).fetchall(), repeats)
        t_ours = best_seconds(lambda: ours.query(WALK + " -- %d" % next(counter)).rows, repeats)
        ours.close()
        peer.close()
    return t_ours, t_peer, want[0]


def growth(now, before, size_now, size_before):
    if before is None or size_now == size_before:
        return ""
    return "%5.2f" % (math.log(now / before) / math.log(size_now / size_before))


def main():
    tree_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    runs = [("chain", 1_000, 21_000), ("chain", 1_000, 84_000), ("chain", 1_000, 336_000),
            ("chain", 9_000, 21_000), ("chain", 9_000, 84_000), ("tree", 0, tree_rows // 4), ("tree", 0, tree_rows)]
    print("%-6s %6s %9s %8s  %11s %11s %8s  %-13s %-14s  %-12s %-12s" % (
        "shape", "depth", "rows", "walked", "orvanta ms", "sqlite3 ms", "ratio", "growth ours", "growth sqlite3",
        "peak ours", "peak sqlite3"))
    previous = None
    for shape, depth, rows in runs:
        (t_ours, peak_ours), (t_peer, peak_peer), (count, deepest) = measure(shape, depth, rows, repeats)
        grew_ours = grew_peer = ""
        if previous is not None and previous[0] == shape:
            # Against the table's size for one depth, else against the depth.
            size_now, size_before = (rows, previous[2]) if depth == previous[1] else (depth, previous[1])
            grew_ours = growth(t_ours, previous[3], size_now, size_before)
            grew_peer = growth(t_peer, previous[4], size_now, size_before)
        print("%-6s %6d %9d %8d  %11.2f %11.2f %7.1fx  %-13s %-14s  %+7.1f MiB  %+7.1f MiB" % (
            shape, deepest, rows, count, t_ours * 1e3, t_peer * 1e3, t_ours / t_peer, grew_ours, grew_peer,
            peak_ours, peak_peer), flush=True)
        previous = (shape, depth, rows, t_ours, t_peer)


if __name__ == "__main__":
    main()
