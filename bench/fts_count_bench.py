"""COUNT(*) of a full-text match beside the listing of the same hits, and
beside sqlite3's FTS5 count on the same documents, at growing table sizes.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/fts_count_bench.py [rows,...]

Every document holds ten random words; one in a hundred also holds the
searched word, so the hits grow with the table. Each statement runs three
times after a one-row UPDATE (no result cache answers it); the best time
counts. Each line gives the count's time, the listing's, sqlite3's count and
the ratios count / listing and count / sqlite3.
"""
import math
import os
import random
import sqlite3
import sys
import tempfile
import time

import orvantadb

COUNT = "SELECT count(*) FROM d WHERE body @@ to_tsquery('w42')"
LIST = "SELECT id FROM d WHERE body @@ to_tsquery('w42')"
PEER_COUNT = "SELECT count(*) FROM f WHERE f MATCH 'w42'"


def documents(rows):
    rng = random.Random(rows)
    vocabulary = max(1000, rows // 10)
    for i in range(rows):
        words = " ".join("w%d" % (43 + rng.randrange(vocabulary)) for _ in range(10))
        yield i, ("w42 " if i % 100 == 0 else "") + words


def best(ours, run):
    fastest = math.inf
    answer = None
    for k in range(3):
        ours.execute("UPDATE d SET body = body WHERE id = $1", [k + 1])
        start = time.perf_counter()
        answer = run()
        fastest = min(fastest, time.perf_counter() - start)
    return fastest, answer


def main():
    sizes = [int(s) for s in sys.argv[1].split(",")] if len(sys.argv) > 1 else [10_000, 100_000, 1_000_000]
    for rows in sizes:
        with tempfile.TemporaryDirectory() as directory:
            ours = orvantadb.connect(os.path.join(directory, "o.db"), key="bench", create=True)
            ours.execute("CREATE TABLE d (id INTEGER PRIMARY KEY, body TEXT)")
            peer = sqlite3.connect(os.path.join(directory, "s.db"))
            peer.execute("CREATE VIRTUAL TABLE f USING fts5(body)")
            ours.execute("BEGIN")
            for i, body in documents(rows):
                ours.execute("INSERT INTO d VALUES ($1, $2)", [i, body])
                peer.execute("INSERT INTO f (rowid, body) VALUES (?, ?)", (i, body))
            ours.execute("COMMIT")
            peer.commit()
            ours.execute("CREATE INDEX d_body ON d USING fts (body)")
            counted, n = best(ours, lambda: ours.query(COUNT).rows[0][0])
            listed, hits = best(ours, lambda: len(ours.query(LIST).rows))
            start = time.perf_counter()
            peer_n = peer.execute(PEER_COUNT).fetchone()[0]
            peer_time = math.inf
            for _ in range(3):
                start = time.perf_counter()
                peer_n = peer.execute(PEER_COUNT).fetchone()[0]
                peer_time = min(peer_time, time.perf_counter() - start)
            if not n == hits == peer_n:
                sys.exit("counts differ: %s, %s listed, sqlite3 %s" % (n, hits, peer_n))
            print("%8d rows  %6d hits  count %7.3f ms  listing %7.3f ms  sqlite3 FTS5 %7.3f ms  "
                  "count/listing %5.2f  count/sqlite3 %5.2f" %
                  (rows, n, counted * 1e3, listed * 1e3, peer_time * 1e3, counted / listed, counted / peer_time),
                  flush=True)
            ours.close()


if __name__ == "__main__":
    main()
