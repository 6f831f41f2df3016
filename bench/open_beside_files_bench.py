"""Opening a database whose directory holds many other files, as a user's
process does: the open looks for the temporaries killed processes left
beside the database, which means reading the directory. Printed per
directory size: orvantadb's open (median of several opens, key derivation
at its lightest profile so that the directory's share shows), its growth
over the empty directory, and SQLite opening its own file in the same
directory and reading one row, with the ratio of the two.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/open_beside_files_bench.py [rounds]
"""
import os
import sqlite3
import statistics
import sys
import tempfile
import time

import orvantadb

KEY = "open beside files passphrase"
SIZES = (0, 1_000, 10_000, 50_000, 200_000)


def open_orvanta(path):
    start = time.perf_counter()
    db = orvantadb.connect(path, key=KEY)
    db.execute("SELECT count(*) FROM t")
    took = time.perf_counter() - start
    db.close()
    return took


def open_sqlite(path):
    start = time.perf_counter()
    db = sqlite3.connect(path)
    db.execute("SELECT count(*) FROM t").fetchone()
    took = time.perf_counter() - start
    db.close()
    return took


def create(directory):
    ours = os.path.join(directory, "orvanta.db")
    db = orvantadb.connect(ours, key=KEY, create=True,
                           options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    db.execute("INSERT INTO t VALUES (1, 'a')")
    db.close()
    theirs = os.path.join(directory, "sqlite.db")
    db = sqlite3.connect(theirs)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    db.execute("INSERT INTO t VALUES (1, 'a')")
    db.commit()
    db.close()
    return ours, theirs


def fill(directory, have, want):
    for i in range(have, want):
        os.close(os.open(os.path.join(directory, "other-%07d" % i), os.O_CREAT | os.O_WRONLY, 0o600))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    print("load", open("/proc/loadavg").read().strip())
    print("%10s  %12s  %12s  %12s  %8s" % ("files", "orvanta ms", "growth ms", "sqlite ms", "ratio"))
    with tempfile.TemporaryDirectory() as directory:
        ours, theirs = create(directory)
        have = 0
        base = None
        for size in SIZES:
            fill(directory, have, size)
            have = size
            for _ in range(3):  # the directory's blocks cached, as for every later open
                open_orvanta(ours)
            mine = statistics.median(open_orvanta(ours) for _ in range(rounds))
            other = statistics.median(open_sqlite(theirs) for _ in range(rounds))
            base = mine if base is None else base
            print("%10d  %12.2f  %12.2f  %12.3f  %8.1f" % (size, 1000 * mine, 1000 * (mine - base),
                                                          1000 * other, mine / other))
    print("load", open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
