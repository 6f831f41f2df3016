"""Python API overhead beside the peer a Python user would pick (the standard
library's sqlite3): single-row parameterised INSERTs inside one transaction,
and RETURNING rows converted back to Python.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/python_api_bench.py [rows]
"""
import datetime as dt
import sqlite3
import sys
import time

import orvantadb

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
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


if __name__ == "__main__":
    report("single-row INSERT in one txn", orvanta_inserts(), sqlite_inserts())
    conv = orvanta_parameter_conversion()
    print(f"{'parameter conversion (9 values)':<34} orvantadb {ROWS / conv:>10.0f}/s   "
          f"{conv / ROWS * 1e9:.0f} ns per call")
