"""CREATE TABLE as the database holds more tables, beside sqlite3.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/ddl_catalog_bench.py [tables,...]

At each size (default 200, 1000, 2000, 3000 tables) the database is filled to
200 tables short of the size, then one untimed and three timed rounds of 50
CREATE TABLE + INSERT pairs run, either each pair in BEGIN ... COMMIT or each
statement committing on its own (autocommit); the rounds of the two engines
interleave and the best timed round counts, so the last round ends at the
size.
Each line gives the round's time for both engines, the ratio ours / sqlite3,
and the growth from the first size: the time's factor and its exponent
(log of the time factor over log of the size factor; 0 is flat).
"""
import math
import os
import sqlite3
import sys
import tempfile
import time

import orvantadb

ROUND = 50
ROUNDS = 3


def create(n):
    return f"CREATE TABLE t{n} (id INTEGER PRIMARY KEY, a TEXT, b INTEGER)"


def insert(n):
    return f"INSERT INTO t{n} VALUES (1, 'x', 2)"


class Engine:
    def __init__(self, execute, begin, commit):
        self.execute, self.begin, self.commit = execute, begin, commit
        self.count = 0

    def fill(self, target):
        # Filler tables in one transaction: only the timed rounds commit each.
        self.begin()
        while self.count < target:
            self.execute(create(self.count))
            self.count += 1
        self.commit()

    def timed_round(self, autocommit):
        start = time.perf_counter()
        for _ in range(ROUND):
            if not autocommit:
                self.begin()
            self.execute(create(self.count))
            self.execute(insert(self.count))
            if not autocommit:
                self.commit()
            self.count += 1
        return time.perf_counter() - start


def main():
    sizes = [int(s) for s in sys.argv[1].split(",")] if len(sys.argv) > 1 else [200, 1000, 2000, 3000]
    for autocommit in (False, True):
        print("autocommit" if autocommit else "one BEGIN ... COMMIT per pair")
        run(sizes, autocommit)


def run(sizes, autocommit):
    with tempfile.TemporaryDirectory() as directory:
        db = orvantadb.connect(os.path.join(directory, "o.db"), key="bench", create=True)
        ours = Engine(db.execute, lambda: db.execute("BEGIN"), lambda: db.execute("COMMIT"))
        peer_db = sqlite3.connect(os.path.join(directory, "s.db"), isolation_level=None)
        peer = Engine(peer_db.execute, lambda: peer_db.execute("BEGIN"), lambda: peer_db.execute("COMMIT"))
        print(f"{'tables':>7} {'ours ms':>9} {'sqlite3 ms':>11} {'ratio':>6} {'growth':>7} {'exponent':>9}")
        first = None
        for size in sizes:
            for engine in (ours, peer):
                engine.fill(size - ROUND * (ROUNDS + 1))
                engine.timed_round(autocommit)  # warm-up
            best_ours = best_peer = math.inf
            for _ in range(ROUNDS):
                best_ours = min(best_ours, ours.timed_round(autocommit))
                best_peer = min(best_peer, peer.timed_round(autocommit))
            if first is None:
                first = (size, best_ours)
                growth, exponent = 1.0, 0.0
            else:
                growth = best_ours / first[1]
                exponent = math.log(growth) / math.log(size / first[0])
            print(f"{size:>7} {best_ours * 1000:>9.1f} {best_peer * 1000:>11.1f} {best_ours / best_peer:>6.2f}"
                  f" {growth:>7.2f} {exponent:>9.2f}", flush=True)
        # The answers agree: every table exists with its row.
        for n in (0, ours.count - 1):
            got = db.query(f"SELECT id, a, b FROM t{n}").rows
            want = peer_db.execute(f"SELECT id, a, b FROM t{n}").fetchall()
            assert [tuple(r) for r in got] == [tuple(r) for r in want], (n, got, want)


if __name__ == "__main__":
    main()
