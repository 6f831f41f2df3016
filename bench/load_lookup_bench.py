"""A bulk load and cached point lookups as a Python user runs them, beside the
standard library's sqlite3 in the same run, each measurement in a fresh child
process on a file database (concurrent readers need one process with many
threads on one file, which the Python module does not allow: see
bench/peers/compare.py --only sql_readers):

  load     rows/s of parameterised single-row INSERTs in one transaction, and
           the peak heap above what the process held once the database was
           open (anonymous resident memory sampled every millisecond: the
           mapped file's pages are page cache, not heap)
  cached   point SELECTs inside one read transaction with a page cache that
           holds the whole table

The table is t(id INTEGER PRIMARY KEY, s TEXT, b BLOB) with an 11-byte text
and a 100-byte blob per row.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/load_lookup_bench.py DIR [rows] [--only load|cached]
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from heap_peak import PeakSampler, anon_kib  # noqa: E402

KEY = "bench"
BLOB = bytes(range(100))
READER_ROWS = 1_000_000
LOOKUPS = 100_000  # per thread


def connect(engine, path, cache_pages=None):
    if engine == "sqlite":
        db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        db.execute("PRAGMA journal_mode = WAL")
        if cache_pages:
            db.execute("PRAGMA cache_size = %d" % cache_pages)
        return db
    import orvantadb
    opts = {"argon2_profile": "iot"}
    if cache_pages:
        opts["cache_size"] = cache_pages
    return orvantadb.connect(path, key=KEY, options=orvantadb.DatabaseOptions(**opts))


def insert_sql(engine):
    return "INSERT INTO t VALUES (?, ?, ?)" if engine == "sqlite" else "INSERT INTO t VALUES ($1, $2, $3)"


def select_sql(engine):
    return "SELECT s, b FROM t WHERE id = ?" if engine == "sqlite" else "SELECT s, b FROM t WHERE id = $1"


def load_rows(db, engine, rows):
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, b BLOB)")
    sql = insert_sql(engine)
    db.execute("BEGIN")
    for n in range(rows):
        db.execute(sql, (n, "s%010d" % n, BLOB))
    db.execute("COMMIT")


def child_load(engine, path, rows):
    db = connect(engine, path)
    before = anon_kib()
    sampler = PeakSampler()
    sampler.start()
    start = time.perf_counter()
    load_rows(db, engine, rows)
    seconds = time.perf_counter() - start
    peak = sampler.stop()
    print("%f %f" % (rows / seconds, (peak - before) / 1024))


def lookups(db, engine, rows, count, seed, per_txn):
    sql = select_sql(engine)
    fetch = (lambda out: out.fetchall()) if engine == "sqlite" else (lambda out: out.rows)
    x = seed * 2654435761 % 2**32 or 1
    found = 0
    for i in range(count):
        if i % per_txn == 0:
            # sqlite3's deferred BEGIN stays a read transaction until a write;
            # ours says so up front (a plain BEGIN would take the writer).
            db.execute("BEGIN" if engine == "sqlite" else "BEGIN READ ONLY")
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        found += len(fetch(db.execute(sql, (x % rows,))))
        if i % per_txn == per_txn - 1 or i + 1 == count:
            db.execute("COMMIT")
    return found


def child_lookups(engine, path, rows, cache_pages, per_txn):
    db = connect(engine, path, cache_pages)
    lookups(db, engine, rows, LOOKUPS, 99, per_txn)  # warm the page cache
    start = time.perf_counter()
    lookups(db, engine, rows, LOOKUPS, 1000, per_txn)
    print("%f" % (LOOKUPS / (time.perf_counter() - start)))


def run_child(*args):
    out = subprocess.run([sys.executable, "-P", __file__, "--child", *map(str, args)],
                         check=True, capture_output=True, text=True).stdout
    return [float(v) for v in out.split()]


def fresh(directory, name):
    path = os.path.join(directory, name)
    for suffix in ("", "-wal", "-shm", ".key", "-journal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    for leftover in os.listdir(directory):
        if leftover.startswith(name):
            full = os.path.join(directory, leftover)
            shutil.rmtree(full) if os.path.isdir(full) else os.remove(full)
    return path


def main():
    if sys.argv[1] == "--child":
        kind, engine, path = sys.argv[2:5]
        nums = [int(v) for v in sys.argv[5:]]
        if kind == "load":
            child_load(engine, path, nums[0])
        elif kind == "prepare":
            load_rows(connect(engine, path), engine, nums[0])
        else:
            child_lookups(engine, path, nums[0], nums[1], nums[2])
        return
    directory = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else 1_000_000
    only = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None
    engines = ("orvanta", "sqlite")
    if only in (None, "load"):
        print("parameterised INSERT of %d rows in one transaction" % rows)
        for engine in engines:
            rate, heap = run_child("load", engine, fresh(directory, engine + "-load.db"), rows)
            print("  %-8s %10.0f rows/s   peak heap +%.1f MiB" % (engine, rate, heap))
    if only in (None, "cached"):
        for engine in engines:
            path = os.path.join(directory, engine + "-read.db")
            if not os.path.exists(path):
                run_child("prepare", engine, path, READER_ROWS)
    if only in (None, "cached"):
        print("point SELECTs inside one read transaction, whole table cached")
        rates = {}
        for engine in engines:
            path = os.path.join(directory, engine + "-read.db")
            rates[engine] = run_child("lookups", engine, path, READER_ROWS, 40000, LOOKUPS)[0]
            print("  %-8s %10.0f/s" % (engine, rates[engine]))
        print("  ratio orvanta/sqlite %.2fx" % (rates["orvanta"] / rates["sqlite"]))


if __name__ == "__main__":
    main()
