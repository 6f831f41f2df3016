"""Python API overhead beside the peer a Python user would pick (the standard
library's sqlite3): single-row parameterised INSERTs inside one transaction,
and RETURNING rows converted back to Python.

With --point [table-rows] it measures instead point SELECTs with random keys
inside one read transaction (BEGIN READ ONLY on our side, BEGIN on sqlite3's,
which stays a read transaction without a write), each row fetched, then
COMMIT; over file databases of t(id INTEGER PRIMARY KEY, s TEXT, b BLOB) with
an 11-byte text and a 100-byte blob per row (1,000,000 by default), both with
a page cache that holds the whole table, warmed first. The two sides run in
alternating rounds in one process, each timed in the thread's CPU time (both
run on the calling thread), so other work on a busy machine is charged to
neither.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/python_api_bench.py [rows]
    PYTHONPATH=build/python /usr/bin/python3 -P bench/python_api_bench.py --point [table-rows]
"""
import datetime as dt
import os
import sqlite3
import statistics
import sys
import tempfile
import time

import orvantadb

POINT = "--point" in sys.argv
ARGS = [a for a in sys.argv[1:] if a != "--point"]
ROWS = int(ARGS[0]) if ARGS else (1_000_000 if POINT else 20000)
ROW = ("a short text value", 12345, 2.5, b"\x00\x01\x02\x03")


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def orvanta_inserts():
    db = orvantadb.connect(None, key="bench", options=orvantadb.DatabaseOptions(
        argon2_profile="iot"))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, i INTEGER, r REAL, b BLOB)")

    def run():
        db.execute("BEGIN")
        for n in range(ROWS):
            db.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5)", [n, *ROW])
        db.execute("COMMIT")
    return timed(run)


def sqlite_inserts():
    db = sqlite3.connect(":memory:", isolation_level=None)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, i INTEGER, r REAL, b BLOB)")

    def run():
        db.execute("BEGIN")
        for n in range(ROWS):
            db.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", (n, *ROW))
        db.execute("COMMIT")
    return timed(run)


def orvanta_parameter_conversion():
    # Conversion alone: a closed handle refuses after converting every parameter.
    db = orvantadb.connect(None, key="bench", options=orvantadb.DatabaseOptions(
        argon2_profile="iot"))
    db.close()
    params = [1, *ROW, dt.datetime(2024, 1, 1, 12, 30), None, True, [1, 2, 3]]

    def run():
        for _ in range(ROWS):
            try:
                db.execute("x", params)
            except orvantadb.ProgrammingError:
                pass
    return timed(run)


def report(name, ours, peer):
    print(f"{name:<34} orvantadb {ROWS / ours:>10.0f}/s   sqlite3 {ROWS / peer:>10.0f}/s   "
          f"ratio {ours / peer:5.2f}x")


POINT_BLOB = bytes(range(100))
POINT_LOOKUPS = 100_000  # per round and side
POINT_ROUNDS = 7


def point_databases(directory):
    ours = orvantadb.connect(os.path.join(directory, "point.odb"), key="bench", create=True,
                             options=orvantadb.DatabaseOptions(argon2_profile="iot", cache_size=65536))
    peer = sqlite3.connect(os.path.join(directory, "point.sqlite"), isolation_level=None)
    peer.execute("PRAGMA journal_mode = WAL")
    peer.execute("PRAGMA cache_size = -1000000")  # KiB: far more than the table
    for db, mark in ((ours, "$1, $2, $3"), (peer, "?, ?, ?")):
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, b BLOB)")
        db.execute("BEGIN")
        for n in range(ROWS):
            db.execute(f"INSERT INTO t VALUES ({mark})", (n, "s%010d" % n, POINT_BLOB))
        db.execute("COMMIT")
    return ours, peer


def point_lookups(db, begin, sql, fetch, seed):
    x = seed * 2654435761 % 2**32 or 1
    found = 0
    start = time.thread_time()
    db.execute(begin)
    for _ in range(POINT_LOOKUPS):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        found += len(fetch(db.execute(sql, (x % ROWS,))))
    db.execute("COMMIT")
    seconds = time.thread_time() - start
    if found != POINT_LOOKUPS:
        raise SystemExit(f"found {found} of {POINT_LOOKUPS} rows")
    return POINT_LOOKUPS / seconds


def point_selects():
    with tempfile.TemporaryDirectory() as directory:
        ours, peer = point_databases(directory)
        sides = {
            "orvantadb": lambda seed: point_lookups(ours, "BEGIN READ ONLY", "SELECT * FROM t WHERE id = $1",
                                                    lambda out: out.rows, seed),
            "sqlite3": lambda seed: point_lookups(peer, "BEGIN", "SELECT * FROM t WHERE id = ?",
                                                  lambda out: out.fetchall(), seed),
        }
        for side in sides.values():  # warm: every page of the table read once
            side(7)
            side(8)
        rates = {name: [] for name in sides}
        for round_no in range(POINT_ROUNDS):
            for name, side in (sides.items() if round_no % 2 == 0 else reversed(sides.items())):
                rates[name].append(side(100 + round_no))
            print(f"  round {round_no + 1}: orvantadb {rates['orvantadb'][-1]:>9.0f}/s   "
                  f"sqlite3 {rates['sqlite3'][-1]:>9.0f}/s   "
                  f"ratio {rates['orvantadb'][-1] / rates['sqlite3'][-1]:.2f}x")
        ours_rate = statistics.median(rates["orvantadb"])
        peer_rate = statistics.median(rates["sqlite3"])
        ratio = statistics.median(o / p for o, p in zip(rates["orvantadb"], rates["sqlite3"]))
        print(f"point SELECT in one read txn, {ROWS} rows cached: orvantadb {ours_rate:.0f}/s   "
              f"sqlite3 {peer_rate:.0f}/s   median of round ratios {ratio:.2f}x   "
              f"load {os.getloadavg()[0]:.1f}")
        ours.close()
        peer.close()


if __name__ == "__main__" and POINT:
    point_selects()
elif __name__ == "__main__":
    report("single-row INSERT in one txn", orvanta_inserts(), sqlite_inserts())
    conv = orvanta_parameter_conversion()
    print(f"{'parameter conversion (9 values)':<34} orvantadb {ROWS / conv:>10.0f}/s   "
          f"{conv / ROWS * 1e9:.0f} ns per call")
