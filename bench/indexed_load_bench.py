"""Row-by-row INSERTs in one transaction into a table with two secondary
indexes whose keys arrive in random order, beside the standard library's
sqlite3 on the same rows, at growing row counts.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/indexed_load_bench.py [rows,...]

The table is ld(id INTEGER PRIMARY KEY, s TEXT, body TEXT) with an index on
s and a UNIQUE index on (body, id); s and body are scrambled. Each size loads
into new files, the two engines one after the other. Each line gives both
times, their ratio (ours / sqlite3) and, from the second size on, each
engine's growth exponent since the previous size, and the peak heap growth
of our load (anonymous resident memory, sampled every millisecond).
"""
import math
import os
import random
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvantadb  # noqa: E402
from heap_peak import PeakSampler, anon_kib  # noqa: E402

SCHEMA = [
    "CREATE TABLE ld (id INTEGER PRIMARY KEY, s TEXT, body TEXT)",
    "CREATE INDEX ld_s ON ld (s)",
    "CREATE UNIQUE INDEX ld_b ON ld (body, id)",
]


def rows_of(count):
    rng = random.Random(count)
    return [(i, "s%08d" % rng.randrange(10**8), "body %d" % rng.randrange(10**9)) for i in range(count)]


def load_ours(path, rows):
    db = orvantadb.connect(path, key="bench", create=True)
    for statement in SCHEMA:
        db.execute(statement)
    before = anon_kib()
    sampler = PeakSampler()
    sampler.start()
    start = time.perf_counter()
    db.execute("BEGIN")
    for row in rows:
        db.execute("INSERT INTO ld VALUES ($1, $2, $3)", list(row))
    db.execute("COMMIT")
    elapsed = time.perf_counter() - start
    peak = sampler.stop()
    count = db.query("SELECT count(*) FROM ld").rows[0][0]
    db.close()
    return elapsed, (peak - before) / 1024, count


def load_sqlite(path, rows):
    db = sqlite3.connect(path)
    for statement in SCHEMA:
        db.execute(statement)
    start = time.perf_counter()
    for row in rows:
        db.execute("INSERT INTO ld VALUES (?, ?, ?)", row)
    db.commit()
    elapsed = time.perf_counter() - start
    count = db.execute("SELECT count(*) FROM ld").fetchone()[0]
    db.close()
    return elapsed, count


def main():
    sizes = [int(s) for s in sys.argv[1].split(",")] if len(sys.argv) > 1 else [100_000, 400_000, 1_000_000]
    previous = None
    for count in sizes:
        rows = rows_of(count)
        with tempfile.TemporaryDirectory() as directory:
            ours, heap_mib, ours_count = load_ours(os.path.join(directory, "o.db"), rows)
            peer, peer_count = load_sqlite(os.path.join(directory, "s.db"), rows)
        if ours_count != peer_count:
            sys.exit("row counts differ: %d and %d" % (ours_count, peer_count))
        growth = ""
        if previous:
            scale = math.log(count / previous[0])
            growth = "  growth %.2f (sqlite3 %.2f)" % (math.log(ours / previous[1]) / scale,
                                                      math.log(peer / previous[2]) / scale)
        previous = (count, ours, peer)
        print("%8d rows  ours %7.2f s  sqlite3 %7.2f s  ratio %5.2f  heap +%.0f MiB%s" %
              (count, ours, peer, ours / peer, heap_mib, growth), flush=True)


if __name__ == "__main__":
    main()
